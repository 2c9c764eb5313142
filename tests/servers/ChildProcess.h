#pragma once

// Child processes for the test servers and the command-line tools the tests
// drive (openssl, curl). Programs always get an argument vector; no shell ever
// sees a path or an argument.

#include <string>
#include <vector>

namespace nrob::test {

struct SpawnOptions {
  // Descriptors that become the child's stdin, stdout and stderr; -1 = /dev/null
  // for stdin and inherited for stdout and stderr.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // SIGTERM to the child when the thread that spawned it exits (so also when
  // the test process dies); for servers that cannot notice it themselves.
  bool dieWithParent = false;
};

// Starts argv[0] (searched in PATH when it has no '/'). Every other descriptor
// of the test process is closed in the child. The pid, or -1 with errno set.
int SpawnChild(const std::vector<std::string>& argv, const SpawnOptions& options);

// SpawnChild with a pipe to the child's stdin (*toChild, write end) and one
// from its stdout (*fromChild, read end); both close-on-exec in the test. The
// pid, or -1 with errno set and no descriptor left open.
int SpawnPiped(const std::vector<std::string>& argv, int* toChild, int* fromChild);

// One line (without its "\n") from `fd` within limitMs. `pending` keeps the
// bytes read past the line for the next call. False on time-out or end of
// output; *line then holds what came without a line end (for error texts).
bool ReadChildLine(int fd, int limitMs, std::string* pending, std::string* line);

// SIGTERM, then SIGKILL once graceMs pass; reaps the child. The wait status,
// or -1 when pid is not a child of ours.
int StopChild(int pid, int graceMs = 5000);

// Reaps the child without blocking. True (with the wait status) once it has
// exited; false while it runs.
bool ChildExited(int pid, int* status);

// Runs argv to completion with stdout and stderr collected in *output (may be
// null). The exit code; -1 when it could not start, died of a signal or ran
// over timeoutMs (it is killed then).
int RunCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs = 60000);

}  // namespace nrob::test
