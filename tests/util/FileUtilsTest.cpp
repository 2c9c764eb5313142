/*
 * Tests the path-text helpers and the file-system helpers against real files. Each fixture test
 * gets its own temporary folder, and most rows are tables whose first entry is a control case.
 * Tests cover links planted where the helpers write or delete, to show that a link is refused or
 * removed without touching its target. MoveFileRetry receives a sleep callback, so the retry
 * schedule is recorded instead of waited. The root-deletion case runs in a forked child under
 * chroot and reports failures through its exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "util/FileUtils.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;

// A fresh folder under /tmp for each test, removed afterwards without the
// code under test.
class FileUtilsTest : public ::testing::Test {
 protected:
  // A failed temp-folder creation stops the test before any helper is called with an empty base
  // path.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // Adds owner read, write and execute to every entry reached, so that entries chmodded to 0444 by
  // a test do not block removing the folder afterwards. Links are skipped because fs::permissions
  // would follow them to their targets.
  void TearDown() override {
    std::error_code ec;
    // Permissions changed by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // Every path a test passes to the helpers is built here, so helpers only ever see absolute paths
  // inside the temp folder.
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names(const std::string& folder) const {
    std::vector<std::string> names;
    // Lists only the direct entries; tests use this to prove a probe left no file or folder
    // behind.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  TempDir dir_{"nrob_files_"};
};

TEST(PathTextTest, NormalizeParentAndName) {
  struct Row {
    const char* path;
    const char* normalized;
    const char* parent;
    const char* name;
  };
  const Row rows[] = {
      {"/a/b/c.txt", "/a/b/c.txt", "/a/b", "c.txt"},  // control
      {"/a\\b//c/", "/a/b/c", "/a/b", "c"},
      {"\\\\srv\\share\\\\x\\", "/srv/share/x", "/srv/share", "x"},
      {"name.exe", "name.exe", "", "name.exe"},
      {"dir/name", "dir/name", "dir", "name"},
      {"/a", "/a", "/", "a"},
      {"/", "/", "", ""},
      {"//", "/", "", ""},
      {"", "", "", ""},
      {"/安装/游戏 1/", "/安装/游戏 1", "/安装", "游戏 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // Backslashes count as separators, repeated separators collapse, and a trailing separator is
    // dropped. For example, "/a\\b//c/" gives "/a/b/c" with parent "/a/b" and name "c". The root
    // itself has an empty parent and name.
    EXPECT_EQ(NormalizePath(row.path), row.normalized);
    EXPECT_EQ(ParentFolder(row.path), row.parent);
    EXPECT_EQ(FileNamePart(row.path), row.name);
  }
}

TEST(PathTextTest, IsValidPathSyntax) {
  const std::pair<std::string, bool> rows[] = {
      {"/opt/Nerio网络/My Games/NerioOrbis", true},  // control
      {"/", true},
      {"/a//b", true},
      {"/a/./b/..", true},
      {"/opt/what?", false},
      {"opt/games", false},
      {"./games", false},
      {"", false},
      {"C:\\Games", false},
      {"/a\\b", false},
      {"/a:b", false},
      {"/a*b", false},
      {"/a\"b", false},
      {"/a<b", false},
      {"/a>b", false},
      {"/a|b", false},
      {std::string("/a\0b", 4), false},
  };
  // Only absolute paths pass. "." and "..", as well as doubled slashes, are accepted, while a
  // drive letter, a backslash, any of : * ? " < > |, or an embedded NUL makes the path invalid.
  for (const auto& [path, expected] : rows)
    EXPECT_EQ(IsValidPathSyntax(path), expected) << "[" << path << "]";
}

TEST_F(FileUtilsTest, DriveExistsLooksAtTheTopLevelFolder) {
  const std::pair<std::string, bool> rows[] = {
      {Path("not/there/yet"), true},  // control: /tmp exists
      {"/", true},
      {"//tmp//x", true},
      {"/nrob_no_such_root_folder/games", false},
      {"tmp/x", false},
      {"", false},
  };
  // Only the first path component is checked: the temp subpath does not exist yet but still counts
  // because /tmp does. Relative and empty paths are false.
  for (const auto& [path, expected] : rows) EXPECT_EQ(DriveExists(path), expected) << "[" << path << "]";
}

TEST_F(FileUtilsTest, CreateDirTreeMakesEveryLevel) {
  EXPECT_TRUE(CreateDirTree(Path("a/b//c/")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(CreateDirTree(Path("a/b")));
  WriteFile(Path("file"), "x");
  // Creating a tree that already exists succeeds. So does naming an existing regular file, because
  // only the last component is a file.
  EXPECT_TRUE(CreateDirTree(Path("file")));  // a file of that name counts as existing
}

TEST_F(FileUtilsTest, CreateDirTreeFailureLogsPathAndErrno) {
  WriteFile(Path("file"), "x");
  struct Row {
    std::string path;
    int error;
  };
  const Row rows[] = {
      {Path("file/sub/deeper"), ENOTDIR},
      {"", ENOENT},
      {"/proc/self/nrob_dir", ENOENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    LogCapture capture;
    EXPECT_FALSE(CreateDirTree(row.path));
    // The expected log line ends with the path and errno separated by full-width colons, followed
    // by CRLF. The empty path must report ENOENT, and a path through a regular file must report
    // ENOTDIR.
    std::string expected = "CreateDir：" + row.path + " ret：" + std::to_string(row.error) + "\r\n";
    std::string text = capture.Text();
    EXPECT_TRUE(text.starts_with("[ERRO]")) << text;
    EXPECT_TRUE(text.ends_with(expected)) << text;
  }
  // The failed call under "file" must leave nothing behind.
  EXPECT_FALSE(fs::exists(Path("file/sub")));
}

TEST_F(FileUtilsTest, CreateEmptyFileTruncatesButNeverFollowsALink) {
  EXPECT_TRUE(CreateEmptyFile(Path("new/folder/empty.nrmt")));
  EXPECT_EQ(GetFileSize64(Path("new/folder/empty.nrmt")), 0);

  WriteFile(Path("full"), "content");
  EXPECT_TRUE(CreateEmptyFile(Path("full")));
  EXPECT_EQ(ReadFile(Path("full")), "");

  WriteFile(Path("victim"), "keep me");
  fs::create_symlink(Path("victim"), Path("link"));
  // A symlink at the target path makes the call fail rather than truncate whatever the link points
  // at.
  EXPECT_FALSE(CreateEmptyFile(Path("link")));
  EXPECT_EQ(ReadFile(Path("victim")), "keep me");
}

TEST_F(FileUtilsTest, DeleteFileIfExists) {
  WriteFile(Path("f"), "x");
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  fs::create_directory(Path("d"));
  const std::pair<std::string, bool> rows[] = {
      {Path("f"), true},  // control
      {Path("missing"), true},
      {Path("dangling"), true},
      {Path("d"), false},
  };
  for (const auto& [path, expected] : rows) {
    EXPECT_EQ(DeleteFileIfExists(path), expected) << path;
    // symlink_status is used so that a dangling link still counts as present. A folder must make
    // the call fail and stay in place, which is why the expectation is !expected.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !expected) << path;
  }
}

TEST_F(FileUtilsTest, MoveFileRetryReplacesTarget) {
  WriteFile(Path("src"), "new");
  WriteFile(Path("dst"), "old");
  std::vector<uint32_t> sleeps;
  auto record = [&](uint32_t ms) { sleeps.push_back(ms); };
  EXPECT_TRUE(MoveFileRetry(Path("src"), Path("dst"), 10, record));
  EXPECT_EQ(ReadFile(Path("dst")), "new");
  EXPECT_FALSE(fs::exists(Path("src")));
  // A rename that succeeds first time never calls the sleep callback, and a missing source fails
  // without retrying.
  EXPECT_TRUE(sleeps.empty());

  EXPECT_FALSE(MoveFileRetry(Path("src"), Path("dst"), 10, record));  // source gone
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(FileUtilsTest, MoveFileRetrySleepSchedule) {
  // A file cannot replace a folder that holds something: every rename fails.
  auto blockTarget = [&] { fs::create_directories(Path("dst/inner")); };
  struct Row {
    const char* name;
    uint32_t retries;
    // Sleep count after which the blocking folder is removed; 0 never matches because the count is
    // at least 1 once a sleep has been recorded.
    int unblockAfterSleep;  // 0 = never
    bool expected;
    std::vector<uint32_t> sleeps;
  };
  const Row rows[] = {
      {"control: blocked, 2 retries", 2, 0, false, {1, 101, 201}},
      {"blocked, 10 retries: 11 attempts, about 5.5 s",
       10,
       0,
       false,
       {1, 101, 201, 301, 401, 501, 601, 701, 801, 901, 1001}},
      {"blocked, no retries: one attempt, no sleep", 0, 0, false, {}},
      {"freed during the second sleep", 10, 2, true, {1, 101}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(Path("src"), "payload");
    blockTarget();
    std::vector<uint32_t> sleeps;
    auto sleep = [&](uint32_t ms) {
      sleeps.push_back(ms);
      // Removing dst inside the callback frees the target, so the next attempt after that sleep
      // succeeds.
      if (static_cast<int>(sleeps.size()) == row.unblockAfterSleep) fs::remove_all(Path("dst"));
    };
    EXPECT_EQ(MoveFileRetry(Path("src"), Path("dst"), row.retries, sleep), row.expected);
    EXPECT_EQ(sleeps, row.sleeps);
    // The source must remain exactly when the move failed, so a failed move never loses the file.
    EXPECT_EQ(fs::exists(Path("src")), !row.expected);
    fs::remove_all(Path("src"));
    fs::remove_all(Path("dst"));
  }
}

TEST_F(FileUtilsTest, GetFileSize64) {
  WriteFile(Path("small"), std::string(12345, 'z'));
  WriteFile(Path("empty"), "");
  fs::create_directory(Path("folder"));
  // Sparse: takes no disk space but needs 64 bits.
  WriteFile(Path("big"), "");
  // The file is sized to 5 × 2^30 + 3 = 5368709123 bytes, which does not fit in 32 bits, so
  // truncation would show as a wrong size.
  fs::resize_file(Path("big"), 5LL * 1024 * 1024 * 1024 + 3);
  const std::pair<std::string, int64_t> rows[] = {
      {Path("small"), 12345},  // control
      {Path("empty"), 0},
      {Path("big"), 5LL * 1024 * 1024 * 1024 + 3},
      {Path("folder"), 0},
      {Path("missing"), -1},
      {"", -1},
  };
  for (const auto& [path, expected] : rows) EXPECT_EQ(GetFileSize64(path), expected) << path;
}

TEST_F(FileUtilsTest, DeleteTreeRemovesLinksButNotWhatTheyPointAt) {
  fs::create_directories(Path("tree/sub/deeper"));
  WriteFile(Path("tree/a.txt"), "a");
  WriteFile(Path("tree/sub/deeper/b.txt"), "b");
  WriteFile(Path("tree/sub/readonly"), "r");
  chmod(Path("tree/sub/readonly").c_str(), 0444);
  fs::create_directories(Path("outside/precious"));
  WriteFile(Path("outside/precious/keep"), "keep");
  fs::create_directory_symlink(Path("outside"), Path("tree/sub/to_outside"));
  fs::create_symlink(Path("outside/precious/keep"), Path("tree/to_file"));

  // Links inside the tree, to a folder and to a file, are removed as links. The read-only file is
  // removed too, and the trailing slash on the name is accepted.
  EXPECT_TRUE(DeleteTree(Path("tree/")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("tree"))));
  EXPECT_EQ(ReadFile(Path("outside/precious/keep")), "keep");

  // The named folder itself a link (to a folder, to a file, dangling): refused,
  // the link and what it points at stay.
  fs::create_directory_symlink(Path("outside"), Path("linked"));
  fs::create_symlink(Path("outside/precious/keep"), Path("linked_file"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  for (const char* name : {"linked", "linked_file", "dangling"}) {
    for (const char* suffix : {"", "/"}) {
      EXPECT_FALSE(DeleteTree(Path(name) + suffix)) << name << suffix;
      // Whether written with or without a trailing slash, a top-level link is refused and stays a
      // link, including one to a file or a dangling one.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path(name)))) << name << suffix;
    }
  }
  EXPECT_EQ(ReadFile(Path("outside/precious/keep")), "keep");

  EXPECT_TRUE(DeleteTree(Path("missing/")));
  EXPECT_FALSE(DeleteTree(""));
  EXPECT_FALSE(DeleteTree(Path("outside/precious/keep")));  // a file is not a folder
  EXPECT_TRUE(fs::exists(Path("outside/precious/keep")));
}

// The root cases run in a child confined to a throw-away root folder, so a
// fault cannot reach the real file system.
TEST_F(FileUtilsTest, DeleteTreeOfTheRootTouchesNothing) {
  // chroot requires root; without it the case is skipped rather than run against the real root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to confine the child with chroot";
  fs::create_directories(Path("root/sub"));
  WriteFile(Path("root/marker"), "m");
  WriteFile(Path("root/sub/marker"), "m");
  fs::create_directory_symlink("/", Path("root/link_to_root"));
  std::string root = Path("root");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 100 marks a failed confinement, which the parent sees as a non-zero status.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(100);
    int failures = 0;
    const char* rootPaths[] = {"/", "//", "\\", "/sub/../", "/./"};
    // Each spelling of the root must report success; the markers checked after the child exits
    // prove nothing was deleted.
    for (const char* path : rootPaths) failures += DeleteTree(path) ? 0 : 1;
    // A link to the root is refused and stays, and so does the root.
    failures += DeleteTree("/link_to_root/") ? 1 : 0;
    // _exit ends the child without running the parent's exit handlers, and the number of failures
    // becomes the exit status.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A zero status means every root spelling returned true and the link to the root was refused.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::exists(Path("root/marker")));
  EXPECT_TRUE(fs::exists(Path("root/sub/marker")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(Path("root/link_to_root"))));
}

TEST_F(FileUtilsTest, ClearReadOnlyAddsOwnerWrite) {
  WriteFile(Path("ro"), "x");
  chmod(Path("ro").c_str(), 0444);
  EXPECT_TRUE(ClearReadOnly(Path("ro")));
  struct stat st {};
  ASSERT_EQ(stat(Path("ro").c_str(), &st), 0);
  // Only the owner write bit is added: 0444 becomes 0644, and the group and other bits are
  // unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(ClearReadOnly(Path("missing")));
}

TEST_F(FileUtilsTest, GetFileModifiedTimeAbsoluteAndBesideTheProgram) {
  // A fixed time is stamped on both access and modification times, so the helper's result can be
  // compared exactly.
  constexpr int64_t kWhen = 1489068333;
  auto touch = [&](const std::string& path) {
    WriteFile(path, "x");
    struct timespec times[2] = {{kWhen, 0}, {kWhen, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  touch(Path("f"));
  int64_t seconds = 0;
  EXPECT_TRUE(GetFileModifiedTime(Path("f"), seconds));
  EXPECT_EQ(seconds, kWhen);
  EXPECT_FALSE(GetFileModifiedTime(Path("missing"), seconds));
  EXPECT_FALSE(GetFileModifiedTime("", seconds));

  // The pid keeps the name unique; the file is placed beside the test binary to check how a bare
  // relative name is resolved.
  std::string name = "nrob_mtime_" + std::to_string(getpid());
  std::string besideProgram = GetModuleFolder() + "/" + name;
  touch(besideProgram);
  seconds = 0;
  // A bare name is looked up in the program's folder, not the current directory, for the read to
  // find the stamped file.
  EXPECT_TRUE(GetFileModifiedTime(name, seconds));
  EXPECT_EQ(seconds, kWhen);
  unlink(besideProgram.c_str());
}

TEST(ModuleFolderTest, IsTheFolderOfThisProgram) {
  std::string folder = GetModuleFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  // The test binary is expected to be named util_tests and to sit in the returned folder. A second
  // call must return the same text.
  EXPECT_TRUE(fs::exists(folder + "/util_tests"));
  EXPECT_EQ(GetModuleFolder(), folder);
}

TEST_F(FileUtilsTest, CanWriteFolderTestsTheNearestExistingAncestor) {
  EXPECT_TRUE(CanWriteFolder(dir_.path()));  // control
  EXPECT_TRUE(CanWriteFolder(Path("not/yet")));
  // Probing a path that does not exist yet tests its nearest existing ancestor, here the temp
  // folder. The probe must create nothing.
  EXPECT_FALSE(fs::exists(Path("not")));    // probing creates no folders
  EXPECT_TRUE(Names(dir_.path()).empty());  // and leaves no probe file

  // The nearest existing ancestor is a file: nothing can be created in it, and
  // the search must not go on to the writable folder above.
  WriteFile(Path("file"), "x");
  // The search stops at the first existing ancestor, "file". Because a file can hold no entries,
  // the answer is false even though the temp folder above is writable.
  EXPECT_FALSE(CanWriteFolder(Path("file/a/b")));

  EXPECT_FALSE(CanWriteFolder("/proc/self/nrob/a"));  // exists, cannot take files
  EXPECT_FALSE(CanWriteFolder("nrob_no_such_relative_folder/a"));
  EXPECT_FALSE(CanWriteFolder(""));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"file"});
}

TEST_F(FileUtilsTest, CanWriteFolderNeverWritesThroughAPlantedLink) {
  WriteFile(Path("victim"), "keep me");
  fs::create_directory(Path("shared"));
  // Links under every probe name this call can use.
  auto now = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
  // 32 names are covered, from one second before now to 30 seconds after. Each name is the current
  // time in seconds truncated to 32 bits, read as a signed number, matching the probe names this
  // test expects.
  for (int32_t t = now - 1; t <= now + 30; ++t) {
    fs::create_symlink(Path("victim"), Path("shared/obtest_" + std::to_string(t) + ".nrob"));
  }
  // With every expected probe name taken by a link, the call must report failure rather than write
  // through any link; victim's content proves it did not.
  EXPECT_FALSE(CanWriteFolder(Path("shared")));
  EXPECT_EQ(ReadFile(Path("victim")), "keep me");
}

}  // namespace
}  // namespace nrob
