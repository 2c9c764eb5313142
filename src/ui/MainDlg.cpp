/*
 * Drives the installer window from the choice of a folder to the hand-off. A package is fetched
 * through CUpdater, or one found beside the program is used, and is then given to a CInstallWorker
 * while a timer animates the progress bar. The updater reports back through OnConfigResult,
 * OnProgress and OnDownloadResult, and the worker through posted kMsgPackageDamaged and kMsgClose
 * messages. installStarted_ blocks any new download or a second worker once an install is under
 * way. A hidden run follows the same flow without pages, writes report lines, and gets its exit
 * code in OnFinalMessage.
 */
#include "ui/MainDlg.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include "engine/DownloadModule.h"
#include "kit/Button.h"
#include "kit/Edit.h"
#include "kit/Label.h"
#include "kit/Option.h"
#include "kit/Progress.h"
#include "kit/TabLayout.h"
#include "log/Log.h"
#include "ui/InstallDirPolicy.h"
#include "ui/InstallHandOff.h"
#include "ui/MsgBoxDlg.h"
#include "util/FileUtils.h"
#include "util/FolderPicker.h"
#include "util/ProcessUtils.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

// Indices of the tab layout's pages, as passed to ShowPage.
constexpr int kPageStart = 0;
constexpr int kPageFolder = 1;
constexpr int kPageProgress = 2;

constexpr char kTipTitle[] = "提示信息";
constexpr char kProgressBackground[] = "file='progress_bk.png' corner='3,3,3,3'";
// A file of this name beside the program marks that folder as a package folder; see
// DetectLocalPackage.
constexpr char kLocalPackageMarker[] = "nrmain.dll";

std::string ModuleFolderOf(const InstallerConfig& config) {
  return config.moduleFolder.empty() ? GetModuleFolder() : config.moduleFolder;
}

}  // namespace

CMainDlg::CMainDlg(InstallerConfig config) : config_(std::move(config)) {
  // The default id is parsed from text here; OnInitWindow replaces it when the command line gives
  // a nonzero id.
  gameId_ = TextToInt32Wrapped(config_.defaultGameId);
}

CMainDlg::~CMainDlg() {
  // The worker may still be waiting for the progress bar: Stop ends that wait before Join blocks.
  if (worker_) {
    worker_->Stop();
    worker_->Join();
  }
  if (updater_) updater_->Stop();
}

void CMainDlg::FindControls() {
  // Each lookup can give null, when the control is missing or of another type; every later use
  // checks for it.
  tabMain_ = dynamic_cast<CTabLayoutUI*>(pm_.FindControl("tb_main"));
  btnInstall_ = dynamic_cast<CButtonUI*>(pm_.FindControl("btn_install"));
  optAgree_ = dynamic_cast<COptionUI*>(pm_.FindControl("opt_agree"));
  btnFree_ = dynamic_cast<CButtonUI*>(pm_.FindControl("btn_free"));
  editInput_ = dynamic_cast<CEditUI*>(pm_.FindControl("edit_input"));
  lbTip_ = dynamic_cast<CLabelUI*>(pm_.FindControl("lb_tip"));
  btnInstall2_ = dynamic_cast<CButtonUI*>(pm_.FindControl("btn_install2"));
  progress_ = dynamic_cast<CProgressUI*>(pm_.FindControl("pro_InstallProgress"));
  lbDownload_ = dynamic_cast<CLabelUI*>(pm_.FindControl("lb_download"));
  lbSpeed_ = dynamic_cast<CLabelUI*>(pm_.FindControl("lb_speed"));
}

void CMainDlg::OnInitWindow() {
  FindControls();
  if (progress_ != nullptr) {
    // The range is set to the bar's width in pixels, so DrawProgress can pass a pixel count to
    // SetValue. A zero width leaves the range as it was.
    int width = progress_->GetPos().right - progress_->GetPos().left;
    if (width > 0) progress_->SetRange(0, width);
    // This timer comes back through OnNotify as the bar's own timer and moves the flash layer.
    progress_->SetTimer(kProgressTimer, 20);
  }
  if (config_.options.gameId != 0) gameId_ = config_.options.gameId;
  // Besides returning whether a launcher was found, this may set installDir_ from the launcher's
  // records.
  launcherFound_ = DetectLauncher();
  if (config_.options.hidden) {
    // The redrawn progress line is used only on a terminal; otherwise a console report gets plain
    // Report lines only.
    if (config_.consoleReport && isatty(fileno(stdout))) {
      progressLine_ = std::make_unique<CProgressLine>(stdout, true, "nrob: ");
    }
    installDir_ = HiddenInstallDir();
    // A hidden run downloads straight into the install folder.
    downloadDir_ = installDir_;
    if (installDir_.empty()) {
      EndHidden(kInstallerNoFolder, "no usable install folder: no install root can be written");
      return;
    }
    Report("installing into " + installDir_);
    StartDownload();
  } else if (launcherFound_) {
    SetTimer(kTimerAskLauncher, 100);
  } else {
    DetectLocalPackage();
  }
}

// --- helpers

void CMainDlg::SetText(CControlUI* control, const std::string& text) {
  if (control != nullptr) control->SetText(text);
}

void CMainDlg::Report(const std::string& line) {
  NLOG_INFO("installer: %s", line.c_str());
  if (!config_.consoleReport) return;
  // The redrawn progress line is ended first, so the report is not written over it.
  if (progressLine_) progressLine_->End();
  printf("nrob: %s\n", line.c_str());
  fflush(stdout);
}

void CMainDlg::EndHidden(int code, const std::string& outcome) {
  exitCode_ = code;
  outcome_ = outcome;
  // exitCode_ is what OnFinalMessage passes to Quit. SettleHiddenOutcome can still replace it when
  // the worker's result is Installed or PackageFailed.
  Close(code);
}

void CMainDlg::ShowPage(int page) {
  if (tabMain_ != nullptr) tabMain_->SelectItem(page);
}

// --- the flow

void CMainDlg::StartDownload() {
  KillTimer(kTimerRetry);
  if (installStarted_) {
    // A late "重试" or retry: the package is being installed from this very folder.
    NLOG_INFO("installer: no new download while the install runs");
    return;
  }
  // Arms the connection box for this attempt: at most one box opens per arming.
  messageArmed_ = true;
  SetText(lbDownload_, "下载中");
  SetText(lbSpeed_, "");
  if (progress_ != nullptr) progress_->SetBkImage(kProgressBackground);
  // Any earlier updater is stopped and destroyed before a new one is made for downloadDir_.
  if (updater_) {
    updater_->Stop();
    updater_.reset();
  }
  updater_ = std::make_unique<CUpdater>(downloadDir_, this);
  updater_->CreateHelperWindow();
  // When the folder cannot be made, nothing is fetched and no retry timer is set.
  if (CreateDirTree(downloadDir_)) {
    updater_->FetchNextConfiguration();
  } else {
    NLOG_ERROR("installer: the download folder %s cannot be made", downloadDir_.c_str());
  }
}

void CMainDlg::BeginInstallOrDownload() {
  if (localPackage_) {
    // Reporting a successful download (type 0, code 0) sends a local package straight on to
    // StartInstall.
    OnDownloadResult(0, 0, "");
  } else {
    StartDownload();
  }
}

void CMainDlg::DrawProgress(bool moveFlash) {
  if (progress_ == nullptr) return;
  // w is the bar's width in pixels; f becomes the filled width.
  const int w = progress_->GetPos().right - progress_->GetPos().left;
  int f = 0;
  if (localPackage_) {
    // A local package fills the whole bar from installProgress_: with w 400 and installProgress_
    // 450, f is 200.
    f = installProgress_ * w / 900;
  } else if (downloadTotal_ > 0) {
    f = static_cast<int>(static_cast<double>(downloadDone_) * (w * 0.9) /
                             static_cast<double>(downloadTotal_) +
                         installProgress_ * (w * 0.1) / 900);
  }
  // Only the bar's own timer moves the flash, 3 pixels per tick; it wraps to 0 once it reaches w +
  // 80, which is 480 for w 400.
  if (moveFlash) flashPos_ += 3;
  if (flashPos_ >= w + 80) flashPos_ = 0;
  // Worked example with f 200 and p 300: a is 220, r is 200 and g is 70, so the second flash layer
  // uses source 0 to 130.
  const int p = flashPos_;
  const int a = std::max(p - 80, 0);
  const int r = std::min(f, p);
  const int g = std::max(0, std::min(f, p - 230));
  int sourceLeft = 0, sourceRight = 0;
  if (r > g) {
    sourceLeft = g - p + 230;
    sourceRight = r - p + 230;
  }
  char text[519];
  // One attribute string holds four layers: the background, the filled part up to f, and two flash
  // layers whose dest and source come from a, p, g and r.
  snprintf(text, sizeof(text),
           "file='progress_bk.png' dest='0,0,%d,30' \t\t\t\t\t\t\t\t\t   "
           "file='progress_fore.png' corner='0,10,%d,10' dest='0,0,%d,30' \t\t\t\t\t\t\t\t\t   "
           "file='pro_flash_bk.png' corner='0,0,0,0' dest='%d,0,%d,30' source='%d,0,%d,30' "
           "\t\t\t\t\t\t\t\t\t   "
           "file='pro_flash_fore.png' corner='0,0,0,0' dest='%d,0,%d,30' source='%d,0,%d,30' "
           "\t\t\t\t\t\t\t\t\t   ",
           w, std::min(f, 110), f, a, p, a - p + 80, 80, g, r, sourceLeft, sourceRight);
  progress_->SetBkImage(text);
  // A pixel count, which matches the range OnInitWindow set.
  progress_->SetValue(f);
}

void CMainDlg::OnProgress(uint32_t totalLow, uint32_t totalHigh, uint32_t completeLow, uint32_t completeHigh,
                          uint32_t speedLow, uint32_t speedHigh) {
  // Each progress report arms the connection box again, so a failure after the download has
  // resumed can show the box once more.
  messageArmed_ = true;
  // Each 64-bit value comes as two 32-bit halves: totalHigh 1 with totalLow 0 gives 4294967296
  // bytes.
  downloadTotal_ = static_cast<int64_t>((uint64_t{totalHigh} << 32) | totalLow);
  downloadDone_ = static_cast<int64_t>((uint64_t{completeHigh} << 32) | completeLow);
  const uint64_t speed = (uint64_t{speedHigh} << 32) | speedLow;
  // The bytes left stay at 0 if the done count ever passes the total.
  const uint64_t left =
      downloadTotal_ > downloadDone_ ? static_cast<uint64_t>(downloadTotal_ - downloadDone_) : 0;
  SetText(lbSpeed_,
          FormatString("剩余%s @ %s/s", FormatSize(left, false).c_str(), FormatSize(speed, false).c_str()));
  DrawProgress(false);
  if (progressLine_) {
    // The speed is capped at UINT32_MAX before it is narrowed for ProgressText.
    progressLine_->Show(ProgressText(downloadTotal_, downloadDone_,
                                     static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX))));
  }
}

void CMainDlg::OnConfigResult(int32_t type, int32_t code, const std::string& version,
                              const std::string& md5) {
  // The digest is stored whatever the result; StartInstall passes the last value stored to the
  // worker.
  expectedMd5_ = md5;
  // Type 0 is only logged. Any other type schedules a retry in 5 s and may show the connection
  // box.
  if (type == 0) {
    NLOG_INFO("installer: configuration read, version %s", version.c_str());
    return;
  }
  Report(FormatString("the configuration could not be fetched (code:%d type:%d); trying again in 5 s", code,
                      type));
  SetTimer(kTimerRetry, 5000);
  if (messageArmed_ && !config_.options.hidden) {
    messageArmed_ = false;
    // The box opens from the window's own message, not inside the updater's handler.
    CMessageLoop::Instance().PostMessage(GetTarget(), kMsgConnectionBox, static_cast<uintptr_t>(type), code);
  }
}

void CMainDlg::OnDownloadResult(int32_t type, int32_t code, const std::string& /*text*/) {
  // A nonzero type or code is a failure and gets the same retry and box as a configuration
  // failure.
  if (type != 0 || code != 0) {
    Report(FormatString("the download failed (code:%d type:%d); trying again in 5 s", code, type));
    SetTimer(kTimerRetry, 5000);
    if (messageArmed_ && !config_.options.hidden) {
      messageArmed_ = false;
      CMessageLoop::Instance().PostMessage(GetTarget(), kMsgConnectionBox, static_cast<uintptr_t>(type),
                                           code);
    }
    return;
  }
  // Setting both to 1 makes the download's share count as complete in DrawProgress, which is 90%
  // of the bar.
  downloadTotal_ = 1;
  downloadDone_ = 1;
  SetText(lbDownload_, "安装中");
  SetText(lbSpeed_, "90%");
  DrawProgress(false);
  StartInstall();
}

void CMainDlg::StartInstall() {
  if (installStarted_) {
    NLOG_ERROR("installer: an install is already running; this one is not started");
    return;
  }
  installStarted_ = true;
  // No retry and no "重试" from here on: a new attempt would find the package
  // complete and start a second install of it.
  KillTimer(kTimerRetry);
  // Answers an open connection box with 2; ShowConnectionBox starts a download only on 1.
  if (connectionBox_ != nullptr) connectionBox_->Close(2);
  // Install progress starts over from 0, and kTimerInstall ticks every 100 ms.
  installProgress_ = 0;
  SetTimer(kTimerInstall, 100);
  // The package lies in downloadDir_: the install folder for a download, or the program's folder
  // for a local package.
  installerPath_ = downloadDir_ + "/" + CUpdater::kPackageName;
  if (progressLine_) progressLine_->End();
  Report(localPackage_ ? "installing the package found beside the program" : "download complete; installing");
  InstallJob job;
  job.installerPath = installerPath_;
  // A local package is run without a digest check.
  job.checkDigest = !localPackage_;
  job.expectedMd5 = expectedMd5_;
  job.installDir = installDir_;
  // The older installation is cleared only when a launcher was found at start-up.
  job.cleanOldInstall = launcherFound_;
  job.installRoots = config_.installRoots;
  // The launcher's parent folder, or empty when no launcher path is known.
  job.launcherFolder = launcherExePath_.empty() ? std::string() : ParentFolder(launcherExePath_);
  job.promotionId = config_.promotionId;
  job.runLauncher = config_.options.runLauncher;
  job.gameId = gameId_;
  // An earlier worker has already been joined in OnPackageDamaged, so destroying it here does not
  // block.
  worker_.reset();  // an earlier one (its package was damaged) has returned
  worker_ = std::make_unique<CInstallWorker>(std::move(job), GetTarget(), kMsgPackageDamaged);
  worker_->Start();
}

void CMainDlg::OnInstallTimer() {
  // Each tick adds 3, or 9 once the package has returned. Before that the net gain drops to 2
  // above 450 and to 1 above 675: going from 450 to 675 takes about 113 ticks, and from 675 to 900
  // takes 225.
  installProgress_ += 3;
  const bool finished = worker_ && worker_->installFinished.load();
  if (finished) {
    installProgress_ += 6;
  } else if (installProgress_ > 675) {
    installProgress_ -= 2;
  } else if (installProgress_ > 450) {
    installProgress_ -= 1;
  }
  // The worker reads this value; FinishInstall waits for it to reach 900.
  if (worker_) worker_->installProgress = installProgress_;
  // The worker was given the final value on the line above, so the timer can stop here.
  if (installProgress_ > 900) {
    KillTimer(kTimerInstall);
    return;
  }
  // A local package shows 0 to 100%; a download shows 90 to 100%, so installProgress_ 450 gives
  // 95.
  const int percent = localPackage_ ? installProgress_ * 100 / 900 : installProgress_ * 10 / 900 + 90;
  SetText(lbSpeed_, FormatString("%d%%", percent));
  DrawProgress(false);
}

void CMainDlg::OnRetryTimer() {
  // A retry that fires after the install has started only stops its timer.
  if (installStarted_) {
    KillTimer(kTimerRetry);
    return;
  }
  // Hidden runs count their retries and give up with kInstallerGaveUp; windowed runs retry without
  // limit.
  if (config_.options.hidden && ++hiddenRetries_ > kMaxHiddenRetries) {
    KillTimer(kTimerRetry);
    EndHidden(kInstallerGaveUp,
              FormatString("gave up after %d attempts: the configuration or the package cannot be fetched",
                           hiddenRetries_));
    return;
  }
  if (!updater_) return;
  KillTimer(kTimerRetry);
  // Each retry starts over from the first configuration URL.
  updater_->SetConfigUrlIndex(0);
  if (!updater_->ConfigUrls().empty()) updater_->FetchNextConfiguration();
}

void CMainDlg::DeleteDamagedPackage() {
  if (localPackage_ || installerPath_.empty()) return;  // never the user's own file
  DownloadDeleteFiles(installerPath_.c_str());
}

void CMainDlg::OnPackageDamaged() {
  KillTimer(kTimerInstall);
  if (worker_) worker_->Join();  // it posted this message as its last step
  // Clearing the flag lets StartDownload and a later StartInstall run again.
  installStarted_ = false;
  DeleteDamagedPackage();
  if (config_.options.hidden) {
    EndHidden(kInstallerDamaged, "the package is missing or damaged (its MD5 does not match); removed");
    return;
  }
  int result =
      ShowMessageBox(this, kTipTitle, "文件已损坏，请重新下载！", "重新下载", "退出安装", "", true, true);
  // 1 downloads again and 2 closes the window; any other result leaves the window as it is.
  if (result == 1) {
    StartDownload();
  } else if (result == 2) {
    Close(0);
  }
}

void CMainDlg::ShowConnectionBox(int32_t type, int32_t code) {
  // A box posted before the install started is dropped once it has started.
  if (installStarted_) return;
  // connectionBox_ holds the open box, so that StartInstall can close it.
  int result = ShowMessageBox(this, kTipTitle, "连接超时，请检查网络是否正常", "重试", "",
                              FormatString("code:%d type:%d", code, type), true, false, &connectionBox_);
  if (result == 1) StartDownload();
}

void CMainDlg::ShowExitBox() {
  // A second exit request while the box is open does nothing.
  if (exitBox_ != nullptr) return;
  int result = ShowMessageBox(this, "退出安装", "是否退出安装？", "", "", "", true, true, &exitBox_);
  if (result == 1) Close(0);
}

void CMainDlg::RequestExit(int source) {
  if (config_.options.hidden) {
    NLOG_INFO("installer: stop asked (signal %d)", source);
    // Only the first signal is kept. Source 0 counts as SIGTERM, which later gives exit code 143.
    if (stopSignal_ == 0) stopSignal_ = source > 0 ? source : SIGTERM;
    Close(0);
    return;
  }
  // A windowed run asks through a posted message, so the exit box opens from the window's own
  // handler.
  CMessageLoop::Instance().PostMessage(GetTarget(), kMsgExitRequest, static_cast<uintptr_t>(source), 0);
}

// A close from the system is treated like a stop request with source 0.
void CMainDlg::OnSystemClose() { RequestExit(0); }

bool CMainDlg::CheckAgreement() {
  // A missing checkbox counts as agreed.
  if (optAgree_ == nullptr || optAgree_->IsSelected()) return true;
  ShowMessageBox(this, kTipTitle, "未勾选“同意软件许可协议”。", "", "", "", true, false);
  return false;
}

void CMainDlg::OpenAgreementPage() {
  std::string url = "https://" + config_.gameWebHost + "/xy/";
  // The URL is passed as a single argument, with no shell.
  int error = RunProgram("/usr/bin/xdg-open", {url});
  if (error != 0) NLOG_ERROR("installer: cannot open %s in a browser (errno %d)", url.c_str(), error);
}

void CMainDlg::ShowInstallDir(const std::string& dir) {
  installDir_ = dir;
  SetText(editInput_, dir);
  ValidateInstallDir();
}

void CMainDlg::OnNotify(TNotifyUI& msg) {
  // A sender without a name, or no sender, gives an empty name.
  const std::string name = msg.pSender != nullptr ? msg.pSender->GetName() : std::string();
  if (msg.sType == kNotifyTimer && name == "pro_InstallProgress") {
    DrawProgress(true);
  } else if (msg.sType == kNotifyClick && name == "btn_close") {
    ShowExitBox();
    return;  // never the default handling
  } else if (msg.sType == kNotifyClick && name == "btn_install") {
    if (!CheckAgreement()) return;
    // With a proposed folder the flow goes straight to the progress page; without one the folder
    // page opens with the first drive's folder.
    installDir_ = ProposeInstallDir();
    if (installDir_.empty()) {
      ShowPage(kPageFolder);
      ShowInstallDir(FirstDriveInstallDir());
    } else {
      // A downloadDir_ already set by DetectLocalPackage keeps the program's folder; otherwise the
      // download goes into the install folder.
      if (downloadDir_.empty()) downloadDir_ = installDir_;
      ShowPage(kPageProgress);
      BeginInstallOrDownload();
    }
  } else if (msg.sType == kNotifyClick && name == "btn_free") {
    if (!CheckAgreement()) return;
    ShowPage(kPageFolder);
    std::string proposal = ProposeInstallDir();
    ShowInstallDir(proposal.empty() ? FirstDriveInstallDir() : proposal);
  } else if (msg.sType == kNotifyClick && name == "btn_install2") {
    // The edited text is taken as typed; ValidateInstallDir decides whether this button is enabled
    // at all.
    installDir_ = editInput_ != nullptr ? editInput_->GetText() : installDir_;
    if (downloadDir_.empty()) downloadDir_ = installDir_;
    ShowPage(kPageProgress);
    BeginInstallOrDownload();
  } else if (msg.sType == kNotifyClick && name == "btn_select") {
    PickInstallDir();
  } else if (msg.sType == kNotifyClick && name == "btn_agreement") {
    OpenAgreementPage();
  } else if (msg.sType == kNotifyTextChanged && name == "edit_input") {
    installDir_ = editInput_ != nullptr ? editInput_->GetText() : std::string();
    ValidateInstallDir();
  }
  // Every branch reaches the base handler except the close button and a refused agreement.
  CWindowImplBase::OnNotify(msg);
}

intptr_t CMainDlg::OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) {
  // kMsgTimer and kMsgClose leave handled false after their steps; every other case this switch
  // handles sets it to true.
  handled = false;
  switch (msg) {
    case kMsgTimer:
      if (wparam == kTimerInstall) {
        OnInstallTimer();
      } else if (wparam == kTimerRetry) {
        OnRetryTimer();
      } else if (wparam == kTimerAskLauncher) {
        // Fires once, then asks the question.
        KillTimer(kTimerAskLauncher);
        AskLaunchOrReinstall();
      }
      break;
    case kMsgClose:
      // A close that comes while the exit box is open answers the box with 1, and ShowExitBox then
      // calls Close(0) itself.
      if (exitBox_ != nullptr) {
        exitBox_->Close(1);
        handled = true;
        return 0;
      }
      // On close the updater is stopped and destroyed, and the worker is told to stop; the join
      // waits for OnFinalMessage.
      if (updater_) {
        updater_->Stop();
        updater_.reset();
      }
      if (worker_) worker_->Stop();
      break;
    case kMsgPackageDamaged:
      handled = true;
      OnPackageDamaged();
      return 0;
    case kMsgConnectionBox:
      handled = true;
      ShowConnectionBox(static_cast<int32_t>(wparam), static_cast<int32_t>(lparam));
      return 0;
    case kMsgExitRequest:
      handled = true;
      ShowExitBox();
      return 0;
    case kMsgFolderPicked: {
      handled = true;
      // Takes ownership of the string the picker thread allocated; it is freed when this case
      // ends.
      std::unique_ptr<std::string> chosen(reinterpret_cast<std::string*>(lparam));
      pickerOpen_ = false;
      // Turns input back on, which PickInstallDir had turned off.
      pm_.SetInputEnabled(true);
      std::string dir = PickedInstallDir(*chosen);
      // An empty result leaves the folder as it was.
      if (!dir.empty()) ShowInstallDir(dir);
      return 0;
    }
    default:
      break;
  }
  return 0;
}

void CMainDlg::SettleHiddenOutcome() {
  // Without a worker the result is Running, so only the stop-signal branch can apply.
  const InstallResult result = worker_ ? worker_->Result() : InstallResult::Running;
  // An install that succeeded wins over any earlier outcome, a signal included.
  if (result == InstallResult::Installed) {
    // Done, whatever stopped the run afterwards.
    exitCode_ = kInstallerDone;
    outcome_ = "installed into " + installDir_ +
               (worker_->LauncherStarted() ? "; the launcher was started" : "; the launcher was not started");
  } else if (result == InstallResult::PackageFailed) {
    exitCode_ = kInstallerPackageFailed;
    outcome_ = "the package could not be run or reported a failure";
  } else if (result == InstallResult::Damaged && outcome_.empty()) {
    // Stopped before its message came: it is removed all the same.
    DeleteDamagedPackage();
    exitCode_ = kInstallerDamaged;
    outcome_ = "the package is missing or damaged (its MD5 does not match); removed";
  } else if (stopSignal_ != 0 && outcome_.empty()) {
    // 128 plus the signal: SIGTERM (15) gives 143 and SIGINT (2) gives 130.
    exitCode_ = 128 + stopSignal_;
    // A worker exists only once the package was ready, so the message tells apart a stop after the
    // download from a stop during it.
    outcome_ = worker_
                   ? FormatString(
                         "stopped by signal %d before the install; the next run installs the "
                         "downloaded package",
                         stopSignal_)
                   : FormatString("stopped by signal %d; the download resumes where it stopped", stopSignal_);
  }
  if (!outcome_.empty()) Report(outcome_);
}

void CMainDlg::OnFinalMessage() {
  if (worker_) {
    // A package that runs cannot be interrupted: the install ends before the program does.
    worker_->Stop();
    worker_->Join();
  }
  if (config_.options.hidden) SettleHiddenOutcome();
  // A windowed run never calls EndHidden or SettleHiddenOutcome, so exitCode_ stays as it was set
  // outside them.
  CMessageLoop::Instance().Quit(exitCode_);
}

// --- folder policy

bool CMainDlg::DetectLauncher() {
  LauncherDetection found = nrob::DetectLauncher(config_.commonDataFolder);
  launcherExePath_ = found.launcherExePath;
  // A folder named by the launcher's records becomes the starting proposal; otherwise installDir_
  // is kept.
  if (!found.installDir.empty()) installDir_ = found.installDir;
  if (found.found) NLOG_INFO("installer: a launcher is installed: %s", launcherExePath_.c_str());
  return found.found;
}

std::string CMainDlg::ProposeInstallDir() const {
  return nrob::ProposeInstallDir(installDir_, config_.installRoots);
}

std::string CMainDlg::FirstDriveInstallDir() const {
  return nrob::FirstDriveInstallDir(config_.installRoots);
}

std::string CMainDlg::HiddenInstallDir() const {
  return nrob::HiddenInstallDir(ModuleFolderOf(config_), config_.installRoots);
}

void CMainDlg::ValidateInstallDir() {
  uint64_t freeBytes = 0;
  // CheckInstallDir fills freeBytes; TipFor turns the check into the tip's text and colour and
  // into whether btn_install2 is enabled.
  InstallDirCheck check = CheckInstallDir(installDir_, &freeBytes);
  InstallDirTip tip = TipFor(check, freeBytes);
  if (lbTip_ != nullptr) {
    lbTip_->SetTextColor(tip.color);
    lbTip_->SetText(tip.text);
    lbTip_->Invalidate();
  }
  if (btnInstall2_ != nullptr) btnInstall2_->SetEnabled(tip.installEnabled);
}

void CMainDlg::PickInstallDir() {
  // Only one picker at a time; the flag is cleared when kMsgFolderPicked arrives.
  if (pickerOpen_) return;
  pickerOpen_ = true;
  // The picker blocks until the user answers: it runs on a thread of its own,
  // which holds nothing of the window but the handle it posts the answer to.
  // The window takes no input meanwhile.
  pm_.SetInputEnabled(false);
  TargetHandle target = GetTarget();
  std::string initial = installDir_;
  // The detached thread holds only the target handle and a copy of the starting folder.
  std::thread([target, initial] {
    auto* chosen = new std::string(BrowseForFolder(nullptr, initial));
    if (!CMessageLoop::Instance().PostMessage(target, kMsgFolderPicked, 0,
                                              reinterpret_cast<intptr_t>(chosen))) {
      delete chosen;  // the window is gone
    }
  }).detach();
}

// --- hand-off

void CMainDlg::AskLaunchOrReinstall() {
  int result = ShowMessageBox(this, kTipTitle, "您已经安装了NerioOrbis，是否覆盖安装？", "覆盖安装",
                              "直接启动", "", false, true);
  // The second button starts the installed launcher, and the window closes only when the launcher
  // started.
  if (result == 2) {
    int error = RunProgram(launcherExePath_, LauncherArguments(gameId_));
    if (error == 0) {
      NLOG_INFO("installer: started the installed launcher %s", launcherExePath_.c_str());
      Close(0);
      return;
    }
    // A failed start falls through to the reinstall path below.
    NLOG_ERROR("installer: the launcher %s could not be started (errno %d)", launcherExePath_.c_str(), error);
  }
  if (result < 0 || !IsWindow()) return;  // the program is closing
  // Reinstall: the local package is looked for first, then a click on btn_free opens the folder
  // page with a proposal.
  DetectLocalPackage();
  if (btnFree_ != nullptr) pm_.SendNotify(btnFree_, kNotifyClick);
}

void CMainDlg::DetectLocalPackage() {
  std::string folder = ModuleFolderOf(config_);
  // Without the marker, downloadDir_ stays empty, and the install click later sets it to the
  // install folder.
  if (folder.empty() || !PathExists(folder + "/" + kLocalPackageMarker)) return;
  // Set even when the package file is absent; a download then goes into the program's folder.
  localPackageDir_ = true;
  downloadDir_ = folder;
  // localPackage_ is set only when the package file itself is present, and it is what skips the
  // download and the digest check.
  if (PathExists(folder + "/" + CUpdater::kPackageName)) localPackage_ = true;
  NLOG_INFO("installer: package folder beside the program (%s), package %s", folder.c_str(),
            localPackage_ ? "present" : "absent");
}

}  // namespace nrob
