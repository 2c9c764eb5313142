#include "util/ProcessUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "log/Log.h"
#include "util/FileUtils.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTermWaitMs = 1000;
constexpr int kKillWaitMs = 1000;
constexpr int kPollSliceMs = 5;
// The flag of a kernel thread in the flags field of /proc/<pid>/stat.
constexpr unsigned long kKernelThreadFlag = 0x00200000;
constexpr const char kDeletedSuffix[] = " (deleted)";

// Straight system calls: the C library's declarations of these lack C linkage
// in some versions. A pidfd is always close-on-exec.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u)); }
int PidfdSendSignal(int fd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0u));
}

// The one place a child is made. `stdoutFd` >= 0 becomes the child's stdout
// and overrides options.output.
int Spawn(const SpawnOptions& options, int stdoutFd, pid_t* pid) {
  if (options.argv.empty() || options.argv[0].empty()) return ENOENT;
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  posix_spawnattr_t attr;
  if (int error = posix_spawnattr_init(&attr); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  int error = 0;
  if (options.input == ChildStream::DevNull)
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (error == 0 && stdoutFd >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else if (error == 0 && options.output == ChildStream::DevNull) {
    error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (error == 0 && options.error == ChildStream::DevNull)
    error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Whatever we hold open without close-on-exec (a library's socket, a file
  // another thread is opening right now) stays ours.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Dispositions we ignore (SIGPIPE) and signals we block would otherwise
  // carry over into the program.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attr, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attr, &none);
  if (error == 0) error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) {
    std::vector<char*> args;
    args.reserve(options.argv.size() + 1);
    for (const std::string& arg : options.argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    error = options.lookup == ProgramLookup::SearchPath
                ? posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ)
                : posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Waits for one child of ours without limit; false when it is not ours.
bool WaitChild(pid_t pid, int* status) {
  for (;;) {
    pid_t got = waitpid(pid, status, 0);
    if (got == pid) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

void StartReaper(pid_t child) {
  try {
    std::thread([child] {
      int status;
      WaitChild(child, &status);
    }).detach();
  } catch (const std::system_error& error) {
    NLOG_ERROR("RunProgram: no thread to wait for process %d (%s); it stays a zombie until we exit",
               static_cast<int>(child), error.what());
  }
}

std::string ProcPath(pid_t pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

// The target of one "exe" link, without the suffix the kernel adds once the
// file was deleted.
bool ReadExeLink(const std::string& link, std::string* path) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buffer.size()) {
      path->assign(buffer.data(), static_cast<size_t>(n));
      break;
    }
    if (buffer.size() >= (1u << 20)) return false;
    buffer.resize(buffer.size() * 2);
  }
  constexpr size_t kSuffixLength = sizeof kDeletedSuffix - 1;
  if (path->size() > kSuffixLength &&
      path->compare(path->size() - kSuffixLength, kSuffixLength, kDeletedSuffix) == 0)
    path->resize(path->size() - kSuffixLength);
  return true;
}

// The program file of a process; false when it cannot be read (a kernel
// thread, a zombie, another user's process when we are not root). A process
// whose first thread has ended while others run has no readable "exe" of its
// own, but each live thread still has one.
bool ReadProgramFile(pid_t pid, std::string* path) {
  if (ReadExeLink(ProcPath(pid, "exe"), path)) return true;
  DIR* tasks = opendir(ProcPath(pid, "task").c_str());
  if (tasks == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.' || std::to_string(pid) == entry->d_name) continue;
    if (ReadExeLink(ProcPath(pid, "task/") + entry->d_name + "/exe", path)) {
      found = true;
      break;
    }
  }
  closedir(tasks);
  return found;
}

struct ProcStat {
  char state = '?';
  unsigned long flags = 0;
};

// The state and flags fields of /proc/<pid>/stat; the command name before
// them is in parentheses and may hold spaces and ")" itself.
bool ReadProcStat(pid_t pid, ProcStat* stat) {
  std::string text;
  if (!ReadSmallFile(ProcPath(pid, "stat"), 4096, &text)) return false;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  // state ppid pgrp session tty_nr tpgid flags
  char state = 0;
  unsigned long flags = 0;
  if (sscanf(text.c_str() + close + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2) return false;
  stat->state = state;
  stat->flags = flags;
  return true;
}

// The "Threads:" count of /proc/<pid>/status; 0 when it cannot be read.
long ThreadCount(pid_t pid) {
  std::string status;
  if (!ReadSmallFile(ProcPath(pid, "status"), 16384, &status)) return 0;
  size_t at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : strtol(status.c_str() + at + 9, nullptr, 10);
}

// The state is that of the first thread: a zombie first thread with other
// threads still running is a running process.
bool HasEnded(pid_t pid, const ProcStat& stat) {
  return (stat.state == 'Z' || stat.state == 'X') && ThreadCount(pid) <= 1;
}

bool IsExited(pid_t pid) {
  ProcStat stat;
  return !ReadProcStat(pid, &stat) || HasEnded(pid, stat);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool HasProgramName(pid_t pid, const std::string& name) {
  ProcStat stat;
  if (!ReadProcStat(pid, &stat)) return false;
  if (HasEnded(pid, stat) || (stat.flags & kKernelThreadFlag) != 0) return false;
  std::string path;
  if (ReadProgramFile(pid, &path)) return BaseName(path) == name;
  std::string comm;
  if (ReadSmallFile(ProcPath(pid, "comm"), 64, &comm)) {
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) return true;
  }
  std::string cmdline;
  if (!ReadSmallFile(ProcPath(pid, "cmdline"), 8192, &cmdline)) return false;
  return BaseName(cmdline.substr(0, cmdline.find('\0'))) == name;
}

// Calls `visit(pid)` for every process but ours and our parent's, until it
// returns false.
template <typename Visit>
void ForEachOtherProcess(Visit visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  const pid_t self = getpid();
  const pid_t parent = getppid();
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long value = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || value <= 0) continue;
    pid_t pid = static_cast<pid_t>(value);
    if (pid == self || pid == parent) continue;
    if (!visit(pid)) break;
  }
  closedir(dir);
}

// A process held by a pidfd where the kernel has one, so a signal can never
// reach a newer process that took the id; by id otherwise.
class ProcessRef {
 public:
  explicit ProcessRef(pid_t pid) : pid_(pid), fd_(PidfdOpen(pid)) {
    if (fd_ < 0 && errno == ESRCH) gone_ = true;
  }
  ~ProcessRef() {
    if (fd_ >= 0) close(fd_);
  }
  ProcessRef(const ProcessRef&) = delete;
  ProcessRef& operator=(const ProcessRef&) = delete;

  pid_t pid() const { return pid_; }

  // 0, or the errno of the failure; ESRCH means it is gone.
  int Signal(int signal) {
    if (gone_) return ESRCH;
    int result = fd_ >= 0 ? PidfdSendSignal(fd_, signal) : kill(pid_, signal);
    return result == 0 ? 0 : errno;
  }

  // Exited, whether or not its parent has waited for it yet.
  bool Gone() {
    if (gone_) return true;
    if (fd_ >= 0) {
      pollfd item{fd_, POLLIN, 0};
      int ready;
      do ready = poll(&item, 1, 0);
      while (ready < 0 && errno == EINTR);
      gone_ = ready > 0;
    } else {
      gone_ = (kill(pid_, 0) != 0 && errno == ESRCH) || IsExited(pid_);
    }
    return gone_;
  }

 private:
  pid_t pid_;
  int fd_;
  bool gone_ = false;
};

// Polls until every process in the list is gone or `timeoutMs` passed; true
// when all are gone.
bool WaitGone(const std::vector<ProcessRef*>& processes, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool all = true;
    for (ProcessRef* process : processes) all = process->Gone() && all;
    if (all) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
  }
}

std::vector<ProcessRef*> StillRunning(const std::vector<ProcessRef*>& processes) {
  std::vector<ProcessRef*> left;
  for (ProcessRef* process : processes) {
    if (!process->Gone()) left.push_back(process);
  }
  return left;
}

// TERM, a bounded wait, then KILL to those left and another bounded wait.
// Processes that may not be signalled are logged and left out.
void TerminateAll(const std::vector<ProcessRef*>& processes) {
  std::vector<ProcessRef*> signalled;
  for (ProcessRef* process : processes) {
    int error = process->Signal(SIGTERM);
    if (error == 0) {
      signalled.push_back(process);
    } else if (error != ESRCH) {
      NLOG_ERROR("OpenProcess Error!");
    }
  }
  if (WaitGone(signalled, kTermWaitMs)) return;
  std::vector<ProcessRef*> left = StillRunning(signalled);
  for (ProcessRef* process : left) process->Signal(SIGKILL);
  WaitGone(left, kKillWaitMs);
}

// `prefix` with its longest existing leading part resolved by realpath (links,
// ".", "..", "//"), the rest kept as written, and a trailing "/" kept.
std::string ResolvedPathPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix[0] != '/') return prefix;
  const bool trailingSlash = prefix.back() == '/';
  std::vector<std::string> parts;
  for (size_t begin = 0; begin < prefix.size();) {
    size_t end = prefix.find('/', begin);
    if (end == std::string::npos) end = prefix.size();
    if (end > begin) parts.push_back(prefix.substr(begin, end - begin));
    begin = end + 1;
  }
  for (size_t keep = parts.size() + 1; keep-- > 0;) {
    std::string head;
    for (size_t i = 0; i < keep; ++i) head += "/" + parts[i];
    char resolved[PATH_MAX];
    if (realpath(head.empty() ? "/" : head.c_str(), resolved) == nullptr) continue;
    std::string result = resolved;
    for (size_t i = keep; i < parts.size(); ++i) result += (result.back() == '/' ? "" : "/") + parts[i];
    if (trailingSlash && result.back() != '/') result += '/';
    return result;
  }
  return prefix;
}

}  // namespace

int SpawnProgram(const SpawnOptions& options, pid_t* pid) { return Spawn(options, -1, pid); }

int RunAndCapture(const SpawnOptions& options, size_t outputLimit, std::string* output, int* status) {
  output->clear();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid_t pid = -1;
  int error = Spawn(options, fds[1], &pid);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return error;
  }
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = outputLimit - output->size();
    output->append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  close(fds[0]);
  int childStatus = -1;
  WaitChild(pid, &childStatus);
  if (status != nullptr) *status = childStatus;
  return 0;
}

int RunProgram(const std::string& application, const std::vector<std::string>& arguments, pid_t* pid) {
  SpawnOptions options;
  options.argv.reserve(arguments.size() + 1);
  options.argv.push_back(application);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  pid_t child = -1;
  if (int error = SpawnProgram(options, &child); error != 0) return error;
  if (pid != nullptr) {
    *pid = child;
  } else {
    StartReaper(child);
  }
  return 0;
}

bool WaitProgram(pid_t pid, int timeoutMs, int* exitStatus) {
  if (pid <= 0) return false;
  int status = 0;
  if (timeoutMs < 0) {
    if (!WaitChild(pid, &status)) return false;
    if (exitStatus != nullptr) *exitStatus = status;
    return true;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Readable once the child exits; without it, poll in short slices.
  int fd = PidfdOpen(pid);
  bool ended = false;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      ended = true;
      break;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;  // not our child
    // Rounded up: a poll cut short by truncation would end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (fd >= 0) {
      pollfd item{fd, POLLIN, 0};
      poll(&item, 1, static_cast<int>(left));  // EINTR: the loop looks again
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(left < kPollSliceMs ? left : kPollSliceMs));
    }
  }
  if (fd >= 0) close(fd);
  if (ended && exitStatus != nullptr) *exitStatus = status;
  return ended;
}

pid_t FindProcessByPathPrefix(const std::string& given) {
  // Program files are seen with every link resolved and no "." or "//" in
  // them; the prefix must be written the same way to find them.
  const std::string prefix = ToLowerCopy(ResolvedPathPrefix(given));
  if (prefix.find_first_not_of('/') == std::string::npos) return 0;
  pid_t found = 0;
  ForEachOtherProcess([&](pid_t pid) {
    std::string path;
    if (ReadProgramFile(pid, &path) && path.size() >= prefix.size() &&
        ToLowerCopy(std::string_view(path).substr(0, prefix.size())) == prefix) {
      found = pid;
      return false;
    }
    return true;
  });
  return found;
}

int KillProcessesByName(const std::string& name) {
  if (name.empty()) return 0;
  int count = 0;
  std::vector<std::unique_ptr<ProcessRef>> matches;
  ForEachOtherProcess([&](pid_t pid) {
    if (!HasProgramName(pid, name)) return true;
    ++count;
    auto process = std::make_unique<ProcessRef>(pid);
    // Looked at again through the handle: the id may have passed to another
    // process between the two.
    if (!process->Gone() && HasProgramName(pid, name)) matches.push_back(std::move(process));
    return true;
  });
  std::vector<ProcessRef*> processes;
  processes.reserve(matches.size());
  for (const auto& process : matches) processes.push_back(process.get());
  TerminateAll(processes);
  return count;
}

bool EndProcess(pid_t pid, uint32_t waitMs) {
  if (pid <= 0 || pid == getpid() || pid == getppid()) return false;
  ProcessRef process(pid);
  std::vector<ProcessRef*> one{&process};
  if (WaitGone(one, waitMs > INT32_MAX ? INT32_MAX : static_cast<int>(waitMs))) return true;
  TerminateAll(one);
  return process.Gone();
}

bool EnableDebugPrivilege() { return true; }

}  // namespace nrob
