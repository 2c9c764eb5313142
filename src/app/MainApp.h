#pragma once

// The application object: the command line's choices and the shared
// services' lifetime. Start brings the services up before the main window is
// created, in this order: the main-thread dispatcher, the HTTP command layer
// (command workshop and scheduler), the download engine, the 500 ms service
// timer, the download log's identity, the start-up look-up of the spare
// address list. Stop takes them down once the loop has ended: the download
// log first (its upload needs the command layer), then the command layer, the
// engine, the timer and the dispatcher.
//
// Main thread only.

#include <cstdint>
#include <string>

#include "app/CommandLine.h"
#include "app/ServiceTimer.h"
#include "ui/InstallerConfig.h"

namespace nrob {

class CWindowImplBase;

// The options a parsed command line gives: "-i" -> gameId, "-h" -> hidden,
// "-r" -> runLauncher; absent options keep the defaults.
InstallerOptions ApplyCommandLine(const CCommandLine& commandLine);

// The download log's version text and product tag: "1.0.2|mini_downloader"
// and "mini_downloader", with the game id when there is one
// ("1.0.2|mini_downloader|GameId:1007", "mini_downloader|id:1007").
std::string ClientVersionFor(int32_t gameId);
std::string ProductTagFor(int32_t gameId);

class CMainApp {
 public:
  static CMainApp& Instance();

  // `mainWindow` is not owned. The services start on the first call only.
  void Start(CWindowImplBase* mainWindow);
  void Stop();

  CWindowImplBase* mainWindow = nullptr;
  int32_t gameId = 0;
  bool hidden = false;
  bool runLauncher = true;
  // The download log's endpoint.
  std::string logServerUrl;

 private:
  CMainApp() = default;

  bool started_ = false;
  bool httpStarted_ = false;
  CServiceTimer serviceTimer_;
};

}  // namespace nrob
