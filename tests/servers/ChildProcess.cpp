#include "servers/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace nrob::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// argv[0] as an absolute path, found before the fork so that the child only
// makes async-signal-safe calls.
std::string ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

int ElapsedMs(SteadyClock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

}  // namespace

// fork + exec rather than posix_spawn: the child must set PR_SET_PDEATHSIG and
// close every inherited descriptor (a test's listening socket or another
// server's stdin pipe must not live on in a server process).
int SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string program = ResolveProgram(argv[0]);
  if (program.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // The child writes its exec errno here; a successful exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on: other threads of the test
    // may have held locks at the fork.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (options.dieWithParent) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
    }
    int in = options.stdinFd >= 0 ? options.stdinFd : open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(127);
    if (options.stdoutFd >= 0 && dup2(options.stdoutFd, 1) < 0) _exit(127);
    if (options.stderrFd >= 0 && dup2(options.stderrFd, 2) < 0) _exit(127);
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != report[1]) close(fd);
      }
    }
    execv(program.c_str(), args.data());
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(report[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    waitpid(pid, nullptr, 0);
    errno = childErrno;
    return -1;
  }
  return pid;
}

bool ChildExited(int pid, int* status) {
  int st = 0;
  pid_t got = waitpid(pid, &st, WNOHANG);
  if (got == 0) return false;
  // With SIGCHLD ignored somewhere in the test process, children are reaped
  // by the kernel and waitpid knows none: ask whether the pid still exists.
  if (got < 0 && errno == ECHILD && kill(pid, 0) == 0) return false;
  if (status != nullptr) *status = got == pid ? st : -1;
  return true;
}

namespace {

// Polls for the child's exit for up to waitMs. True with the wait status once it exited.
bool WaitChild(int pid, int waitMs, int* status) {
  auto start = SteadyClock::now();
  for (;;) {
    if (ChildExited(pid, status)) return true;
    if (ElapsedMs(start) >= waitMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int StopChild(int pid, int graceMs) {
  if (pid <= 0) return -1;
  int status = 0;
  if (ChildExited(pid, &status)) return status;
  kill(pid, SIGTERM);
  if (WaitChild(pid, graceMs, &status)) return status;
  kill(pid, SIGKILL);
  // Polled rather than a blocking waitpid: with SIGCHLD ignored that would
  // wait for every other child of the test as well.
  return WaitChild(pid, 10000, &status) ? status : -1;
}

int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  SpawnOptions options;
  options.stdoutFd = out[1];
  options.stderrFd = out[1];
  int pid = SpawnChild(argv, options);
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return -1;
  }
  auto start = SteadyClock::now();
  bool timedOut = false;
  // Read until end of file: the child and anything it started have let go of
  // the pipe, or the time is up.
  for (;;) {
    int left = timeoutMs - ElapsedMs(start);
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    int ready = poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output != nullptr) output->append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = -1;
  // The output ended; the exit itself may still be on its way.
  if (timedOut || !WaitChild(pid, std::max(0, timeoutMs - ElapsedMs(start)), &status)) {
    StopChild(pid, 0);
    return -1;
  }
  if (status < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int SpawnPiped(const std::vector<std::string>& argv, int* toChild, int* fromChild) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(out, O_CLOEXEC) != 0) {
    int error = errno;
    close(in[0]);
    close(in[1]);
    errno = error;
    return -1;
  }
  SpawnOptions spawn;
  spawn.stdinFd = in[0];
  spawn.stdoutFd = out[1];
  int pid = SpawnChild(argv, spawn);
  int error = errno;
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    errno = error;
    return -1;
  }
  *toChild = in[1];
  *fromChild = out[0];
  return pid;
}

bool ReadChildLine(int fd, int limitMs, std::string* pending, std::string* line) {
  auto start = SteadyClock::now();
  line->clear();
  for (;;) {
    size_t newline = pending->find('\n');
    if (newline != std::string::npos) {
      *line = pending->substr(0, newline);
      pending->erase(0, newline + 1);
      return true;
    }
    int left = limitMs - ElapsedMs(start);
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int ready = poll(&pfd, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *line = *pending;
      return false;
    }
    pending->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace nrob::test
