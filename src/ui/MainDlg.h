#pragma once

// The installer's window and the conductor of the install: the start page
// with the agreement tick, the folder page, the progress page. It creates one
// updater per download attempt and hears its results (IGameEventListener),
// animates the progress bar, retries failed attempts every 5 s, asks the
// questions of the install (message boxes) and starts the install worker.
//
// Hidden (an unattended run) it is made without a native window
// (CreateWithoutWindow): the same flow runs without controls, boxes or a
// display, and its end says why through ExitCode().
//
// Boxes are modal and open only from this window's own messages, timers and
// control notifications, never from inside an updater or engine callback: a
// result that needs a box posts a message to the window first. That way the
// updater whose handler reported it is never destroyed under its own feet
// ("重试" makes a new updater), and no posted task is held up by a box.
//
// Main thread only; the install worker talks back through posted messages.

#include <cstdint>
#include <memory>
#include <string>

#include "kit/WindowImplBase.h"
#include "ui/InstallWorker.h"
#include "ui/InstallerConfig.h"
#include "updater/GameEventListener.h"
#include "updater/Updater.h"
#include "util/ProgressLine.h"

namespace nrob {

class CButtonUI;
class CControlUI;
class CEditUI;
class CLabelUI;
class CMsgBoxDlg;
class COptionUI;
class CProgressUI;
class CTabLayoutUI;

class CMainDlg : public CWindowImplBase, public IGameEventListener {
 public:
  // The window's messages.
  static constexpr uint32_t kMsgPackageDamaged = kMsgUser + 100;  // 1124, from the install worker
  static constexpr uint32_t kMsgConnectionBox = kMsgUser + 101;   // wparam type, lparam code
  static constexpr uint32_t kMsgExitRequest = kMsgUser + 102;     // a close from outside; wparam its source
  static constexpr uint32_t kMsgFolderPicked =
      kMsgUser + 103;  // lparam: new std::string, owned by the message
  // Window timers.
  static constexpr uint32_t kTimerInstall = 11;
  static constexpr uint32_t kTimerRetry = 12;
  static constexpr uint32_t kTimerAskLauncher = 13;
  // The progress bar's highlight timer.
  static constexpr uint32_t kProgressTimer = 1;
  // Hidden: more retry ticks than this end the run.
  static constexpr int kMaxHiddenRetries = 10;

  explicit CMainDlg(InstallerConfig config);
  ~CMainDlg() override;

  const char* GetWindowClassName() const override { return "InstallPackages"; }
  std::string GetSkinFile() override { return "InstallPackages.xml"; }
  void OnInitWindow() override;
  void OnNotify(TNotifyUI& msg) override;
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override;
  void OnFinalMessage() override;
  void OnSystemClose() override;

  // A close asked from outside the window (SIGINT, SIGTERM, the window
  // system's quit): the exit question when the window shows, at once when
  // hidden. `source` is the signal number, or 0 for the window system.
  void RequestExit(int source);

  // --- IGameEventListener
  void OnProgress(uint32_t totalLow, uint32_t totalHigh, uint32_t completeLow, uint32_t completeHigh,
                  uint32_t speedLow, uint32_t speedHigh) override;
  void OnDownloadResult(int32_t type, int32_t code, const std::string& text) override;
  void OnConfigResult(int32_t type, int32_t code, const std::string& version,
                      const std::string& md5) override;

  // A new download attempt with a new updater.
  void StartDownload();
  // Recomputes the progress bar's image text and value; `moveFlash` moves the highlight.
  void DrawProgress(bool moveFlash);

  // --- folder policy
  bool DetectLauncher();
  std::string ProposeInstallDir() const;
  std::string FirstDriveInstallDir() const;
  std::string HiddenInstallDir() const;
  void ValidateInstallDir();
  void PickInstallDir();

  // --- hand-off
  void AskLaunchOrReinstall();
  void DetectLocalPackage();

  // --- state, for the program and its tests
  int ExitCode() const { return exitCode_; }
  // One line on how the run ended ("" while it runs).
  const std::string& Outcome() const { return outcome_; }
  int32_t GameId() const { return gameId_; }
  const std::string& InstallDir() const { return installDir_; }
  const std::string& DownloadDir() const { return downloadDir_; }
  bool LauncherFound() const { return launcherFound_; }
  const std::string& LauncherExePath() const { return launcherExePath_; }
  bool LocalPackage() const { return localPackage_; }
  CUpdater* Updater() const { return updater_.get(); }
  // The exit box while it is open.
  CMsgBoxDlg* ExitBox() const { return exitBox_; }
  // The install (digest check, package run) has begun: no new download attempt starts.
  bool InstallStarted() const { return installStarted_; }

 private:
  void FindControls();
  // The agreement tick; false (after its box) when it is not ticked.
  bool CheckAgreement();
  void ShowPage(int page);
  // Download or, with a package beside the program, straight to the install.
  void BeginInstallOrDownload();
  void StartInstall();
  void OnInstallTimer();
  void OnRetryTimer();
  void OnPackageDamaged();
  void ShowConnectionBox(int32_t type, int32_t code);
  void ShowExitBox();
  void OpenAgreementPage();
  // The folder field now shows installDir_: its tip follows.
  void ShowInstallDir(const std::string& dir);
  // Removes the package and its download files, so the next attempt fetches it afresh.
  void DeleteDamagedPackage();
  // Hidden: ends the run with `code`, saying why.
  void EndHidden(int code, const std::string& outcome);
  // Hidden: the exit code and last line from what really happened, once the worker is done.
  void SettleHiddenOutcome();
  void SetText(CControlUI* control, const std::string& text);
  void Report(const std::string& line);

  InstallerConfig config_;
  // Controls; null when the window has none (hidden).
  CTabLayoutUI* tabMain_ = nullptr;
  CButtonUI* btnInstall_ = nullptr;
  COptionUI* optAgree_ = nullptr;
  CButtonUI* btnFree_ = nullptr;
  CEditUI* editInput_ = nullptr;
  CLabelUI* lbTip_ = nullptr;
  CButtonUI* btnInstall2_ = nullptr;
  CProgressUI* progress_ = nullptr;
  CLabelUI* lbDownload_ = nullptr;
  CLabelUI* lbSpeed_ = nullptr;

  int32_t gameId_ = 0;
  int32_t installProgress_ = 0;  // mirrored into the worker's atomic on each tick
  CMsgBoxDlg* exitBox_ = nullptr;
  // The connection box while it is open: the install's start closes it.
  CMsgBoxDlg* connectionBox_ = nullptr;
  bool installStarted_ = false;
  // Hidden: the signal that stopped the run (0 = none).
  int stopSignal_ = 0;
  std::unique_ptr<CUpdater> updater_;
  std::unique_ptr<CInstallWorker> worker_;
  bool messageArmed_ = true;
  bool launcherFound_ = false;
  bool localPackageDir_ = false;
  bool localPackage_ = false;
  std::string expectedMd5_;
  int32_t flashPos_ = 0;
  int64_t downloadTotal_ = 0;
  int64_t downloadDone_ = 0;
  std::string installDir_;
  std::string downloadDir_;
  std::string launcherExePath_;
  std::string installerPath_;
  bool pickerOpen_ = false;
  int hiddenRetries_ = 0;
  int exitCode_ = kInstallerDone;
  std::string outcome_;
  std::unique_ptr<CProgressLine> progressLine_;
};

}  // namespace nrob
