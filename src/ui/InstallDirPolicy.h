#pragma once

// Which folder the game platform is installed into: finding an earlier
// installation, proposing a folder, the folder the hidden installer takes
// without asking, testing a folder the user typed or picked, and the tip the
// folder page shows for it.
//
// Install roots stand where a machine has drives: an ordered list of folders
// from the settings ("/opt/games" when run as root; "~/Games" expanded, then
// $XDG_DATA_HOME, for a user). A root gets kRootInstallFolder appended; a
// folder the user picked, or the folder above the program's own, gets
// kPickedInstallFolder.
//
// Pure functions of their arguments and the file system; no window, no
// settings, no state. Thread: any (the main window calls them on the main
// thread; they touch the disk, so each call may block briefly).

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// Bytes the installation needs: 150 MiB.
constexpr uint64_t kInstallSpaceNeeded = 157286400;
constexpr char kRootInstallFolder[] = "Nerio网络/NerioOrbis";  // appended to an install root
constexpr char kPickedInstallFolder[] = "NerioOrbis";          // appended to a picked or parent folder
constexpr char kLauncherProgram[] = "NerioLauncher.exe";
constexpr char kLauncherSettingsFile[] = "NerioLaucher.ini";  // sic, the launcher's own file name
constexpr char kLauncherSettingsSection[] = "Nerio-Launcher";
constexpr char kLauncherSettingsKey[] = "InstallPath";

// Tip colours, ARGB.
constexpr uint32_t kTipErrorColor = 0xFFFF0000;
constexpr uint32_t kTipNormalColor = 0xFF444343;

struct LauncherDetection {
  bool found = false;
  std::string launcherExePath;  // "" unless found
  std::string installDir;       // "" when no installation was recorded
};

// Looks for an installed launcher through what it left in `commonDataFolder`:
// 1. "InstallPath" of section "Nerio-Launcher" in "NerioLaucher.ini" there.
//    The file is outside input, so the value counts only when it is an
//    absolute path without "." or ".." components naming an existing regular
//    file (not a link, not a folder) whose folder is not "/": then found, the
//    launcher is that file and installDir its folder.
// 2. Otherwise the launcher key file (platform/LauncherKey.h): installDir is
//    its "InstPath" as recorded, existing or not, when that is an absolute
//    path without "." or ".." components that is no system folder
//    (IsSystemFolderPath: not "/", not /usr, /home/alice...); found, with the
//    launcher "<InstPath>/NerioLauncher.exe", only when that is a regular file.
// Nothing found (also for an empty `commonDataFolder`): found false and both
// strings empty.
LauncherDetection DetectLauncher(const std::string& commonDataFolder);

// The folder to offer on the folder page: `installDir` itself when it is no
// system folder (IsSystemFolderPath), its path is valid (IsValidPathSyntax), its top-level folder exists
// (DriveExists), it can be written (CanWriteFolder) and more than kInstallSpaceNeeded bytes are free there;
// else the first install root + "/" + kRootInstallFolder that passes the same test; else "". A folder that
// does not exist yet is judged by its nearest existing ancestor.
std::string ProposeInstallDir(const std::string& installDir, const std::vector<std::string>& installRoots);

// What to offer when ProposeInstallDir has nothing: the first install root
// whose top-level folder exists (DriveExists), + "/" + kRootInstallFolder; ""
// when none does.
std::string FirstDriveInstallDir(const std::vector<std::string>& installRoots);

// The folder the hidden installer uses without asking: ParentFolder of
// `moduleFolder` + "/" + kPickedInstallFolder when it passes the test of
// ProposeInstallDir; else the first install root + "/" + kRootInstallFolder
// that passes it apart from the free space; else "".
std::string HiddenInstallDir(const std::string& moduleFolder, const std::vector<std::string>& installRoots);

enum class InstallDirCheck { Valid = 0, Invalid = 1, NoSpace = 2, NotWritable = 3 };

// Tests a typed or picked folder, in this order: Invalid when its path is not
// valid (IsValidPathSyntax) or its top-level folder is missing (DriveExists);
// NoSpace when fewer than kInstallSpaceNeeded bytes are free (exactly that
// many pass); NotWritable when CanWriteFolder fails (a folder that does not
// exist yet is tested through its nearest existing ancestor); else Valid.
// `*freeBytes`, when given, gets the free bytes (0 for an invalid folder).
InstallDirCheck CheckInstallDir(const std::string& dir, uint64_t* freeBytes);

struct InstallDirTip {
  std::string text;
  uint32_t color;  // ARGB
  bool installEnabled;
};

// The folder page's tip for a check result; `freeBytes` is shown for Valid.
InstallDirTip TipFor(InstallDirCheck check, uint64_t freeBytes);

// The folder to install into after the picker returned `chosen`: "" when
// nothing was chosen (nothing changes then); otherwise `chosen` without its
// trailing "/" + "/" + kPickedInstallFolder ("/" -> "/NerioOrbis",
// "/data/Games/" -> "/data/Games/NerioOrbis").
std::string PickedInstallDir(const std::string& chosen);

}  // namespace nrob
