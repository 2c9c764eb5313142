#pragma once

#include <cstdio>
#include <string>

#include "log/FileLogger.h"

namespace nrob {

// Attaches a temporary file to the file logger while it lives.
class LogCapture {
 public:
  LogCapture() : file_(tmpfile()) { FileLogger::Instance().AttachStream(file_); }
  ~LogCapture() {
    FileLogger::Instance().AttachStream(nullptr);
    fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::string text;
    rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
    return text;
  }

 private:
  FILE* file_;
};

}  // namespace nrob
