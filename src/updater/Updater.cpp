#include "updater/Updater.h"

#include <curl/curl.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "core/ProtoValueJsonConvertor.h"
#include "engine/DownloadModule.h"
#include "log/ConsoleLogger.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "updater/PackageCheck.h"
#include "updater/UpdaterSettings.h"
#include "util/FileUtils.h"
#include "util/LogEscape.h"
#include "util/ProcessUtils.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

static_assert(sizeof(void*) >= sizeof(TargetHandle), "a helper handle travels as the command's user pointer");

// Counts the updaters of the process; the first helper class is numbered 1.
int helperClassCounter = 0;

constexpr char kHelperClassFormat[] = "_UPDATE_MODULE_HELPER_WINDOW_NERIO%d";
// Why a post can fail here: the helper target is gone.
constexpr unsigned kPostErrorNoTarget = EINVAL;

// The updater's own lines go to the console and the file loggers, each with
// its own text.
#define UM_CONSOLE_ERROR(...) \
  ::nrob::ConsoleLogger::Instance().LogAt(kLogError, __LINE__, SourceName(__FILE__).c_str(), __VA_ARGS__)
#define UM_FILE_ERROR(...) \
  ::nrob::FileLogger::Instance().LogAt(kLogError, __LINE__, SourceName(__FILE__).c_str(), __VA_ARGS__)

uintptr_t TypeParam(int32_t type) { return static_cast<uintptr_t>(static_cast<uint32_t>(type)); }
int32_t TypeFromParam(uintptr_t wparam) { return static_cast<int32_t>(static_cast<uint32_t>(wparam)); }

std::string MakeStatsTag() {
  ProtoValue tag;
  tag["game"] = "OB_mini_downloader";
  tag["type"] = 2;
  std::string text;
  ToJsonText(tag, text);
  return text;
}

}  // namespace

CUpdater::CUpdater(std::string downloadFolder, IGameEventListener* listener)
    : listener_(listener), downloadFolder_(std::move(downloadFolder)), statsTag_(MakeStatsTag()) {
  const UpdaterSettings& settings = GetUpdaterSettings();
  configUrls_ = {"https://" + settings.updateHost + kConfigPath,
                 "http://" + settings.updateHost + kConfigPath,
                 "http://" + settings.secondUpdateHost + kConfigPath};
}

CUpdater::~CUpdater() { DestroyHelper(); }

int CUpdater::CreateHelperWindow() {
  CMessageLoop& loop = CMessageLoop::Instance();
  helperClassName_ = FormatString(kHelperClassFormat, ++helperClassCounter);
  if (!loop.RegisterTargetClass(helperClassName_, &HelperProc)) {
    // The name is taken: another class of this process holds it.
    UM_CONSOLE_ERROR("[UM]regclass %d", EEXIST);
    UM_FILE_ERROR("[UM]rcls %d:%d", 1, EEXIST);
    return 1;
  }
  helperWindow_ = loop.CreateTargetOfClass(helperClassName_, nullptr);
  if (helperWindow_ == kNoTarget) {
    loop.UnregisterTargetClass(helperClassName_);
    UM_CONSOLE_ERROR("[UM]unregclass %d", ENOENT);
    UM_FILE_ERROR("[UM]urcls %d:%d", 1, ENOENT);
    return 1;
  }
  loop.SetUserData(helperWindow_, this);
  return 0;
}

void CUpdater::FetchNextConfiguration() {
  if (configUrlIndex_ >= configUrls_.size()) return;
  const std::string& url = configUrls_[configUrlIndex_++];
  // The handle travels as the command's user pointer, an opaque token never
  // dereferenced: OnHttpResult turns it back into the handle.
  void* window =
      reinterpret_cast<void*>(static_cast<uintptr_t>(helperWindow_));  // NOLINT(performance-no-int-to-ptr)
  if (!fetchCommand_.Get(url, window, &OnHttpResult)) {
    // No run started, so no completion will come: report the fetch as failed
    // ourselves, as a transfer that could not start.
    NLOG_ERROR("install configuration fetch of %s could not start", EscapeForLog(url).c_str());
    PostToHelper(helperWindow_, kMsgConfigFetched, 5, CURLE_FAILED_INIT);
  }
}

void CUpdater::OnConfigurationResult(int32_t type, int32_t code) {
  fetchCommand_.Stop();
  std::string url = configUrlIndex_ > 0 ? configUrls_[configUrlIndex_ - 1] : std::string();
  if (type == 0) {
    std::string path = TemporaryConfigPath();
    bool read = ReadInstallConfiguration(path, type, code);
    bool usable = false;
    if (read) {
      std::string problem = CheckInstallConfiguration(config_);
      if (problem.empty()) {
        usable = true;
      } else {
        NLOG_ERROR("install configuration from %s is unusable: %s", EscapeForLog(url).c_str(),
                   EscapeForLog(problem).c_str());
        type = 3;
        code = kCodeConfigUnusable;
      }
    }
    if (usable) StartPackageDownload();
    DeleteFileIfExists(path);
    // A text that cannot be stored is reported at once; an unusable one is
    // a failed fetch, and the next URL may have a good one.
    if (!read || usable) {
      if (listener_ != nullptr)
        listener_->OnConfigResult(type, code, config_.packageVersion, config_.packageMd5);
      return;
    }
  }
  if (configUrlIndex_ < configUrls_.size()) {
    FetchNextConfiguration();
    return;
  }
  if (listener_ != nullptr) listener_->OnConfigResult(type, code, config_.packageVersion, config_.packageMd5);
}

bool CUpdater::ReadInstallConfiguration(const std::string& path, int32_t& type, int32_t& code) {
  return ReadInstallConfigurationFile(path, responseText_, config_, type, code);
}

bool CUpdater::StartPackageDownload() {
  if (!CreateDirTree(downloadFolder_)) return false;
  packagePath_ = downloadFolder_ + "/" + kPackageName;
  // The engine takes a final file of the expected size as complete without
  // fetching a byte. A package left by an earlier run that does not match
  // this configuration's digest (or has none to match) would then be handed
  // over as new every time, and fail its check every time: remove it first.
  if (GetFileSize64(packagePath_) == PackageSizeValue(config_) &&
      !CheckPackageDigest(packagePath_, config_.packageMd5)) {
    NLOG_INFO("removing %s: it does not match the configuration's digest", packagePath_.c_str());
    DeleteFileIfExists(packagePath_);
  }
  downloading_ = true;
  const UpdaterSettings& settings = GetUpdaterSettings();
  std::string spareList = settings.spareList ? settings.spareList() : std::string();
  DownloadAddTask(config_.packageMd5.c_str(), config_.thirdCdnHost.c_str(), config_.packageUrl.c_str(),
                  spareList.c_str(), packagePath_.c_str(), PackageSizeValue(config_),
                  static_cast<uintptr_t>(helperWindow_), config_.thirdCdnMinSpeed, statsTag_.c_str(),
                  &OnEngineProgress, &OnEngineDone);
  return true;
}

void CUpdater::OnDownloadFinished(int32_t type, int32_t code) {
  if (!downloading_) return;
  DownloadCancelTask(config_.packageUrl.c_str(), packagePath_.c_str());
  downloading_ = false;
  if (type == 0) {
    // An older package still running holds the file and would race the new
    // one: end every copy before the owner runs it.
    EnableDebugPrivilege();
    KillProcessesByName(kPackageName);
    if (listener_ != nullptr) listener_->OnDownloadResult(0, code, "");
    return;
  }
  if (listener_ != nullptr) listener_->OnDownloadResult(type, code, kFailedText);
}

void CUpdater::Stop() {
  fetchCommand_.Stop();
  // Only a registered task is cancelled: the engine logs a cancel of a file
  // it does not list as an error.
  if (downloading_) DownloadCancelTask(config_.packageUrl.c_str(), packagePath_.c_str());
  responseText_.clear();
  downloading_ = false;
  DestroyHelper();
}

void CUpdater::OnHttpResult(void* window, const std::string& body, int32_t type, int32_t code) {
  TargetHandle handle = static_cast<TargetHandle>(reinterpret_cast<uintptr_t>(window));
  CUpdater* updater = FromWindow(handle);
  if (updater == nullptr) return;
  updater->responseText_ = body;
  PostToHelper(handle, kMsgConfigFetched, type, code);
}

void CUpdater::OnEngineProgress(uintptr_t window, int64_t total, int64_t completed, uint32_t speed) {
  TargetHandle handle = static_cast<TargetHandle>(window);
  CUpdater* updater = FromWindow(handle);
  if (updater == nullptr) return;
  ProtoValue& process = updater->progress_["process"];
  process["total"] = total;
  process["complete"] = completed;
  process["speed"] = static_cast<int64_t>(speed);
  PostToHelper(handle, kMsgProgress, 0, 0);
}

void CUpdater::OnEngineDone(uintptr_t window, int32_t type, int32_t code) {
  PostToHelper(static_cast<TargetHandle>(window), kMsgDownloadFinished, type, code);
}

intptr_t CUpdater::HelperProc(TargetHandle /*target*/, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                              void* userData) {
  auto* updater = static_cast<CUpdater*>(userData);
  if (updater == nullptr) return 0;
  int32_t type = TypeFromParam(wparam);
  auto code = static_cast<int32_t>(lparam);
  switch (msg) {
    case kMsgConfigFetched:
      updater->OnConfigurationResult(type, code);
      return 0;
    case kMsgProgress:
      updater->ForwardProgress();
      return 0;
    case kMsgDownloadFinished:
      updater->OnDownloadFinished(type, code);
      return 0;
    default:
      // 2027..2031, timers and anything else: nothing to do.
      return 0;
  }
}

CUpdater* CUpdater::FromWindow(TargetHandle window) {
  return static_cast<CUpdater*>(CMessageLoop::Instance().GetUserData(window));
}

void CUpdater::PostToHelper(TargetHandle window, uint32_t msg, int32_t type, int32_t code) {
  if (CMessageLoop::Instance().PostMessage(window, msg, TypeParam(type), code)) return;
  UM_CONSOLE_ERROR("[UM] post_message failed:%u", kPostErrorNoTarget);
  UM_FILE_ERROR("[UM] post message failed:%u", kPostErrorNoTarget);
}

void CUpdater::ForwardProgress() {
  if (!downloading_) return;
  if (progress_.has("process")) {
    const ProtoValue& process = progress_.get("process");
    auto total = static_cast<uint64_t>(process.get("total").integer());
    auto complete = static_cast<uint64_t>(process.get("complete").integer());
    auto speed = static_cast<uint64_t>(process.get("speed").integer());
    // Taken before the listener hears it: a listener may stop or destroy
    // this updater from inside OnProgress.
    progress_.clear();
    if (listener_ != nullptr) {
      listener_->OnProgress(static_cast<uint32_t>(total), static_cast<uint32_t>(total >> 32),
                            static_cast<uint32_t>(complete), static_cast<uint32_t>(complete >> 32),
                            static_cast<uint32_t>(speed), 0);
    }
    return;
  }
  progress_.clear();
}

void CUpdater::DestroyHelper() {
  if (helperWindow_ == kNoTarget) return;
  CMessageLoop& loop = CMessageLoop::Instance();
  loop.DestroyTarget(helperWindow_);
  helperWindow_ = kNoTarget;
  loop.UnregisterTargetClass(helperClassName_);
}

std::string CUpdater::TemporaryConfigPath() const {
  auto seconds = static_cast<uint32_t>(time(nullptr));
  return FormatString("%s/obinstall_%d.ini", downloadFolder_.c_str(), static_cast<int32_t>(seconds));
}

}  // namespace nrob
