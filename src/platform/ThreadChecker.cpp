#include "platform/ThreadChecker.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nrob {

CThreadChecker::CThreadChecker() : bound_(gettid()) {}

bool CThreadChecker::CalledOnValidThread() const {
  const pid_t self = gettid();
  pid_t bound = bound_.load(std::memory_order_acquire);
  if (bound == 0 && bound_.compare_exchange_strong(bound, self, std::memory_order_acq_rel)) {
    return true;
  }
  // A lost race to bind leaves the winner's id in `bound`.
  return bound == self;
}

void ThreadCheckFailed(const CThreadChecker& checker, const char* function, const char* file, int line) {
  const char* slash = std::strrchr(file, '/');
  // One write of a finished line, so that nothing from another thread lands inside it.
  char text[512];
  const int length = std::snprintf(
      text, sizeof(text), "Thread check failed: %s (%s:%d) called on thread %d, bound to thread %d\n",
      function, slash != nullptr ? slash + 1 : file, line, static_cast<int>(gettid()),
      static_cast<int>(checker.BoundThread()));
  if (length > 0) {
    const size_t size =
        static_cast<size_t>(length) < sizeof(text) ? static_cast<size_t>(length) : sizeof(text) - 1;
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, size);
  }
  std::abort();
}

}  // namespace nrob
