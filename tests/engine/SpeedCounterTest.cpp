#include "engine/SpeedCounter.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nrob {
namespace {

uint32_t g_now = 0;
uint32_t DrivenClock() { return g_now; }

TEST(SpeedCounterTest, MovingAverageOverTenSamples) {
  g_now = 1000;
  SpeedCounter counter(&DrivenClock);
  EXPECT_EQ(counter.GetAverage(), 0u);

  // 2000 bytes in 500 ms: 4000 bytes/s.
  counter.AddBytes(2000);
  g_now += 500;
  EXPECT_EQ(counter.Sample(), 4000u);
  // No time passed: a 0 sample, whatever the bytes.
  counter.AddBytes(999);
  EXPECT_EQ(counter.Sample(), 2000u);
  // Ten samples of 1000 bytes/s push the earlier two out.
  for (int i = 0; i < 10; ++i) {
    counter.AddBytes(1000);
    g_now += 1000;
    counter.Sample();
  }
  EXPECT_EQ(counter.GetAverage(), 1000u);
  // The mean is truncated: nine of 1000 and one of 1005 give 1000.5.
  counter.AddBytes(3015);
  g_now += 3000;
  EXPECT_EQ(counter.Sample(), 1000u);
}

TEST(SpeedCounterTest, TickWrapCountsForward) {
  g_now = UINT32_MAX - 499;
  SpeedCounter counter(&DrivenClock);
  counter.AddBytes(1000);
  g_now += 1000;  // wraps
  EXPECT_EQ(counter.Sample(), 1000u);
}

}  // namespace
}  // namespace nrob
