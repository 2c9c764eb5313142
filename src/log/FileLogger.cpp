/*
 * Writes each line to a FILE stream that is either opened here, and then owned and closed by the
 * logger, or lent by the caller. With no stream, IsEnabled is false and Output drops the line.
 */
#include "log/FileLogger.h"

namespace nrob {

FileLogger::FileLogger() { SetOptions(std::make_unique<LogOptions>()); }

FileLogger::~FileLogger() { AttachStream(nullptr); }

bool FileLogger::IsEnabled() const {
  std::lock_guard lock(Mutex());
  return stream_ != nullptr && HasOptions();
}

bool FileLogger::OpenFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "ae");
  if (f == nullptr) return false;
  std::lock_guard lock(Mutex());
  // This closes an earlier owned file first. AttachStream also clears owned_, so owned_ must be
  // set after this call.
  AttachStream(nullptr);
  stream_ = f;
  owned_ = true;
  return true;
}

void FileLogger::AttachStream(FILE* stream) {
  std::lock_guard lock(Mutex());
  if (owned_ && stream_ != nullptr) fclose(stream_);
  stream_ = stream;
  owned_ = false;
}

void FileLogger::Output(const std::string& line) {
  if (!IsEnabled()) return;
  fwrite(line.data(), 1, line.size(), stream_);
  fflush(stream_);
}

}  // namespace nrob
