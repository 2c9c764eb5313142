/*
 * Tests CFileEx, a file class over POSIX descriptors. Open reports failure by returning false and,
 * when given an error object, by filling a CFileExException with the errno. Read, Write, Seek,
 * SetLength and GetPosition instead throw CFileExException, with the errno as the code and, for
 * write failures, the file name as the message. The cases cover the creation and truncation flags,
 * close-on-exec descriptors, how the position moves, continuing short kernel writes, and that
 * Close, Abort, reopening and the destructor each release the descriptor.
 */
#include "core/FileEx.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;

class FileExTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string PathOf(const std::string& name) const { return dir_.Join(name); }
  // Takes a bare name inside the temporary folder; the unnamed stream is closed before the path is
  // returned.
  std::string MakeFile(const std::string& name, const std::string& content) const {
    std::ofstream(PathOf(name), std::ios::binary) << content;
    return PathOf(name);
  }
  static std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  TempDir dir_{"nrob-fileex-"};
};

// Runs `action`, expecting a CFileExException with this code and message.
void ExpectFileError(const std::function<void()>& action, int32_t code, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no exception, expected code " << code;
  } catch (const CFileExException& e) {
    EXPECT_EQ(e.GetCode(), code) << e.what();
    EXPECT_EQ(e.GetMessage(), message);
    EXPECT_EQ(e.GetSourceFile(), "core/FileEx");
  }
}

// Counts the entries in /proc/self/fd, so it works on Linux only. The iterator's own descriptor is
// counted each time, so only differences between two counts mean anything.
size_t OpenDescriptorCount() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(FileExTest, FailedOpenFillsTheErrorAndThrowsNothing) {
  struct Case {
    const char* name;
    std::string path;
    uint32_t flags;
    int code;
  };
  // Every failed open sets the message to the text INVALID_HANDLE_VALUE. A folder fails with
  // EISDIR even when opened only for reading.
  const std::vector<Case> cases = {
      {"missing without create", PathOf("missing"), CFileEx::kAccessRead, ENOENT},
      {"missing folder with create", PathOf("no/such"), CFileEx::kAccessWrite | CFileEx::kCreate, ENOENT},
      {"a folder", dir_.path(), CFileEx::kAccessRead, EISDIR},
      {"empty name", "", CFileEx::kAccessRead, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFileEx file;
    CFileExException error;
    EXPECT_FALSE(file.Open(c.path, c.flags, &error));
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(error.GetMessage(), "INVALID_HANDLE_VALUE");
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Open(c.path, c.flags));  // no error object: still just false
  }
}

TEST_F(FileExTest, CreateFlagsTruncateOrKeep) {
  struct Case {
    const char* name;
    uint32_t flags;
    bool exists;
    std::string after;
  };
  // kCreate alone truncates an existing file, and adding kNoTruncate keeps it. kAccessNone with
  // kCreate still truncates. The two raw flag values are checked only by outcome: the first
  // truncates, the second keeps.
  const std::vector<Case> cases = {
      {"control: plain open keeps", CFileEx::kAccessReadWrite, true, "hello"},
      {"create truncates", CFileEx::kAccessWrite | CFileEx::kCreate, true, ""},
      {"create without truncate keeps", CFileEx::kAccessReadWrite | CFileEx::kCreate | CFileEx::kNoTruncate,
       true, "hello"},
      {"create makes a missing file", CFileEx::kAccessWrite | CFileEx::kCreate, false, ""},
      {"open-or-create makes a missing file", CFileEx::kAccessRead | CFileEx::kCreate | CFileEx::kNoTruncate,
       false, ""},
      {"installer copy flags 0x90A1", 0x90A1, true, ""},
      {"data file flags", 0xB042, true, "hello"},
      {"no access with create truncates", CFileEx::kAccessNone | CFileEx::kCreate, true, ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = PathOf("f" + std::to_string(index++));
    // MakeFile wants a name relative to the folder, so the folder path and its separator are cut
    // off.
    if (c.exists) MakeFile(path.substr(dir_.path().size() + 1), "hello");
    CFileEx file;
    ASSERT_TRUE(file.Open(path, c.flags));
    EXPECT_EQ(file.GetFileName(), path);
    // Descriptors never leak into child processes.
    EXPECT_TRUE(fcntl(file.GetHandle(), F_GETFD) & FD_CLOEXEC);
    file.Close();
    EXPECT_EQ(Content(path), c.after);
  }
}

TEST_F(FileExTest, PositionFollowsReadsWritesSeeksAndLength) {
  CFileEx file;
  ASSERT_TRUE(file.Open(PathOf("data"), CFileEx::kAccessReadWrite | CFileEx::kCreate));
  file.Write("0123456789", 10);
  // A zero-length write changes nothing and throws nothing.
  file.Write("", 0);
  EXPECT_EQ(file.GetPosition(), 10u);

  char buf[16] = {};
  EXPECT_EQ(file.GetLength(), 10u);
  EXPECT_EQ(file.Read(buf, sizeof buf), 0u);  // GetLength left the position at the end
  EXPECT_EQ(file.Seek(0, CFileEx::kBegin), 0u);
  EXPECT_EQ(file.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(file.Read(buf, 0), 0u);
  // 2 before the end of 10 bytes is 8; one more is 9, which leaves a single byte to read.
  EXPECT_EQ(file.Seek(-2, CFileEx::kEnd), 8u);
  EXPECT_EQ(file.Seek(1, CFileEx::kCurrent), 9u);
  EXPECT_EQ(file.Read(buf, sizeof buf), 1u);  // short only at the end of the file

  // The position was 10 after the last read; shrinking the file to 4 moves it to the new end.
  file.SetLength(4);
  EXPECT_EQ(file.GetPosition(), 4u);
  EXPECT_EQ(file.GetLength(), 4u);
  file.SetLength(6);  // extends with zero bytes
  file.Seek(0, CFileEx::kBegin);
  EXPECT_EQ(file.Read(buf, sizeof buf), 6u);
  // Bytes 0 to 3 keep their text, and the two added bytes read as zero.
  EXPECT_EQ(std::string(buf, 6), std::string("0123\0\0", 6));

  file.Seek(100, CFileEx::kBegin);  // beyond the end: the write extends the file
  file.Write("x", 1);
  file.Flush();
  // Seeking to 100 and writing one byte gives a length of 101.
  EXPECT_EQ(file.GetLength(), 101u);
}

// Write errors carry the file name as the message. The other failures, and writes on a
// never-opened object, carry an empty message.
TEST_F(FileExTest, IoFailuresThrowErrnoCodes) {
  std::string path = MakeFile("ro", "abc");
  CFileEx readOnly;
  ASSERT_TRUE(readOnly.Open(path, CFileEx::kAccessRead));
  ExpectFileError([&] { readOnly.Write("x", 1); }, EBADF, path);
  ExpectFileError([&] { readOnly.SetLength(1); }, EINVAL, "");
  ExpectFileError([&] { readOnly.Seek(-1, CFileEx::kBegin); }, EINVAL, "");
  // A whence value other than the three constants is refused with EINVAL.
  ExpectFileError([&] { readOnly.Seek(0, 7); }, EINVAL, "");
  EXPECT_EQ(Content(path), "abc");

  CFileEx writeOnly;
  ASSERT_TRUE(writeOnly.Open(path, CFileEx::kAccessWrite));
  char buf[4];
  ExpectFileError([&] { writeOnly.Read(buf, 1); }, EBADF, "");

  CFileEx full;
  // /dev/full opens for writing, but every write to it fails with ENOSPC.
  ASSERT_TRUE(full.Open("/dev/full", CFileEx::kAccessWrite));
  ExpectFileError([&] { full.Write("abc", 3); }, ENOSPC, "/dev/full");

  CFileEx pathOnly;
  // kAccessNone gives a descriptor with neither read nor write rights.
  ASSERT_TRUE(pathOnly.Open(path, CFileEx::kAccessNone));
  ExpectFileError([&] { pathOnly.Read(buf, 1); }, EBADF, "");
  pathOnly.Flush();  // nothing to commit, no error

  CFileEx closed;
  ExpectFileError([&] { closed.GetPosition(); }, EBADF, "");
  ExpectFileError([&] { closed.Write("x", 1); }, EBADF, "");
  closed.Flush();  // a closed file has nothing to flush
}

TEST_F(FileExTest, ShortKernelWritesAreContinuedUntilTheRealError) {
  // A file size limit makes the kernel accept only part of a write and then
  // refuse the rest with EFBIG; run it in a child so the limit stays there.
  std::string path = PathOf("limited");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignoring SIGXFSZ makes the over-limit write fail with EFBIG instead of letting the signal
    // end the child.
    signal(SIGXFSZ, SIG_IGN);
    // The soft and hard limits are both 4096 bytes, so of the 10000 bytes only 4096 fit.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    CFileEx file;
    // Distinct exit codes tell the parent which step failed: 2 for open, 3 for a wrong error, 4
    // for no exception at all.
    if (!file.Open(path, CFileEx::kAccessWrite | CFileEx::kCreate)) _exit(2);
    std::string data(10000, 'd');
    try {
      file.Write(data.data(), data.size());
    } catch (const CFileExException& e) {
      _exit(e.GetCode() == EFBIG && e.GetMessage() == path ? 0 : 3);
    }
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(path), 4096u);  // the accepted part was written
}

TEST_F(FileExTest, CloseAbortReopenAndDestructorReleaseDescriptors) {
  std::string path = MakeFile("c", "abc");
  // Counted after MakeFile has closed its stream, so only descriptors opened here change the
  // count.
  size_t before = OpenDescriptorCount();
  {
    CFileEx file;
    ASSERT_TRUE(file.Open(path, CFileEx::kAccessRead));
    ASSERT_TRUE(file.Open(path, CFileEx::kAccessRead));  // the first descriptor is closed
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    file.Close();
    // Close clears the stored name as well as the descriptor.
    EXPECT_EQ(file.GetFileName(), "");
    file.Close();  // second close: nothing, no throw
    EXPECT_EQ(OpenDescriptorCount(), before);

    ASSERT_TRUE(file.Open(path, CFileEx::kAccessRead));
    // Abort releases the descriptor and clears the name, as Close does.
    file.Abort();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetFileName(), "");
    EXPECT_EQ(OpenDescriptorCount(), before);
    ASSERT_TRUE(file.Open(path, CFileEx::kAccessRead));
  }
  EXPECT_EQ(OpenDescriptorCount(), before);  // the destructor closed it
}

}  // namespace
}  // namespace nrob
