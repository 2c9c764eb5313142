/*
 * Formats log lines: each public entry point ends in Write, which, under the recursive lock,
 * builds the prefix from the current options, formats the message in two vsnprintf passes, adds
 * CRLF if asked and hands the line to the subclass's Output. Info and Error pass their text
 * through "%s", so a percent sign in it stays literal.
 */
#include "log/BaseLogger.h"

#include <time.h>

#include <cstdio>
#include <vector>

#include "platform/Clock.h"

namespace nrob {
namespace {

// Any level outside the three known ones gives null, and Prefix then writes no tag.
const char* LevelTag(LogLevel level) {
  switch (level) {
    case kLogInfo:
      return "INFO";
    case kLogWarn:
      return "WARN";
    case kLogError:
      return "ERRO";
    default:
      return nullptr;
  }
}

// Everything before the message: tag, time and tick, pid, tid, location.
std::string Prefix(const LogOptions& options, LogLevel level, int line, const char* file) {
  std::string out;
  char buf[64];
  if (const char* tag = LevelTag(level)) {
    snprintf(buf, sizeof buf, "[%4s]", tag);
    out += buf;
  }
  // The default flags of -1 set every bit, so all prefixes appear; flags 4 alone writes only
  // "[pid:...]".
  if (options.flags & LogOptions::kTime) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char date[32];
    size_t n = strftime(date, sizeof date, "[%Y-%m-%d %H:%M:%S]", &local);
    out.append(date, n);
    snprintf(buf, sizeof buf, "[tick:%u]", GetTickCount32());
    out += buf;
  }
  if (options.flags & LogOptions::kProcessId) {
    snprintf(buf, sizeof buf, "[pid:%d]", CurrentProcessId());
    out += buf;
  }
  if (options.flags & LogOptions::kThreadId) {
    snprintf(buf, sizeof buf, "[tid:%d]", CurrentThreadId());
    out += buf;
  }
  if (file != nullptr) {
    char location[2048];
    snprintf(location, sizeof location, "[%s:%d]", file, line);
    out += location;
  }
  return out;
}

}  // namespace

void BaseLogger::Log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(level, 0, nullptr, format, args);
  va_end(args);
}

void BaseLogger::LogAt(LogLevel level, int line, const char* file, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(level, line, file, format, args);
  va_end(args);
}

void BaseLogger::VLog(LogLevel level, int line, const char* file, const char* format, va_list args) {
  Write(level, line, file, format, args);
}

void BaseLogger::Info(const char* text) { WriteText(kLogInfo, text); }
void BaseLogger::Error(const char* text) { WriteText(kLogError, text); }

void BaseLogger::WriteText(LogLevel level, const char* text) { Log(level, "%s", text ? text : ""); }

void BaseLogger::SetOptions(std::unique_ptr<LogOptions> options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

void BaseLogger::Write(LogLevel level, int line, const char* file, const char* format, va_list args) {
  std::lock_guard lock(mutex_);
  // The lock is recursive, so an IsEnabled that locks again, as ConsoleLogger's does, cannot
  // deadlock here.
  if (!IsEnabled() || format == nullptr) return;
  std::string out = Prefix(*options_, level, line, file);
  va_list measure;
  // The measuring call consumes its va_list, so it works on a copy and `args` stays unread for the
  // real pass.
  va_copy(measure, args);
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    // vsnprintf's length excludes the terminator: a 5-character message needs 6 bytes.
    std::vector<char> message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(message.data(), message.size(), format, args);
    out.append(message.data(), static_cast<size_t>(length));
  }
  if (options_->appendNewline) out += "\r\n";
  Output(out);
}

}  // namespace nrob
