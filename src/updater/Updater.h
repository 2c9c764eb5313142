#pragma once

// One download attempt of the installer package: fetch the install
// configuration from the update hosts, register the package with the download
// engine, relay its progress and its end to the listener.
//
// Results come back through callbacks (the configuration command's completion,
// the engine's progress and end) that only record what they got and post a
// message to the updater's helper target; the work happens when the loop
// dispatches that message, never inside the command or the engine, so the
// updater may stop or restart them from its handlers. The callbacks carry the
// helper target's handle, not a pointer: once the target is gone (Stop, or the
// updater destroyed) they find no updater and do nothing.
//
// The configuration URLs, in the order they are tried: https on the update
// host, http on it, http on the second update host, each "/nrinstall.txt"
// (UpdaterSettings.h). A URL that fails, or whose configuration is unusable
// (InstallConfiguration.h), is followed at once by the next; the listener
// hears OnConfigResult once, at the first usable configuration or after the
// last URL failed.
//
// The fetched text is read as a profile file: written to the temporary
// "<downloadFolder>/obinstall_<time>.ini" as UTF-16LE with the byte order mark
// FF FE, read back with the profile reader and deleted, whatever the outcome.
//
// Main thread only. The owner calls, in this order: the constructor,
// CreateHelperWindow, makes sure the download folder exists,
// FetchNextConfiguration; Stop before destroying the updater.

#include <cstdint>
#include <string>
#include <vector>

#include "core/ProtoValue.h"
#include "http/HttpCommand.h"
#include "platform/MessageLoop.h"
#include "updater/GameEventListener.h"
#include "updater/InstallConfiguration.h"

namespace nrob {

class CUpdater {
 public:
  // The helper target's messages.
  static constexpr uint32_t kMsgConfigFetched = kMsgUser + 1000;     // 2024: wparam type, lparam code
  static constexpr uint32_t kMsgProgress = kMsgUser + 1001;          // 2025
  static constexpr uint32_t kMsgDownloadFinished = kMsgUser + 1002;  // 2026: wparam type, lparam code
  // 2027..2031: answered with 0.
  static constexpr uint32_t kMsgLastReserved = kMsgUser + 1007;

  // The package's file name in the download folder.
  static constexpr char kPackageName[] = "nrinstaller.exe";
  // The configuration path on the update hosts.
  static constexpr char kConfigPath[] = "/nrinstall.txt";
  // The failure reported when a configuration arrived but cannot be used (kind 3).
  static constexpr int32_t kCodeConfigUnusable = 3005;
  // The text of a failed download.
  static constexpr char kFailedText[] = "安装失败";

  // `listener` is not owned and must outlive the updater.
  CUpdater(std::string downloadFolder, IGameEventListener* listener);
  // Destroys a helper target left behind (the owner forgot Stop), so that no
  // later result can reach a destroyed updater.
  ~CUpdater();
  CUpdater(const CUpdater&) = delete;
  CUpdater& operator=(const CUpdater&) = delete;

  // Registers the helper class "_UPDATE_MODULE_HELPER_WINDOW_NERIO<n>" (n
  // counts updaters in the process from 1) and makes the helper target. 0 on
  // success; otherwise logged, and no result can come back.
  int CreateHelperWindow();

  // Fetches the configuration URL at configUrlIndex and moves the index on.
  void FetchNextConfiguration();
  // The fetch's end (from message 2024).
  void OnConfigurationResult(int32_t type, int32_t code);
  // Writes the response text to `path` and reads the section "Install" from
  // it. False with type 1 and the errno when the file cannot be written.
  bool ReadInstallConfiguration(const std::string& path, int32_t& type, int32_t& code);

  // Registers the package download with the engine. False when the download
  // folder cannot be made (nothing is reported then).
  bool StartPackageDownload();
  // The engine's end (from message 2026): the task is cancelled, running
  // copies of the package's program are ended, then the listener hears it.
  void OnDownloadFinished(int32_t type, int32_t code);

  // Stops the fetch and the download (its meta file saved), destroys the
  // helper target and unregisters its class. Nothing reaches the listener
  // afterwards.
  void Stop();

  // The window's retry starts again at the first URL.
  void SetConfigUrlIndex(size_t index) { configUrlIndex_ = index; }
  size_t ConfigUrlIndex() const { return configUrlIndex_; }
  const std::vector<std::string>& ConfigUrls() const { return configUrls_; }
  const InstallConfiguration& Configuration() const { return config_; }
  const std::string& PackagePath() const { return packagePath_; }
  const std::string& DownloadFolder() const { return downloadFolder_; }
  TargetHandle HelperWindow() const { return helperWindow_; }
  const std::string& HelperClassName() const { return helperClassName_; }
  const std::string& StatsTag() const { return statsTag_; }
  bool IsDownloading() const { return downloading_; }

  // The callbacks handed to the command and the engine; `window` is the
  // helper target's handle. Public for the tests that drive them.
  static void OnHttpResult(void* window, const std::string& body, int32_t type, int32_t code);
  static void OnEngineProgress(uintptr_t window, int64_t total, int64_t completed, uint32_t speed);
  static void OnEngineDone(uintptr_t window, int32_t type, int32_t code);

 private:
  static intptr_t HelperProc(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                             void* userData);
  static CUpdater* FromWindow(TargetHandle window);
  // Posts to `window`; a failure is logged and the result lost.
  static void PostToHelper(TargetHandle window, uint32_t msg, int32_t type, int32_t code);
  void ForwardProgress();
  void DestroyHelper();
  // The temporary file the configuration text is read through.
  std::string TemporaryConfigPath() const;

  IGameEventListener* listener_;
  std::string downloadFolder_;
  TargetHandle helperWindow_ = kNoTarget;
  std::string helperClassName_;
  // The last configuration response, UTF-8.
  std::string responseText_;
  // Null, or {"process": {"total", "complete", "speed"}} not yet forwarded.
  ProtoValue progress_;
  std::vector<std::string> configUrls_;
  size_t configUrlIndex_ = 0;
  CHttpCommand fetchCommand_;
  InstallConfiguration config_;
  std::string packagePath_;
  bool downloading_ = false;
  std::string statsTag_;
};

}  // namespace nrob
