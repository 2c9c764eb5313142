/*
 * Tests how the global spare table picks a spare list from a DNS answer. Configure sets the
 * operator resolvers, the test host, the default list and the marker-to-list map. OnSpareDNSResult
 * then switches to a marker's list only when the code is 0 and the answer, split at ';', holds
 * exactly one address equal to a configured marker. Every result is logged with its code, domain
 * and user pointer, and only a switch logs the new list.
 */
#include "app/SpareTable.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace nrob {
namespace {

const char kDefault[] = "198.51.100.1;198.51.100.2;198.51.100.3";
const char kTwo[] = "203.0.113.1;203.0.113.2";
const char kEight[] =
    "203.0.113.11;203.0.113.12;203.0.113.13;203.0.113.14;203.0.113.15;203.0.113.16;203.0.113.17;"
    "203.0.113.18";

// Called before each row, so every answer is judged against the same configuration.
void ConfigureTable() {
  GetSpareTable().Configure("127.0.0.1;127.0.0.2", "probe.cdn.test", kDefault,
                            {{"192.0.2.1", kDefault},
                             {"192.0.2.2", kDefault},
                             {"192.0.2.3", kDefault},
                             {"192.0.2.4", kTwo},
                             {"192.0.2.5", kEight}});
}

TEST(SpareTableTest, OnlyOneKnownMarkerSwitchesTheList) {
  struct Row {
    const char* name;
    int32_t code;
    std::string answer;
    std::string expected;
  };
  // Matching is on whole addresses, so an address that only begins with a marker does not count.
  // An empty item after a trailing ';' is ignored.
  const std::vector<Row> rows = {
      {"marker of two", 0, "192.0.2.4", kTwo},
      {"marker of eight", 0, "192.0.2.5", kEight},
      {"marker of the default list", 0, "192.0.2.2", kDefault},
      {"trailing separator", 0, "192.0.2.4;", kTwo},
      {"two markers", 0, "192.0.2.4;192.0.2.5", kDefault},
      {"marker and another address", 0, "192.0.2.4;10.0.0.1", kDefault},
      {"unknown address", 0, "192.0.2.99", kDefault},
      {"marker as a prefix only", 0, "192.0.2.44", kDefault},
      {"failure with a marker", -1, "192.0.2.4", kDefault},
      {"empty answer", 0, "", kDefault},
  };
  for (const Row& row : rows) {
    ConfigureTable();
    OnSpareDNSResult(row.code, nullptr, "probe.cdn.test", row.answer);
    EXPECT_EQ(GetSpareTable().CurrentSpareList(), row.expected) << row.name;
  }
}

TEST(SpareTableTest, ResultLinesNameTheOutcome) {
  ConfigureTable();
  LogCapture log;
  // An arbitrary pointer value; the log prints it in hex after id:.
  void* user = reinterpret_cast<void*>(uintptr_t{0x1234abcd});
  OnSpareDNSResult(-1, user, "probe.cdn.test", "");
  OnSpareDNSResult(0, user, "probe.cdn.test", "192.0.2.1;192.0.2.4");
  OnSpareDNSResult(0, user, "probe.cdn.test", "192.0.2.4");
  std::string text = log.Text();
  EXPECT_NE(
      text.find("dns_result_callback OnSpareDNSResult 失败 code:-1, domain:probe.cdn.test ,id:0x1234abcd"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("dns_result_callback OnSpareDNSResult 解析成功 code:0, domain:probe.cdn.test, "
                      "ip_list:192.0.2.1;192.0.2.4, id:0x1234abcd"),
            std::string::npos)
      << text;
  // Only the answer that switched the list names the new one.
  EXPECT_EQ(text.find("解析ip列表为:"), text.rfind("解析ip列表为:"));
  EXPECT_NE(text.find(std::string("解析ip列表为:") + kTwo), std::string::npos) << text;
}

}  // namespace
}  // namespace nrob
