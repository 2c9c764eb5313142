// Entry of the installer: settings and logging, the command line, one
// installer at a time, the services (CMainApp), the main window (or, hidden,
// the same flow without one), the message loop, and the services' stop.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/MainApp.h"
#include "app/Settings.h"
#include "app/SpareLookup.h"
#include "app/SpareTable.h"
#include "app/Version.h"
#include "http/HttpSettings.h"
#include "kit/SdlHost.h"
#include "log/ConsoleLogger.h"
#include "log/DownloadLog.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "platform/CloseRequest.h"
#include "platform/MessageLoop.h"
#include "platform/SingleInstanceLock.h"
#include "platform/ThreadUtils.h"
#include "ui/MainDlg.h"
#include "ui/MsgBoxDlg.h"
#include "updater/UpdaterSettings.h"

namespace nrob {
namespace {

// The name under which CSingleInstanceLock detects a second running installer.
constexpr const char* kInstanceName = "nrob_install_20170309";

// Printed only for --help, which main handles before any settings are loaded.
void PrintUsage() {
  printf(
      "Usage: nrob [-i|--id GAME_ID] [-h|--hide] [-r|--run 0|1]\n"
      "\n"
      "Downloads the game's installer package, checks it, installs it and starts the launcher.\n"
      "  -i, --id GAME_ID  the game to install\n"
      "  -h, --hide        no window: install unattended (no display needed)\n"
      "  -r, --run 0|1     start the launcher after the install (default 1)\n"
      "\n"
      "Exit codes (hidden): 0 installed or launcher started, 2 bad settings, 3 no usable install\n"
      "folder, 4 gave up after 10 retries, 5 damaged package, 6 the package failed,\n"
      "130/143 stopped by SIGINT/SIGTERM. With a window: 0, or 7 when no window can be opened.\n"
      "\n"
      "Environment: NROB_SETTINGS names an INI file that overrides the built-in settings.\n");
}

// Runs the installer and returns the exit code. Settings and logging come before anything that
// logs, the instance lock before any service starts, and the close-request hook, the services and
// the window are torn down after the loop in a fixed order. Bad settings or an unopenable log file
// return 2 before any service starts.
int RunInstaller(int argc, char** argv) {
  Settings settings;
  std::vector<std::string> errors;
  if (!Settings::Load(settings, errors)) {
    for (const std::string& e : errors) fprintf(stderr, "nrob: %s\n", e.c_str());
    return 2;
  }
  // Published before the subsystems below are configured, for any code that reads AppSettings().
  SetAppSettings(settings);
  if (!settings.logFile.empty() && !FileLogger::Instance().OpenFile(settings.logFile)) {
    fprintf(stderr, "nrob: cannot open log file %s: %s\n", settings.logFile.c_str(),
            ErrnoText(errno).c_str());
    return 2;
  }
  ConsoleLogger::Instance().SetEnabled(settings.consoleLog);
  SetHttpCaBundle(settings.caBundle);
  SetHttpCommandBodyLimit(settings.commandBodyLimit);
  ApplyNetworkSettings(settings);
  // The lambda reads the spare table each time the updater asks, so it sees the list as it is at
  // that moment, not at start-up.
  SetUpdaterSettings(
      {settings.updateHost, settings.secondUpdateHost, [] { return GetSpareTable().CurrentSpareList(); }});
  NLOG_INFO("nrob %s starting", kClientVersion);
  for (const std::string& line : settings.Describe()) NLOG_INFO("setting %s", line.c_str());

  CCommandLine commandLine;
  // Faults are only logged, so the options read before a fault still apply to the run.
  commandLine.Parse(argc, argv);
  // A faulty command line does not stop the program: what was read before the fault holds.
  if (commandLine.ErrorCodeValue() != CCommandLine::kNoError)
    NLOG_INFO("command line: %s", commandLine.ErrorText().c_str());
  CMainApp& app = CMainApp::Instance();
  // The game id, hidden flag and launcher flag are copied into CMainApp before Start, which uses
  // gameId and logServerUrl to set the download log's identity.
  InstallerOptions options = ApplyCommandLine(commandLine);
  app.gameId = options.gameId;
  app.hidden = options.hidden;
  app.runLauncher = options.runLauncher;
  app.logServerUrl = settings.LogServerUrl();

  CSingleInstanceLock instance;
  // A second installer exits with 0 without starting any service.
  if (!instance.Acquire(kInstanceName)) {
    NLOG_INFO("another installer is running; leaving");
    // In hidden mode no message box is shown. Otherwise, if showing the box started the SDL host,
    // it is stopped before the early return.
    if (!options.hidden) {
      ShowMessageBox(nullptr, "提示信息", "您已经运行了一个Orbis安装程序。", "", "", "", true, false);
      if (CSdlHost::Instance().IsStarted()) CSdlHost::Instance().Stop();
    }
    return 0;
  }

  // The download log signs its posts with the key from the settings; without
  // one there is no download log.
  DownloadLog::Instance().SetSignKey(settings.logSignKey);
  InstallerConfig config;
  config.options = options;
  config.promotionId = settings.promotionId;
  config.defaultGameId = settings.defaultGameId;
  config.commonDataFolder = settings.commonDataFolder;
  config.installRoots = settings.installRoots;
  config.gameWebHost = settings.gameWebHost;
  config.consoleReport = options.hidden;
  // The window is created before Start because Start records its pointer.
  auto window = std::make_unique<CMainDlg>(config);
  app.Start(window.get());
  // The callback captures `window` by reference, so the close request must be stopped before the
  // window is reset.
  CCloseRequest::Instance().Start([&window](int source) { window->RequestExit(source); });

  int exitCode = kInstallerDone;
  // Hidden mode runs the same flow without a visible window, and neither the centring nor the
  // showing below happens.
  bool created =
      options.hidden ? window->CreateWithoutWindow() : window->Create(nullptr, settings.windowTitle);
  if (created) {
    if (!options.hidden) {
      window->CenterWindow();
      window->ShowWindow(true, true);
    }
    // The message loop's result becomes the exit code.
    exitCode = CMessageLoop::Instance().Run();
  } else {
    fprintf(stderr, "nrob: cannot open the installer window (no display?); -h installs without one\n");
    // With this code the loop never runs, but the teardown below still stops the services started
    // above.
    exitCode = kInstallerNoWindow;
  }

  // The order is: no more close callbacks, then the services stop while the window still exists,
  // then the window is destroyed, then the SDL host stops.
  CCloseRequest::Instance().Stop();
  app.Stop();
  window.reset();
  if (CSdlHost::Instance().IsStarted()) CSdlHost::Instance().Stop();
  NLOG_INFO("nrob stopped with exit code %d", exitCode);
  return exitCode;
}

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) {
  // Scans every argument so that --help anywhere prints the usage, even when the settings could
  // not be loaded.
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      nrob::PrintUsage();
      return 0;
    }
  }
  return nrob::RunInstaller(argc, argv);
}
