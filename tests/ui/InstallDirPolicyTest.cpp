/*
 * Exercises the install-folder policy. DetectLauncher reads a settings file and then a key file in
 * a common data folder to find a launcher already installed. ProposeInstallDir,
 * FirstDriveInstallDir and HiddenInstallDir pick a folder from candidate roots; CheckInstallDir
 * classifies one, TipFor turns that result into the tip shown, and PickedInstallDir appends a
 * fixed folder to a user's choice. Space and write tests use fixed-size tmpfs mounts made inside a
 * temporary folder and skip when the private mount namespace could not be entered.
 */
#include "ui/InstallDirPolicy.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FileBytes.h"
#include "support/PrivateMounts.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;

// Full disks and read-only folders need real file systems: this binary runs
// in a mount namespace of its own.
NROB_PRIVATE_MOUNTS_AT_LOAD(kMounts);

// The folder appended to a root whenever a root is chosen, as the expectations below show.
constexpr char kRootFolder[] = "/Nerio网络/NerioOrbis";

class InstallDirPolicyTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& relative) const { return dir_.Join(relative); }

  // A tmpfs of `size` ("100m") on the new folder `name`; with `readOnly` it
  // holds the folder "game" and is then made read-only.
  std::string MountTmpfs(const std::string& name, const std::string& size, bool readOnly = false) {
    std::string path = Path(name);
    // A failed mount still returns the path; "game" and the read-only step happen only on success.
    if (mounts_.Mount(path, size) && readOnly) {
      // Made before the mount turns read-only, since nothing can be created in it afterwards.
      fs::create_directory(path + "/game");
      mounts_.MakeReadOnly(path);
    }
    return path;
  }

  void WriteSettings(const std::string& installPath) {
    fs::create_directories(Path("common"));
    // DetectLauncher takes InstallPath from this file when it counts and falls back to the key
    // file otherwise.
    WriteFileBytes(Path("common/NerioLaucher.ini"), "[Nerio-Launcher]\nInstallPath=" + installPath + "\n");
  }
  void WriteKey(const std::string& instPath) {
    fs::create_directories(Path("common"));
    WriteFileBytes(Path("common/NerioLauncher.key"),
                   "[SOFTWARE\\NerioLauncher]\nInstPath=" + instPath + "\n");
  }

  TempDir dir_{"nrob_policy_"};
  // Declared after dir_, so it is destroyed first, before the folder it mounts inside is removed.
  test::TmpfsMounts mounts_;
};

// Skips rather than fails, reporting kMounts.why as the reason.
#define NEED_MOUNTS()              \
  do {                             \
    if (!kMounts.entered) {        \
      GTEST_SKIP() << kMounts.why; \
    }                              \
  } while (false)

TEST_F(InstallDirPolicyTest, SettingsFileCountsOnlyForAPlainExistingFile) {
  fs::create_directories(Path("Games/Platform"));
  WriteFileBytes(Path("Games/Platform/start.exe"), "x");
  fs::create_symlink(Path("Games/Platform/start.exe"), Path("Games/link.exe"));
  // Whatever the settings file says that does not count, the key file decides.
  fs::create_directories(Path("keyed"));
  WriteFileBytes(Path("keyed/NerioLauncher.exe"), "x");
  WriteKey(Path("keyed"));
  // The result every refused settings entry must fall back to.
  const LauncherDetection fromKey{true, Path("keyed/NerioLauncher.exe"), Path("keyed")};

  struct Case {
    std::string installPath;
    LauncherDetection expected;
  };
  // Only an absolute path to an existing regular file, without dot components, is taken; a doubled
  // slash stays in the file path but collapses in the folder.
  const Case cases[] = {
      {Path("Games/Platform/start.exe"), {true, Path("Games/Platform/start.exe"), Path("Games/Platform")}},
      {Path("Games//Platform/start.exe"), {true, Path("Games//Platform/start.exe"), Path("Games/Platform")}},
      {Path("Games/Platform"), fromKey},                                        // a folder
      {Path("Games/link.exe"), fromKey},                                        // a link to the file
      {"/", fromKey},                                                           // the root folder
      {Path("Games/Platform/missing.exe"), fromKey},                            // nothing there
      {Path("Games/Platform/../Platform/start.exe"), fromKey},                  // dot components
      {fs::relative(Path("Games/Platform/start.exe"), "/").string(), fromKey},  // relative
      {"", fromKey},
  };
  for (const Case& c : cases) {
    // Each case rewrites the settings file while the key file stays, so each refused entry falls
    // through to it.
    WriteSettings(c.installPath);
    LauncherDetection got = DetectLauncher(Path("common"));
    EXPECT_EQ(got.found, c.expected.found) << c.installPath;
    EXPECT_EQ(got.launcherExePath, c.expected.launcherExePath) << c.installPath;
    EXPECT_EQ(got.installDir, c.expected.installDir) << c.installPath;
  }
}

TEST_F(InstallDirPolicyTest, KeyFileGivesTheFolderAndALauncherOnlyWhenOneIsThere) {
  fs::create_directories(Path("with"));
  WriteFileBytes(Path("with/NerioLauncher.exe"), "x");
  fs::create_directories(Path("without"));
  fs::create_directories(Path("linked"));
  fs::create_symlink(Path("with/NerioLauncher.exe"), Path("linked/NerioLauncher.exe"));
  fs::create_directories(Path("folder/NerioLauncher.exe"));

  struct Case {
    std::string instPath;
    LauncherDetection expected;
  };
  // The folder is kept as written, trailing slash included, even when missing; a launcher is
  // reported only when it is a regular file there.
  const Case cases[] = {
      {Path("with"), {true, Path("with/NerioLauncher.exe"), Path("with")}},
      {Path("with/"), {true, Path("with/NerioLauncher.exe"), Path("with/")}},
      {Path("without"), {false, "", Path("without")}},
      {Path("linked"), {false, "", Path("linked")}},
      {Path("folder"), {false, "", Path("folder")}},
      {Path("missing"), {false, "", Path("missing")}},
      // Outside input too: only a plain absolute folder of its own is taken.
      {"with", {}},  // relative: it would be taken in whatever folder the program runs
      {"/", {}},
      {"/usr", {}},
      {"/home/alice", {}},
      {Path("with/../with"), {}},
  };
  for (const Case& c : cases) {
    WriteKey(c.instPath);
    LauncherDetection got = DetectLauncher(Path("common"));
    EXPECT_EQ(got.found, c.expected.found) << c.instPath;
    EXPECT_EQ(got.launcherExePath, c.expected.launcherExePath) << c.instPath;
    EXPECT_EQ(got.installDir, c.expected.installDir) << c.instPath;
  }

  // Nothing recorded anywhere, or no common data folder.
  fs::remove(Path("common/NerioLauncher.key"));
  // An empty common folder gives the empty result as well.
  for (const std::string& common : {Path("common"), std::string()}) {
    LauncherDetection got = DetectLauncher(common);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.launcherExePath, "");
    EXPECT_EQ(got.installDir, "");
  }
}

TEST_F(InstallDirPolicyTest, ProposalNeedsMoreThanTheSpaceValidationAccepts) {
  NEED_MOUNTS();
  // An install root whose top-level folder is missing, like a drive that is not there.
  const std::string missing = "/nrob_no_such_top_level/games";
  // The missing root depends on this folder being absent.
  ASSERT_FALSE(fs::exists("/nrob_no_such_top_level"));
  const std::string small = MountTmpfs("small", "100m");
  const std::string big = MountTmpfs("big", "200m");
  // 150 MiB is 157286400 bytes, which CheckInstallDir must report as kInstallSpaceNeeded below.
  const std::string exact = MountTmpfs("exact", "150m");  // 150 MiB free, to the byte
  const std::vector<std::string> roots = {missing, small, big};

  // The missing root is passed over and small has only 100 MiB, so big is the one root with enough
  // room.
  EXPECT_EQ(ProposeInstallDir("", roots), big + kRootFolder);
  // A requested folder on a root without room is replaced, while one on big is kept as given.
  EXPECT_EQ(ProposeInstallDir(small + "/mine", roots), big + kRootFolder);
  EXPECT_EQ(ProposeInstallDir(big + "/mine", roots), big + "/mine");       // kept
  EXPECT_EQ(ProposeInstallDir(big + "/mi?ne", roots), big + kRootFolder);  // not a valid path
  // The root's trailing slash is not doubled when the folder is appended.
  EXPECT_EQ(ProposeInstallDir("", {big + "/"}), big + kRootFolder);
  // No root has room, so nothing is proposed.
  EXPECT_EQ(ProposeInstallDir("", {missing, small}), "");

  // Exactly 150 MiB: refused by the proposal, accepted by validation.
  uint64_t freeBytes = 0;
  EXPECT_EQ(ProposeInstallDir(exact + "/mine", {exact}), "");
  EXPECT_EQ(CheckInstallDir(exact + "/mine", &freeBytes), InstallDirCheck::Valid);
  EXPECT_EQ(freeBytes, kInstallSpaceNeeded);

  // Space is not weighed here: in these cases the first absolute root whose top-level folder
  // exists is taken, even one not yet created.
  EXPECT_EQ(FirstDriveInstallDir(roots), small + kRootFolder);
  EXPECT_EQ(FirstDriveInstallDir({Path("not/yet"), small}), Path("not/yet") + kRootFolder);
  EXPECT_EQ(FirstDriveInstallDir({missing, "relative"}), "");
}

TEST_F(InstallDirPolicyTest, HiddenInstallerTriesBesideItselfThenTheFirstWritableRoot) {
  NEED_MOUNTS();
  const std::string small = MountTmpfs("small", "100m");
  const std::string big = MountTmpfs("big", "200m");
  const std::string readOnly = MountTmpfs("ro", "200m", true);

  // The folder beside the program's own: parent of "app/bin" plus "NerioOrbis", since big has
  // room.
  EXPECT_EQ(HiddenInstallDir(big + "/app/bin", {small}), big + "/app/NerioOrbis");
  // Too little room beside the program; roots are taken for any free space.
  EXPECT_EQ(HiddenInstallDir(small + "/app/bin", {"/nrob_no_such_top_level/x", readOnly, small, big}),
            small + kRootFolder);
  // Read-only both beside the program and as a root, so nothing is chosen.
  EXPECT_EQ(HiddenInstallDir(readOnly + "/game/bin", {readOnly}), "");
  EXPECT_EQ(HiddenInstallDir("", {}), "");
  // Beside a program in a system folder ("/usr/NerioOrbis") is no install folder.
  EXPECT_EQ(HiddenInstallDir("/usr/bin", {big}), big + kRootFolder);
  // Nor is "/" or a system folder proposed as it stands.
  EXPECT_EQ(ProposeInstallDir("/", {big}), big + kRootFolder);
  EXPECT_EQ(ProposeInstallDir("/opt", {big}), big + kRootFolder);
}

TEST_F(InstallDirPolicyTest, CheckInstallDirRows) {
  NEED_MOUNTS();
  const std::string small = MountTmpfs("small", "100m");
  const std::string big = MountTmpfs("big", "200m");
  const std::string readOnly = MountTmpfs("ro", "200m", true);
  struct Case {
    std::string dir;
    InstallDirCheck expected;
  };
  // A folder not yet there is judged by its nearest existing ancestor; '?', ':', relative paths
  // and a missing top-level folder are Invalid.
  const Case cases[] = {
      {big, InstallDirCheck::Valid},
      {big + "/not/there/yet", InstallDirCheck::Valid},  // its writable ancestor decides
      {small + "/game", InstallDirCheck::NoSpace},
      {readOnly + "/game", InstallDirCheck::NotWritable},
      {readOnly + "/game/not/there", InstallDirCheck::NotWritable},
      {big + "/a?b/game", InstallDirCheck::Invalid},
      {big + "/a:b", InstallDirCheck::Invalid},
      {"games/NerioOrbis", InstallDirCheck::Invalid},
      {"/nrob_no_such_top_level/NerioOrbis", InstallDirCheck::Invalid},
      {"", InstallDirCheck::Invalid},
  };
  for (const Case& c : cases) {
    // Preset to 1 so the test sees Invalid reset it to 0; a null pointer must be accepted as well.
    uint64_t freeBytes = 1;
    EXPECT_EQ(CheckInstallDir(c.dir, &freeBytes), c.expected) << c.dir;
    EXPECT_EQ(CheckInstallDir(c.dir, nullptr), c.expected) << c.dir;
    if (c.expected == InstallDirCheck::Invalid) {
      EXPECT_EQ(freeBytes, 0u) << c.dir;
    }
  }
  uint64_t freeBytes = 0;
  CheckInstallDir(big, &freeBytes);
  // 200 << 20 is 209715200 bytes, the whole tmpfs, since nothing was written to it.
  EXPECT_EQ(freeBytes, 200u << 20);
  CheckInstallDir(small + "/x", &freeBytes);
  EXPECT_EQ(freeBytes, 100u << 20);
}

TEST(InstallDirTipTest, TextColourAndButtonPerResult) {
  struct Case {
    InstallDirCheck check;
    uint64_t freeBytes;
    const char* text;
    uint32_t color;
    bool enabled;
  };
  // Valid shows required and free space in the plain colour with install enabled; 1073741824 bytes
  // is shown as 1.00GB. Each failure shows its own fixed message in the error colour with install
  // disabled.
  const Case cases[] = {
      {InstallDirCheck::Valid, 1073741824, "所需磁盘空间：150.00MB          可用磁盘空间：1.00GB", 0xFF444343,
       true},
      {InstallDirCheck::Valid, kInstallSpaceNeeded, "所需磁盘空间：150.00MB          可用磁盘空间：150.00MB",
       0xFF444343, true},
      {InstallDirCheck::Invalid, 0, "安装目录无效，请选择正确的目录", 0xFFFF0000, false},
      {InstallDirCheck::NoSpace, 5, "该磁盘剩余空间不足，请选择其他目录安装", 0xFFFF0000, false},
      {InstallDirCheck::NotWritable, 1073741824, "该目录权限不足，请选择其他目录安装", 0xFFFF0000, false},
  };
  for (const Case& c : cases) {
    InstallDirTip tip = TipFor(c.check, c.freeBytes);
    EXPECT_EQ(tip.text, c.text);
    EXPECT_EQ(tip.color, c.color) << c.text;
    EXPECT_EQ(tip.installEnabled, c.enabled) << c.text;
  }
}

TEST(PickedInstallDirTest, AppendsTheFolderToWhatWasPicked) {
  // A trailing slash is not doubled, "/" gets just the folder, and an empty choice stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/Games", "/data/Games/NerioOrbis"},
      {"/data/Games/", "/data/Games/NerioOrbis"},
      {"/", "/NerioOrbis"},
      {"", ""},
  };
  for (const auto& [chosen, expected] : cases) EXPECT_EQ(PickedInstallDir(chosen), expected) << chosen;
}

}  // namespace
}  // namespace nrob
