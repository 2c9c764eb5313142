#pragma once

// What the installer's window is given by the program: the command line's
// choices, the program's fixed texts and the settings it uses, and the
// exit codes an unattended run ends with.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// The command line's effect.
struct InstallerOptions {
  // The game to install; 0 = none given (the built-in default game id holds).
  int32_t gameId = 0;
  // No window: the install runs by itself.
  bool hidden = false;
  // Start the launcher once the install is done.
  bool runLauncher = true;
};

struct InstallerConfig {
  InstallerOptions options;
  // Written into "tg.id" after the install; "0" = no file.
  std::string promotionId = "0";
  // The game id when the command line gives none: decimal text.
  std::string defaultGameId = "1007";
  // Where the launcher's settings file and key file are.
  std::string commonDataFolder;
  // Where an install folder may be made, in order of preference.
  std::vector<std::string> installRoots;
  // Host of the agreement page ("https://<host>/xy/").
  std::string gameWebHost;
  // The program's own folder (a local package lies there); "" = the running program's.
  std::string moduleFolder;
  // Hidden: report progress and the end as lines on stdout (a terminal gets
  // one progress line redrawn in place).
  bool consoleReport = false;
};

// How the installer ends. A run with a window ends with kInstallerDone
// whatever happened (the user saw it); an unattended run says why it did
// not install.
enum InstallerExit : int {
  kInstallerDone = 0,           // installed, the launcher started, or the user cancelled
  kInstallerNoFolder = 3,       // no usable install folder
  kInstallerGaveUp = 4,         // the configuration or the download failed more than 10 times
  kInstallerDamaged = 5,        // the package was missing or failed its digest
  kInstallerPackageFailed = 6,  // the package could not be run or reported a failure
  kInstallerNoWindow = 7,       // with a window: none can be opened (no display)
};

}  // namespace nrob
