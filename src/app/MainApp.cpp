/*
 * Maps the installer command line to options, builds the download log's version and product texts
 * from the game id, and runs CMainApp's service start and stop. Start and Stop are guarded by
 * started_, so repeated calls are harmless, and Stop undoes only the HTTP layer that actually came
 * up.
 */
#include "app/MainApp.h"

#include "app/SpareLookup.h"
#include "app/Version.h"
#include "engine/DownloadModule.h"
#include "http/HttpCommand.h"
#include "http/HttpLayer.h"
#include "log/DownloadLog.h"
#include "log/ErrorReport.h"
#include "log/Log.h"
#include "thread/MainThreadDispatcher.h"
#include "util/StringUtils.h"

namespace nrob {

InstallerOptions ApplyCommandLine(const CCommandLine& commandLine) {
  InstallerOptions options;
  std::string value;
  // Only the first value of each option is used. Without -i the gameId default is kept.
  if (commandLine.GetFirstValue('i', value)) options.gameId = TextToInt32Wrapped(value);
  if (commandLine.Has('h')) options.hidden = true;
  if (commandLine.GetFirstValue('r', value)) options.runLauncher = TextToInt32Wrapped(value) != 0;
  return options;
}

std::string ClientVersionFor(int32_t gameId) {
  if (gameId == 0) return kClientVersion;
  // For example, gameId 1007 gives "<version>|GameId:1007". An id of 0 means no game and leaves
  // the text bare.
  return FormatString("%s|GameId:%d", kClientVersion, gameId);
}

std::string ProductTagFor(int32_t gameId) {
  if (gameId == 0) return kProductTag;
  return FormatString("%s|id:%d", kProductTag, gameId);
}

CMainApp& CMainApp::Instance() {
  static CMainApp app;
  return app;
}

void CMainApp::Start(CWindowImplBase* window) {
  mainWindow = window;
  // mainWindow is updated on every call, but the services start only once.
  if (started_) return;
  started_ = true;
  InitMainThreadDispatcher();
  httpStarted_ = InitHttpCommandLayer();
  if (!httpStarted_) NLOG_ERROR("the HTTP command layer could not start");
  if (!DownloadInit()) NLOG_ERROR("the download engine could not start");
  serviceTimer_.Start();
  // Reads gameId and logServerUrl at this point, so they must be set before Start.
  DownloadSetLogInfo(ProductTagFor(gameId).c_str(), logServerUrl.c_str(), ClientVersionFor(gameId).c_str());
  SetCommandErrorReportHook(&ReportCommandError);
  StartSpareAddressLookup();
}

void CMainApp::Stop() {
  mainWindow = nullptr;
  // mainWindow is cleared even when the services never started.
  if (!started_) return;
  started_ = false;
  // The download log first: its upload command needs the command layer.
  DownloadLog::Instance().Release();
  SetCommandErrorReportHook(nullptr);
  if (httpStarted_) UnInitHttpCommandLayer();
  httpStarted_ = false;
  DownloadUninit();
  serviceTimer_.Stop();
  ShutdownMainThreadDispatcher();
}

}  // namespace nrob
