/*
 * Checks CProfileFile, a reader of INI-style text, against three data files that hold the same
 * content in different encodings, so every parameterized case must pass once for each encoding.
 * The fixture loads the file in SetUp, and the tests then query strings, integers, and the section
 * and key lists. Other tests feed raw bytes to LoadFromBytes to check that broken UTF-8 or UTF-16
 * is repaired rather than rejected. They also check that a failed Load empties the object and that
 * GetProfileString and GetProfileInt read the file again on every call.
 */
#include "platform/ProfileFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace nrob {
namespace {

// Each file must hold the same sections and keys, because all of them share one set of
// expectations.
const char* const kFiles[] = {"profile_utf16le_bom.ini", "profile_utf8_bom.ini", "profile_utf8.ini"};

// NROB_TEST_DATA must come from the build as the data folder, written without a trailing slash.
std::string DataPath(const char* name) { return std::string(NROB_TEST_DATA) + "/" + name; }

class ProfileFileTest : public ::testing::TestWithParam<const char*> {
 protected:
  // ASSERT in SetUp keeps the test body from running against an empty profile when a data file is
  // missing.
  void SetUp() override { ASSERT_TRUE(profile_.Load(DataPath(GetParam()))); }
  CProfileFile profile_;
};

TEST_P(ProfileFileTest, ReadsStringsAsTheWindowsCallsDo) {
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  };
  // Rows that expect "dflt" are lookups that must miss: a missing key or section, a line without
  // '=', a comment line, or a key in a repeated section.
  const Case cases[] = {
      {"Install", "Url", "http://127.0.0.1/包.exe"},  // control row
      {"INSTALL", "url", "http://127.0.0.1/包.exe"},  // case-insensitive; the first "url" wins
      {"Install", "Name", "游戏中心"},                // key and value trimmed
      {"Install", "Md5", "D41D8CD98F00B204E9800998ECF8427E"},
      {"Install", "Version", "1.0 测试"},
      {"Install", "Quoted", "\"mismatched'"},  // quotes that do not pair stay
      {"Install", "Empty", ""},                // present but empty: not the default
      {"启动器", "InstallPath", "/opt/游戏/NerioLauncher.exe"},
      {"Broken", "Key", "under a header without its bracket"},
      {"Install", "Extra", "dflt"},  // only in a repeated section: never read
      {"Install", "no equals here", "dflt"},
      {"Install", "; indented comment", "dflt"},
      {"", "orphan", "dflt"},  // keys before the first section are not read
      {"Missing", "Url", "dflt"},
  };
  for (const Case& c : cases) {
    // 2048 is far above every value's length, so these rows test lookup and not truncation; the
    // streamed names show which row failed.
    EXPECT_EQ(profile_.GetString(c.section, c.key, "dflt", 2048), c.expected) << c.section << "/" << c.key;
  }
}

// The limit counts code points and keeps room for one terminator: 5 returns all four characters, 3
// returns two, and 1 or 0 returns none.
TEST_P(ProfileFileTest, CutsValuesAtMaxLengthInCodePoints) {
  EXPECT_EQ(profile_.GetString("Install", "Name", "", 5), "游戏中心");
  EXPECT_EQ(profile_.GetString("Install", "Name", "", 3), "游戏");
  EXPECT_EQ(profile_.GetString("Install", "Name", "", 1), "");
  EXPECT_EQ(profile_.GetString("Install", "Name", "", 0), "");
  // The default loses its trailing spaces and obeys the same limit.
  EXPECT_EQ(profile_.GetString("Install", "Missing", "默认值  ", 100), "默认值");
  EXPECT_EQ(profile_.GetString("Install", "Missing", "默认值", 3), "默认");
}

TEST_P(ProfileFileTest, ReadsIntegers) {
  struct Case {
    const char* key;
    int expected;
  };
  // Empty and Missing both give the default 7, while Letters gives 0, so a value that is present
  // but has no digits still parses, as zero.
  const Case cases[] = {
      {"Size", 10485760}, {"Hex", 31},  {"Negative", -42}, {"Junk", 12},
      {"Letters", 0},     {"Wrap", -1}, {"Empty", 7},      {"Missing", 7},
  };
  // The lower-case section name checks that section lookup ignores case.
  for (const Case& c : cases) EXPECT_EQ(profile_.GetInt("install", c.key, 7), c.expected) << c.key;
}

TEST_P(ProfileFileTest, ListsSectionsAndKeysInFileOrder) {
  // "Install" appears once even though the file repeats it, and Keys leaves out that repeated
  // section's "Extra" and lists the duplicated "Url" once.
  EXPECT_EQ(profile_.Sections(), (std::vector<std::string>{"Install", "启动器", "Broken"}));
  EXPECT_EQ(profile_.Keys("install"),
            (std::vector<std::string>{"Url", "Size", "Md5", "Version", "Name", "Empty", "Quoted", "Hex",
                                      "Negative", "Junk", "Letters", "Wrap"}));
  EXPECT_TRUE(profile_.Keys("Missing").empty());
}

INSTANTIATE_TEST_SUITE_P(Encodings, ProfileFileTest, ::testing::ValuesIn(kFiles));

TEST(ProfileFileBytesTest, RepairsBrokenText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // Prepends the byte-order mark for the chosen order and writes each UTF-16 unit as two bytes, so
  // a character outside the BMP goes out as its surrogate pair.
  auto utf16 = [](std::u16string text, bool bigEndian) {
    std::string bytes(bigEndian ? "\xFE\xFF" : "\xFF\xFE");
    for (char16_t u : text) {
      char high = static_cast<char>(u >> 8);
      char low = static_cast<char>(u & 0xFF);
      bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
  };
  auto utf16le = [&](std::u16string text) { return utf16(text, false); };
  // Every broken unit or byte must turn into one U+FFFD (EF BF BD in UTF-8) while the text around
  // it survives.
  const Case cases[] = {
      {"plain", "[s]\nk=v", "v"},
      {"bad utf-8 byte", "[s]\nk=\xC3(", "\xEF\xBF\xBD("},
      {"overlong utf-8", "[s]\nk=\xC0\xAF.", "\xEF\xBF\xBD\xEF\xBF\xBD."},
      {"truncated utf-8", "[s]\nk=\xE6\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"utf-16le pair", utf16le(u"[s]\nk=\U0001F600"), "\U0001F600"},
      {"utf-16le lone surrogate", utf16le(u"[s]\nk=") + std::string("\x00\xD8\x61\x00", 4), "\uFFFDa"},
      {"utf-16le odd byte", utf16le(u"[s]\nk=v") + "x", "v\xEF\xBF\xBD"},
      {"utf-16be", utf16(u"[s]\nk=游", true), "游"},
  };
  for (const Case& c : cases) {
    CProfileFile profile;
    profile.LoadFromBytes(c.bytes);
    EXPECT_EQ(profile.GetString("s", "k", "", 100), c.expected) << c.name;
  }
  CProfileFile profile;
  profile.LoadFromBytes(utf16le(u"[s]\nk=\U0001F600\U0001F600"));
  // A limit of 2 leaves room for one code point, and the emoji counts as one even though it takes
  // two UTF-16 units.
  EXPECT_EQ(profile.GetString("s", "k", "", 2), "\U0001F600");  // never half a character
}

TEST(ProfileFileLoadTest, ForgetsEverythingWhenAFileCannotBeRead) {
  CProfileFile profile;
  ASSERT_TRUE(profile.Load(DataPath("profile_utf8.ini")));
  // A failed Load must drop what the earlier successful Load read.
  EXPECT_FALSE(profile.Load(DataPath("no_such_file.ini")));
  EXPECT_TRUE(profile.Sections().empty());
  ASSERT_TRUE(profile.Load(DataPath("profile_utf8.ini")));
  // A folder opens as a path but cannot be read as a file, and it must clear the profile just as a
  // missing file does.
  EXPECT_FALSE(profile.Load(NROB_TEST_DATA));  // a folder
  EXPECT_TRUE(profile.Sections().empty());
}

TEST(ProfileFileLoadTest, FreeFunctionsReadTheFileOnEachCall) {
  char path[] = "/tmp/nrob_profile_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary ofstream flushes and closes at the end of the statement, before the reads below;
  // the CRLF line ends must not reach the values.
  std::ofstream(path, std::ios::binary) << "[Nerio-Launcher]\r\nInstallPath=/opt/a\r\nCount=3\r\n";
  EXPECT_EQ(GetProfileString("Nerio-Launcher", "InstallPath", "", 2048, path), "/opt/a");
  EXPECT_EQ(GetProfileInt("Nerio-Launcher", "Count", 0, path), 3);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "[Nerio-Launcher]\nInstallPath=/opt/b\n";
  EXPECT_EQ(GetProfileString("Nerio-Launcher", "InstallPath", "", 2048, path), "/opt/b");
  // The rewritten file has no Count, so the default 9 shows that the earlier read was not cached.
  EXPECT_EQ(GetProfileInt("Nerio-Launcher", "Count", 9, path), 9);
  unlink(path);
  // Once the file is deleted, both functions fall back to their defaults.
  EXPECT_EQ(GetProfileString("Nerio-Launcher", "InstallPath", "gone", 2048, path), "gone");
  EXPECT_EQ(GetProfileInt("Nerio-Launcher", "Count", 9, path), 9);
}

}  // namespace
}  // namespace nrob
