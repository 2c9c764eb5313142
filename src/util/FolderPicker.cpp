#include "util/FolderPicker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nrob {
namespace {

constexpr const char* kTitle = "选择文件夹";
// More than any path; the rest of a runaway output is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;

struct PickerResult {
  bool started = false;
  int status = -1;  // waitpid status
  std::string output;
};

// Runs `argv` (searched on PATH) with stdout into a pipe, stdin and stderr on
// /dev/null, and waits for it.
PickerResult RunPicker(const std::vector<std::string>& argv) {
  PickerResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return result;
  }
  result.started = true;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t room = kMaxOutput - result.output.size();
    result.output.append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  }
  close(fds[0]);
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// The first line of the picker's answer, without a trailing "/" unless it is
// the root.
std::string ChosenPath(const std::string& output) {
  std::string path = output.substr(0, output.find('\n'));
  if (!path.empty() && path.back() == '\r') path.pop_back();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string BrowseForFolder(void* /*owner*/, const std::string& initial) {
  std::string start = initial;
  // A relative start could read as an option to the picker; start in the
  // current folder instead.
  if (start.empty() || start.front() != '/') {
    char cwd[4096];
    start = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
  }
  if (start.back() != '/') start += '/';
  const std::vector<std::vector<std::string>> pickers = {
      {"zenity", "--file-selection", "--directory", std::string("--title=") + kTitle, "--filename=" + start},
      {"kdialog", "--getexistingdirectory", start, "--title", kTitle},
  };
  for (const auto& argv : pickers) {
    PickerResult result = RunPicker(argv);
    if (!result.started) continue;  // not installed: try the next one
    if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) return {};
    return ChosenPath(result.output);
  }
  return {};
}

}  // namespace nrob
