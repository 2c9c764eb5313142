#pragma once

#include <cstdint>

namespace nrob {

// Milliseconds of the monotonic clock, truncated to 32 bits: it wraps after
// about 49.7 days, so compare two readings only by unsigned subtraction.
uint32_t GetTickCount32();

// Kernel thread id of the calling thread (what `ps -L` shows).
int CurrentThreadId();
int CurrentProcessId();

}  // namespace nrob
