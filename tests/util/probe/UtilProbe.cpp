// A helper program the util tests start. Modes:
//   argv FILE ARGS...      writes its whole argv to FILE, each entry ended by NUL
//   inherited FILE         writes "fd N TARGET" per open descriptor, then
//                          "sigpipe ign|dfl" and "blocked N" (signals blocked)
//   ignore-term FILE       ignores SIGTERM, creates FILE, then sleeps until killed
//   netns                  enters a new network namespace and prints "mac=..."
//                          and "ip=..." lines; exit 77 when that is not allowed
//   kill-as-nobody NAME    becomes user and group 65534, logs to stdout and
//                          prints "count=N" of KillProcessesByName(NAME); exit
//                          78 when the user cannot be changed
// Exit 2 on a bad command line.

#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/FileLogger.h"
#include "util/ProcessUtils.h"
#include "util/SystemInfo.h"

namespace {

int WriteArgv(const char* file, int argc, char** argv) {
  FILE* out = fopen(file, "w");
  if (out == nullptr) return 1;
  for (int i = 0; i < argc; ++i) fwrite(argv[i], 1, strlen(argv[i]) + 1, out);
  return fclose(out) == 0 ? 0 : 1;
}

int WriteInherited(const char* file) {
  // Listed before the report file is opened, so only what came with us shows.
  std::string report;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
    char target[4096] = {};
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    report += std::string("fd ") + entry->d_name + " " + (n > 0 ? target : "?") + "\n";
  }
  closedir(dir);
  struct sigaction pipe;
  sigaction(SIGPIPE, nullptr, &pipe);
  report += std::string("sigpipe ") + (pipe.sa_handler == SIG_IGN ? "ign" : "dfl") + "\n";
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  int blocked = 0;
  for (int sig = 1; sig < NSIG; ++sig) blocked += sigismember(&mask, sig) == 1;
  report += "blocked " + std::to_string(blocked) + "\n";
  FILE* out = fopen(file, "w");
  if (out == nullptr) return 1;
  fputs(report.c_str(), out);
  return fclose(out) == 0 ? 0 : 1;
}

int IgnoreTerm(const char* file) {
  signal(SIGTERM, SIG_IGN);
  FILE* ready = fopen(file, "w");
  if (ready == nullptr) return 1;
  fclose(ready);
  for (;;) pause();
}

int InEmptyNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return errno == EPERM ? 77 : 1;
  printf("mac=%s\nip=%s\n", nrob::GetMacText().c_str(), nrob::GetLocalIp().c_str());
  return 0;
}

int KillAsNobody(const char* name) {
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 78;
  nrob::FileLogger::Instance().AttachStream(stdout);
  int count = nrob::KillProcessesByName(name);
  nrob::FileLogger::Instance().AttachStream(nullptr);
  printf("count=%d\n", count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "argv" && argc > 2) return WriteArgv(argv[2], argc, argv);
  if (mode == "inherited" && argc == 3) return WriteInherited(argv[2]);
  if (mode == "ignore-term" && argc == 3) return IgnoreTerm(argv[2]);
  if (mode == "netns" && argc == 2) return InEmptyNetwork();
  if (mode == "kill-as-nobody" && argc == 3) return KillAsNobody(argv[2]);
  return 2;
}
