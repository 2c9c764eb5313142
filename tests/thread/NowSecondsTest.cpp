#include "thread/NowSeconds.h"

#include <gtest/gtest.h>

#include <ctime>

namespace nrob {
namespace {

double g_wallMs;
double g_counterMs;
uint32_t g_tickMs;

ClockSources FakeSources() {
  return ClockSources{[] { return g_wallMs; }, [] { return g_counterMs; }, [] { return g_tickMs; }};
}

// All three clocks move together by `ms`.
void Advance(double ms) {
  g_wallMs += ms;
  g_counterMs += ms;
  g_tickMs += static_cast<uint32_t>(ms);
}

class NowSecondsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_wallMs = 1489046400000.0;  // 2017-03-09
    g_counterMs = 5000;
    g_tickMs = 5000;
  }
  CProcessClock clock_{FakeSources()};
};

TEST_F(NowSecondsTest, FollowsTheCounterWithSubMillisecondResolution) {
  double start = clock_.NowSeconds();
  EXPECT_DOUBLE_EQ(start, 1489046400.0);
  Advance(0.25);
  EXPECT_NEAR(clock_.NowSeconds() - start, 0.00025, 1e-6);  // a double holds ~0.24 us at this magnitude
  g_wallMs += 20;                                           // a wall wobble under 31.25 ms is not followed
  Advance(1);
  EXPECT_NEAR(clock_.NowSeconds() - start, 0.00125, 1e-6);
}

TEST_F(NowSecondsTest, WallClockSetBack) {
  struct Case {
    double setBackMs;
    bool held;  // whether the reading after the recalibration repeats the last result
  };
  for (Case c : {Case{1000, true}, Case{1999, true}, Case{3000, false}}) {
    SetUp();
    CProcessClock clock(FakeSources());
    clock.NowSeconds();
    Advance(10);
    double beforeMs = clock.NowSeconds() * 1000;
    g_wallMs -= c.setBackMs;
    Advance(1);
    double first = clock.NowSeconds();  // still on the old calibration, which it now finds stale
    EXPECT_NEAR(first * 1000 - beforeMs, 1, 1e-3) << c.setBackMs;
    Advance(1);
    double second = clock.NowSeconds();  // recalibrated
    if (c.held) {
      EXPECT_EQ(second, first) << c.setBackMs;
    } else {
      EXPECT_NEAR(second * 1000, beforeMs + 2 - c.setBackMs, 1e-3) << c.setBackMs;
    }
  }
}

TEST_F(NowSecondsTest, RecalibratesWhenTheWallClockJumpsOrTheCounterDisagreesWithTheTicks) {
  double start = clock_.NowSeconds();
  g_wallMs += 5000;  // the wall clock was set forward
  clock_.NowSeconds();
  EXPECT_NEAR(clock_.NowSeconds() - start, 5.0, 1e-6);

  double before = clock_.NowSeconds();
  g_counterMs += 1000;  // the counter leaps; the ticks and the wall clock say 1 ms
  g_tickMs += 1;
  g_wallMs += 1;
  EXPECT_NEAR(clock_.NowSeconds() - before, 0.001, 1e-6);
}

TEST(SystemNowSecondsTest, TracksTheSystemTimeAndNeverStepsBack) {
  double first = NowSeconds();
  EXPECT_NEAR(first, static_cast<double>(time(nullptr)), 5.0);
  double last = first;
  for (int i = 0; i < 10000; ++i) {
    double now = NowSeconds();
    ASSERT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace nrob
