#pragma once

// A byte-count hook of each curl workshop. Its switch is off when it is made
// and nothing turns it on, so AddDownloadSize returns at once; the engine's
// speeds come from its peers. Any thread.

#include <atomic>
#include <cstdint>

namespace nrob {

class CSpeedCenter {
 public:
  void AddDownloadSize(int64_t count);
  void SetEnabled(bool enabled) { enabled_.store(enabled, std::memory_order_relaxed); }
  // Bytes counted while the switch was on.
  int64_t GetDownloadSize() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<int64_t> total_{0};
};

}  // namespace nrob
