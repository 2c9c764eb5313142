/*
 * Builds the one-line progress text and writes it. TimeLeftText turns the bytes left and a speed
 * into a clock text, and ProgressText joins the percent, both sizes, the speed and that estimate.
 * CProgressLine::Show redraws the line in place on a terminal, or prints every fifth report as a
 * plain line; End closes a line left open on a terminal.
 */
#include "util/ProgressLine.h"

#include "util/StringUtils.h"

namespace nrob {

std::string TimeLeftText(int64_t remaining, uint32_t speed) {
  if (speed == 0 || remaining < 0) return "--:--";
  // Rounds up, so 1 byte left at 1000 B/s shows "0:01", not "0:00".
  const int64_t seconds = (remaining + speed - 1) / speed;
  // An estimate of 100 hours or more counts as none, so the hours field never passes 99.
  if (seconds >= 100 * 3600) return "--:--";
  if (seconds >= 3600) {
    return FormatString("%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                        static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  }
  return FormatString("%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
}

std::string ProgressText(int64_t total, int64_t completed, uint32_t speed) {
  // Worked in double so that completed * 100 cannot overflow int64, then truncated: 99.9% shows
  // 99.
  const int percent = total > 0 ? static_cast<int>(static_cast<double>(completed) * 100.0 / total) : 0;
  return FormatString("%3d%% %s / %s  %s/s  %s left", percent,
                      FormatSize(static_cast<uint64_t>(completed), true).c_str(),
                      FormatSize(static_cast<uint64_t>(total), true).c_str(), FormatSize(speed, true).c_str(),
                      TimeLeftText(total - completed, speed).c_str());
}

void CProgressLine::Show(const std::string& line) {
  if (terminal_) {
    // Padding wipes what a longer earlier line left behind.
    fprintf(stream_, "\r%-72s", line.c_str());
    open_ = true;
  } else if (reports_ % 5 == 0) {
    fprintf(stream_, "%s%s\n", prefix_.c_str(), line.c_str());
  }
  ++reports_;
  fflush(stream_);
}

void CProgressLine::End() {
  if (open_) {
    fputc('\n', stream_);
    fflush(stream_);
    open_ = false;
  }
}

}  // namespace nrob
