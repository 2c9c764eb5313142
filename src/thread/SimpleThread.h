#pragma once

// Base of the worker threads (curl workshop, DNS thread, network tool thread).
//
// Ownership: a CSimpleThread is always owned through std::shared_ptr (make it
// with std::make_shared); Start() refuses one that is not. The worker holds a
// reference of its own from its start until Run() has returned, so the whole
// object, derived members included, outlives Run(). A worker that misses its
// stop time-out is logged and detached, never killed; when its owner lets go
// meanwhile, the object is destroyed by the worker itself right after Run()
// returns. Hence:
// - Run() may use every member of the object, whatever the owner does;
// - a derived destructor may run on the worker thread; Stop() there returns
//   at once, and the destructor must not wait for the main thread.
//
// Threads: Start, Stop and DestroyThread on the owning thread (or from the
// worker itself, which never waits for itself); IsStopping, ThreadId and
// IsRunning on any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace nrob {

class CSimpleThread : public std::enable_shared_from_this<CSimpleThread> {
 public:
  virtual ~CSimpleThread();
  CSimpleThread(const CSimpleThread&) = delete;
  CSimpleThread& operator=(const CSimpleThread&) = delete;

  // Sets the stop flag and waits up to `timeoutMs` for Run() to return (see
  // DestroyThread). True, also when no thread exists.
  virtual bool Stop(uint32_t timeoutMs);
  // Starts the worker, which calls Run(). True when a worker runs afterwards:
  // a running one is left alone, a finished one is joined and replaced. False
  // when the thread cannot be made, when the object is not shared-owned, or
  // while a worker detached after a time-out is still inside Run().
  virtual bool Start();
  // The waiting half of Stop: waits up to `timeoutMs` milliseconds; on
  // time-out logs it and detaches the worker. From the worker itself it does
  // not wait. False when there is no thread.
  bool DestroyThread(uint32_t timeoutMs);

  // The stop flag, for Run() to poll.
  bool IsStopping() const { return stop_.load(std::memory_order_acquire); }
  // Kernel id of the worker; 0 when there is none (or it was detached).
  int ThreadId() const { return tid_.load(); }
  // Whether a worker (even a detached one) is inside Run().
  bool IsRunning() const;
  // Whether this object still holds a worker to join or detach.
  bool HasThread() const { return thread_.joinable(); }

 protected:
  CSimpleThread() = default;
  // The worker's body; returns soon after IsStopping() turns true. Exceptions
  // that escape it are logged and end the worker.
  virtual void Run() = 0;

 private:
  static void ThreadMain(std::shared_ptr<CSimpleThread> self);
  bool OnWorker() const { return thread_.get_id() == std::this_thread::get_id(); }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> tid_{0};
  std::atomic<bool> started_{false};       // the worker has published tid_
  std::atomic<bool> handleStored_{false};  // Start has stored thread_; Run may call Stop
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;  // under mutex_: from Start until Run() returned
};

}  // namespace nrob
