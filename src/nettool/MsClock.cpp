#include "nettool/MsClock.h"

#include <time.h>

#include "platform/Clock.h"

namespace nrob {

namespace {

int64_t SystemLocalMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  time_t seconds = ts.tv_sec;
  int64_t offsetSeconds = localtime_r(&seconds, &local) ? local.tm_gmtoff : 0;
  return (static_cast<int64_t>(ts.tv_sec) + offsetSeconds) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

MsClock::Sources MsClock::SystemSources() { return Sources{&SystemLocalMs, &GetTickCount32}; }

MsClock::MsClock(Sources sources) : sources_(sources) {}

uint32_t MsClock::Now() {
  int64_t localMs = sources_.localMs();
  std::call_once(baseOnce_, [&] {
    baseTick_ = sources_.tickMs();
    baseLocalMs_ = localMs;
  });
  // Truncating the difference to 32 bits before the sum keeps the wrap of
  // the tick count.
  return baseTick_ + static_cast<uint32_t>(localMs - baseLocalMs_);
}

}  // namespace nrob
