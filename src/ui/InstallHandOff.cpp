#include "ui/InstallHandOff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "log/Log.h"
#include "util/FileUtils.h"
#include "util/LogEscape.h"
#include "util/ProcessUtils.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

// What an older installation leaves that the package would not replace
// cleanly, removed in this order.
const char* const kOldFolders[] = {"bin", "patch"};
const char* const kOldFiles[] = {"NerioLauncher.exe", "ywupdate.ini", "uninst.exe",
                                 "Launcher.ini",      "tg.id",        "preference.ini",
                                 "GameSettings.ini"};

// Top-level folders that hold the system or every user's files: neither they
// nor their direct children are ever cleaned.
const char* const kSystemFolders[] = {"bin", "boot", "dev", "etc", "home", "opt", "proc", "root",
                                      "run", "sbin", "srv", "sys", "tmp",  "usr", "var"};

// A process that comes back faster than it is ended must not keep us here.
constexpr int kMaxProcessesEnded = 256;
constexpr uint32_t kProcessWaitMs = 100;

using Parts = std::vector<std::string>;

// The components of an absolute path without empty and "." ones. False for a
// path that is not absolute or has a ".." component.
bool SplitAbsolute(const std::string& path, Parts* parts) {
  parts->clear();
  if (path.empty() || path.front() != '/') return false;
  for (std::string& part : SplitText(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    parts->push_back(std::move(part));
  }
  return true;
}

std::string JoinParts(const Parts& parts, size_t count) {
  if (count == 0) return "/";
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// The longest existing leading part of the path resolves to itself: no link
// on the way, none at its end (a dangling one included).
bool ResolvesToItself(const Parts& parts) {
  for (size_t count = parts.size(); count > 0; --count) {
    std::string prefix = JoinParts(parts, count);
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    return RealPath(prefix) == prefix;
  }
  return true;
}

// The path with the links of its existing leading part resolved.
Parts ResolvedParts(const Parts& parts) {
  for (size_t count = parts.size();; --count) {
    std::string real = RealPath(JoinParts(parts, count));
    if (!real.empty()) {
      Parts resolved;
      SplitAbsolute(real, &resolved);
      resolved.insert(resolved.end(), parts.begin() + static_cast<std::ptrdiff_t>(count), parts.end());
      return resolved;
    }
    if (count == 0) return parts;
  }
}

bool StrictlyInside(const Parts& parts, const Parts& base) {
  if (base.empty() || parts.size() <= base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (parts[i] != base[i]) return false;
  }
  return true;
}

bool InsideFolder(const Parts& parts, const std::string& folder) {
  Parts base;
  if (!SplitAbsolute(folder, &base)) return false;
  return StrictlyInside(parts, base) || StrictlyInside(parts, ResolvedParts(base));
}

// The launcher's own folder is where a reinstall goes: the folder itself counts.
bool SameOrInsideFolder(const Parts& parts, const std::string& folder) {
  Parts base;
  if (!SplitAbsolute(folder, &base)) return false;
  return parts == base || parts == ResolvedParts(base) || InsideFolder(parts, folder);
}

bool IsSystemFolderOrChild(const Parts& parts) {
  if (parts.size() <= 1) return true;
  if (parts.size() > 2) return false;
  std::string_view top = parts[0];
  if (top.starts_with("lib")) return true;
  for (const char* name : kSystemFolders) {
    if (top == name) return true;
  }
  return false;
}

// Opens the folder walking down from "/" one component at a time without
// following links; -1 when any step fails.
int OpenFolderNoFollow(const Parts& parts) {
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& part : parts) {
    if (fd < 0) break;
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

bool IsSystemFolderPath(const std::string& path) {
  Parts parts;
  return !SplitAbsolute(path, &parts) || IsSystemFolderOrChild(parts);
}

std::vector<std::string> InstallerArguments(const std::string& installDir) {
  return {"/S", "/unpack=" + installDir, "/launch=off"};
}

std::vector<std::string> LauncherArguments(int32_t gameId) { return {"-i", std::to_string(gameId), "-d"}; }

int RunAndWait(const std::string& application, const std::vector<std::string>& arguments, int* status) {
  if (application.empty()) return ENOENT;
  pid_t pid = -1;
  if (int error = RunProgram(application, arguments, &pid); error != 0) return error;
  WaitProgram(pid, -1, status);
  return 0;
}

bool IsSafeToClean(const std::string& installDir, const std::vector<std::string>& installRoots,
                   const std::string& launcherFolder) {
  Parts parts;
  if (!SplitAbsolute(installDir, &parts) || IsSystemFolderOrChild(parts) || !ResolvesToItself(parts)) {
    return false;
  }
  for (const std::string& root : installRoots) {
    if (InsideFolder(parts, root)) return true;
  }
  return !launcherFolder.empty() && SameOrInsideFolder(parts, launcherFolder);
}

bool CleanOldInstall(const std::string& installDir, const std::vector<std::string>& installRoots,
                     const std::string& launcherFolder) {
  if (!IsSafeToClean(installDir, installRoots, launcherFolder)) {
    NLOG_ERROR("CleanOldInstall refused：%s", EscapeForLog(installDir).c_str());
    return false;
  }
  Parts parts;
  SplitAbsolute(installDir, &parts);
  std::string folder = JoinParts(parts, parts.size());

  EnableDebugPrivilege();
  // The trailing "/" keeps "/opt/game" from matching "/opt/games/...".
  const std::string prefix = folder + "/";
  for (int ended = 0; ended < kMaxProcessesEnded; ++ended) {
    pid_t pid = FindProcessByPathPrefix(prefix);
    if (pid <= 0) break;
    if (!EndProcess(pid, kProcessWaitMs)) {
      NLOG_WARN("CleanOldInstall cannot end process %d", static_cast<int>(pid));
      break;
    }
  }

  int fd = OpenFolderNoFollow(parts);
  if (fd < 0) return true;  // nothing there to remove
  // Through the open folder: a link put in place of a component after the
  // checks above cannot redirect the removal.
  const std::string base = "/proc/self/fd/" + std::to_string(fd) + "/";
  for (const char* name : kOldFolders) DeleteTree(base + name + "/");
  for (const char* name : kOldFiles) DeleteFileIfExists(base + name);
  close(fd);
  NLOG_INFO("CleanOldInstall done：%s", EscapeForLog(folder).c_str());
  return true;
}

bool WritePromotionId(const std::string& folder, const std::string& id) {
  if (folder.empty() || !CreateDirTree(folder)) return false;
  std::string path = folder + "/" + kPromotionIdFile;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    NLOG_ERROR("WritePromotionId：%s ret：%d", EscapeForLog(path).c_str(), errno);
    return false;
  }
  const std::string bytes = "\xEF\xBB\xBF" + id;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool ok = close(fd) == 0 && written == bytes.size();
  if (!ok) NLOG_ERROR("WritePromotionId：%s short write", EscapeForLog(path).c_str());
  return ok;
}

}  // namespace nrob
