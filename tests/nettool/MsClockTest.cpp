#include "nettool/MsClock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nrob {
namespace {

int64_t g_localMs = 0;
uint32_t g_tickMs = 0;
int g_tickReads = 0;

int64_t DrivenLocalMs() { return g_localMs; }
uint32_t DrivenTickMs() {
  ++g_tickReads;
  return g_tickMs;
}

// The tick count is read once, at the first reading; afterwards only the
// local clock moves the counter, wrapping like the tick count.
TEST(MsClockTest, CountsLocalClockMillisecondsFromTheFirstTickCount) {
  struct Row {
    int64_t localMs;
    uint32_t tickMs;  // what the tick count says now (ignored after the first reading)
    uint32_t expected;
  } rows[] = {
      {13'000'000'000'000, 0xFFFFFF00u, 0xFFFFFF00u},
      {13'000'000'000'100, 5, 0xFFFFFF64u},
      {13'000'000'000'256, 5, 0x00000000u},  // wrapped
      {13'000'000'001'756, 5, 1500u},
      {12'999'999'999'000, 5, 0xFFFFFB18u},  // the local clock was set back by 1 s
  };
  g_tickReads = 0;
  MsClock clock(MsClock::Sources{&DrivenLocalMs, &DrivenTickMs});
  uint32_t first = 0;
  for (const Row& row : rows) {
    g_localMs = row.localMs;
    g_tickMs = row.tickMs;
    uint32_t now = clock.Now();
    if (&row == rows) first = now;
    EXPECT_EQ(now, row.expected) << row.localMs;
  }
  EXPECT_EQ(g_tickReads, 1);
  // Unsigned subtraction across the wrap still gives the elapsed time.
  g_localMs = rows[0].localMs + 1500;
  EXPECT_EQ(clock.Now() - first, 1500u);
}

TEST(MsClockTest, TheSystemClockStartsAtTheTickCountAndMovesForward) {
  MsClock clock;
  uint32_t tick = MsClock::SystemSources().tickMs();
  uint32_t first = clock.Now();
  EXPECT_LT(first - tick, 1000u);
  EXPECT_LT(clock.Now() - first, 1000u);
}

}  // namespace
}  // namespace nrob
