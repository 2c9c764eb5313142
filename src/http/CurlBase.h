#pragma once

// A transfer: what one libcurl easy handle works for. The request that owns
// it (CHttpBase) prepares the easy handle on the main thread and hands the
// transfer to a curl workshop; from then on the easy handle and the callbacks
// belong to the workshop thread. Notifications reach the listener (the
// scheduler) as main-thread tasks.
//
// Cancelling: the main thread clears the active flag (SetActive(false)) and
// asks the workshop to remove the transfer. A callback that finds the flag
// clear does nothing and makes libcurl stop. The callbacks' work runs under
// the transfer's stream lock, which CloseStreams also takes: once the main
// thread has cleared the flag and closed the streams, no callback is still
// writing into them.
//
// Progress, when the progress flag is set: received bytes are summed and
// posted at most once per 10 ms, upload pieces at most once per 100 ms. The
// sum is posted by the write callback when it is due, and else by libcurl's
// transfer-info callback (called at least once a second, also while no byte
// comes), so bytes that came just before the server went silent are counted
// while the transfer hangs. The workshop posts what is left unreported just
// before the transfer's OnDone, so the reported counts add up to everything
// received.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "thread/LiveToken.h"
#include "thread/RefThreadSafeBase.h"

namespace nrob {

class CurlListener;
class CCurlWorkshop;

class CCurlBase : public CRefThreadSafeBase<CCurlBase> {
 public:
  // Milliseconds between two progress reports (tick difference must exceed it).
  static constexpr uint32_t kRecvProgressPeriodMs = 10;
  static constexpr uint32_t kSendProgressPeriodMs = 100;

  // `workshop` and `listener` are not owned and may be null. Main thread (the
  // listener's).
  CCurlBase(CCurlWorkshop* workshop, CurlListener* listener);
  ~CCurlBase() override;

  // One header line (with its line end); returns the bytes consumed.
  virtual size_t OnRecieveHeader(const char* data, size_t length) = 0;
  // A piece of the response body; returns the bytes consumed (less = abort).
  virtual size_t OnRecieveBody(const char* data, size_t length) = 0;
  // Fills `buffer` with upload bytes; returns the count (0 = end of upload), or
  // CURL_READFUNC_ABORT.
  virtual size_t OnSendBody(char* buffer, size_t capacity) = 0;
  // Closes the body output and the upload input streams. Main thread; waits
  // for a callback that is using them.
  void CloseStreams();

  // The libcurl callbacks; `user` is the transfer. Workshop thread.
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* user);
  static size_t ReadCallback(char* buffer, size_t size, size_t count, void* user);
  // CURLOPT_XFERINFOFUNCTION: posts the received bytes not yet reported, and
  // the upload's growth by libcurl's count, once each is due. Always 0 (go on).
  static int XferInfoCallback(void* user, curl_off_t downloadTotal, curl_off_t downloaded,
                              curl_off_t uploadTotal, curl_off_t uploaded);

  // The easy handle; null when none. Set and taken by the owner before the
  // hand-over and by the workshop thread after it.
  CURL* GetEasyHandle() const { return easy_.load(std::memory_order_acquire); }
  // Creates the easy handle when there is none; false when libcurl cannot.
  bool CreateEasyHandle();
  // Gives up the easy handle without cleaning it up: the caller now owns it.
  CURL* TakeEasyHandle() { return easy_.exchange(nullptr, std::memory_order_acq_rel); }
  // Cleans the easy handle up, if any. Not while a multi handle holds it.
  void CleanupEasyHandle();

  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  void SetActive(bool active) { active_.store(active, std::memory_order_release); }
  bool IsProgressEnabled() const { return progress_.load(std::memory_order_acquire); }
  void SetProgressEnabled(bool enabled) { progress_.store(enabled, std::memory_order_release); }

  // The listener while it exists; null once it is gone. Main thread.
  CurlListener* GetListener() const { return listener_.Get(); }
  CCurlWorkshop* GetWorkshop() const { return workshop_; }

  // Workshop thread: posts the received bytes not yet reported, if any and if
  // the progress flag is set.
  void FlushRecvProgress();

 protected:
  // Called by CloseStreams under the stream lock.
  virtual void DoCloseStreams() = 0;

  // Held by the callbacks while they work and by CloseStreams.
  std::mutex streamMutex_;

 private:
  std::atomic<CURL*> easy_{nullptr};
  CWeakRef<CurlListener> listener_;
  std::atomic<bool> active_{true};
  CCurlWorkshop* workshop_;
  std::atomic<bool> progress_{false};
  // Workshop thread only.
  int64_t unreportedRecv_ = 0;
  uint32_t lastReportTick_ = 0;
  curl_off_t reportedSent_ = 0;  // upload bytes already reported
  uint32_t lastSendReportTick_ = 0;
};

}  // namespace nrob
