#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "log/FileLogger.h"

namespace nrob {

// Attaches a temporary file to the file logger while it lives, so a test can
// read back the exact lines the code under test wrote. One capture at a time:
// the file logger holds a single stream.
class LogCapture {
 public:
  LogCapture() : file_(tmpfile()) {
    if (file_ == nullptr) ADD_FAILURE() << "tmpfile() failed; the log cannot be captured";
    FileLogger::Instance().AttachStream(file_);
  }
  ~LogCapture() {
    FileLogger::Instance().AttachStream(nullptr);
    if (file_ != nullptr) fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far; the capture stays attached.
  std::string Text() {
    std::string text;
    if (file_ == nullptr) return text;
    fflush(file_);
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
