#include "engine/DownloadModule.h"

#include <functional>
#include <string>

#include "engine/DAEventCenter.h"
#include "engine/DownloadTask.h"
#include "engine/DownloadTaskQueue.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpLayer.h"
#include "log/DownloadLog.h"
#include "log/Log.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadChecker.h"
#include "util/FileUtils.h"

namespace nrob {

namespace {

// A thread timer id of the process loop, apart from the application's (100).
constexpr uint32_t kEngineTimerId = 0x4E524547;
constexpr uint32_t kEngineTimerPeriodMs = 1000;

// Made while the program loads, on its main thread: the only thread the
// engine's functions may be called on.
CThreadChecker g_engineThread;

void OnEngineTimer(TargetHandle, uint32_t, void*) { CDownloadTaskQueue::Instance().OnTimer(); }

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

bool DownloadInit() {
  NROB_CHECK_ON_THREAD(g_engineThread);
  // The layer's Init would start a second worker on a running workshop.
  if (DownloadWorkshop() == nullptr || DownloadHttpMgr() == nullptr) {
    if (!InitHttpDownloadLayer()) {
      NLOG_ERROR("DownloadInit: the download workshop could not start");
      return false;
    }
  }
  DAEventCenter& center = DAEventCenter::Instance();
  if (!center.IsInitialized()) {
    CMessageLoop::Instance().SetTimer(kNoTarget, kEngineTimerId, kEngineTimerPeriodMs, &OnEngineTimer);
    center.SetTimerId(kEngineTimerId);
    center.AddListener(&CDownloadTaskQueue::Instance());
    center.SetInitialized(true);
  }
  return true;
}

bool DownloadUninit() {
  NROB_CHECK_ON_THREAD(g_engineThread);
  // Before the download pair goes: stopping a task stops its peers' requests
  // on the scheduler, and no peer may keep a pointer to it afterwards.
  CDownloadTaskQueue::Instance().StopAllTasks();
  DAEventCenter& center = DAEventCenter::Instance();
  if (center.IsInitialized()) {
    CMessageLoop::Instance().KillTimer(kNoTarget, center.GetTimerId());
    center.SetTimerId(0);
    center.RemoveListener(&CDownloadTaskQueue::Instance());
    center.SetInitialized(false);
  }
  UnInitHttpDownloadLayer();
  return true;
}

bool DownloadSetLogInfo(const char* tag, const char* serverUrl, const char* version) {
  NROB_CHECK_ON_THREAD(g_engineThread);
  if (tag == nullptr || serverUrl == nullptr || version == nullptr) return false;
  return DownloadLog::Instance().Init(serverUrl, version, tag);
}

bool DownloadAddTask(const char* fileHash, const char* thirdCdnHost, const char* url, const char* spareIps,
                     const char* fullName, int64_t expectedSize, uintptr_t userData, int64_t thirdCdnMinSpeed,
                     const char* infoJson, DownloadProgressFn onProgress, DownloadDoneFn onDone) {
  NROB_CHECK_ON_THREAD(g_engineThread);
  if (fullName == nullptr) {
    NLOG_ERROR("DownloadAddTask: no file name");
    return false;
  }
  DownloadTaskParams params;
  params.url = TextOrEmpty(url);
  params.spareIps = TextOrEmpty(spareIps);
  params.thirdCdnHost = TextOrEmpty(thirdCdnHost);
  params.thirdCdnMinSpeed = thirdCdnMinSpeed;
  params.fullName = fullName;
  params.fileHash = TextOrEmpty(fileHash);
  params.expectedSize = expectedSize;
  params.infoJson = TextOrEmpty(infoJson);
  CDownloadTask::ProgressCallback progress;
  if (onProgress != nullptr) progress = onProgress;
  CDownloadTask::CompletionCallback done;
  if (onDone != nullptr) done = onDone;
  // The outcome reaches the caller through the completion callback.
  CDownloadTaskQueue::Instance().AddTask(params, userData, std::move(progress), std::move(done));
  return true;
}

bool DownloadCancelTask(const char* url, const char* fullName) {
  NROB_CHECK_ON_THREAD(g_engineThread);
  (void)url;
  CDownloadTaskQueue::Instance().CancelDownloadFile(TextOrEmpty(fullName));
  return true;
}

bool DownloadDeleteFiles(const char* fullName) {
  NROB_CHECK_ON_THREAD(g_engineThread);
  if (fullName == nullptr || *fullName == '\0') return false;
  const std::string finalPath = CDownloadTaskQueue::FinalPathOf(fullName);
  CDownloadTaskQueue::Instance().CancelDownloadFile(finalPath);
  const std::string metaPath = MetaPathOf(finalPath);
  bool removed = true;
  for (const std::string& path :
       {finalPath, DataPathOf(finalPath), metaPath, CTaskMetaFile::TempPathOf(metaPath)}) {
    removed = DeleteFileIfExists(path) && removed;
  }
  return removed;
}

bool DownloadDescribeTask(const char* fullName, DownloadTaskView& view) {
  NROB_CHECK_ON_THREAD(g_engineThread);
  view = DownloadTaskView{};
  if (fullName == nullptr) return false;
  CDownloadTaskQueue& queue = CDownloadTaskQueue::Instance();
  // A listed task's own record first: one in its completion callback has
  // been reported already (its record left the list), and the list may still
  // hold the record of an earlier, cancelled task for the same file.
  const CDownloadTask* task = queue.FindTask(CDownloadTaskQueue::FinalPathOf(fullName));
  std::shared_ptr<CTaskLogRecord> record =
      task != nullptr ? task->GetLogRecord() : queue.FindRecord(fullName);
  if (record == nullptr) return false;
  // A record whose task has gone (ended or cancelled) has no live source.
  if (record->task != nullptr && record->task->IsRunning()) {
    view.running = true;
    view.liveSources = static_cast<int32_t>(record->task->GetPeers().size());
  }
  for (const auto& [source, failure] : record->lastFailureBySource) {
    view.failures.push_back(DownloadSourceFailure{source, failure.kind, failure.code});
  }
  return true;
}

}  // namespace nrob
