/*
 * Turns the bytes added between samples into a rate per second, then averages the last kMaxSamples
 * rates.
 */
#include "engine/SpeedCounter.h"

#include <numeric>

#include "platform/Clock.h"

namespace nrob {

SpeedCounter::SpeedCounter(TickClock clock) : clock_(clock != nullptr ? clock : &GetTickCount32) {
  lastTick_ = clock_();
}

uint32_t SpeedCounter::Sample() {
  uint32_t now = clock_();
  uint32_t elapsed = now - lastTick_;  // unsigned: right across the wrap
  lastTick_ = now;
  // Example: 1024 bytes over 512 ms give 2000 bytes per second. An interval of zero length adds a
  // 0 sample, which still lowers the mean.
  double sample = elapsed == 0 ? 0.0 : static_cast<double>(bytes_) / elapsed * 1000.0;
  bytes_ = 0;
  samples_.push_back(sample);
  if (samples_.size() > kMaxSamples) samples_.pop_front();
  double mean = std::accumulate(samples_.begin(), samples_.end(), 0.0) / static_cast<double>(samples_.size());
  average_ = static_cast<uint32_t>(mean);
  return average_;
}

}  // namespace nrob
