/*
 * Converts CLOCK_REALTIME and CLOCK_MONOTONIC readings to milliseconds and combines them with the
 * 32-bit tick count in CProcessClock, whose NowSeconds runs under one lock; the free NowSeconds
 * shares one instance that is never destroyed.
 */
#include "thread/NowSeconds.h"

#include <time.h>

#include <cmath>

#include "platform/Clock.h"

namespace nrob {

namespace {

constexpr double kCalibrationDriftMs = 31.25;
constexpr double kTickDisagreementMs = 500;
constexpr double kMaxHeldStepBackMs = 2000;

double ReadMs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double WallMs() { return ReadMs(CLOCK_REALTIME); }
double CounterMs() { return ReadMs(CLOCK_MONOTONIC); }

}  // namespace

ClockSources SystemClockSources() { return ClockSources{&WallMs, &CounterMs, &GetTickCount32}; }

CProcessClock::CProcessClock(ClockSources sources) : sources_(sources) {}

double CProcessClock::NowSeconds() {
  std::lock_guard lock(mutex_);
  double counter = sources_.counterMs();
  uint32_t tick = sources_.tickMs();
  if (haveReading_) {
    double counterAdvance = counter - lastCounterMs_;
    // Subtracting as uint32_t before converting keeps the advance right across a wrap: last
    // 4294967290, now 5 gives 11.
    double tickAdvance = static_cast<double>(tick - lastTickMs_);
    if (std::fabs(counterAdvance - tickAdvance) > kTickDisagreementMs) calibrated_ = false;
  }
  haveReading_ = true;
  lastCounterMs_ = counter;
  lastTickMs_ = tick;

  double wall = sources_.wallMs();
  if (!calibrated_) {
    calibrationWallMs_ = wall;
    calibrationCounterMs_ = counter;
    calibrated_ = true;
  }
  double counterSince = counter - calibrationCounterMs_;
  double result = counterSince + calibrationWallMs_;
  // The flag is cleared after this result is formed, so this reading keeps the old anchor and the
  // next one recalibrates.
  if (std::fabs(counterSince - (wall - calibrationWallMs_)) > kCalibrationDriftMs) calibrated_ = false;

  // With a last result of 5000 ms, 4000 returns 5000 again; 2500 (3000 back) is returned and
  // stored.
  if (haveResult_ && result < lastResultMs_ && lastResultMs_ - result < kMaxHeldStepBackMs) {
    result = lastResultMs_;
  } else {
    lastResultMs_ = result;
    haveResult_ = true;
  }
  return result / 1000.0;
}

double NowSeconds() {
  static CProcessClock* clock = new CProcessClock();  // never destroyed: workers may read it at exit
  return clock->NowSeconds();
}

}  // namespace nrob
