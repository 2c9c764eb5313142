/*
 * Tests ReadLauncherInstPath against key files written into a fresh temporary directory for each
 * case: UTF-8 and UTF-16LE text, names in other case, an empty value, values at and just over
 * kLauncherInstPathLimit, and a missing value, section or file. A successful read sets the output,
 * and every failing case must leave it unchanged.
 */
#include "platform/LauncherKey.h"

#include <gtest/gtest.h>

#include <string>

#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

// "InstPath=<value>" under the key's section as UTF-16LE with its BOM, as a
// Windows-minded writer would leave it.
std::string Utf16Le(const std::string& ascii) {
  // The bytes FF FE mark little-endian UTF-16, and each ASCII character then gets a zero high
  // byte, so "ab" becomes FF FE 61 00 62 00; non-ASCII input would come out wrong.
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(LauncherKeyTest, ReadsInstPathOfTheKeyFile) {
  // Exactly the limit in bytes; the UTF-8 case drops two of these and appends 网, three bytes,
  // ending one byte over.
  const std::string longest(kLauncherInstPathLimit, 'a');
  struct Case {
    const char* name;
    std::string content;  // "<none>": no key file
    bool read;
    std::string value;
  };
  const Case cases[] = {
      {"utf8", "[SOFTWARE\\NerioLauncher]\nInstPath=/opt/games/Nerio网络/NerioOrbis\n", true,
       "/opt/games/Nerio网络/NerioOrbis"},
      {"utf16", Utf16Le("[SOFTWARE\\NerioLauncher]\r\nInstPath=/srv/x\r\n"), true, "/srv/x"},
      {"names in other case", "[software\\neriolauncher]\ninstpath=/srv/y\n", true, "/srv/y"},
      {"written empty", "[SOFTWARE\\NerioLauncher]\nInstPath=\n", true, ""},
      {"at the limit", "[SOFTWARE\\NerioLauncher]\nInstPath=" + longest + "\n", true, longest},
      {"over the limit", "[SOFTWARE\\NerioLauncher]\nInstPath=" + longest + "b\n", false, ""},
      // Over the limit by one multibyte character: refused, never cut inside it.
      {"over the limit in UTF-8", "[SOFTWARE\\NerioLauncher]\nInstPath=" + longest.substr(2) + "网\n", false,
       ""},
      {"value missing", "[SOFTWARE\\NerioLauncher]\nOther=/srv/z\n", false, ""},
      {"section missing", "[NerioLauncher]\nInstPath=/srv/z\n", false, ""},
      {"file missing", "<none>", false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir("nrob_launcher_key_");
    if (c.content != "<none>") WriteFileBytes(dir.Join("NerioLauncher.key"), c.content);
    // The sentinel shows that a failed read never writes the output.
    std::string value = "untouched";
    EXPECT_EQ(ReadLauncherInstPath(dir.path(), &value), c.read) << c.name;
    EXPECT_EQ(value, c.read ? c.value : "untouched") << c.name;
  }
  std::string value;
  // An empty directory is refused even when no file is looked up.
  EXPECT_FALSE(ReadLauncherInstPath("", &value));
}

}  // namespace
}  // namespace nrob
