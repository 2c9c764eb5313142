/*
 * Writes each line to stderr while the mutex-guarded enabled flag is set and options exist.
 * SetEnabled toggles the flag.
 */
#include "log/TraceLogger.h"

#include <cstdio>

namespace nrob {

TraceLogger::TraceLogger() { SetOptions(std::make_unique<LogOptions>()); }

bool TraceLogger::IsEnabled() const {
  std::lock_guard lock(Mutex());
  return enabled_ && HasOptions();
}

void TraceLogger::SetEnabled(bool enabled) {
  std::lock_guard lock(Mutex());
  enabled_ = enabled;
}

void TraceLogger::Output(const std::string& line) {
  if (!IsEnabled()) return;
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace nrob
