#pragma once

// Starting, finding and ending processes.
//
// Every program this one starts goes through SpawnProgram (or RunAndCapture,
// built on it): posix_spawn with an argument vector, never a shell. The child
// gets stdin and stderr on /dev/null unless asked otherwise, every signal at
// its default disposition with nothing blocked, and none of our descriptors
// beyond 0, 1 and 2, whether or not they were opened close-on-exec.
//
// Processes are found through /proc: the program file of a process is the
// target of /proc/<pid>/exe. The calling process and its parent are never
// found, signalled or ended by these functions.
//
// Thread: any. The functions that end processes block for a bounded time (about
// two seconds at worst), so a caller on the main thread stalls that long.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// How argv[0] names the program file.
enum class ProgramLookup {
  AsGiven,     // a path, absolute or relative to the current folder
  SearchPath,  // a bare name is searched on $PATH (posix_spawnp)
};

// What a child stream is connected to.
enum class ChildStream {
  DevNull,
  Inherit,  // the same stream as ours
};

struct SpawnOptions {
  // argv[0] is the program (see `lookup`) and the child's argv[0]; must not be
  // empty.
  std::vector<std::string> argv;
  ProgramLookup lookup = ProgramLookup::AsGiven;
  ChildStream input = ChildStream::DevNull;
  ChildStream error = ChildStream::DevNull;
  // stdout of a child started by SpawnProgram; RunAndCapture ignores this and
  // reads stdout through a pipe.
  ChildStream output = ChildStream::Inherit;
};

// Starts the program and does not wait for it. Returns 0 with `*pid` set to
// the child, or the errno of the failure (a missing program file gives ENOENT,
// and then nothing started). The caller owns the child: it must wait for it
// (WaitProgram) or it stays a zombie. `pid` must not be null.
int SpawnProgram(const SpawnOptions& options, pid_t* pid);

// Starts the program with its stdout on a pipe, reads that until it closes,
// keeping at most `outputLimit` bytes in `*output` (the rest is read and
// dropped), then waits for the child without limit. Returns 0 with `*status`
// set to the child's wait status, or the errno of the failed start. Blocks:
// never call it on the main thread for a program that may run long.
int RunAndCapture(const SpawnOptions& options, size_t outputLimit, std::string* output, int* status);

// Starts `application` with argv {application, arguments...}, without waiting
// and without a shell. Returns 0 or the errno of the failed start (2 when the
// program file is missing; nothing starts then). With `pid` the caller gets the
// child and must wait for it with WaitProgram; without it, a detached reaper
// thread waits for that child alone, so it never lingers as a zombie.
int RunProgram(const std::string& application, const std::vector<std::string>& arguments,
               pid_t* pid = nullptr);

// Waits for our child `pid` to end: `timeoutMs` milliseconds, or without limit
// when negative. True when it ended (its wait status goes to `*exitStatus` when
// given; the child is reaped); false on time-out (the child keeps running and
// is still ours to wait for) or when `pid` is not a child of ours.
bool WaitProgram(pid_t pid, int timeoutMs, int* exitStatus);

// The first process whose program file path starts with `prefix`, compared
// byte for byte ignoring ASCII case (a program file that was deleted while it
// runs still counts, under its old path); 0 when none. Program file paths
// have every link resolved, so the prefix is resolved the same way first (its
// longest existing leading part through realpath: links, ".", "..", "//").
// A prefix that is empty or comes to only "/" matches nothing. Note that
// "/opt/game" also matches "/opt/games/x": pass a trailing "/" to mean a
// folder. A process whose first thread has ended while others run is still
// found, here and by KillProcessesByName.
pid_t FindProcessByPathPrefix(const std::string& prefix);

// Ends every process whose program file name equals `name` exactly
// (case-sensitive): the last component of its program file, or, where that
// cannot be read (another user's process when we are not root), its command
// name or the last component of its argv[0]. Kernel threads and processes that
// already exited are skipped. Each match gets SIGTERM; those still running
// after up to 1 s get SIGKILL and up to 1 s more. A match that may not be
// signalled is logged at error level as "OpenProcess Error!" and left alone.
// Returns the number of matches, ended or not; when it returns, every match it
// could signal has exited (unless even SIGKILL did not end it in time).
int KillProcessesByName(const std::string& name);

// Ends one process: waits up to `waitMs` for it to end by itself, then sends
// SIGTERM, then SIGKILL when it is still there after 1 s. True when it is gone
// (exited, also when no process had that id); false when it could not be
// ended, and for our own id, our parent's and ids below 1.
bool EndProcess(pid_t pid, uint32_t waitMs);

// Nothing to enable on this system: returns true.
bool EnableDebugPrivilege();

}  // namespace nrob
