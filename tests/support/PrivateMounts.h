#pragma once

// A mount namespace of the test process's own, for full disks and read-only
// folders (root ignores permission bits, so only a real file system shows
// them): small tmpfs instances mounted in it are seen by the process and the
// children it starts, by nothing outside, and go with the process. Enter it
// while the test binary loads (NROB_PRIVATE_MOUNTS_AT_LOAD), before any thread.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace nrob::test {

struct PrivateMounts {
  bool entered = false;
  std::string why;  // why not, when not entered
};

inline PrivateMounts EnterPrivateMounts() {
  PrivateMounts result;
  if (geteuid() != 0) {
    result.why = "needs root to mount file systems";
  } else if (unshare(CLONE_NEWNS) != 0) {
    result.why = std::string("cannot make a mount namespace: ") + strerror(errno);
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    result.why = std::string("cannot make the mounts private: ") + strerror(errno);
  } else {
    result.entered = true;
  }
  return result;
}

// The tmpfs instances a test mounted; unmounted when it goes.
class TmpfsMounts {
 public:
  TmpfsMounts() = default;
  ~TmpfsMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  TmpfsMounts(const TmpfsMounts&) = delete;
  TmpfsMounts& operator=(const TmpfsMounts&) = delete;

  // A tmpfs of `size` ("100m") on `path` (made when missing). False, with a
  // test failure, when it cannot be mounted.
  bool Mount(const std::string& path, const std::string& size) {
    std::filesystem::create_directories(path);
    std::string options = "size=" + size;
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "mount " << path << ": " << strerror(errno);
      return false;
    }
    mounted_.push_back(path);
    options_.push_back(options);
    return true;
  }
  // Makes the tmpfs on `path` (mounted by Mount) read-only.
  bool MakeReadOnly(const std::string& path) {
    for (size_t i = 0; i < mounted_.size(); ++i) {
      if (mounted_[i] != path) continue;
      if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, options_[i].c_str()) == 0)
        return true;
      ADD_FAILURE() << "remount read-only " << path << ": " << strerror(errno);
      return false;
    }
    ADD_FAILURE() << path << " was not mounted here";
    return false;
  }

 private:
  std::vector<std::string> mounted_;
  std::vector<std::string> options_;
};

}  // namespace nrob::test

// The namespace the whole test binary runs in, entered while the program loads.
#define NROB_PRIVATE_MOUNTS_AT_LOAD(name) \
  const ::nrob::test::PrivateMounts name = ::nrob::test::EnterPrivateMounts()
