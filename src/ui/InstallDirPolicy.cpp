#include "ui/InstallDirPolicy.h"

#include <sys/stat.h>

#include "log/Log.h"
#include "platform/LauncherKey.h"
#include "platform/ProfileFile.h"
#include "ui/InstallHandOff.h"
#include "util/FileUtils.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/SystemInfo.h"

namespace nrob {
namespace {

// Characters, so at most 2047 of them are read.
constexpr size_t kInstallPathLength = 2048;

// Exists as a regular file itself: a link to one does not count.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` without runs of "/" and without trailing ones ("/" stays "/"). A "\"
// is an ordinary character in a name here, so NormalizePath, which takes it
// for a separator, is not used on paths from outside.
std::string CollapseSlashes(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool HasDotComponent(const std::string& path) {
  for (const std::string& part : SplitText(path, "/")) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

// The folder of the launcher the settings file names, or "" when the value
// does not count (see DetectLauncher).
std::string LauncherFolderFromSettings(const std::string& value) {
  if (value.empty() || value.front() != '/' || HasDotComponent(value) || !IsRegularFile(value)) return {};
  std::string path = CollapseSlashes(value);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

std::string Join(const std::string& folder, const char* name) {
  std::string base = CollapseSlashes(folder);
  if (base == "/") base.clear();
  return base + "/" + name;
}

// "/" always exists and root may write there, so the walk of CanWriteFolder
// would accept a folder whose install root is not there at all: its top-level
// folder must exist first, as validation requires.
bool IsPresentAndWritable(const std::string& dir) {
  return IsValidPathSyntax(dir) && DriveExists(dir) && CanWriteFolder(dir);
}

bool CanInstallInto(const std::string& dir) {
  return IsPresentAndWritable(dir) && GetDiskFreeBytes(dir) > kInstallSpaceNeeded;
}

}  // namespace

LauncherDetection DetectLauncher(const std::string& commonDataFolder) {
  LauncherDetection result;
  if (commonDataFolder.empty()) return result;

  std::string settings = Join(commonDataFolder, kLauncherSettingsFile);
  std::string value =
      GetProfileString(kLauncherSettingsSection, kLauncherSettingsKey, "", kInstallPathLength, settings);
  if (!value.empty()) {
    std::string folder = LauncherFolderFromSettings(value);
    if (!folder.empty()) {
      result.found = true;
      result.launcherExePath = value;
      result.installDir = folder;
      return result;
    }
    NLOG_WARN("launcher path in %s ignored: %s", settings.c_str(), EscapeForLog(value).c_str());
  }

  std::string instPath;
  if (!ReadLauncherInstPath(commonDataFolder, &instPath)) return result;
  // Outside input as well: only a plain absolute folder of its own counts.
  if (HasDotComponent(instPath) || IsSystemFolderPath(instPath)) {
    NLOG_WARN("launcher folder in the key file ignored: %s", EscapeForLog(instPath).c_str());
    return result;
  }
  result.installDir = instPath;
  if (!instPath.empty() && IsFolder(instPath)) {
    std::string exe = Join(instPath, kLauncherProgram);
    if (IsRegularFile(exe)) {
      result.found = true;
      result.launcherExePath = exe;
    }
  }
  return result;
}

std::string ProposeInstallDir(const std::string& installDir, const std::vector<std::string>& installRoots) {
  if (!IsSystemFolderPath(installDir) && CanInstallInto(installDir)) return installDir;
  for (const std::string& root : installRoots) {
    if (root.empty()) continue;
    std::string dir = Join(root, kRootInstallFolder);
    if (CanInstallInto(dir)) return dir;
  }
  return {};
}

std::string FirstDriveInstallDir(const std::vector<std::string>& installRoots) {
  for (const std::string& root : installRoots) {
    if (IsValidPathSyntax(root) && DriveExists(root)) return Join(root, kRootInstallFolder);
  }
  return {};
}

std::string HiddenInstallDir(const std::string& moduleFolder, const std::vector<std::string>& installRoots) {
  std::string parent = ParentFolder(moduleFolder);
  if (!parent.empty()) {
    // Beside a program in /usr/bin that would be /usr/NerioOrbis: never a system folder's child.
    std::string dir = Join(parent, kPickedInstallFolder);
    if (!IsSystemFolderPath(dir) && CanInstallInto(dir)) return dir;
  }
  for (const std::string& root : installRoots) {
    if (root.empty()) continue;
    std::string dir = Join(root, kRootInstallFolder);
    if (IsPresentAndWritable(dir)) return dir;
  }
  return {};
}

InstallDirCheck CheckInstallDir(const std::string& dir, uint64_t* freeBytes) {
  if (freeBytes != nullptr) *freeBytes = 0;
  if (!IsValidPathSyntax(dir) || !DriveExists(dir)) return InstallDirCheck::Invalid;
  uint64_t free = GetDiskFreeBytes(dir);
  if (freeBytes != nullptr) *freeBytes = free;
  if (free < kInstallSpaceNeeded) return InstallDirCheck::NoSpace;
  if (!CanWriteFolder(dir)) return InstallDirCheck::NotWritable;
  return InstallDirCheck::Valid;
}

InstallDirTip TipFor(InstallDirCheck check, uint64_t freeBytes) {
  switch (check) {
    case InstallDirCheck::Invalid:
      return {"安装目录无效，请选择正确的目录", kTipErrorColor, false};
    case InstallDirCheck::NoSpace:
      return {"该磁盘剩余空间不足，请选择其他目录安装", kTipErrorColor, false};
    case InstallDirCheck::NotWritable:
      return {"该目录权限不足，请选择其他目录安装", kTipErrorColor, false};
    case InstallDirCheck::Valid:
      break;
  }
  return {FormatString("所需磁盘空间：%s          可用磁盘空间：%s",
                       FormatSize(kInstallSpaceNeeded, false).c_str(), FormatSize(freeBytes, false).c_str()),
          kTipNormalColor, true};
}

std::string PickedInstallDir(const std::string& chosen) {
  if (chosen.empty()) return {};
  std::string folder = chosen;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/" + kPickedInstallFolder;
}

}  // namespace nrob
