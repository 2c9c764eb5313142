/*
 * Routes log calls to the singleton loggers. LogStep feeds the file logger, only when it is
 * enabled, then always the trace logger without a location; LogUpdaterStep feeds the console and
 * file loggers with the trimmed source name.
 */
#include "log/Log.h"

#include <cstring>

#include "log/ConsoleLogger.h"
#include "log/FileLogger.h"
#include "log/TraceLogger.h"

namespace nrob {

std::string SourceName(const char* file) {
  if (file == nullptr) return {};
  std::string path(file);
  size_t src = path.rfind("/src/");
  if (src != std::string::npos) {
    path.erase(0, src + 5);
  } else if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    // Outside src/ (tests): keep the folder and the file name.
    size_t folder = path.rfind('/', slash == 0 ? 0 : slash - 1);
    // For "/home/x/tests/LogTest.cpp", slash is the last '/' and folder is the one before "tests",
    // which leaves "tests/LogTest.cpp".
    path.erase(0, folder == std::string::npos ? 0 : folder + 1);
  }
  size_t dot = path.rfind('.');
  // A dot counts only if no '/' follows it, so a dot inside a folder name is kept.
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) path.erase(dot);
  return path;
}

void LogStep(LogLevel level, int line, const char* file, const char* format, ...) {
  FileLogger& fileLogger = FileLogger::Instance();
  TraceLogger& traceLogger = TraceLogger::Instance();
  va_list args;
  // This is tested first, so a logger without a file skips SourceName's string work. Each VLog
  // gets its own va_start because using a va_list consumes it.
  if (fileLogger.IsEnabled()) {
    va_start(args, format);
    fileLogger.VLog(level, line, SourceName(file).c_str(), format, args);
    va_end(args);
  }
  va_start(args, format);
  traceLogger.VLog(level, 0, nullptr, format, args);
  va_end(args);
}

void LogUpdaterStep(LogLevel level, int line, const char* file, const char* format, ...) {
  std::string source = SourceName(file);
  va_list args;
  va_start(args, format);
  ConsoleLogger::Instance().VLog(level, line, source.c_str(), format, args);
  va_end(args);
  va_start(args, format);
  FileLogger::Instance().VLog(level, line, source.c_str(), format, args);
  va_end(args);
}

}  // namespace nrob
