#pragma once

// A peer's download speed: a moving average over the last ten samples, one
// sample taken by the task each second.
//
// Main thread only (bytes are added from the peer's progress reports, which
// arrive as main-thread tasks).

#include <cstddef>
#include <cstdint>
#include <deque>

namespace nrob {

class SpeedCounter {
 public:
  static constexpr size_t kMaxSamples = 10;
  // Milliseconds, 32-bit with wrap.
  using TickClock = uint32_t (*)();

  // Null `clock` means GetTickCount32. The first sample measures from here.
  explicit SpeedCounter(TickClock clock = nullptr);

  void AddBytes(uint32_t count) { bytes_ += count; }
  // Bytes per second since the previous sample (0 when no time passed) joins
  // the samples; returns the mean of the samples, truncated.
  uint32_t Sample();
  // The value the last Sample returned; 0 before the first.
  uint32_t GetAverage() const { return average_; }

 private:
  TickClock clock_;
  uint32_t bytes_ = 0;
  uint32_t lastTick_;
  uint32_t average_ = 0;
  std::deque<double> samples_;
};

}  // namespace nrob
