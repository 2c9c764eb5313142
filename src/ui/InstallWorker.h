#pragma once

// The install worker: one thread per install that checks the package's
// digest, clears an older installation when one was found, runs the package
// into the install folder and waits for it, writes the promotion id file,
// waits for the window's progress bar to reach its end, starts the launcher
// and deletes the package. It touches no window state: it reads the
// progress the window's timer writes (an atomic), and talks back only by
// posting to the window's message target (the damaged-package message, then
// the close message), which the loop refuses once the window is gone.
//
// Owned by the main window, which starts it on the main thread and joins it
// before it goes (Stop first, so the wait for the progress bar ends). The
// package itself cannot be interrupted: a join waits for it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"

namespace nrob {

struct InstallJob {
  std::string installerPath;
  // False for a package found beside the program: it is run without a check.
  bool checkDigest = true;
  std::string expectedMd5;
  std::string installDir;
  // A launcher was found: the older installation in installDir is cleared first.
  bool cleanOldInstall = false;
  std::vector<std::string> installRoots;
  // The folder the launcher's own files name ("" = none); cleaning may happen inside it.
  std::string launcherFolder;
  // "0" = no "tg.id".
  std::string promotionId = "0";
  bool runLauncher = true;
  int32_t gameId = 0;
};

enum class InstallResult {
  Running,
  Stopped,        // stopped after the check, before anything was cleaned or run
  Damaged,        // the package is missing or fails its digest (message posted)
  Installed,      // the package ran and reported success
  PackageFailed,  // the package could not start or reported a failure
};

class CInstallWorker {
 public:
  // Progress the window's install timer reaches before the launcher starts.
  static constexpr int32_t kProgressEnd = 900;

  // `window` gets `damagedMessage` when the check fails, kMsgClose with 0 when
  // the install has run.
  CInstallWorker(InstallJob job, TargetHandle window, uint32_t damagedMessage);
  ~CInstallWorker();  // Stop() and Join()
  CInstallWorker(const CInstallWorker&) = delete;
  CInstallWorker& operator=(const CInstallWorker&) = delete;

  bool Start();
  // Before the package runs: nothing is cleaned or run (the checked package
  // stays for the next run). While it runs: it is waited for. After: the wait
  // for the progress bar ends and the launcher is not started.
  void Stop() { stop_ = true; }
  void Join();

  // 0..kProgressEnd and beyond; written by the window's timer, read here.
  std::atomic<int32_t> installProgress{0};
  // Set once the package has returned (the timer then moves faster).
  std::atomic<bool> installFinished{false};
  InstallResult Result() const { return result_.load(); }
  bool LauncherStarted() const { return launcherStarted_.load(); }

 private:
  void Run();
  void FinishInstall();

  InstallJob job_;
  TargetHandle window_;
  uint32_t damagedMessage_;
  std::atomic<bool> stop_{false};
  std::atomic<InstallResult> result_{InstallResult::Running};
  std::atomic<bool> launcherStarted_{false};
  std::thread thread_;
};

}  // namespace nrob
