#pragma once

// The process clock: seconds since 1970-01-01 UTC as a double with
// sub-millisecond resolution. It runs at the pace of the monotonic clock,
// anchored to the wall clock by a calibration pair (a wall reading and a
// monotonic reading taken together):
// - result = monotonic - monotonic at calibration + wall at calibration;
// - when the monotonic and the wall clock have moved apart by more than
//   31.25 ms since the calibration (the wall clock was set), or the monotonic
//   clock and the 32-bit tick count disagree by more than 500 ms between two
//   readings, the next reading calibrates afresh;
// - a result never steps back by less than 2000 ms: a smaller one returns the
//   last result again, a step back of 2000 ms or more is taken as it is.

#include <cstdint>
#include <mutex>

namespace nrob {

// Where the readings come from; tests drive them.
struct ClockSources {
  double (*wallMs)();     // milliseconds since 1970 (CLOCK_REALTIME)
  double (*counterMs)();  // milliseconds of CLOCK_MONOTONIC
  uint32_t (*tickMs)();   // GetTickCount32
};
ClockSources SystemClockSources();

// Thread-safe.
class CProcessClock {
 public:
  explicit CProcessClock(ClockSources sources = SystemClockSources());
  double NowSeconds();

 private:
  std::mutex mutex_;
  ClockSources sources_;
  bool calibrated_ = false;
  double calibrationWallMs_ = 0;
  double calibrationCounterMs_ = 0;
  bool haveReading_ = false;
  double lastCounterMs_ = 0;
  uint32_t lastTickMs_ = 0;
  bool haveResult_ = false;
  double lastResultMs_ = 0;
};

// The process-wide CProcessClock on the system clocks. Any thread.
double NowSeconds();

}  // namespace nrob
