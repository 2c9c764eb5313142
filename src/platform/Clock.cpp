/*
 * Reads the monotonic clock as 32-bit milliseconds and returns the kernel thread and process ids.
 */
#include "platform/Clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace nrob {

uint32_t GetTickCount32() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 5 s and 250000000 ns give 5250 ms.
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

int CurrentThreadId() {
  // thread_local: the system call is made only once per thread.
  thread_local int tid = static_cast<int>(syscall(SYS_gettid));
  return tid;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace nrob
