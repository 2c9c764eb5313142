#pragma once

// One log line reads, with no separators between the pieces:
//   [INFO][2017-03-09 14:05:33][tick:906][pid:412][tid:476][util/FileUtils:61]message\r\n
// the level tag, local time with the 32-bit tick count, process id, thread id,
// the source location (LogAt only), the printf-formatted UTF-8 message and CRLF.
// Each prefix is switched by a bit of LogOptions::flags.

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace nrob {

using LogLevel = int32_t;
constexpr LogLevel kLogInfo = 0;   // "[INFO]"
constexpr LogLevel kLogWarn = 1;   // "[WARN]"
constexpr LogLevel kLogError = 2;  // "[ERRO]"; any other level writes no tag.

struct LogOptions {
  static constexpr int32_t kTime = 2;  // date, time and tick count
  static constexpr int32_t kProcessId = 4;
  static constexpr int32_t kThreadId = 8;
  int32_t flags = -1;
  bool appendNewline = true;  // end every line with "\r\n"
};

class BaseLogger {
 public:
  BaseLogger() = default;
  virtual ~BaseLogger() = default;
  BaseLogger(const BaseLogger&) = delete;
  BaseLogger& operator=(const BaseLogger&) = delete;

  virtual void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // `file` is the caller's source path below src/ without extension ("util/FileUtils").
  virtual void LogAt(LogLevel level, int line, const char* file, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  // `text` is written as it is; a "%" in it is not a conversion.
  virtual void Info(const char* text);
  virtual void Error(const char* text);

  void VLog(LogLevel level, int line, const char* file, const char* format, va_list args);

  // Takes ownership; null disables the logger.
  void SetOptions(std::unique_ptr<LogOptions> options);

  // Options present and the channel open.
  virtual bool IsEnabled() const = 0;

 protected:
  // Sends one finished line to the channel; called with the logger's lock held.
  virtual void Output(const std::string& line) = 0;
  bool HasOptions() const {
    std::lock_guard lock(mutex_);
    return options_ != nullptr;
  }
  std::recursive_mutex& Mutex() const { return mutex_; }

 private:
  void Write(LogLevel level, int line, const char* file, const char* format, va_list args);
  void WriteText(LogLevel level, const char* text);

  mutable std::recursive_mutex mutex_;
  std::unique_ptr<LogOptions> options_;
};

}  // namespace nrob
