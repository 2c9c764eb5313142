#pragma once

#include <cstdint>

#include "platform/Waiter.h"

namespace nrob {

// The loop's waiter while SDL runs: blocks in SDL's event wait, so an input
// event, a window event or a wake ends it. Wake pushes an SDL event of
// `wakeEventType`, which SDL allows from any thread; the event stays queued
// until the pump takes it, so a wake before the wait is not lost.
class CSdlWaiter : public IWaiter {
 public:
  explicit CSdlWaiter(uint32_t wakeEventType) : wakeEventType_(wakeEventType) {}
  void Wait(uint32_t timeoutMs) override;
  void Wake() override;

 private:
  uint32_t wakeEventType_;
};

}  // namespace nrob
