/*
 * Adds byte counts to a running total only while the switch is on.
 */
#include "http/SpeedCenter.h"

namespace nrob {

void CSpeedCenter::AddDownloadSize(int64_t count) {
  // While off, the count is dropped, not kept for later.
  if (!enabled_.load(std::memory_order_relaxed)) return;
  total_.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace nrob
