#include "util/FolderPicker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "util/ProcessUtils.h"

namespace nrob {
namespace {

constexpr const char* kTitle = "选择文件夹";
// More than any path; the rest of a runaway output is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;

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
    SpawnOptions options;
    options.argv = argv;
    options.lookup = ProgramLookup::SearchPath;
    std::string output;
    int status = -1;
    if (RunAndCapture(options, kMaxOutput, &output, &status) != 0)
      continue;  // not installed: try the next one
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return ChosenPath(output);
  }
  return {};
}

}  // namespace nrob
