#include "thread/SimpleThread.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "log/Log.h"
#include "platform/Clock.h"

namespace nrob {

CSimpleThread::~CSimpleThread() {
  if (!thread_.joinable()) return;
  // Destroyed on the worker (it held the last reference) or after Run()
  // returned (the worker's reference is gone): never waits for a running Run().
  if (OnWorker()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool CSimpleThread::IsRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool CSimpleThread::Start() {
  if (IsRunning()) {
    if (thread_.joinable()) return true;
    NLOG_ERROR("CSimpleThread::Start: the detached worker has not ended yet");
    return false;
  }
  if (thread_.joinable()) thread_.join();  // ended on its own: close the old handle
  std::shared_ptr<CSimpleThread> self = weak_from_this().lock();
  if (!self) {
    NLOG_ERROR("CSimpleThread::Start: the object is not owned by a shared_ptr");
    return false;
  }
  stop_ = false;
  tid_ = 0;
  started_ = false;
  handleStored_ = false;
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  try {
    thread_ = std::thread(&CSimpleThread::ThreadMain, std::move(self));
  } catch (const std::system_error& e) {
    NLOG_ERROR("CSimpleThread::Start: %s", e.what());
    std::lock_guard lock(mutex_);
    running_ = false;
    return false;
  }
  // Run() must not begin before thread_ holds the worker: a Stop() from inside
  // Run() reads thread_ to know it is on the worker.
  handleStored_ = true;
  handleStored_.notify_all();
  // The id is known once Start returns, as the caller expects of a thread handle.
  started_.wait(false);
  return true;
}

void CSimpleThread::ThreadMain(std::shared_ptr<CSimpleThread> self) {
  self->tid_ = CurrentThreadId();
  self->started_ = true;
  self->started_.notify_all();
  self->handleStored_.wait(false);
  try {
    self->Run();
  } catch (const std::exception& e) {
    NLOG_ERROR("CSimpleThread::Run exception: %s", e.what());
  } catch (...) {
    NLOG_ERROR("CSimpleThread::Run exception: unknown type");
  }
  {
    std::lock_guard lock(self->mutex_);
    self->running_ = false;
  }
  self->ended_.notify_all();
  // May destroy the object, here on the worker, when its owner let go.
  self.reset();
}

bool CSimpleThread::Stop(uint32_t timeoutMs) {
  if (!thread_.joinable()) return true;
  if (!OnWorker() && !IsRunning()) {
    thread_.join();
    tid_ = 0;
    return true;
  }
  stop_.store(true, std::memory_order_release);
  return DestroyThread(timeoutMs);
}

bool CSimpleThread::DestroyThread(uint32_t timeoutMs) {
  if (!thread_.joinable()) return false;
  if (OnWorker()) {
    // A thread cannot wait for itself; it ends when Run() returns.
    thread_.detach();
    tid_ = 0;
    return true;
  }
  bool ended;
  {
    std::unique_lock lock(mutex_);
    ended = ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !running_; });
  }
  if (ended) {
    thread_.join();
  } else {
    NLOG_ERROR("CSimpleThread::DestroyThread线程结束超时 tid:%d ", tid_.load());
    // Never killed: it keeps its reference to this object and finishes Run() on its own.
    thread_.detach();
  }
  tid_ = 0;
  return true;
}

}  // namespace nrob
