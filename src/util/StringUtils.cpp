/*
 * Implements the text helpers. Formatting measures its output before writing it. Decimal parsing
 * either saturates (TextToInt32 and TextToInt64 through ParseDecimal) or wraps to 32 bits, and
 * StrictDecimalCount accepts digits only. The file also formats times and sizes, trims, lowers,
 * replaces and splits. Both semicolon splits run through one template, so the vector and list
 * forms give the same pieces.
 */
#include "util/StringUtils.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>

namespace nrob {
namespace {

// Tab through carriage return ('\t' to '\r') is tab, newline, vertical tab, form feed and carriage
// return: the isspace set of the C locale.
bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads like strtoll into the range [min, max], saturating instead of
// overflowing: the digits are accumulated as a negative number so that the
// minimum of a two's-complement type needs no special case.
int64_t ParseDecimal(std::string_view text, int64_t min, int64_t max) {
  size_t i = 0;
  while (i < text.size() && IsAsciiSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;  // always <= 0
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (saturated) continue;
    // Stops before value * 10 - digit would pass the int64 minimum. With digit 8 the bound is (min
    // + 8) / 10 = -922337203685477580, and that value times 10, minus 8, is exactly the minimum.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  // A saturated value lies outside every range given here, so only its sign decides.
  if (saturated) return negative ? min : max;
  // value is never above 0, so only the lower bound can be crossed: "-3000000000" read for int32
  // gives the int32 minimum.
  if (negative) return value < min ? min : value;
  // -value overflows only for int64 minimum, which is beyond every max here.
  if (value < -max) return max;
  return -value;
}

template <class Container>
Container SplitInto(std::string_view text, std::string_view separator) {
  Container pieces;
  if (text.empty() || separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  // Each search resumes after the whole separator, so matches never overlap: "aaa" split at "aa"
  // gives "" and "a".
  for (size_t hit; (hit = text.find(separator, start)) != std::string_view::npos;
       start = hit + separator.size()) {
    pieces.emplace_back(text.substr(start, hit - start));
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

}  // namespace

std::string VFormatString(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list measure;
  va_copy(measure, args);
  // The first vsnprintf uses up its va_list, so a copy serves the measuring pass. The length it
  // returns does not count the terminating null.
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 1) return {};
  std::string out(static_cast<size_t>(length), '\0');
  // The + 1 lets vsnprintf write its null into the byte that std::string keeps after its contents.
  vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormatString(format, args);
  va_end(args);
  return out;
}

std::string IntToText(int32_t value) { return FormatString("%" PRId32, value); }

std::string UintToText(uint32_t value) { return FormatString("%" PRIu32, value); }

int32_t TextToInt32(std::string_view text) {
  return static_cast<int32_t>(
      ParseDecimal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t TextToInt64(std::string_view text) {
  return ParseDecimal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

int32_t TextToInt32Wrapped(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Unsigned arithmetic wraps by definition, so no step overflows.
  uint32_t value = 0;  // modulo 2^32 throughout: the low 32 bits of the exact value
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  // 0u - value is 2^32 minus the value: "-1" gives 0xFFFFFFFF, which the cast turns into -1 (a
  // modular conversion in C++20).
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

int64_t StrictDecimalCount(std::string_view text) {
  // At most 18 digits keeps value below 10^18, so value * 10 + digit never overflows int64.
  if (text.empty() || text.size() > 18) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string FormatTime(int64_t seconds) {
  // time_t can be narrower than int64; an out-of-range value gives "" instead of a truncated time.
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) return {};
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return {};
  return FormatString("%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
}

int64_t FileTimeToUnix(uint64_t fileTime) {
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  constexpr uint64_t kPerSecond = 10000000ULL;
  // Before 1970 the unsigned difference is divided and then negated, so the result truncates
  // toward zero: 5.5 seconds before 1970 gives -5.
  if (fileTime >= kEpochDifference) return static_cast<int64_t>((fileTime - kEpochDifference) / kPerSecond);
  return -static_cast<int64_t>((kEpochDifference - fileTime) / kPerSecond);
}

std::string FormatSize(uint64_t bytes, bool spaced) {
  static const char* const kSpaced[] = {"%.0f B", "%.2f KB", "%.2f MB", "%.2f GB", "%.2f TB"};
  static const char* const kUnspaced[] = {"%.0fB", "%.2fKB", "%.2fMB", "%.2fGB", "%.2fTB"};
  int unit = 0;
  uint64_t divisor = 1;
  // Takes the first unit k with bytes < 1000 * 1024^k. For 1,500,000 bytes, k = 1 (limit
  // 1,024,000) fails and k = 2 (limit 1,024,000,000) holds, so the divisor is 1,048,576 and the
  // text is "1.43 MB".
  if (bytes >= 1000) {
    // TB is taken when no smaller unit fits, and it has no upper limit.
    unit = 4;
    for (int k = 1; k <= 3; ++k) {
      if (bytes < 1000 * (uint64_t{1} << (10 * k))) {
        unit = k;
        break;
      }
    }
    divisor = uint64_t{1} << (10 * unit);
  }
  double value = static_cast<double>(bytes) / static_cast<double>(divisor);
  const char* format = spaced ? kSpaced[unit] : kUnspaced[unit];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The largest possible value, uint64 maximum over 2^40, prints as about 16777216.00, far within
  // the buffer.
  char text[260];
  snprintf(text, sizeof text, format, value);
#pragma GCC diagnostic pop
  return text;
}

void TrimSpace(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsAsciiSpace(text[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  // The tail goes first, so erasing the head cannot shift the index that end refers to.
  text.erase(end);
  text.erase(0, begin);
}

std::string ToLowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t hit; (hit = text.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
    out.append(text.substr(start, hit - start));
    out.append(to);
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  return SplitInto<std::vector<std::string>>(text, separator);
}

std::vector<std::string> SplitBySemicolon(std::string_view text) { return SplitText(text, ";"); }

std::list<std::string> SplitBySemicolonToList(std::string_view text) {
  return SplitInto<std::list<std::string>>(text, ";");
}

bool LooksLikeIpv4(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace nrob
