#include "nettool/NetToolThread.h"

#include <utility>

#include "log/Log.h"

namespace nrob {

namespace {

// A worker that has given up its turn only has to return from Run.
constexpr uint32_t kEndingWorkerWaitMs = 5000;
constexpr uint32_t kDestroyWaitMs = 100;
constexpr size_t kMinTargetSize = 3;

bool Post(CNetToolThread& thread, std::unique_ptr<CNetToolTask> task) {
  thread.AddTask(std::move(task));
  return thread.Start();
}

}  // namespace

const std::shared_ptr<CNetToolThread>& CNetToolThread::Instance() {
  static const std::shared_ptr<CNetToolThread> instance = std::make_shared<CNetToolThread>();
  return instance;
}

CNetToolThread::~CNetToolThread() { Stop(kDestroyWaitMs); }

void CNetToolThread::AddTask(std::unique_ptr<CNetToolTask> task) {
  if (!task) return;
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
}

size_t CNetToolThread::PendingTasks() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool CNetToolThread::Start() {
  {
    std::lock_guard lock(mutex_);
    if (working_) return true;  // the worker looks at the queue again before it ends
    working_ = true;
  }
  // A worker that gave up its turn may still be inside Run: CSimpleThread would
  // leave it alone and start nothing, so wait until it is gone.
  if (IsRunning() && HasThread()) DestroyThread(kEndingWorkerWaitMs);
  if (CSimpleThread::Start()) return true;
  NLOG_ERROR("CNetToolThread::Start: no worker; %zu tasks wait for the next posting", PendingTasks());
  std::lock_guard lock(mutex_);
  working_ = false;
  return false;
}

void CNetToolThread::Run() {
  for (;;) {
    std::unique_ptr<CNetToolTask> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        working_ = false;
        break;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Reports a failure for a task that throws; the ones behind it go on.
    task->Execute();
    task.reset();
  }
  if (endingHook_) endingHook_();
}

bool PostPingTask(const std::string& target, CNetToolThread& thread, void* userValue,
                  NetToolResultCallback resultCallback) {
  if (target.size() < kMinTargetSize || resultCallback == nullptr) return false;
  return Post(thread, std::make_unique<CPingTask>(target, resultCallback, userValue));
}

bool PostTraceRouteTask(const std::string& target, CNetToolThread& thread, void* userValue,
                        NetToolResultCallback resultCallback) {
  if (target.size() < kMinTargetSize || resultCallback == nullptr) return false;
  return Post(thread, std::make_unique<CTraceRootTask>(target, resultCallback, userValue));
}

bool PostLookUpTask(void* userValue, CNetToolThread& thread, const std::string& target,
                    NetToolResultCallback resultCallback) {
  return PostLookUpTask(userValue, thread, target, std::string(), resultCallback);
}

bool PostLookUpTask(void* userValue, CNetToolThread& thread, const std::string& target,
                    const std::string& servers, NetToolResultCallback resultCallback) {
  if (userValue == nullptr || target.size() < kMinTargetSize || resultCallback == nullptr) return false;
  return Post(thread, std::make_unique<CNSLookUpTask>(target, servers, resultCallback, userValue));
}

}  // namespace nrob
