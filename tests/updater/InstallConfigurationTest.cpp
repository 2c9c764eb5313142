/*
 * Checks how an install configuration text is handled, whatever arrives on the wire: each text is
 * written through ReadInstallConfigurationFile as a UTF-16LE copy, read back into an
 * InstallConfiguration, and then judged by CheckInstallConfiguration, which returns "" for a
 * usable text or a refusal that starts with a known phrase. A second test shows that a copy which
 * cannot be written fails the read and reports kind 1 with the errno. A third shows that
 * CheckPackageDigest accepts a package only when its MD5 matches the given hex digits.
 */
#include "updater/InstallConfiguration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "updater/PackageCheck.h"
#include "util/Md5.h"

namespace nrob {
namespace {

// Only the form of this digest matters here: 32 lowercase hexadecimal digits pass the Md5 check.
// It is the digest of no file in these tests.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

// One row per text. `text` is what the server sends, and the remaining fields are what the read
// must yield from it.
struct ConfigCase {
  const char* name;
  std::string text;
  // Expected values; `problem` is the start of the refusal ("" = usable).
  std::string url, size, md5, version, cdnHost;
  // The rows expect 0 both when the key is missing and when its value is empty.
  int64_t cdnMinSpeed;
  std::string problem;
};

// Each text goes the way a fetched one goes: written as a UTF-16LE profile
// copy, read back, checked.
TEST(InstallConfigurationTest, TextsGiveTheirValuesOrTheRefusal) {
  // The smallest text whose three checked keys are all valid. It is reused as the base of the
  // UTF-16, duplicate-key and too-big rows.
  const std::string good = "Url=http://dl.example/p.exe\nSize=10\nMd5=" + kMd5 + "\n";
  // Each ASCII byte is followed by a zero byte after an FF FE mark, which makes a UTF-16LE text.
  // The expected row shows that sent as raw bytes it yields no keys at all.
  std::string wide = "\xFF\xFE";
  for (char c : "[Install]\r\n" + good) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  std::string binary;
  // Byte i is (i*97+13) mod 256, so i=0 gives 13 and i=1 gives 110. Because 97 is odd, each run of
  // 256 bytes holds every value once, including NUL, CR, LF and '['.
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 97 + 13) % 256));
  // 18 + 3000 = 3018 characters. The row expects the value cut to its first 2047 characters, which
  // is still a valid http URL.
  const std::string longUrl = "http://dl.example/" + std::string(3000, 'a');
  // The NUL row passes an explicit length of 48 so the embedded NUL survives: 10 + 4 + 23 + 2 + 1
  // + 8 bytes. The too-big row adds 9u<<20 bytes of 'x' behind a comment marker.
  const std::vector<ConfigCase> cases = {
      {"control: CRLF",
       "[Install]\r\nUrl=http://dl.example/p.exe\r\nSize=1048576\r\nMd5=" + kMd5 +
           "\r\nVersion=1.0.7\r\nThirdCDNHost=cdn.example\r\nThirdCDNMinSpeed=102400\r\n",
       "http://dl.example/p.exe", "1048576", kMd5, "1.0.7", "cdn.example", 102400, ""},
      {"LF only", "[Install]\nUrl=http://dl.example/p.exe\nSize=10\nMd5=" + kMd5 + "\nVersion=2\n",
       "http://dl.example/p.exe", "10", kMd5, "2", "", 0, ""},
      {"Chinese values and a UTF-8 BOM",
       "\xEF\xBB\xBF[Install]\r\nUrl=http://dl.example/游戏/安装.exe\r\nSize=7\r\nVersion=正式版 1.0\r\n",
       "http://dl.example/游戏/安装.exe", "7", "", "正式版 1.0", "", 0, ""},
      {"SSLUrl replaces Url",
       "[Install]\nUrl=http://dl.example/p.exe\nSSLUrl=https://dl.example/p.exe\nSize=10\n",
       "https://dl.example/p.exe", "10", "", "", "", 0, ""},
      {"garbage lines, comments and other sections are ignored",
       "junk line\n;Url=http://evil.example/x\n[Other]\nUrl=http://evil.example/x\n[Install]\n=nokey\n"
       "Url=http://dl.example/p.exe\nnot a pair\nSize=10\n[Install2]\nSize=99\n",
       "http://dl.example/p.exe", "10", "", "", "", 0, ""},
      {"missing optional keys read empty, the CDN speed 0",
       "[Install]\nUrl=http://dl.example/p.exe\nSize=10\nThirdCDNMinSpeed=\n", "http://dl.example/p.exe",
       "10", "", "", "", 0, ""},
      {"an over-long value is cut at 2047 characters", "[Install]\nUrl=" + longUrl + "\nSize=10\n",
       longUrl.substr(0, 2047), "10", "", "", "", 0, ""},
      {"empty text", "", "", "", "", "", "", 0, "\"Url\" is not an http or https URL"},
      {"no Url", "[Install]\nSize=10\n", "", "10", "", "", "", 0, "\"Url\" is not an http or https URL"},
      {"ftp Url", "[Install]\nUrl=ftp://dl.example/p.exe\nSize=10\n", "ftp://dl.example/p.exe", "10", "", "",
       "", 0, "\"Url\" is not an http or https URL"},
      {"file SSLUrl", "[Install]\nUrl=http://dl.example/p.exe\nSSLUrl=file:///etc/passwd\nSize=10\n",
       "file:///etc/passwd", "10", "", "", "", 0, "\"SSLUrl\" is not an http or https URL"},
      {"Url with a space", "[Install]\nUrl=http://dl.example/a b.exe\nSize=10\n", "http://dl.example/a b.exe",
       "10", "", "", "", 0, "\"Url\" is not an http or https URL"},
      {"Size with letters", "[Install]\nUrl=http://dl.example/p.exe\nSize=12ab\n", "http://dl.example/p.exe",
       "12ab", "", "", "", 0, "\"Size\" is not a positive number"},
      {"Size 0", "[Install]\nUrl=http://dl.example/p.exe\nSize=0\n", "http://dl.example/p.exe", "0", "", "",
       "", 0, "\"Size\" is not a positive number"},
      {"negative Size", "[Install]\nUrl=http://dl.example/p.exe\nSize=-5\n", "http://dl.example/p.exe", "-5",
       "", "", "", 0, "\"Size\" is not a positive number"},
      {"no Size", "[Install]\nUrl=http://dl.example/p.exe\n", "http://dl.example/p.exe", "", "", "", "", 0,
       "\"Size\" is not a positive number"},
      {"short Md5", "[Install]\nUrl=http://dl.example/p.exe\nSize=10\nMd5=abc\n", "http://dl.example/p.exe",
       "10", "abc", "", "", 0, "\"Md5\" is not 32 hexadecimal digits"},
      {"Md5 with a non-hex letter",
       "[Install]\nUrl=http://dl.example/p.exe\nSize=10\nMd5=0123456789abcdef0123456789abcdeg\n",
       "http://dl.example/p.exe", "10", "0123456789abcdef0123456789abcdeg", "", "", 0,
       "\"Md5\" is not 32 hexadecimal digits"},
      // What a broken or hostile server may send.
      {"duplicate sections and keys: the first wins",
       "[Install]\n" + good + "Url=http://evil.example/x\n[Install]\nUrl=http://evil2.example/x\n",
       "http://dl.example/p.exe", "10", kMd5, "", "", 0, ""},
      {"CR-only lines", "[Install]\rUrl=http://dl.example/p.exe\rSize=10\rMd5=" + kMd5 + "\r",
       "http://dl.example/p.exe", "10", kMd5, "", "", 0, ""},
      {"quoted values", "[Install]\nUrl=\"http://dl.example/p.exe\"\nSize='10'\nMd5=\"" + kMd5 + "\"\n",
       "http://dl.example/p.exe", "10", kMd5, "", "", 0, ""},
      {"a NUL byte inside the Url", std::string("[Install]\nUrl=http://dl.example/p.exe\0x\nSize=10\n", 48),
       std::string("http://dl.example/p.exe\0x", 25), "10", "", "", "", 0,
       "\"Url\" is not an http or https URL"},
      {"UTF-16 on the wire", wide, "", "", "", "", "", 0, "\"Url\" is not an http or https URL"},
      {"binary garbage", binary, "", "", "", "", "", 0, "\"Url\" is not an http or https URL"},
      {"Size beyond 64 bits", "[Install]\nUrl=http://dl.example/p.exe\nSize=99999999999999999999\n",
       "http://dl.example/p.exe", "99999999999999999999", "", "", "", 0, "\"Size\" is not a positive number"},
      {"bad SSLUrl over a good Url", "[Install]\nUrl=http://dl.example/p.exe\nSSLUrl=https//x\nSize=10\n",
       "https//x", "10", "", "", "", 0, "\"SSLUrl\" is not an http or https URL"},
      {"33-digit Md5", "[Install]\nUrl=http://dl.example/p.exe\nSize=10\nMd5=" + kMd5 + "0\n",
       "http://dl.example/p.exe", "10", kMd5 + "0", "", "", 0, "\"Md5\" is not 32 hexadecimal digits"},
      // Its UTF-16 copy is beyond what the profile reader takes: refused as such.
      {"a text too big to read", "[Install]\n" + good + ";" + std::string(9u << 20, 'x') + "\n", "", "", "",
       "", "", 0, "the text is too big to read"},
  };
  // One folder serves every row, and each row overwrites the same file name, so a row reads back
  // only its own text.
  TempDir dir("nrob-config-");
  for (const ConfigCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string path = dir.Join("obinstall_1.ini");
    // A fresh config per row keeps one row's values from leaking into the next.
    InstallConfiguration config;
    int32_t type = -1;
    int32_t code = -1;
    // The read succeeds for every row, including refused ones, even the too-big text: the refusal
    // comes only from CheckInstallConfiguration below.
    ASSERT_TRUE(ReadInstallConfigurationFile(path, row.text, config, type, code));
    std::string bytes = ReadFileBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    // Whatever the input was (UTF-8, UTF-16 or binary), the copy on disk starts with the UTF-16LE
    // mark and has an even length.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(config.packageUrl, row.url);
    EXPECT_EQ(config.packageSize, row.size);
    EXPECT_EQ(config.packageMd5, row.md5);
    EXPECT_EQ(config.packageVersion, row.version);
    EXPECT_EQ(config.thirdCdnHost, row.cdnHost);
    EXPECT_EQ(config.thirdCdnMinSpeed, row.cdnMinSpeed);
    std::string problem = CheckInstallConfiguration(config);
    if (row.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Only the prefix is compared, because a refusal may carry detail after it.
      EXPECT_TRUE(problem.starts_with(row.problem)) << problem;
    }
  }
}

TEST(InstallConfigurationTest, ACopyThatCannotBeWrittenIsAFileError) {
  InstallConfiguration config;
  // These start at 0 so that the expected values below can only come from the failed read.
  int32_t type = 0;
  int32_t code = 0;
  // The folder does not exist, so the copy cannot be created. Kind 1 marks a file error, and the
  // code carries the errno.
  EXPECT_FALSE(ReadInstallConfigurationFile("/nonexistent-folder-nrob/obinstall_1.ini", "[Install]\n", config,
                                            type, code));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(code, ENOENT);
}

TEST(PackageCheckTest, TheDigestDecidesAndNothingRunsUnchecked) {
  TempDir dir("nrob-package-");
  std::string package = dir.Join("nrinstaller.exe");
  std::string bytes(100000, '\0');
  // Byte i is (i*7) mod 251, so i=40 gives 280 mod 251 = 29.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  WriteFileBytes(package, bytes);
  std::string digest = Md5Hex(bytes);
  std::string upper = digest;
  // toupper takes an unsigned char value, hence the cast. Together with the next checks, this
  // shows that the digest comparison ignores case.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(CheckPackageDigest(package, digest));
  EXPECT_TRUE(CheckPackageDigest(package, upper));
  EXPECT_FALSE(CheckPackageDigest(package, ""));  // no digest: never run unchecked
  EXPECT_FALSE(CheckPackageDigest(dir.Join("missing.exe"), digest));
  // Flipping the lowest bit of one middle byte keeps the size but changes the digest, so the old
  // digest is refused.
  bytes[54321] = static_cast<char>(bytes[54321] ^ 1);
  WriteFileBytes(package, bytes);
  EXPECT_FALSE(CheckPackageDigest(package, digest));
}

}  // namespace
}  // namespace nrob
