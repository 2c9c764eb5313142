#pragma once

// The owner of every download task: creates and starts tasks, cancels them by
// final path, ticks each once a second, routes the peers' events (through
// DAEventCenter) to the task whose file hash is the peer's task key, and
// keeps each task's log record until it has been reported.
//
// A task leaves the list in one of two ways: the remover the queue gives it,
// which OnTaskCompleted calls as its last step (the queue then destroys it),
// or CancelDownloadFile. AddTask, OnTimer and OnEvent may thus destroy tasks
// before they return.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ProtoValue.h"
#include "engine/DAEventCenter.h"
#include "engine/DownloadTask.h"
#include "engine/TaskLogRecord.h"
#include "platform/Singleton.h"
#include "platform/ThreadChecker.h"

namespace nrob {

class CDownloadTaskQueue final : public DAEventListener, public CSingleton<CDownloadTaskQueue> {
 public:
  // Instance() is the engine's queue; tests may make their own. `center` (not
  // owned; null: DAEventCenter::Instance()) is where the tasks' peers raise
  // their events; the queue must be its listener to receive them.
  explicit CDownloadTaskQueue(DAEventCenter* center = nullptr);
  // Tasks still listed are destroyed without being stopped: no meta file is
  // saved and no callback runs. The engine's stop (DownloadUninit) stops
  // them before: their peers hold the download scheduler it destroys.
  ~CDownloadTaskQueue();
  CDownloadTaskQueue(const CDownloadTaskQueue&) = delete;
  CDownloadTaskQueue& operator=(const CDownloadTaskQueue&) = delete;

  // Creates the task on the engine's download pair (DownloadHttpMgr,
  // DownloadWorkshop), lists it and returns its StartTask(). False, with the
  // new task destroyed unstarted and no callback, when a listed task has the
  // same final path or the same file hash (the key that routes the peers'
  // events). The task may have ended (callbacks run) and be gone when this
  // returns.
  bool AddTask(const DownloadTaskParams& params, uintptr_t userData,
               CDownloadTask::ProgressCallback onProgress, CDownloadTask::CompletionCallback onDone);
  // Pauses, stops (saving the meta file) and destroys the task of `fullName`
  // without any callback; its log record stays listed. Logs an error when no
  // task has that final path.
  void CancelDownloadFile(const std::string& fullName);
  // Cancels every listed task as CancelDownloadFile does (pause event, stop
  // with the meta file saved, destroyed, no callback, records kept), for the
  // engine's stop while the download pair still exists. A task that is
  // ending (the caller may be its completion callback) is left to its remover.
  void StopAllTasks();

  // The first listed task whose final path is `path`, byte for byte
  // (case-sensitive); null when none.
  CDownloadTask* FindTask(const std::string& path) const;
  // The first listed task whose file hash is `key`, byte for byte; null when none.
  CDownloadTask* FindTaskByKey(const std::string& key) const;

  // The engine tick: each task's OnTimer in list order. A task that reports
  // no source for too long ends with CDownloadTask::kCodeNoPeer and the walk
  // starts again from the front, so the tasks before it get a second tick.
  void OnTimer();
  // DAEventListener: a peer's event, for the task of the peer's task key.
  void OnEvent(int32_t type, int32_t a, int32_t b, const ProtoValue& payload) override;

  // The last listed record of a task whose final path is that of `fullName`
  // (made as a task makes it); null when none.
  std::shared_ptr<CTaskLogRecord> FindRecord(const std::string& fullName) const;
  // The final path a task makes of a caller's full name: folder and name
  // joined again with one "/".
  static std::string FinalPathOf(const std::string& fullName);

  // Drops the list's reference to a record once it has been reported.
  void RemoveRecord(const std::shared_ptr<CTaskLogRecord>& record);
  // Unlists `task` and hands it to the caller; null when it is not listed.
  std::unique_ptr<CDownloadTask> RemoveTask(CDownloadTask* task);

  size_t TaskCount() const { return tasks_.size(); }
  const std::vector<std::shared_ptr<CTaskLogRecord>>& Records() const { return records_; }

 private:
  struct Entry {
    std::unique_ptr<CDownloadTask> task;
    std::string url;  // for the log lines about the task
  };

  DAEventCenter& Center() const;
  // Index of `task` in the list; -1 when it is not listed. Compares the
  // pointer only, so a destroyed task is simply not found.
  int64_t IndexOf(const CDownloadTask* task) const;

  std::vector<Entry> tasks_;  // in the order they were added
  std::vector<std::shared_ptr<CTaskLogRecord>> records_;
  DAEventCenter* center_;
  CThreadChecker mainThread_;
};

}  // namespace nrob
