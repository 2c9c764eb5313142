#include "engine/DownloadTaskQueue.h"

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#include "http/HttpLayer.h"
#include "log/Log.h"
#include "util/FileUtils.h"

namespace nrob {

// Cancels name the file as they named it when adding, so they are matched
// against the same form.
std::string CDownloadTaskQueue::FinalPathOf(const std::string& fullName) {
  std::string dir = ParentFolder(fullName);
  std::string name = FileNamePart(fullName);
  if (dir.empty()) return name;
  return dir == "/" ? "/" + name : dir + "/" + name;
}

CDownloadTaskQueue::CDownloadTaskQueue(DAEventCenter* center) : center_(center) {}

CDownloadTaskQueue::~CDownloadTaskQueue() {
  records_.clear();
  // Destroyed from the back, one at a time, each unlisted first: a task's
  // destructor must not find itself in the list.
  while (!tasks_.empty()) {
    std::unique_ptr<CDownloadTask> task = std::move(tasks_.back().task);
    tasks_.pop_back();
  }
}

DAEventCenter& CDownloadTaskQueue::Center() const {
  return center_ != nullptr ? *center_ : DAEventCenter::Instance();
}

int64_t CDownloadTaskQueue::IndexOf(const CDownloadTask* task) const {
  for (size_t i = 0; i < tasks_.size(); ++i) {
    if (tasks_[i].task.get() == task) return static_cast<int64_t>(i);
  }
  return -1;
}

bool CDownloadTaskQueue::AddTask(const DownloadTaskParams& params, uintptr_t userData,
                                 CDownloadTask::ProgressCallback onProgress,
                                 CDownloadTask::CompletionCallback onDone) {
  NROB_CHECK_ON_THREAD(mainThread_);
  auto task = std::make_unique<CDownloadTask>(params, DownloadHttpMgr(), DownloadWorkshop(), &Center());
  task->SetUserData(userData);
  task->SetProgressCallback(std::move(onProgress));
  task->SetCompletionCallback(std::move(onDone));
  records_.push_back(task->GetLogRecord());

  if (FindTask(task->GetFinalPath()) != nullptr) {
    NLOG_ERROR("文件已在下载中，不再添加任务 %s", task->GetFinalPath().c_str());
    RemoveRecord(task->GetLogRecord());
    return false;
  }
  if (FindTaskByKey(task->GetFileHash()) != nullptr) {
    // Peers' events find their task by this key: a second task with it
    // would never receive its own block ends.
    NLOG_ERROR("任务key已在下载中，不再添加任务 %s key:%s", task->GetFinalPath().c_str(),
               task->GetFileHash().c_str());
    RemoveRecord(task->GetLogRecord());
    return false;
  }

  NLOG_ERROR("添加下载任务 url:%s", params.url.c_str());
  CDownloadTask* raw = task.get();
  raw->SetRemover([this](CDownloadTask* ended) { RemoveTask(ended); });
  raw->SetQueue(this);
  tasks_.push_back(Entry{std::move(task), params.url});
  return raw->StartTask();
}

void CDownloadTaskQueue::CancelDownloadFile(const std::string& fullName) {
  NROB_CHECK_ON_THREAD(mainThread_);
  CDownloadTask* task = FindTask(FinalPathOf(fullName));
  if (task == nullptr) {
    NLOG_ERROR("CancelDownloadFile 未找到对应task %s", fullName.c_str());
    return;
  }
  if (task->GetStatus() != 0) {
    // Called from the task's own completion callback: the task is ending and
    // its remover destroys it as soon as the callback returns.
    NLOG_INFO("CancelDownloadFile 任务已结束 %s", fullName.c_str());
    return;
  }
  task->LogPause();
  task->StopTask();
  RemoveTask(task);
}

void CDownloadTaskQueue::StopAllTasks() {
  NROB_CHECK_ON_THREAD(mainThread_);
  // A task that is ending (its completion callback may have called us) is
  // left to its own remover, which runs once the callback returns: removing
  // it here would free it under its own OnTaskCompleted.
  std::vector<CDownloadTask*> stopping;
  for (const Entry& entry : tasks_) {
    if (entry.task->GetStatus() == 0) stopping.push_back(entry.task.get());
  }
  for (CDownloadTask* task : stopping) {
    NLOG_INFO("StopAllTasks 停止下载任务 %s", task->GetFinalPath().c_str());
    if (task->IsRunning()) {
      task->LogPause();
      task->StopTask();
    }
    RemoveTask(task);
  }
}

CDownloadTask* CDownloadTaskQueue::FindTask(const std::string& path) const {
  for (const Entry& entry : tasks_) {
    if (entry.task->GetFinalPath() == path) return entry.task.get();
  }
  return nullptr;
}

CDownloadTask* CDownloadTaskQueue::FindTaskByKey(const std::string& key) const {
  for (const Entry& entry : tasks_) {
    if (entry.task->GetFileHash() == key) return entry.task.get();
  }
  return nullptr;
}

void CDownloadTaskQueue::OnTimer() {
  NROB_CHECK_ON_THREAD(mainThread_);
  size_t i = 0;
  while (i < tasks_.size()) {
    CDownloadTask* task = tasks_[i].task.get();
    if (task->OnTimer()) {
      // A callback may have changed the list: go on after wherever the task
      // is now, or at the same place when it is gone.
      const int64_t at = IndexOf(task);
      if (at >= 0) i = static_cast<size_t>(at) + 1;
      continue;
    }
    NLOG_ERROR("下载任务，找不到任何源！！url:%s", tasks_[i].url.c_str());
    task->OnTaskCompleted(CDownloadTask::kCodeNoPeer);
    // Its remover has destroyed it; should it still be listed, it goes now,
    // or the walk below would find it again forever.
    RemoveTask(task);
    i = 0;
  }
}

void CDownloadTaskQueue::OnEvent(int32_t type, int32_t a, int32_t b, const ProtoValue& payload) {
  NROB_CHECK_ON_THREAD(mainThread_);
  const ProtoValue& identity = payload.get("peer");
  CDownloadPeer* peer =
      identity.type() == ProtoValue::Integer ? Center().PeerInDelivery(identity.integer()) : nullptr;
  if (peer == nullptr) {
    // Not raised by a live peer: nothing can be routed.
    NLOG_ERROR("未找到对应peer %s", payload.get("full_name").type() == ProtoValue::String
                                        ? payload.get("full_name").string().c_str()
                                        : "");
    return;
  }
  CDownloadTask* task = FindTaskByKey(peer->GetTaskKey());
  if (task == nullptr) {
    NLOG_ERROR("未找到对应peer %s", peer->GetTaskKey().c_str());
    return;
  }
  switch (type) {
    case kPeerEventRangeCompleted:
    case kPeerEventServerIpKnown:
    case kPeerEventRedirected:
    case kPeerEventRetrying:
      task->OnPeerEvent(peer, type, a, b, payload);  // may destroy the task and the peer
      return;
    default:
      return;
  }
}

std::shared_ptr<CTaskLogRecord> CDownloadTaskQueue::FindRecord(const std::string& fullName) const {
  const std::string path = FinalPathOf(fullName);
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    if ((*it)->finalPath == path) return *it;
  }
  return nullptr;
}

void CDownloadTaskQueue::RemoveRecord(const std::shared_ptr<CTaskLogRecord>& record) {
  auto it = std::find(records_.begin(), records_.end(), record);
  if (it != records_.end()) records_.erase(it);
}

std::unique_ptr<CDownloadTask> CDownloadTaskQueue::RemoveTask(CDownloadTask* task) {
  NROB_CHECK_ON_THREAD(mainThread_);
  const int64_t at = IndexOf(task);
  if (at < 0) return nullptr;
  std::unique_ptr<CDownloadTask> owned = std::move(tasks_[static_cast<size_t>(at)].task);
  tasks_.erase(tasks_.begin() + at);
  return owned;
}

}  // namespace nrob
