#include "app/Settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace nrob {
namespace {

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override { unsetenv("NROB_SETTINGS"); }
  std::string Write(const std::string& name, const std::string& bytes) {
    std::string path = dir_.Join(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  TempDir dir_{"nrob-settings-"};
};

TEST_F(SettingsTest, FileOverridesDefaultsWithoutRegardToCase) {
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
}

TEST_F(SettingsTest, Utf16FileWithBomIsRead) {
  std::u16string text = u"[paths]\r\nCommonData=/srv/数据\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  Settings s;
  std::vector<std::string> errors;
  ASSERT_TRUE(Settings::LoadFile(Write("w.ini", bytes), s, errors));
  EXPECT_EQ(s.commonDataFolder, "/srv/数据");
}

TEST_F(SettingsTest, EveryProblemIsReportedAndNothingIsApplied) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> fragments;  // each must appear in one error line
  };
  const std::vector<Row> rows = {
      {"unknown key", "[log]\nFile=/tmp/a\nColour=red\n", {"unknown key [log] Colour"}},
      {"unknown section", "[nope]\nx=1\n", {"unknown key [nope] x"}},
      {"bad bool", "[log]\nConsole=maybe\n", {"[log] Console must be 0 or 1, got \"maybe\""}},
      {"relative path", "[paths]\nCommonData=var/lib\n", {"[paths] CommonData must be an absolute path"}},
      {"missing CA bundle",
       "[http]\nCaBundle=/nonexistent/ca.pem\n",
       {"[http] CaBundle names no readable file"}},
      {"two problems", "[log]\nConsole=2\n[x]\ny=z\n", {"Console must be 0 or 1", "unknown key [x] y"}},
  };
  for (const Row& row : rows) {
    Settings s;
    s.commonDataFolder = "untouched";
    std::vector<std::string> errors;
    EXPECT_FALSE(Settings::LoadFile(Write("bad.ini", row.text), s, errors)) << row.name;
    EXPECT_EQ(errors.size(), row.fragments.size()) << row.name;
    for (const std::string& fragment : row.fragments) {
      bool found = false;
      for (const std::string& e : errors) found = found || e.find(fragment) != std::string::npos;
      EXPECT_TRUE(found) << row.name << ": no error mentions " << fragment;
    }
    EXPECT_EQ(s.commonDataFolder, Settings::Defaults().commonDataFolder) << row.name;
  }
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
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("missing.ini cannot be read"), std::string::npos);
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
