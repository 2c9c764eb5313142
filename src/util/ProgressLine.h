#pragma once

// The one-line progress report of the command-line programs (nrdl and the
// hidden installer): "42% 10.00MB / 24.00MB  3.10MB/s  0:05 left", redrawn
// in place on a terminal and written as plain lines (every fifth report)
// otherwise, so a log file does not fill with carriage returns.
//
// One thread at a time (the main thread in both programs).

#include <cstdint>
#include <cstdio>
#include <string>

namespace nrob {

// "0:42", "1:02:03"; "--:--" when the speed gives no estimate.
std::string TimeLeftText(int64_t remaining, uint32_t speed);
// Percent, bytes done and total, speed and time left.
std::string ProgressText(int64_t total, int64_t completed, uint32_t speed);

class CProgressLine {
 public:
  // `stream` is not owned; `prefix` starts each plain line ("nrdl: ").
  CProgressLine(FILE* stream, bool terminal, std::string prefix)
      : stream_(stream), terminal_(terminal), prefix_(std::move(prefix)) {}

  void Show(const std::string& line);
  // Ends a line left open on a terminal, so the next output starts on its own line.
  void End();

 private:
  FILE* stream_;
  bool terminal_;
  std::string prefix_;
  int reports_ = 0;
  bool open_ = false;
};

}  // namespace nrob
