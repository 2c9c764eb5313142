#pragma once

// Handing over to the installer package and the launcher: their argument
// vectors, running the package and waiting for it, clearing an older
// installation before installing over it, and the promotion id file.
//
// Runs on the install worker thread: no window, no controls, no settings.
// Every function blocks while it works on the disk or waits for a process.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

constexpr char kPromotionIdFile[] = "tg.id";

// {"/S", "/unpack=<installDir>", "/launch=off"}: silent, unpack into the
// folder, do not start the launcher afterwards. Passed as they are, no shell.
std::vector<std::string> InstallerArguments(const std::string& installDir);

// True for what is never an install folder of its own: "/", a folder directly
// under "/", a direct child of a system folder (/usr/bin, /home/alice,
// /opt/games, the list of IsSafeToClean), and a path that is not absolute or
// has a ".." component.
bool IsSystemFolderPath(const std::string& path);

// {"-i", "<gameId>", "-d"}.
std::vector<std::string> LauncherArguments(int32_t gameId);

// Starts `application` with argv {application, arguments...} (no shell, no
// $PATH search) and waits for it without limit. 0 once it ended (its wait
// status in `*status` when given); otherwise the errno of the failed start
// (ENOENT for a missing program, also for an empty `application`).
int RunAndWait(const std::string& application, const std::vector<std::string>& arguments,
               int* status = nullptr);

// Whether CleanOldInstall may work on `installDir`. It runs as root on a folder
// that may come from the user's typing or the launcher's settings file, so it
// refuses a folder that:
// - is empty, not absolute, "/", or has a ".." component;
// - is a symbolic link or lies under one: the realpath of its longest existing
//   part must equal that part, written without "//", "." and a trailing "/";
// - is one of /bin, /boot, /dev, /etc, /home, /lib*, /opt, /proc, /root, /run,
//   /sbin, /srv, /sys, /tmp, /usr, /var, or a direct child of one of them
//   (/usr/bin, /home/alice, /opt/games); any other folder directly under "/"
//   is refused as well;
// - does not lie strictly inside one of `installRoots`, and is neither
//   `launcherFolder` (the folder the launcher's records name, where a
//   reinstall goes; may be empty) nor inside it. A root itself is refused.
bool IsSafeToClean(const std::string& installDir, const std::vector<std::string>& installRoots,
                   const std::string& launcherFolder);

// Clears an older installation in `installDir` before the package is unpacked
// over it: ends every process whose program file lies in the folder (never
// this process or its parent), then removes the folders "bin" and "patch"
// with everything in them and the files "NerioLauncher.exe", "ywupdate.ini",
// "uninst.exe", "Launcher.ini", "tg.id", "preference.ini" and
// "GameSettings.ini", each only if there. Failures to remove are ignored.
// The folder is opened once without following links and everything is
// removed through that handle, so a link swapped in after the check cannot
// send the removal elsewhere. False, logged and nothing touched when
// IsSafeToClean refuses; true otherwise.
bool CleanOldInstall(const std::string& installDir, const std::vector<std::string>& installRoots,
                     const std::string& launcherFolder);

// Writes "<folder>/tg.id": the UTF-8 byte order mark EF BB BF, then `id`, no
// line end. The folder is created first; an existing file is truncated; a
// link of that name is not followed (the write fails). False on any failure.
bool WritePromotionId(const std::string& folder, const std::string& id);

}  // namespace nrob
