#pragma once

// A curl workshop: one worker thread with one libcurl multi handle that
// drives every transfer handed to it. The main thread never calls libcurl's
// transfer functions; it adds and removes transfers here and hears back
// through main-thread tasks (CurlListener).
//
// Lists, each entry one reference to a transfer:
//   pending-add     handed over by the main thread, not yet in the multi handle
//   running         in the multi handle
//   pending-remove  cancelled by the main thread, or found inactive
//   clean-up        taken out; easy handle still to remove and clean up
// One lock guards the lists and the multi handle pointer; it is never held
// while libcurl performs or while a callback runs.
//
// Notifications, in the listener's order: OnDone (libcurl finished the
// transfer; its result code), OnStarted (added to the multi handle),
// OnRemoved (taken out after a cancel). A transfer the multi handle refuses,
// or one without an easy handle, ends with OnDone(CURLE_FAILED_INIT) so its
// request never waits for nothing.
//
// Waiting: in kPollWait mode the worker sleeps in curl_multi_poll until a
// socket or libcurl timer is due, or AddTransfer / RemoveTransfer / Stop
// wakes it (at most kPollMaxWaitMs, so a transfer only made inactive is
// still swept soon). In kSelectWait mode it waits in select for at most 5 ms
// while transfers wait on the network and sleeps 1 ms per idle loop.
//
// Life: make_shared, Init, Start; at shutdown Stop (no time limit), UnInit,
// then drop it. Transfers added after UnInit are refused.

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "http/CurlBase.h"
#include "http/CurlHttp.h"
#include "http/SpeedCenter.h"
#include "thread/RefPtr.h"
#include "thread/SimpleThread.h"

namespace nrob {

class CurlListener;

class CCurlWorkshop : public CSimpleThread {
 public:
  enum class WaitMode { kPollWait, kSelectWait };
  static constexpr uint32_t kSelectWaitMs = 5;
  static constexpr uint32_t kIdleSleepMs = 1;
  static constexpr uint32_t kPollMaxWaitMs = 100;

  CCurlWorkshop() = default;
  ~CCurlWorkshop() override;

  // Main thread. Creates the multi handle when there is none. True when one exists.
  bool Init();
  // Main thread, with the worker stopped: removes and cleans up every running
  // easy handle, cleans up the multi handle, empties the lists.
  void UnInit();

  // Main thread. The transfer must carry its easy handle with every option
  // set. False without a multi handle (before Init or after UnInit).
  bool AddTransfer(CCurlBase* transfer);
  bool RemoveTransfer(CCurlBase* transfer);
  // A new HTTP transfer bound to this workshop and `listener` (not owned).
  CRefPtr<CCurlHttp> CreateTransfer(CurlListener* listener);

  // Before Start.
  void SetWaitMode(WaitMode mode) { waitMode_ = mode; }
  WaitMode GetWaitMode() const { return waitMode_; }

  bool Start() override;
  bool Stop(uint32_t timeoutMs) override;

  CSpeedCenter& GetSpeedCenter() { return speedCenter_; }

  // Snapshots for tests and diagnostics. Any thread.
  size_t PendingAddCount() const;
  size_t RunningCount() const;
  size_t PendingRemoveCount() const;
  // Loop turns that found nothing to do, and turns in total.
  uint64_t IdleTurns() const { return idleTurns_.load(std::memory_order_relaxed); }
  uint64_t Turns() const { return turns_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;

 private:
  // With mutex_ held: removes and cleans up every running easy handle, the
  // multi handle, and empties pending-add, running and pending-remove.
  void ReleaseHandlesLocked();
  using TransferList = std::vector<CRefPtr<CCurlBase>>;

  bool ShouldStop() const { return IsStopping() || stopRequested_.load(std::memory_order_acquire); }
  // 1 while libcurl reports running transfers, else 0.
  int Perform();
  // The number of done messages handled.
  int ReadMessages();
  void ProcessQueues();
  void Wait();
  void WakeUp();
  // Removes the easy handle from the multi handle and cleans it up. Worker.
  void DetachEasyHandle(CCurlBase* transfer);

  static void EraseAll(TransferList& list, const CCurlBase* transfer);

  mutable std::mutex mutex_;
  CURLM* multi_ = nullptr;  // under mutex_ (the pointer; the handle is the worker's)
  TransferList pendingAdd_;
  TransferList running_;
  TransferList pendingRemove_;
  TransferList cleanUp_;  // worker only
  CSpeedCenter speedCenter_;
  WaitMode waitMode_ = WaitMode::kPollWait;
  std::atomic<bool> stopRequested_{false};
  std::atomic<uint64_t> idleTurns_{0};
  std::atomic<uint64_t> turns_{0};
};

}  // namespace nrob
