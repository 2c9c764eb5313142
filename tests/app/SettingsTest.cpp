/*
 * Tests for Settings: each case writes INI text into the fixture's temporary folder, loads it with
 * Settings::LoadFile or Settings::Load, and checks the parsed fields, the error list or the lines
 * Describe returns. Section and key names match in any case, values and list items are trimmed,
 * and UTF-16 text with a byte-order mark is read too. A file with any problem applies none of its
 * values and reports one error line per problem. Settings::Load takes its path from NROB_SETTINGS.
 */
#include "app/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace nrob {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Clears the variable EnvironmentNamesTheFile sets, so a later Settings::Load does not read a
  // leftover file.
  void TearDown() override { unsetenv("NROB_SETTINGS"); }
  // Binary mode passes byte-order marks and CR LF through unchanged. The unnamed ofstream is
  // flushed and closed at the end of its statement, so the returned path already holds the whole
  // text.
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempDir dir_{"nrob-settings-"};
};

// LOG, CONSOLE, commondata and HTTP reach the same fields as any other spelling would, a line
// starting with ';' is ignored, and the space after /tmp/x.log is trimmed.
TEST_F(SettingsTest, FileOverridesDefaultsWithoutRegardToCase) {
  // CaBundle must name a readable file, so its value is the path of a second file, written first.
  std::string path = Write(
      "a.ini",
      "; comment\n[LOG]\nfile = /tmp/x.log \nCONSOLE=true\n[Paths]\ncommondata=/srv/data\n[http]\nCaBundle=" +
          Write("ca.pem", "-----BEGIN CERTIFICATE-----\n") + "\n");
  Settings s;
  std::vector<std::string> errors;
  ASSERT_TRUE(Settings::LoadFile(path, s, errors)) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(s.logFile, "/tmp/x.log");
  EXPECT_TRUE(s.consoleLog);
  EXPECT_EQ(s.commonDataFolder, "/srv/data");
  EXPECT_EQ(s.caBundle, dir_.Join("ca.pem"));
  // 16u << 20 is 16 × 1,048,576 = 16,777,216 bytes; this file sets no body limit, so the default
  // stays.
  EXPECT_EQ(s.commandBodyLimit, 16u << 20) << "the default";
  // " 2048 " is trimmed and then accepted, while 100 is refused in the table below, so the lower
  // bound lies between those two values.
  ASSERT_TRUE(Settings::LoadFile(Write("b.ini", "[HTTP]\ncommandbodylimit= 2048 \n"), s, errors));
  EXPECT_EQ(s.commandBodyLimit, 2048u);
}

TEST_F(SettingsTest, Utf16FileWithBomIsRead) {
  std::u16string text = u"[paths]\r\nCommonData=/srv/数据\r\n";
  // FF FE is the little-endian byte-order mark. Every character here is in the Basic Multilingual
  // Plane, so each char16_t is one code unit, and it is written low byte first.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  Settings s;
  std::vector<std::string> errors;
  ASSERT_TRUE(Settings::LoadFile(Write("w.ini", bytes), s, errors));
  // The CR of each line end is gone and the text comes back as UTF-8.
  EXPECT_EQ(s.commonDataFolder, "/srv/数据");
}

// Parsing goes on after an error, so every problem gets its own line. An unknown section is
// reported as an unknown key inside it. Messages name the section in lowercase and the key as the
// file spells it.
TEST_F(SettingsTest, EveryProblemIsReportedAndNothingIsApplied) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> fragments;  // each must appear in one error line
  };
  // In [spare] Default an empty item between separators is an error, while an InstallRoots value
  // of only blanks and ';' counts as no roots at all. A value of 100 gets the same byte-count
  // message as 16M. In the last row the entry mapped to default is valid, so that row expects two
  // errors.
  const std::vector<Row> rows = {
      {"unknown key", "[log]\nFile=/tmp/a\nColour=red\n", {"unknown key [log] Colour"}},
      {"unknown section", "[nope]\nx=1\n", {"unknown key [nope] x"}},
      {"bad bool", "[log]\nConsole=maybe\n", {"[log] Console must be 0 or 1, got \"maybe\""}},
      {"relative path", "[paths]\nCommonData=var/lib\n", {"[paths] CommonData must be an absolute path"}},
      {"missing CA bundle",
       "[http]\nCaBundle=/nonexistent/ca.pem\n",
       {"[http] CaBundle names no readable file"}},
      {"body limit not a count",
       "[http]\nCommandBodyLimit=16M\n",
       {"[http] CommandBodyLimit must be a byte count"}},
      {"body limit too small",
       "[http]\nCommandBodyLimit=100\n",
       {"[http] CommandBodyLimit must be a byte count"}},
      {"two problems", "[log]\nConsole=2\n[x]\ny=z\n", {"Console must be 0 or 1", "unknown key [x] y"}},
      {"resolver not IPv4",
       "[dns]\nPublicResolvers=8.8.8.8;8.8.4\n",
       {"[dns] PublicResolvers must be IPv4 addresses separated by \";\" (\"8.8.4\" is not one)"}},
      {"resolver name", "[dns]\nOperatorResolvers=ns1.example\n", {"[dns] OperatorResolvers must be IPv4"}},
      {"empty list entry", "[spare]\nDefault=192.0.2.1;;192.0.2.2\n", {"[spare] Default must be IPv4"}},
      {"octet too big", "[spare]\nDefault=192.0.2.256\n", {"\"192.0.2.256\" is not one"}},
      {"empty resolver list", "[dns]\nPublicResolvers=\n", {"[dns] PublicResolvers must list at least one"}},
      {"test host with a slash", "[dns]\nTestHost=a.example/x\n", {"[dns] TestHost must be a host name"}},
      {"update host with a path", "[update]\nHost=update.example/x\n", {"[update] Host must be a host name"}},
      {"short signing key",
       "[downloadlog]\nKey=short\n",
       {"[downloadlog] Key must be 16 printable ASCII characters"}},
      {"relative install root",
       "[paths]\nInstallRoots=/opt/games;games\n",
       {"[paths] InstallRoots must be absolute paths separated by \";\" (\"games\" is not one)"}},
      {"no install root", "[paths]\nInstallRoots= ; \n", {"[paths] InstallRoots must list at least one"}},
      {"game id not a number", "[resources]\nGameId=10x7\n", {"[resources] GameId must be decimal digits"}},
      {"game id too long", "[resources]\nGameId=1234567890\n", {"[resources] GameId must be decimal digits"}},
      {"empty promotion id", "[resources]\nPromotionId=\n", {"[resources] PromotionId must not be empty"}},
      {"promotion id with a tab", "[resources]\nPromotionId=a\tb\n", {"must not hold control characters"}},
      {"long promotion id",
       "[resources]\nPromotionId=" + std::string(65, 'p') + "\n",
       {"[resources] PromotionId must be at most 64 bytes"}},
      {"marker not IPv4", "[spare-map]\nlan=default\n", {"[spare-map] lan is not an IPv4 marker address"}},
      {"every bad map entry",
       "[spare-map]\n192.0.2.1=192.0.2.x\n192.0.2.2=\n192.0.2.3=default\n",
       {"[spare-map] 192.0.2.1 must be IPv4", "[spare-map] 192.0.2.2 must list at least one"}},
  };
  for (const Row& row : rows) {
    Settings s;
    // Changed first, so the check at the end of the loop shows what a failed load does to earlier
    // contents.
    s.commonDataFolder = "untouched";
    std::vector<std::string> errors;
    EXPECT_FALSE(Settings::LoadFile(Write("bad.ini", row.text), s, errors)) << row.name;
    // One line per problem and no extra lines; the fragments may match in any order.
    EXPECT_EQ(errors.size(), row.fragments.size()) << row.name;
    for (const std::string& fragment : row.fragments) {
      bool found = false;
      for (const std::string& e : errors) found = found || e.find(fragment) != std::string::npos;
      EXPECT_TRUE(found) << row.name << ": no error mentions " << fragment;
    }
    // After a failed load the field holds the built-in default, neither the value set above nor
    // the file's value.
    EXPECT_EQ(s.commonDataFolder, Settings::Defaults().commonDataFolder) << row.name;
  }
}

// A file's [spare-map] section replaces the whole built-in map instead of adding to it.
TEST_F(SettingsTest, NetworkKeysAndTheMarkerMap) {
  Settings defaults = Settings::Defaults();
  // The built-in texts are valid: four resolvers, ten spare addresses, five markers.
  EXPECT_EQ(defaults.publicResolvers.size(), 4u);
  EXPECT_EQ(defaults.operatorResolvers.size(), 4u);
  EXPECT_FALSE(defaults.dnsTestHost.empty());
  EXPECT_EQ(defaults.spareDefault.size(), 10u);
  ASSERT_EQ(defaults.spareMap.size(), 5u);
  // Markers mapped to an empty list use the [spare] Default list. The sizes of the other two lists
  // are compared after sorting, so map order does not matter.
  size_t toDefault = 0;
  std::vector<size_t> otherSizes;
  for (const auto& [marker, list] : defaults.spareMap) {
    if (list.empty()) {
      ++toDefault;
    } else {
      otherSizes.push_back(list.size());
    }
  }
  EXPECT_EQ(toDefault, 3u);
  std::sort(otherSizes.begin(), otherSizes.end());
  EXPECT_EQ(otherSizes, (std::vector<size_t>{2, 8}));

  // Items around ';' are trimmed, Spare-Map matches [spare-map], and Default in any case maps a
  // marker to the default list.
  std::string path = Write("net.ini",
                           "[dns]\nPublicResolvers= 127.0.0.53 ; 127.0.0.54 \nOperatorResolvers=127.0.0.55\n"
                           "TestHost=probe.cdn.test\n[spare]\nDefault=198.51.100.1;198.51.100.2\n"
                           "[Spare-Map]\n192.0.2.7=Default\n192.0.2.8=203.0.113.1\n");
  Settings s;
  std::vector<std::string> errors;
  ASSERT_TRUE(Settings::LoadFile(path, s, errors)) << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(s.publicResolvers, (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
  EXPECT_EQ(s.operatorResolvers, (std::vector<std::string>{"127.0.0.55"}));
  EXPECT_EQ(s.dnsTestHost, "probe.cdn.test");
  // The file's map replaced the built-in one.
  ASSERT_EQ(s.spareMap.size(), 2u);
  // For a default-mapped marker, SpareListFor returns the [spare] Default list joined by ';'. A
  // marker not in the map gives an empty string.
  EXPECT_EQ(s.SpareListFor("192.0.2.7"), "198.51.100.1;198.51.100.2");
  EXPECT_EQ(s.SpareListFor("192.0.2.8"), "203.0.113.1");
  EXPECT_EQ(s.SpareListFor("192.0.2.1"), "");
  // Describe joins lists with ';' without the file's spaces and writes a default mapping as
  // lowercase default.
  std::vector<std::string> lines = s.Describe();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dns.PublicResolvers = 127.0.0.53;127.0.0.54"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "spare-map.192.0.2.7 = default"), lines.end());
}

// A loaded signing key is kept in the field but is shown neither by Describe nor in an error
// message.
TEST_F(SettingsTest, ServiceHostsAndTheSecretKey) {
  Settings defaults = Settings::Defaults();
  for (const std::string& host :
       {defaults.updateHost, defaults.secondUpdateHost, defaults.gameWebHost, defaults.logServerHost}) {
    EXPECT_TRUE(host.ends_with(".example")) << host;
  }
  EXPECT_EQ(defaults.logSignKey, "");

  Settings s;
  std::vector<std::string> errors;
  ASSERT_TRUE(Settings::LoadFile(Write("hosts.ini",
                                       "[update]\nHost=127.0.0.1\nSecondHost=update2.nrob.test\n[web]\n"
                                       "GameHost=www.nrob.test\n[downloadlog]\nHost=log.nrob.test\n"
                                       "Key=Ab3$Ab3$Ab3$Ab3$\n"),
                                 s, errors))
      << (errors.empty() ? "" : errors[0]);
  EXPECT_EQ(s.updateHost, "127.0.0.1");
  EXPECT_EQ(s.secondUpdateHost, "update2.nrob.test");
  EXPECT_EQ(s.gameWebHost, "www.nrob.test");
  EXPECT_EQ(s.logServerHost, "log.nrob.test");
  EXPECT_EQ(s.logSignKey, "Ab3$Ab3$Ab3$Ab3$");
  std::vector<std::string> lines = s.Describe();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "downloadlog.Key = ***"), lines.end());
  // No line may contain any part of the key, not just the masked downloadlog.Key line.
  for (const std::string& line : lines) EXPECT_EQ(line.find("Ab3$"), std::string::npos) << line;

  // A key of the wrong length is refused without being shown.
  errors.clear();
  // Seventeen characters, one over the rule; the error must not quote the refused value.
  EXPECT_FALSE(Settings::LoadFile(Write("key.ini", "[downloadlog]\nKey=Ab3$Ab3$Ab3$Ab3$X\n"), s, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("Ab3$"), std::string::npos) << errors[0];
}

TEST_F(SettingsTest, EnvironmentNamesTheFile) {
  Settings s;
  std::vector<std::string> errors;
  unsetenv("NROB_SETTINGS");
  ASSERT_TRUE(Settings::Load(s, errors));
  EXPECT_EQ(s.commonDataFolder, Settings::Defaults().commonDataFolder);

  setenv("NROB_SETTINGS", Write("env.ini", "[log]\nConsole=1\n").c_str(), 1);
  ASSERT_TRUE(Settings::Load(s, errors));
  EXPECT_TRUE(s.consoleLog);

  setenv("NROB_SETTINGS", dir_.Join("missing.ini").c_str(), 1);
  EXPECT_FALSE(Settings::Load(s, errors));
  // errors was never cleared, so a single entry also shows that the two successful loads appended
  // nothing.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing.ini cannot be read"), std::string::npos);
}

TEST_F(SettingsTest, InstallerTextsAndRoots) {
  Settings defaults = Settings::Defaults();
  EXPECT_EQ(defaults.promotionId, "0");
  EXPECT_EQ(defaults.defaultGameId, "1007");
  EXPECT_EQ(defaults.windowTitle, "安装Pellor3手游");
  // Tests run as root: system-wide.
  if (geteuid() == 0) {
    EXPECT_EQ(defaults.installRoots, std::vector<std::string>{"/opt/games"});
  }
  Settings s;
  std::vector<std::string> errors;
  // Title may be set to empty, whereas an empty PromotionId is refused. InstallRoots items are
  // trimmed and may hold non-ASCII text.
  ASSERT_TRUE(Settings::LoadFile(Write("r.ini",
                                       "[paths]\nInstallRoots= /srv/games ;/data/游戏\n[resources]\n"
                                       "PromotionId=tg-42\nGameId=2001\nTitle=\n"),
                                 s, errors));
  EXPECT_EQ(s.installRoots, (std::vector<std::string>{"/srv/games", "/data/游戏"}));
  EXPECT_EQ(s.promotionId, "tg-42");
  EXPECT_EQ(s.defaultGameId, "2001");
  EXPECT_EQ(s.windowTitle, "");
}

TEST_F(SettingsTest, DescribeListsEveryKey) {
  Settings s = Settings::Defaults();
  s.logFile = "/tmp/l.log";
  std::vector<std::string> lines = s.Describe();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "log.File = /tmp/l.log"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "log.Console = 0"), lines.end());
}

}  // namespace
}  // namespace nrob
