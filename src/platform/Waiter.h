#pragma once

#include <cstdint>

namespace nrob {

// Milliseconds; waits until woken, however long that takes.
constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;

// What the message loop blocks on between turns. Wake() may be called from any
// thread at any time; a wake that comes before Wait() is not lost: the next
// Wait() returns at once. Several wakes before one Wait() count as one.
class IWaiter {
 public:
  virtual ~IWaiter() = default;
  // Blocks the loop thread until woken or `timeoutMs` elapsed; either way clears the wake.
  virtual void Wait(uint32_t timeoutMs) = 0;
  virtual void Wake() = 0;
};

}  // namespace nrob
