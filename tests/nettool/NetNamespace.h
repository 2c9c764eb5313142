#pragma once

// Network namespaces for the ICMP tests, made and removed by the test itself.
//
// A namespace lives as long as its NetNamespace object: a thread of the test
// process leaves the host's network namespace (unshare) and waits; once the
// object lets it go, the namespace and every interface in it vanish with the
// thread, also when the test process dies. Nothing sent inside one can leave
// the machine: the only links are veth pairs between the test's own namespaces.
//
// Commands run inside with nsenter (argument vectors, no shell); code runs
// inside on a fresh thread that joins the namespace (setns affects only the
// calling thread).

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <fcntl.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "servers/ChildProcess.h"

namespace nrob::test {

class NetNamespace {
 public:
  NetNamespace() {
    holder_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (unshare(CLONE_NEWNET) == 0) tid_ = CurrentThreadId();
      made_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return made_; });
    if (tid_ == 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
      return;
    }
    Command({"/usr/sbin/ip", "link", "set", "lo", "up"});
  }
  ~NetNamespace() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    holder_.join();
  }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return tid_ != 0; }
  // The id `ip ... netns <id>` takes.
  std::string Id() const { return std::to_string(tid_); }
  std::string Path() const { return "/proc/" + std::to_string(getpid()) + "/task/" + Id() + "/ns/net"; }

  // Runs argv inside; a test failure (with its output) when it does not exit 0.
  bool Command(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/nsenter", "--net=" + Path()};
    full.insert(full.end(), argv.begin(), argv.end());
    std::string output;
    const int code = RunCommand(full, &output, 20000);
    if (code == 0) return true;
    std::string line;
    for (const std::string& arg : argv) line += arg + " ";
    ADD_FAILURE() << "in the namespace: " << line << "exited " << code << ": " << output;
    return false;
  }
  // Writes `value` to /proc/sys/<path> as seen inside.
  bool Sysctl(const std::string& path, const std::string& value) {
    bool written = false;
    Call([&] {
      const int fd = open(("/proc/sys/" + path).c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      close(fd);
    });
    if (!written)
      ADD_FAILURE() << "cannot write " << value << " to /proc/sys/" << path << " in the namespace";
    return written;
  }

  // Runs `body` inside on a thread of its own and waits for it.
  void Call(const std::function<void()>& body) {
    std::thread worker([&] {
      const int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      body();
    });
    worker.join();
  }

 private:
  std::thread holder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool made_ = false;
  bool released_ = false;
  int tid_ = 0;
};

}  // namespace nrob::test
