// Entry of the installer. Until the window and the updater exist, the program
// starts the services it has (settings, logging, single-instance lock,
// main-thread dispatcher, HTTP command layer, download engine, the 500 ms
// service timer), runs the message loop with one worker that reports back
// through the dispatcher, and stops them in order.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/ServiceTimer.h"
#include "app/Settings.h"
#include "app/SpareLookup.h"
#include "app/SpareTable.h"
#include "app/Version.h"
#include "engine/DownloadModule.h"
#include "http/HttpCommand.h"
#include "http/HttpLayer.h"
#include "http/HttpSettings.h"
#include "log/ConsoleLogger.h"
#include "log/DownloadLog.h"
#include "log/ErrorReport.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "platform/SingleInstanceLock.h"
#include "platform/ThreadUtils.h"
#include "thread/MainThreadDispatcher.h"
#include "thread/SimpleThread.h"
#include "updater/UpdaterSettings.h"

namespace nrob {
namespace {

constexpr const char* kInstanceName = "nrob_install_20170309";

void PrintUsage() {
  printf(
      "Usage: nrob [-i|--id GAME_ID] [-h|--hide] [-r|--run 0|1]\n"
      "\n"
      "Downloads the game's installer package, checks it, installs it and starts the launcher.\n"
      "  -i, --id GAME_ID  the game to install\n"
      "  -h, --hide        no window: install unattended\n"
      "  -r, --run 0|1     start the launcher after the install (default 1)\n"
      "\n"
      "Environment: NROB_SETTINGS names an INI file that overrides the built-in settings.\n");
}

// Reports once from a worker thread; the main thread answers by ending the loop.
class CStartupProbe : public CSimpleThread {
 protected:
  void Run() override { PostToMainThread(&OnProbe, CurrentThreadId()); }

 private:
  static void OnProbe(int workerTid) {
    NLOG_INFO("worker %d reported to the main thread; stopping", workerTid);
    CMessageLoop::Instance().Quit(0);
  }
};

int RunInstaller() {
  Settings settings;
  std::vector<std::string> errors;
  if (!Settings::Load(settings, errors)) {
    for (const std::string& e : errors) fprintf(stderr, "nrob: %s\n", e.c_str());
    return 2;
  }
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
  SetUpdaterSettings(
      {settings.updateHost, settings.secondUpdateHost, [] { return GetSpareTable().CurrentSpareList(); }});
  NLOG_INFO("nrob %s starting", kClientVersion);
  for (const std::string& line : settings.Describe()) NLOG_INFO("setting %s", line.c_str());

  CSingleInstanceLock instance;
  if (!instance.Acquire(kInstanceName)) {
    NLOG_INFO("another installer is running; leaving");
    return 0;
  }

  // Services start in this order and stop in the order below.
  InitMainThreadDispatcher();
  bool httpStarted = InitHttpCommandLayer();
  if (!httpStarted) NLOG_ERROR("the HTTP command layer could not start");
  if (!DownloadInit()) NLOG_ERROR("the download engine could not start");
  // The download log signs its posts with the key from the settings; without
  // one there is no download log.
  DownloadLog::Instance().SetSignKey(settings.logSignKey);
  DownloadSetLogInfo(kProductTag, settings.LogServerUrl().c_str(), kClientVersion);
  SetCommandErrorReportHook(&ReportCommandError);
  CServiceTimer serviceTimer;
  serviceTimer.Start();

  auto probe = std::make_shared<CStartupProbe>();
  probe->Start();
  int exitCode = CMessageLoop::Instance().Run();
  probe->Stop(500);

  // The download log first: its upload command needs the command layer.
  DownloadLog::Instance().Release();
  SetCommandErrorReportHook(nullptr);
  if (httpStarted) UnInitHttpCommandLayer();
  DownloadUninit();
  serviceTimer.Stop();
  ShutdownMainThreadDispatcher();
  NLOG_INFO("nrob stopped with exit code %d", exitCode);
  return exitCode;
}

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      nrob::PrintUsage();
      return 0;
    }
  }
  return nrob::RunInstaller();
}
