/*
 * Tests the install hand-off helpers against real files and processes in a fresh temporary folder.
 * Argument building is checked by value. RunAndWait is checked for blocking until the child ends
 * and for its error codes. IsSafeToClean is checked against a table of accepted and refused
 * folders. CleanOldInstall is checked for ending processes run from inside the folder and for
 * deleting exactly a fixed list of names, and a refused clean must change nothing.
 * WritePromotionId is checked for its bytes and for the targets it refuses.
 */
#include "ui/InstallHandOff.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "util/ProcessUtils.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;

// Each test gets its own TempDir, and Path joins a relative name under it, so the tests share no
// files.
class InstallHandOffTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  TempDir dir_{"nrob_handoff_"};
};

// The folder goes into "/unpack=" as one element without quoting or escaping, so spaces, quotes
// and non-ASCII bytes pass through unchanged. The launcher id is printed in decimal, including a
// negative one.
TEST(InstallHandOffArgumentsTest, ArgumentVectors) {
  EXPECT_EQ(InstallerArguments("/opt/games/Nerio网络/NerioOrbis"),
            (std::vector<std::string>{"/S", "/unpack=/opt/games/Nerio网络/NerioOrbis", "/launch=off"}));
  EXPECT_EQ(InstallerArguments("/a b/\"x\""),
            (std::vector<std::string>{"/S", "/unpack=/a b/\"x\"", "/launch=off"}));
  EXPECT_EQ(LauncherArguments(1007), (std::vector<std::string>{"-i", "1007", "-d"}));
  EXPECT_EQ(LauncherArguments(-5), (std::vector<std::string>{"-i", "-5", "-d"}));
}

TEST_F(InstallHandOffTest, RunAndWaitReturnsWhenTheChildHasEnded) {
  // The child writes its file only after a pause: found at once only when the
  // call really waited. Its exit status does not matter.
  const std::string out = Path("out");
  // Under sh -c, "sh" becomes $0, "a b" becomes $1 and out becomes $2. The expected 0 despite exit
  // 3 shows that the result reflects only whether the run succeeded.
  EXPECT_EQ(RunAndWait("/bin/sh", {"-c", "sleep 0.3; printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "a b", out}),
            0);
  EXPECT_EQ(ReadFileBytes(out), "a b");

  // Both a missing program and an empty path come back as ENOENT rather than as a child's status.
  EXPECT_EQ(RunAndWait(Path("missing"), {"/S"}), ENOENT);
  EXPECT_EQ(RunAndWait("", {}), ENOENT);
}

TEST_F(InstallHandOffTest, IsSafeToCleanRows) {
  // Fixture tree: a real folder, a link to it inside the root, a dangling link, a link to the
  // whole root, and a separate launcher folder.
  fs::create_directories(Path("root/real/sub"));
  fs::create_directory_symlink(Path("root/real"), Path("root/link"));
  fs::create_symlink(Path("root/nowhere"), Path("root/dangling"));
  fs::create_directory_symlink(Path("root"), Path("rootlink"));
  fs::create_directories(Path("launcher"));
  const std::vector<std::string> roots = {Path("root")};
  const std::string launcher = Path("launcher");

  struct Case {
    std::string dir;
    std::vector<std::string> roots;
    std::string launcherFolder;
    bool safe;
  };
  // By these rows, a folder is accepted only below a root or at or under the launcher folder, with
  // no link or ".." along it. Trailing, doubled and "." separators are accepted, and a root
  // reached through a link also works. Relative, empty and the root itself are refused.
  std::vector<Case> cases = {
      {Path("root/Nerio网络/NerioOrbis"), roots, "", true},  // control: not there yet
      {Path("root/real"), roots, "", true},
      {Path("root/real/sub/"), roots, "", true},
      {Path("root//real/./sub"), roots, "", true},
      {Path("root/real"), {Path("rootlink")}, "", true},  // a root given through a link
      {Path("launcher/NerioOrbis"), {}, launcher, true},
      {Path("launcher/NerioOrbis"), {}, "", false},
      {Path("launcher"), {}, launcher, true},  // the launcher folder itself: a reinstall goes there
      {Path("root"), roots, "", false},        // the root itself
      {Path("other/NerioOrbis"), roots, launcher, false},
      {Path("root/link"), roots, "", false},
      {Path("root/link/sub"), roots, "", false},
      {Path("rootlink/real"), roots, "", false},
      {Path("root/dangling"), roots, "", false},
      {Path("root/real/../real"), roots, "", false},
      {Path("root/.."), roots, "", false},
      {"root/real", roots, "", false},
      {"", roots, "", false},
      {"/", {"/"}, "/", false},
      {"/opt/games/Nerio网络/NerioOrbis", {"/opt/games"}, "", true},
      {"/mnt/NerioOrbis", {"/mnt"}, "", true},
      {"/mnt", {"/"}, "/", false},
  };
  // Each system folder and a child of it, inside a root that holds it.
  for (const char* top : {"bin", "boot", "dev", "etc", "home", "lib", "lib64", "libx32", "opt", "proc",
                          "root", "run", "sbin", "srv", "sys", "tmp", "usr", "var"}) {
    // Every listed system folder is refused even when a root or the launcher folder names it
    // exactly.
    std::string folder = std::string("/") + top;
    cases.push_back({folder, {"/"}, "/", false});
    cases.push_back({folder + "/child", {folder}, folder, false});
  }
  cases.push_back({"/home/alice/Games/X", {"/home/alice/Games"}, "", true});
  // The failure message shows only the first root, which is enough because every row has at most
  // one.
  for (const Case& c : cases) {
    EXPECT_EQ(IsSafeToClean(c.dir, c.roots, c.launcherFolder), c.safe)
        << c.dir << " roots " << (c.roots.empty() ? "" : c.roots[0]) << " launcher " << c.launcherFolder;
  }
}

TEST_F(InstallHandOffTest, CleanOldInstallEndsItsProcessesAndRemovesExactlyTheList) {
  const std::string root = Path("root");
  const std::string dir = root + "/Nerio网络/NerioOrbis";
  const std::string sibling = root + "/Nerio网络/NerioOrbis2";
  // The first two names are folders and the rest are files; the loop below writes indices 2 to 8.
  const char* const removed[] = {"bin",          "patch",          "NerioLauncher.exe",
                                 "ywupdate.ini", "uninst.exe",     "Launcher.ini",
                                 "tg.id",        "preference.ini", "GameSettings.ini"};
  // Near misses differ by case or suffix, so removal must match names exactly.
  const char* const kept[] = {"game.dat", "data/keep", "NerioLauncher.exe.bak", "Bin/keep"};
  // The sibling's name starts with the same text as dir, so a prefix match would wrongly end its
  // process.
  for (const std::string& folder : {dir, sibling}) {
    fs::create_directories(folder + "/bin/sub");
    // The sleep copy runs from inside each folder, which is how a process counts as belonging to
    // it.
    fs::copy_file("/bin/sleep", folder + "/bin/sleep");
    fs::permissions(folder + "/bin/sleep", fs::perms::owner_all);
    WriteFileBytes(folder + "/bin/sub/x", "x");
  }
  fs::create_directories(dir + "/patch/deep");
  WriteFileBytes(dir + "/patch/deep/p", "p");
  for (int i = 2; i < 9; ++i) WriteFileBytes(dir + "/" + removed[i], "old");
  fs::create_directories(dir + "/data");
  fs::create_directories(dir + "/Bin");
  for (const char* name : kept) WriteFileBytes(dir + "/" + name, "keep");

  pid_t inside = -1;
  pid_t beside = -1;
  ASSERT_EQ(RunProgram(dir + "/bin/sleep", {"30"}, &inside), 0);
  ASSERT_EQ(RunProgram(sibling + "/bin/sleep", {"30"}, &beside), 0);

  EXPECT_TRUE(CleanOldInstall(dir, {root}, ""));

  int status = 0;
  // A 3000 ms limit gives the kill time to land, and WIFSIGNALED shows a signal ended the process.
  EXPECT_TRUE(WaitProgram(inside, 3000, &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  // A 0 ms wait returns false while the process still runs; it is then killed and reaped so no 30
  // s sleep outlives the test.
  EXPECT_FALSE(WaitProgram(beside, 0, nullptr)) << "the process beside the folder was ended";
  kill(beside, SIGKILL);
  WaitProgram(beside, -1, nullptr);

  // symlink_status also counts a dangling link as still there.
  for (const char* name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + name))) << name;
  for (const char* name : kept) EXPECT_EQ(ReadFileBytes(dir + "/" + name), "keep") << name;
  EXPECT_TRUE(fs::exists(sibling + "/bin/sub/x"));

  // A "patch" that is a link to elsewhere: neither followed nor removed.
  fs::create_directories(Path("elsewhere"));
  WriteFileBytes(Path("elsewhere/precious"), "p");
  // The first clean removed "patch", which frees the name for the planted link.
  fs::create_directory_symlink(Path("elsewhere"), dir + "/patch");
  EXPECT_TRUE(CleanOldInstall(dir, {root}, ""));
  EXPECT_EQ(ReadFileBytes(Path("elsewhere/precious")), "p");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir + "/patch")));
}

TEST_F(InstallHandOffTest, CleanOldInstallRefusedTouchesNothing) {
  fs::create_directories(Path("root/real/bin"));
  WriteFileBytes(Path("root/real/tg.id"), "keep");
  fs::create_directory_symlink(Path("root/real"), Path("root/link"));
  pid_t pid = -1;
  fs::copy_file("/bin/sleep", Path("root/real/bin/sleep"));
  fs::permissions(Path("root/real/bin/sleep"), fs::perms::owner_all);
  ASSERT_EQ(RunProgram(Path("root/real/bin/sleep"), {"30"}, &pid), 0);

  // One call reaches the folder through a link and the other passes a root that does not hold it;
  // both must be refused before any process is ended.
  EXPECT_FALSE(CleanOldInstall(Path("root/link"), {Path("root")}, ""));
  EXPECT_FALSE(CleanOldInstall(Path("root/real"), {Path("other")}, ""));
  EXPECT_FALSE(WaitProgram(pid, 0, nullptr)) << "a refused clean ended a process";
  kill(pid, SIGKILL);
  WaitProgram(pid, -1, nullptr);
  EXPECT_TRUE(fs::is_directory(Path("root/real/bin")));
  EXPECT_EQ(ReadFileBytes(Path("root/real/tg.id")), "keep");
}

TEST_F(InstallHandOffTest, WritePromotionIdWritesBomAndIdOnly) {
  const std::string folder = Path("new/folder");
  ASSERT_TRUE(WritePromotionId(folder, "ch_12345"));
  // The file holds the UTF-8 byte order mark followed by the id, with no newline.
  EXPECT_EQ(ReadFileBytes(folder + "/tg.id"),
            "\xEF\xBB\xBF"
            "ch_12345");
  ASSERT_TRUE(WritePromotionId(folder, "7"));  // truncated, not appended
  EXPECT_EQ(ReadFileBytes(folder + "/tg.id"),
            "\xEF\xBB\xBF"
            "7");

  // A link planted under the name is not written through.
  WriteFileBytes(Path("target"), "mine");
  fs::create_directories(Path("planted"));
  fs::create_symlink(Path("target"), Path("planted/tg.id"));
  // A link already at tg.id makes the write fail instead of changing its target.
  EXPECT_FALSE(WritePromotionId(Path("planted"), "9"));
  EXPECT_EQ(ReadFileBytes(Path("target")), "mine");

  WriteFileBytes(Path("file"), "f");
  EXPECT_FALSE(WritePromotionId(Path("file"), "9"));  // not a folder
  EXPECT_FALSE(WritePromotionId("", "9"));
}

}  // namespace
}  // namespace nrob
