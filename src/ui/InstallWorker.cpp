/*
 * Runs one install on a thread of its own. Run checks a downloaded package and makes it
 * executable, may clear the older installation, runs the package and waits for it, and writes the
 * promotion id. FinishInstall then waits for the window's progress to reach kProgressEnd before it
 * starts the launcher and deletes the package. The window and the thread share only atomics: the
 * window writes installProgress, and reads installFinished, result_ and launcherStarted_. stop_ is
 * checked once before the package runs and again during and after the progress wait.
 */
#include "ui/InstallWorker.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <utility>

#include "log/Log.h"
#include "ui/InstallDirPolicy.h"
#include "ui/InstallHandOff.h"
#include "updater/PackageCheck.h"
#include "util/FileUtils.h"
#include "util/ProcessUtils.h"

namespace nrob {

CInstallWorker::CInstallWorker(InstallJob job, TargetHandle window, uint32_t damagedMessage)
    : job_(std::move(job)), window_(window), damagedMessage_(damagedMessage) {}

CInstallWorker::~CInstallWorker() {
  // Stop must come before Join: a thread waiting in FinishInstall would otherwise leave only once
  // installProgress reaches kProgressEnd, and the window's timer that raises it is gone.
  Stop();
  Join();
}

bool CInstallWorker::Start() {
  if (thread_.joinable()) return false;
  // The lambda captures this, so the worker must outlive the thread; the destructor's Join makes
  // sure of it.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CInstallWorker::Join() {
  if (thread_.joinable()) thread_.join();
}

void CInstallWorker::Run() {
  // A failed check posts only damagedMessage_. It never sets installFinished and never posts
  // kMsgClose, so the window's damaged-package handler takes over from here.
  if (job_.checkDigest && !CheckPackageDigest(job_.installerPath, job_.expectedMd5)) {
    NLOG_ERROR("install: the package %s is missing or damaged", job_.installerPath.c_str());
    result_ = InstallResult::Damaged;
    CMessageLoop::Instance().PostMessage(window_, damagedMessage_, 0, 0);
    return;
  }
  // Stop is read only here before the package runs. A Stop that comes after this line still lets
  // the cleaning and the package go ahead.
  if (stop_.load()) {
    // The window is closing: the checked package stays where it is and the
    // next run installs it; an older installation is left as it was.
    NLOG_INFO("install: stopped before the package ran");
    result_ = InstallResult::Stopped;
    return;
  }
  if (job_.checkDigest) {
    // A download is written as plain data; it may run only now that its digest matched.
    struct stat st {};
    // The existing mode bits are kept and only the owner's execute bit is added. Failures of stat
    // or chmod are ignored; they then show up as a start error from RunAndWait.
    if (stat(job_.installerPath.c_str(), &st) == 0)
      chmod(job_.installerPath.c_str(), (st.st_mode & 07777) | S_IXUSR);
  }
  // The result of CleanOldInstall is not checked: a refused folder still gets the package.
  if (job_.cleanOldInstall) CleanOldInstall(job_.installDir, job_.installRoots, job_.launcherFolder);
  NLOG_INFO("install: running %s into %s", job_.installerPath.c_str(), job_.installDir.c_str());
  int status = 0;
  int error = RunAndWait(job_.installerPath, InstallerArguments(job_.installDir), &status);
  // The install counts as done only when the process started and exited normally with code 0; a
  // package ended by a signal counts as PackageFailed.
  bool installed = error == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (error != 0) {
    NLOG_ERROR("install: the package could not be started (errno %d)", error);
  } else if (!installed) {
    // This logs the raw wait status, not the exit code: an exit code of 2 is logged as 512.
    NLOG_ERROR("install: the package ended with status %d", status);
  } else {
    NLOG_INFO("install: the package has installed");
  }
  // The file is written whatever the package reported, and its own result is ignored.
  if (job_.promotionId != "0") WritePromotionId(job_.installDir, job_.promotionId);
  // result_ is set before FinishInstall, so the outcome is already known if a Stop cuts the
  // progress wait short.
  result_ = installed ? InstallResult::Installed : InstallResult::PackageFailed;
  FinishInstall();
  CMessageLoop::Instance().PostMessage(window_, kMsgClose, 0, 0);
}

void CInstallWorker::FinishInstall() {
  // The window's install timer reads this flag and then adds 9 per tick instead of 3.
  installFinished = true;
  // Polls every 20 ms. A Stop ends the wait, and the launcher is then skipped on the next line.
  while (installProgress.load() < kProgressEnd && !stop_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (job_.runLauncher && !stop_.load()) {
    std::string launcher = job_.installDir + "/" + kLauncherProgram;
    // No pid is asked for, so the launcher is started and never waited for.
    int error = RunProgram(launcher, LauncherArguments(job_.gameId));
    if (error != 0) {
      NLOG_ERROR("install: the launcher %s could not be started (errno %d)", launcher.c_str(), error);
    } else {
      NLOG_INFO("install: started the launcher %s", launcher.c_str());
      launcherStarted_ = true;
    }
  }
  // The package file is deleted whatever the install's result.
  DeleteFileIfExists(job_.installerPath);
}

}  // namespace nrob
