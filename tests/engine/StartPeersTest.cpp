#include "engine/StartPeers.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace nrob {
namespace {

TEST(StartPeersTest, SpareListIsSplitAndSortedWithoutEmptyPieces) {
  struct Row {
    std::string text;
    std::vector<std::string> addresses;
  };
  for (const Row& row :
       {Row{"", {}}, Row{";", {}}, Row{"10.0.0.9", {"10.0.0.9"}},
        Row{"10.0.0.9;10.0.0.1;", {"10.0.0.1", "10.0.0.9"}}, Row{"b;;a;c", {"a", "b", "c"}}}) {
    EXPECT_EQ(SplitSpareIps(row.text), row.addresses) << row.text;
  }
}

TEST(StartPeersTest, OnlyHttpAndHttpsUrlsAreMirrors) {
  for (const char* mirror : {"http://h/f", "https://h:8443/f?q=1"})
    EXPECT_TRUE(IsMirrorEntry(mirror)) << mirror;
  for (const char* address : {"10.0.0.1", "::1", "ftp://h/f", "HTTP://h/f", "http:/h", ""}) {
    EXPECT_FALSE(IsMirrorEntry(address)) << address;
  }
}

TEST(StartPeersTest, DrawsDifferentAddressesAndEveryAddressInTime) {
  const std::vector<std::string> five = {"a", "b", "c", "d", "e"};
  // The fixed seed makes the draws repeatable, and 200 draws of two from five must reach all five
  // addresses.
  std::mt19937 random(12345);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> drawn = DrawSpareAddresses(five, 2, random);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_NE(drawn[0], drawn[1]);
    seen.insert(drawn.begin(), drawn.end());
  }
  EXPECT_EQ(seen.size(), five.size());
  // Asking for more addresses than exist returns every address, and none from an empty list.
  EXPECT_EQ(DrawSpareAddresses({"a"}, 2, random), std::vector<std::string>{"a"});
  EXPECT_TRUE(DrawSpareAddresses({}, 2, random).empty());
}

}  // namespace
}  // namespace nrob
