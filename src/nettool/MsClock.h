#pragma once

// MsClock: a 32-bit millisecond counter for the network tools' waits. The
// first reading stores the tick count (GetTickCount32) and the local wall
// clock; every reading returns that tick count plus the milliseconds the
// local clock has moved since. The sum wraps at 2^32 like the tick count, so
// compare two readings only by unsigned subtraction. Each tool keeps its own
// counter.
//
// Threads: any; the base is stored once, by the first reading.

#include <cstdint>
#include <mutex>

namespace nrob {

class MsClock {
 public:
  // Where the readings come from; tests drive them.
  struct Sources {
    int64_t (*localMs)();  // local wall clock in milliseconds (UTC plus the zone's offset)
    uint32_t (*tickMs)();  // the 32-bit tick count
  };
  static Sources SystemSources();

  explicit MsClock(Sources sources = SystemSources());
  uint32_t Now();

 private:
  Sources sources_;
  std::once_flag baseOnce_;
  uint32_t baseTick_ = 0;    // written once under baseOnce_
  int64_t baseLocalMs_ = 0;  // written once under baseOnce_
};

}  // namespace nrob
