/*
 * Table-driven checks of the string helpers: formatting, three integer readers (saturating,
 * wrapping to 32 bits, strict digits only), byte sizes, local and file-time conversion, trimming,
 * case folding, replacing, splitting and a rough IPv4 test. ScopedTimeZone changes the
 * process-wide TZ for one block and restores it, so time results do not depend on the machine's
 * zone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <list>
#include <string>
#include <vector>

#include "util/StringUtils.h"

namespace nrob {
namespace {

// Without the printf attribute, so a null format can be passed.
std::string FormatUnchecked(const char* format, ...) {
  // The va_list is started and ended around the one VFormatString call that reads the arguments.
  va_list args;
  va_start(args, format);
  std::string out = VFormatString(format, args);
  va_end(args);
  return out;
}

TEST(StringUtilsTest, FormatStringMeasuresAndNeverTruncates) {
  EXPECT_EQ(FormatString("%s=%d", "键", -7), "键=-7");
  std::string longArg(5000, 'x');
  EXPECT_EQ(FormatString("<%s>", longArg.c_str()), "<" + longArg + ">");
  EXPECT_EQ(FormatUnchecked("%s", ""), "");
  EXPECT_EQ(FormatUnchecked(nullptr), "");
  EXPECT_EQ(IntToText(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(UintToText(std::numeric_limits<uint32_t>::max()), "4294967295");
}

TEST(StringUtilsTest, TextToIntegerReadsLikeStrtolAndSaturates) {
  struct Row {
    const char* text;
    int32_t as32;
    int64_t as64;
  };
  constexpr int32_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  // Reading follows strtol: leading whitespace and one sign are skipped, digits stop at the first
  // non-digit, and no digits give 0. Out-of-range values clamp to the type's limit, so
  // "2147483648" gives INT32_MAX as int32 but stays exact as int64, and leading zeros never push a
  // value out of range.
  const Row rows[] = {
      {"42", 42, 42},  // control
      {" \t\n-17", -17, -17},
      {"+5", 5, 5},
      {"12abc", 12, 12},
      {"1 2", 1, 1},
      {"", 0, 0},
      {"abc", 0, 0},
      {"--1", 0, 0},
      {"- 1", 0, 0},
      {"2147483647", kMax32, 2147483647},
      {"2147483648", kMax32, 2147483648LL},
      {"-2147483648", kMin32, -2147483648LL},
      {"-2147483649", kMin32, -2147483649LL},
      {"9223372036854775807", kMax32, kMax64},
      {"9223372036854775808", kMax32, kMax64},
      {"-9223372036854775808", kMin32, kMin64},
      {"-9223372036854775809", kMin32, kMin64},
      {"000000000000000000000000000012", 12, 12},
      {"99999999999999999999999999", kMax32, kMax64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TextToInt32(row.text), row.as32);
    EXPECT_EQ(TextToInt64(row.text), row.as64);
  }
  // Only the view is read, not what follows it in memory.
  EXPECT_EQ(TextToInt32(std::string_view("12345", 2)), 12);
}

// The command line's reading: the same digits, the exact value's low 32 bits.
TEST(StringUtilsTest, TextToInt32WrappedKeepsTheLow32Bits) {
  // Each value is the exact number modulo 2^32, read as signed: 4294967297 = 2^32 + 1 gives 1,
  // 2^31 gives INT32_MIN, -(2^31 + 1) gives INT32_MAX, and 2^63 gives 0.
  const struct {
    const char* text;
    int32_t value;
  } rows[] = {
      {"42", 42},  // control
      {" \t-17x", -17},
      {"12abc", 12},
      {"abc", 0},
      {"4294967297", 1},
      {"2147483648", INT32_MIN},
      {"-2147483649", INT32_MAX},
      {"9223372036854775808", 0},
      {"99999999999999999999999999", -469762049},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TextToInt32Wrapped(row.text), row.value);
  }
}

TEST(StringUtilsTest, StrictDecimalCountTakesOnlyPlainDigits) {
  struct Row {
    const char* text;
    int64_t expected;
  };
  // Only an unsigned run of at most 18 decimal digits is accepted; signs, blanks, a hex prefix or
  // trailing text give -1.
  const Row rows[] = {
      {"1310720", 1310720},  // control
      {"0", 0},
      {"999999999999999999", 999999999999999999LL},
      {"1000000000000000000", -1},  // 19 digits could overflow
      {"", -1},
      {"+5", -1},
      {"-5", -1},
      {" 5", -1},
      {"5 ", -1},
      {"12abc", -1},
      {"0x10", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(StrictDecimalCount(row.text), row.expected);
  }
}

TEST(StringUtilsTest, FormatSizeUsesLimitsOfThousandUnitsAndPowersOf1024) {
  struct Row {
    uint64_t bytes;
    bool spaced;
    const char* expected;
  };
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;
  // A unit is kept while the count stays below 1000 of it, and the number shown is the byte count
  // divided by a power of 1024, to two decimals. So 1000 B is 0.98 KB, 1023999 B stays in KB and
  // rounds to 1000.00, and UINT64_MAX is 2^64 / 2^40 = 16777216 TB because TB is the largest unit.
  const Row rows[] = {
      {1536, true, "1.50 KB"},  // control
      {0, true, "0 B"},
      {999, true, "999 B"},
      {999, false, "999B"},
      {1000, true, "0.98 KB"},
      {1000, false, "0.98KB"},
      {1023999, true, "1000.00 KB"},
      {1024000, true, "0.98 MB"},
      {1024000, false, "0.98MB"},
      {150 * kMiB, false, "150.00MB"},
      {1000 * kMiB - 1, true, "1000.00 MB"},
      {1000 * kMiB, true, "0.98 GB"},
      {1000 * kGiB, false, "0.98TB"},
      {5 * kTiB / 2, true, "2.50 TB"},
      {std::numeric_limits<uint64_t>::max(), true, "16777216.00 TB"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FormatSize(row.bytes, row.spaced), row.expected) << row.bytes << " spaced=" << row.spaced;
  }
}

// Sets TZ for one scope and restores it.
class ScopedTimeZone {
 public:
  // The old value is copied into old_ because the pointer from getenv may not survive setenv;
  // tzset makes later local-time conversions see the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

TEST(StringUtilsTest, FormatTimeIsLocalTime) {
  {
    ScopedTimeZone utc("UTC0");
    EXPECT_EQ(FormatTime(1489068333), "2017-03-09 14:05:33");
    EXPECT_EQ(FormatTime(0), "1970-01-01 00:00:00");
    EXPECT_EQ(FormatTime(-1), "1969-12-31 23:59:59");
    // INT64_MAX seconds lie beyond any representable calendar year, and an empty string is
    // expected.
    EXPECT_EQ(FormatTime(std::numeric_limits<int64_t>::max()), "");
  }
  // POSIX TZ offsets count west as positive, so "CST-8" is eight hours east of UTC: 14:05:33
  // becomes 22:05:33.
  ScopedTimeZone east8("CST-8");
  EXPECT_EQ(FormatTime(1489068333), "2017-03-09 22:05:33");
}

TEST(StringUtilsTest, FileTimeToUnixTruncatesTowardZero) {
  // kEpoch counts 100 ns ticks (10^7 per second) up to 1970. The 9999999 extra ticks fall short of
  // a second and are dropped. kEpoch - 9999999 is -0.9999999 s and truncates to 0, not -1. Tick 0
  // lies 11644473600 s before 1970.
  constexpr uint64_t kEpoch = 116444736000000000ULL;
  EXPECT_EQ(FileTimeToUnix(kEpoch), 0);
  EXPECT_EQ(FileTimeToUnix(kEpoch + 1489068333ULL * 10000000 + 9999999), 1489068333);
  EXPECT_EQ(FileTimeToUnix(kEpoch - 9999999), 0);
  EXPECT_EQ(FileTimeToUnix(0), -11644473600LL);
}

TEST(StringUtilsTest, TrimLowerAndReplace) {
  const std::pair<std::string, std::string> trims[] = {
      {" a b ", "a b"},  // control
      {"\t\r\n a\n\v\f", "a"},
      {"   ", ""},
      {"", ""},
      {"x", "x"},
      {"\xE3\x80\x80中文 ", "\xE3\x80\x80中文"},  // U+3000 is not ASCII space
  };
  for (auto [text, expected] : trims) {
    std::string copy = text;
    TrimSpace(copy);
    EXPECT_EQ(copy, expected) << "[" << text << "]";
  }

  EXPECT_EQ(ToLowerCopy("AbC中文Z-9"), "abc中文z-9");

  struct Replace {
    const char* text;
    const char* from;
    const char* to;
    const char* expected;
  };
  // Matches are taken left to right without overlap, and inserted text is not searched again. So
  // "aaa" with aa→a gives "aa", and "xx" with x→xx gives "xxxx" without looping. An empty pattern
  // leaves the text unchanged.
  const Replace replaces[] = {
      {"a.b.c", ".", "::", "a::b::c"},  // control
      {"aaa", "aa", "a", "aa"},        {"xx", "x", "xx", "xxxx"},
      {"abc", "", "x", "abc"},         {"", "a", "b", ""},
      {"abcabc", "abc", "", ""},       {"中文中", "中", "z", "z文z"},
  };
  for (const Replace& row : replaces) {
    EXPECT_EQ(ReplaceAll(row.text, row.from, row.to), row.expected)
        << row.text << " / " << row.from << " -> " << row.to;
  }
}

TEST(StringUtilsTest, SplitTextKeepsEmptyPieces) {
  using Pieces = std::vector<std::string>;
  struct Row {
    const char* text;
    const char* separator;
    Pieces expected;
  };
  // Text with n separators gives n + 1 pieces, empty ones included, so empty text yields one empty
  // piece. An empty separator returns the text whole, and "a:::b" split on "::" consumes the first
  // two colons and leaves ":b".
  const Row rows[] = {
      {"a;b", ";", {"a", "b"}},  // control
      {"a;b;", ";", {"a", "b", ""}},
      {"", ";", {""}},
      {"a;b", "", {"a;b"}},
      {";", ";", {"", ""}},
      {";;a", ";", {"", "", "a"}},
      {"abc", ";", {"abc"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"a:::b", "::", {"a", ":b"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SplitText(row.text, row.separator), row.expected) << row.text << " at " << row.separator;
  }
  EXPECT_EQ(SplitBySemicolon("1.1.1.1;2.2.2.2;"), (Pieces{"1.1.1.1", "2.2.2.2", ""}));
  EXPECT_EQ(SplitBySemicolonToList("x;;y"), (std::list<std::string>{"x", "", "y"}));
}

TEST(StringUtilsTest, LooksLikeIpv4AcceptsDotsAndDigitsOnly) {
  const std::pair<const char*, bool> rows[] = {
      {"192.168.0.1", true},  // control
      {"1.2.3", true},        // no count check
      {"999.1", true},        // no range check
      {"", false},           {"1.2.3.a", false}, {"::1", false}, {" 1.2.3.4", false}, {"example.com", false},
  };
  for (auto [text, expected] : rows) EXPECT_EQ(LooksLikeIpv4(text), expected) << "[" << text << "]";
}

}  // namespace
}  // namespace nrob
