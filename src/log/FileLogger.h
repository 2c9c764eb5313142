#pragma once

#include <cstdio>

#include "log/BaseLogger.h"
#include "platform/Singleton.h"

namespace nrob {

// Lines to a file, UTF-8, flushed after each line. Silent until a stream is
// attached (the settings name the file).
class FileLogger : public BaseLogger, public CSingleton<FileLogger> {
 public:
  FileLogger();
  ~FileLogger() override;
  bool IsEnabled() const override;

  // Opens `path` for appending and writes to it from now on; false (and the
  // logger stays as it was) when it cannot be opened.
  bool OpenFile(const std::string& path);
  // Not owned: the caller keeps `stream` open while it is attached; null detaches.
  void AttachStream(FILE* stream);

 protected:
  void Output(const std::string& line) override;

 private:
  FILE* stream_ = nullptr;
  bool owned_ = false;
};

}  // namespace nrob
