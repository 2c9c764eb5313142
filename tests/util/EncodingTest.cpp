/*
 * Table-driven tests for the text converters: each row names a case, and SCOPED_TRACE attaches
 * that name to any failure. UTF-8 input is expected to decode the same way through Utf8ToWide and
 * AnsiToWide. Malformed input yields one U+FFFD per rejected byte. Lone UTF-16 surrogates become
 * U+FFFD in UTF-8 output but a single space in the ANSI output. Valid text must survive a UTF-8 →
 * UTF-16 → UTF-8 round trip unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/Encoding.h"

namespace nrob {
namespace {

// Renders each UTF-16 unit as four upper-case hex digits and a space, so a mismatch prints
// readable unit lists. For example, u"a" becomes "0061 ". Six chars including NUL fit in unit[8],
// since a char16_t never exceeds FFFF.
std::string Hex(std::u16string_view text) {
  std::string out;
  char unit[8];
  for (char16_t c : text) {
    snprintf(unit, sizeof unit, "%04X ", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

TEST(EncodingTest, Utf8ToWide) {
  struct Row {
    const char* name;
    std::string utf8;
    std::u16string wide;
  };
  const Row rows[] = {
      {"control: ascii", "abc", u"abc"},
      {"empty", "", u""},
      {"two and three bytes", "é中文", u"\u00E9\u4E2D\u6587"},
      {"four bytes become a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"stray continuation byte", "a\x80z", u"a\xFFFDz"},
      {"invalid lead byte", "\xFF", u"\xFFFD"},
      {"truncated at the end, one per byte", "\xE4\xB8", u"\xFFFD\xFFFD"},
      {"truncated before ascii", "\xE4\xB8z", u"\xFFFD\xFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"embedded NUL kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both sides go through Hex so that gtest can print the difference as code units rather than
    // raw UTF-16.
    EXPECT_EQ(Hex(Utf8ToWide(row.utf8)), Hex(row.wide));
    // AnsiToWide shares the UTF-8 rows, so it must decode and replace bytes exactly as Utf8ToWide
    // does.
    EXPECT_EQ(Hex(AnsiToWide(row.utf8)), Hex(row.wide));
  }
}

TEST(EncodingTest, WideToUtf8AndAnsi) {
  struct Row {
    const char* name;
    std::u16string wide;
    std::string utf8;
    std::string ansi;
  };
  const Row rows[] = {
      {"control: ascii", u"abc", "abc", "abc"},
      {"empty", u"", "", ""},
      {"bmp", u"\u00E9\u4E2D", "é中", "é中"},
      {"surrogate pair", u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone high surrogate at end", u"a\xD800", "a\xEF\xBF\xBD", "a "},
      {"lone low surrogate", u"a\xDC00z", "a\xEF\xBF\xBDz", "a z"},
      {"high then high then low", u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80", " \xF0\x9F\x98\x80"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", "  "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WideToUtf8(row.wide), row.utf8);
    // The ANSI column differs only for unpaired surrogates: each one becomes one space, while
    // valid pairs produce the same four UTF-8 bytes as WideToUtf8.
    EXPECT_EQ(WideToAnsi(row.wide), row.ansi);
  }
}

TEST(EncodingTest, ValidTextRoundTrips) {
  const std::string samples[] = {"", "plain", "选择文件夹 \xF0\x9F\x98\x80 end", "\x7F\xC2\x80\xEF\xBF\xBF"};
  // The `<< text` shows which sample failed; the last sample is a byte sequence expected to be
  // valid, so any change in it means lossy conversion.
  for (const std::string& text : samples) EXPECT_EQ(WideToUtf8(Utf8ToWide(text)), text) << text;
}

}  // namespace
}  // namespace nrob
