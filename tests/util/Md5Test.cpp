/*
 * Checks the MD5 helpers against the RFC 1321 vectors twice: once on in-memory buffers, and once
 * after writing each vector to a temporary file. Two larger inputs then cross the file reader's
 * piece boundaries. The fixture makes one temporary file per test, Write replaces its content
 * before each digest, and TearDown deletes it. Paths that cannot be opened or read must give an
 * empty string.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/Md5.h"

namespace nrob {
namespace {

// The test suite of RFC 1321, appendix A.5.
const std::pair<std::string, const char*> kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class Md5FileTest : public ::testing::Test {
 protected:
  // mkstemp creates the file and fills in the XXXXXX in place, so pattern holds the real name
  // afterwards; the descriptor is closed because Write reopens the file by path.
  void SetUp() override {
    char pattern[] = "/tmp/nrob_md5_XXXXXX";
    int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = pattern;
  }
  void TearDown() override { unlink(path_.c_str()); }
  // The "wb" mode truncates, so each call replaces the previous row's bytes instead of appending
  // to them.
  void Write(const std::string& bytes) {
    FILE* f = fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  std::string path_;
};

TEST(Md5Test, RfcVectorsOfBuffers) {
  for (const auto& [text, digest] : kRfcVectors) EXPECT_EQ(Md5Hex(text), digest) << "[" << text << "]";
  // The length form hashes only a prefix: the first 2 bytes of "abc" must give the digest of "ab".
  EXPECT_EQ(Md5Hex("abc", 2), Md5Hex("ab"));
}

TEST_F(Md5FileTest, FileDigestMatchesAcrossPieceBoundaries) {
  for (const auto& [text, digest] : kRfcVectors) {
    Write(text);
    EXPECT_EQ(Md5FileHex(path_), digest) << "[" << text << "]";
  }
  struct Row {
    std::string bytes;
    const char* digest;
  };
  std::string binary;
  for (int i = 0; i < 12; ++i) {
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  }
  binary += "xyz";  // 3075 bytes: three full pieces and a short one
  const Row rows[] = {
      {binary, "be4b683386d5bad135cdb357f8d737a8"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Row& row : rows) {
    Write(row.bytes);
    EXPECT_EQ(Md5FileHex(path_), row.digest) << row.bytes.size() << " bytes";
  }
}

TEST_F(Md5FileTest, UnreadableFileGivesEmptyDigest) {
  EXPECT_EQ(Md5FileHex(path_ + ".missing"), "");
  EXPECT_EQ(Md5FileHex("/tmp"), "");  // opens, but every read fails
}

}  // namespace
}  // namespace nrob
