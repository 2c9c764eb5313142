/*
 * Tests the block writer CNRDownloadFileIO against real files in a temporary folder. Open places
 * it at an offset with an optional exclusive end, each Write puts bytes at the current offset and
 * advances GetOffset, and Close releases the file so its bytes can be read back and compared.
 * After each step the error state is read through GetLastErrorKind and GetLastErrorCode. Kind 3
 * marks refusals by the writer itself, kind 1 carries the system errno of a failed open or write,
 * and an open followed by a close leaves both at 0.
 */
#include "engine/NRDownloadFileIO.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

// A file that cannot be opened reads back as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  // Truncates so that each case starts from exactly these bytes, whatever an earlier case left.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Writes `text` in pieces of `piece` bytes; returns the first failing result.
int64_t WriteInPieces(CNRDownloadFileIO& io, const std::string& text, size_t piece) {
  for (size_t at = 0; at < text.size(); at += piece) {
    // The last piece may be shorter: six bytes in pieces of 4 are written as 4 then 2, and a piece
    // of 1024 writes all six at once.
    size_t n = std::min(piece, text.size() - at);
    int64_t r = io.Write(text.data() + at, n);
    // Stops at the first short or failed write and returns its result, so the caller sees -1
    // rather than the full length.
    if (r != static_cast<int64_t>(n)) return r;
  }
  return static_cast<int64_t>(text.size());
}

TEST(NRDownloadFileIOTest, WritesLandAtTheOffsetAndNowhereElse) {
  TempDir dir("nrfileio");
  const std::string path = dir.Join("pkg.nrdt");
  struct Row {
    const char* name;
    int64_t offset;
    int64_t end;
    size_t piece;
    std::string expected;
  };
  // The file holds 16 dots at the start of each row.
  const Row rows[] = {
      {"offset 0, no seek", 0, CNRDownloadFileIO::kNoEnd, 3, "ABCDEF.........."},
      {"middle block, exact fit", 5, 11, 1, ".....ABCDEF....."},
      {"middle block, one piece", 5, 11, 1024, ".....ABCDEF....."},
      {"block at the file's end", 10, 16, 2, "..........ABCDEF"},
      {"beyond the end extends", 20, 26, 7, std::string(16, '.') + std::string(4, '\0') + "ABCDEF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row rewrites the 16 dots so it never sees an earlier row's bytes.
    WriteAll(path, std::string(16, '.'));
    CNRDownloadFileIO io;
    ASSERT_TRUE(io.Open(path, row.offset, row.end));
    EXPECT_EQ(WriteInPieces(io, "ABCDEF", row.piece), 6);
    // The offset advances by the bytes written: 5 + 6 gives 11, and in the last row 20 + 6 gives
    // 26.
    EXPECT_EQ(io.GetOffset(), row.offset + 6);
    EXPECT_EQ(io.GetLastErrorKind(), 0);
    io.Close();
    EXPECT_EQ(ReadAll(path), row.expected);
  }
}

TEST(NRDownloadFileIOTest, CreatesAMissingFileWithoutTruncatingAnExistingOne) {
  TempDir dir("nrfileio");
  const std::string path = dir.Join("new.nrdt");
  CNRDownloadFileIO io;
  // With no end given, a missing file is created, and writing at offset 2 leaves two zero bytes
  // before "xy".
  ASSERT_TRUE(io.Open(path, 2));
  EXPECT_EQ(io.Write("xy", 2), 2);
  io.Close();
  EXPECT_EQ(ReadAll(path), std::string("\0\0xy", 4));

  // Opening again, even at 0 with nothing written, keeps the bytes.
  ASSERT_TRUE(io.Open(path, 0, 4));
  // Reopening at 0 and truncating with nothing written must still leave all four bytes.
  io.Truncate();
  io.Close();
  EXPECT_EQ(ReadAll(path), std::string("\0\0xy", 4));
}

TEST(NRDownloadFileIOTest, NeverWritesPastTheBlockEnd) {
  TempDir dir("nrfileio");
  const std::string path = dir.Join("pkg.nrdt");
  WriteAll(path, "0123456789");
  CNRDownloadFileIO io;
  // Block [2, 5]: four bytes. The server sends six in two pieces.
  ASSERT_TRUE(io.Open(path, 2, 6));
  EXPECT_EQ(io.Write("ab", 2), 2);
  // The end is exclusive, so only offsets 2 to 5 are writable. "cd" fills offsets 4 and 5, the
  // rest is refused, and the call returns -1 with kErrorPastBlockEnd.
  EXPECT_EQ(io.Write("cdef", 4), -1);
  EXPECT_EQ(io.GetLastErrorKind(), 3);
  EXPECT_EQ(io.GetLastErrorCode(), CNRDownloadFileIO::kErrorPastBlockEnd);
  // Once at the end, any further byte is refused without touching the file.
  EXPECT_EQ(io.Write("g", 1), -1);
  io.Close();
  EXPECT_EQ(ReadAll(path), "01abcd6789");
}

TEST(NRDownloadFileIOTest, TwoWritersShareOneFileAtTheirOwnBlocks) {
  TempDir dir("nrfileio");
  const std::string path = dir.Join("pkg.nrdt");
  WriteAll(path, std::string(8, '.'));
  CNRDownloadFileIO first;
  CNRDownloadFileIO second;
  ASSERT_TRUE(first.Open(path, 0, 4));
  ASSERT_TRUE(second.Open(path, 4, 8));
  for (int i = 0; i < 4; ++i) {
    // The pointer arithmetic picks the i-th character. The two writers alternate one byte at a
    // time, and each keeps its own offset.
    EXPECT_EQ(second.Write("bcde" + i, 1), 1);
    EXPECT_EQ(first.Write("ABCD" + i, 1), 1);
  }
  first.Close();
  second.Close();
  EXPECT_EQ(ReadAll(path), "ABCDbcde");
}

TEST(NRDownloadFileIOTest, WriteWithoutAnOpenFileFailsWith2001) {
  TempDir dir("nrfileio");
  CNRDownloadFileIO io;
  // Before any Open, a write is refused with kind 3 and code 2001.
  EXPECT_EQ(io.Write("a", 1), -1);
  EXPECT_EQ(io.GetLastErrorKind(), 3);
  EXPECT_EQ(io.GetLastErrorCode(), 2001);

  ASSERT_TRUE(io.Open(dir.Join("f"), 0));
  io.Close();
  EXPECT_EQ(io.GetLastErrorKind(), 0);
  EXPECT_EQ(io.GetLastErrorCode(), 0);
  io.Close();  // a second close does nothing
  // After Close the writer is shut again, and the open and close wrote nothing, so the file stays
  // empty.
  EXPECT_EQ(io.Write("a", 1), -1);
  EXPECT_EQ(io.GetLastErrorCode(), 2001);
  EXPECT_EQ(ReadAll(dir.Join("f")), "");
}

TEST(NRDownloadFileIOTest, OpenFailuresKeepTheSystemError) {
  TempDir dir("nrfileio");
  struct Row {
    const char* name;
    std::string path;
    int64_t offset;
    int64_t end;
    int32_t code;
  };
  const Row rows[] = {
      {"a folder", dir.path(), 0, CNRDownloadFileIO::kNoEnd, EISDIR},
      {"missing parent folder", dir.Join("no/such.nrdt"), 0, CNRDownloadFileIO::kNoEnd, ENOENT},
      {"negative offset", dir.Join("a.nrdt"), -1, CNRDownloadFileIO::kNoEnd, EINVAL},
      {"end before the offset", dir.Join("a.nrdt"), 10, 9, EINVAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CNRDownloadFileIO io;
    LogCapture log;
    EXPECT_FALSE(io.Open(row.path, row.offset, row.end));
    // The file cannot be opened, or the offset cannot be reached.
    const std::string line = row.code == EINVAL
                                 ? "CDownloadFileIO::open " + row.path + " 1:" + std::to_string(row.code)
                                 : "[CDownloadFileIO]打开错误 1:" + std::to_string(row.code) + " " + row.path;
    // The leading "]" and trailing "\r\n" make the match cover the whole logged line.
    EXPECT_NE(log.Text().find("]" + line + "\r\n"), std::string::npos) << log.Text();
    EXPECT_EQ(io.GetLastErrorKind(), 1);
    EXPECT_EQ(io.GetLastErrorCode(), row.code);
    // A failed open leaves nothing open, so this write replaces the open's error code with 2001.
    EXPECT_EQ(io.Write("a", 1), -1);
    EXPECT_EQ(io.GetLastErrorCode(), 2001);
    io.Close();
  }
  struct stat st;
  // The argument checks fail before anything touches the file system.
  EXPECT_NE(stat(dir.Join("a.nrdt").c_str(), &st), 0) << "a refused open created the file";
}

TEST(NRDownloadFileIOTest, AFullDeviceEndsTheWriteWithItsError) {
  struct stat st;
  // /dev/full opens normally, but every write to it fails with ENOSPC.
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full here";
  CNRDownloadFileIO io;
  ASSERT_TRUE(io.Open("/dev/full", 0));
  LogCapture log;
  EXPECT_EQ(io.Write("abc", 3), -1);
  // A failed write logs the same line form as a failed open and keeps kind 1 with the errno.
  EXPECT_NE(log.Text().find("][CDownloadFileIO]打开错误 1:" + std::to_string(ENOSPC) + "\r\n"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(io.GetLastErrorKind(), 1);
  EXPECT_EQ(io.GetLastErrorCode(), ENOSPC);
}

}  // namespace
}  // namespace nrob
