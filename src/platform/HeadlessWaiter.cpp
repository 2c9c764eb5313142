/*
 * Blocks until woken or until the timeout ends, with a flag that holds a wake until a wait takes
 * it.
 */
#include "platform/HeadlessWaiter.h"

#include <chrono>

namespace nrob {

void CHeadlessWaiter::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (timeoutMs == kWaitInfinite) {
    cv_.wait(lock, [this] { return woken_; });
  } else {
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return woken_; });
  }
  // Cleared on every return, so one Wake ends at most one Wait; a Wake that comes before a Wait is
  // kept by the flag and is not lost.
  woken_ = false;
}

void CHeadlessWaiter::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_one();
}

}  // namespace nrob
