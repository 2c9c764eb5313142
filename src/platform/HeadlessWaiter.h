#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/Waiter.h"

namespace nrob {

// The waiter for a loop without windows: a flag under a mutex and a condition
// variable. Thread-safe.
class CHeadlessWaiter : public IWaiter {
 public:
  void Wait(uint32_t timeoutMs) override;
  void Wake() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace nrob
