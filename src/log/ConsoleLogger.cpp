/*
 * Writes finished lines to stdout and flushes each one, only while enabled; the constructor
 * installs default options, so SetEnabled(true) alone turns output on.
 */
#include "log/ConsoleLogger.h"

#include <cstdio>

namespace nrob {

ConsoleLogger::ConsoleLogger() { SetOptions(std::make_unique<LogOptions>()); }

bool ConsoleLogger::IsEnabled() const {
  std::lock_guard lock(Mutex());
  return enabled_ && HasOptions();
}

void ConsoleLogger::SetEnabled(bool enabled) {
  std::lock_guard lock(Mutex());
  enabled_ = enabled;
}

void ConsoleLogger::Output(const std::string& line) {
  if (!IsEnabled()) return;
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace nrob
