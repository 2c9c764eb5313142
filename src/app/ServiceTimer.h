#pragma once

// The application's 500 ms timer (thread timer id 100, no target) that drives
// both request schedulers, the command one and the download one, each while
// it exists: every second tick, counting from the first, their stall checks
// (CheckStalls); then on every tick their retry release (CheckRetries).
//
// The application object owns one and starts it after the engine, stops it
// after the engine at shutdown.
//
// Main thread only.

#include <cstdint>

#include "platform/MessageLoop.h"

namespace nrob {

class CServiceTimer {
 public:
  static constexpr uint32_t kTimerId = 100;
  static constexpr uint32_t kPeriodMs = 500;

  // The timer runs on `loop` (not owned; null: CMessageLoop::Instance()).
  explicit CServiceTimer(CMessageLoop* loop = nullptr);
  ~CServiceTimer();  // Stop()
  CServiceTimer(const CServiceTimer&) = delete;
  CServiceTimer& operator=(const CServiceTimer&) = delete;

  // Sets the timer; the tick count starts again at 0. False when it cannot be set.
  bool Start();
  // Kills the timer; harmless when not running.
  void Stop();
  bool IsRunning() const { return running_; }
  // Ticks since Start.
  uint32_t GetTicks() const { return ticks_; }

 private:
  static void OnTimer(TargetHandle target, uint32_t id, void* self);
  void Tick();

  CMessageLoop* loop_;
  bool running_ = false;
  uint32_t ticks_ = 0;
};

}  // namespace nrob
