#include "util/LogEscape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nrob {
namespace {

TEST(LogEscapeTest, ControlsAndSeparatorsAreEscapedAndOtherTextStays) {
  struct Row {
    std::string in, out;
  };
  const std::vector<Row> rows = {
      {"plain text 中文 ok", "plain text 中文 ok"},
      {"a\r\n[INFO] forged", "a\\r\\n[INFO] forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", "sep\\u2028par\\u2029"},
      // Bytes that are not UTF-8, and a cut sequence at the end, stay as they are.
      {"\xff\xfe\xc2", "\xff\xfe\xc2"},
      {"\xe2\x80", "\xe2\x80"},
      {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(EscapeForLog(row.in), row.out) << row.out;
}

}  // namespace
}  // namespace nrob
