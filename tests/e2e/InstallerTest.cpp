// The real installer, hidden, as a script or a user at a terminal runs it:
// the configuration and the package from nginx on three loopback addresses
// (port 80, in a network namespace of the test binary's own), the demo
// package and launcher, the log receiver on port 8080. Each test copies the
// program into its own folder, so that the folder beside it (where an
// unattended install goes) is the test's.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servers/TestServers.h"
#include "support/DemoPackage.h"
#include "support/FileBytes.h"
#include "support/PrivateMounts.h"
#include "support/PrivateNetwork.h"
#include "support/SpawnWithEnvironment.h"
#include "support/TempDir.h"
#include "support/TextCount.h"
#include "support/UpdateSite.h"

NROB_PRIVATE_NETWORK_AT_LOAD(g_network);
NROB_PRIVATE_MOUNTS_AT_LOAD(g_mounts);

namespace nrob {
namespace {

namespace fs = std::filesystem;
using test::LogReceiver;
using test::NginxServer;

constexpr char kSignKey[] = "k3y-of-the-tests";
constexpr char kLogAddress[] = "127.0.0.4";

using test::CountOf;

// Runs `until` every 20 ms for up to `limitMs`; whether it held.
bool WaitFor(const std::function<bool()>& until, int limitMs) {
  for (int waited = 0; waited <= limitMs; waited += 20) {
    if (until()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return until();
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network.entered) GTEST_SKIP() << g_network.why;
    for (const char* folder : {"web", "prog/bin", "common", "roots", "run"})
      fs::create_directories(Path(folder));
    InstallProgram(Path("prog/bin"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  // Where the unattended install goes: beside the program's folder.
  std::string InstallDir() const { return fs::path(programPath_).parent_path().parent_path() / "NerioOrbis"; }
  std::string PackagePath() const { return InstallDir() + "/nrinstaller.exe"; }

  void InstallProgram(const std::string& folder) {
    programPath_ = folder + "/nrob";
    fs::copy_file(NROB_BINARY, programPath_, fs::copy_options::overwrite_existing);
    chmod(programPath_.c_str(), 0755);
  }

  // The demo package with `filler` bytes of game data, and the configuration
  // naming it (with a wrong digest unless `rightMd5`).
  void Publish(uint64_t filler, bool rightMd5 = true) {
    std::string error;
    ASSERT_TRUE(MakeDemoPackage(Path("web/package.bin"), filler, &md5_, &error)) << error;
    packageSize_ = fs::file_size(Path("web/package.bin"));
    test::WriteInstallConfiguration(Path("web"), rightMd5 ? md5_ : test::kWrongMd5);
  }

  // nginx for the update host (127.0.0.1) and the package's three sources.
  void StartNginx(const std::string& extraConfig = "") {
    test::StartUpdateSite(nginx_, Path("web"), extraConfig);
  }

  void WriteSettings(const std::string& installRoots, const std::string& extra = "") {
    WriteFileBytes(Path("settings.ini"),
                   "[paths]\nCommonData=" + Path("common") + "\nInstallRoots=" + installRoots +
                       "\n[update]\nHost=127.0.0.1\nSecondHost=127.0.0.9\n"
                       "[spare]\nDefault=127.0.0.2;127.0.0.3\n"
                       "[dns]\nPublicResolvers=127.0.0.53\nOperatorResolvers=127.0.0.53\n"
                       "[downloadlog]\nHost=" +
                       std::string(kLogAddress) + "\nKey=" + kSignKey +
                       "\n[resources]\nPromotionId=tg-7\n[log]\nFile=" + Path("nrob.log") + "\n" + extra);
  }

  // Starts the program with `args`; its stdout and stderr go to files.
  pid_t Start(const std::vector<std::string>& args) {
    return test::SpawnWithEnvironment(
        programPath_, args, {"NROB_SETTINGS=" + Path("settings.ini"), "XDG_RUNTIME_DIR=" + Path("run")},
        Path("out"), Path("err"), true);
  }

  // The exit code (128 + signal when killed); -1, with the program killed,
  // after `limitMs`.
  static int Wait(pid_t pid, int limitMs) {
    int status = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitMs);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int Run(const std::vector<std::string>& args, int limitMs = 90000) {
    pid_ = Start(args);
    int code = pid_ > 0 ? Wait(pid_, limitMs) : -1;
    pid_ = -1;
    return code;
  }

  std::string Out() const { return ReadFileBytes(Path("out")); }
  // For failure messages: what the program printed and the end of its log.
  std::string Diagnostics() const {
    std::string err = ReadFileBytes(Path("err"));
    return Out() + "--- end of the log:\n" + err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  }
  bool Exists(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }

  // Body bytes nginx sent of the package so far.
  uint64_t PackageBytesServed() const {
    uint64_t bytes = 0;
    std::istringstream lines(nginx_.AccessLog());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("/package.bin") == std::string::npos) continue;
      bytes += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return bytes;
  }

  TempDir dir_{"nrob-e2e-"};
  std::string programPath_;
  NginxServer nginx_;
  LogReceiver receiver_;
  std::string md5_;
  uint64_t packageSize_ = 0;
  pid_t pid_ = -1;
};

// The whole job: the configuration, the package from three sources, its
// digest, the package run into the folder, "tg.id", the launcher with the
// game id, the package gone, the download log accepted; exit 0. Again with
// "-r 0": it installs over the first and starts no launcher.
TEST_F(InstallerTest, HiddenInstallStartsTheLauncherAndPostsTheDownloadLog) {
  Publish(6 << 20);
  StartNginx();
  ASSERT_TRUE(receiver_.Start(kSignKey, kLogAddress, 8080)) << receiver_.error();
  WriteSettings(Path("roots"));

  ASSERT_EQ(Run({"-h", "-i", "2001"}), 0) << Diagnostics();
  // The launcher runs on its own and may write its record after the installer ended.
  WaitFor([&] { return !DemoLauncherRecord(InstallDir()).empty(); }, 5000);
  std::string record = DemoLauncherRecord(InstallDir());
  EXPECT_EQ(CountOf(record, "\n"), 1u) << record;
  EXPECT_NE(record.find("\"argv\":[\"-i\",\"2001\",\"-d\"]"), std::string::npos) << record;
  EXPECT_EQ(ReadFileBytes(InstallDir() + "/tg.id"), "\xEF\xBB\xBFtg-7");
  EXPECT_EQ(ReadFileBytes(InstallDir() + "/version.txt"), kDemoPackageVersionText);
  EXPECT_EQ(fs::file_size(InstallDir() + "/bin/game.dat"), 6u << 20);
  for (const char* suffix : {"", ".nrdt", ".nrdt.nrmt"})
    EXPECT_FALSE(Exists(PackagePath() + suffix)) << suffix;
  // Every source served part of the package.
  std::set<std::string> servers;
  std::istringstream lines(nginx_.AccessLog());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/package.bin") != std::string::npos) servers.insert(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(servers, (std::set<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  std::vector<test::ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].accepted) << posts[0].reason;
  EXPECT_NE(posts[0].data.find("1.0.2|mini_downloader|GameId:2001"), std::string::npos) << posts[0].data;
  EXPECT_NE(Out().find("nrob: installed into " + InstallDir() + "; the launcher was started"),
            std::string::npos)
      << Diagnostics();

  ASSERT_EQ(Run({"-h", "-i", "2001", "-r", "0"}), 0) << Diagnostics();
  EXPECT_EQ(DemoLauncherRecord(InstallDir()), record) << "no second launcher start";
  EXPECT_EQ(CountOf(ReadFileBytes(InstallDir() + "/install_record.txt"), "\n"), 2u);
  EXPECT_FALSE(Exists(PackagePath()));
}

// SIGKILL in the middle of the download, then a new start: it goes on from
// the meta file. SIGTERM of that run: it saves the meta file and exits at
// once with 143; the third run completes the install.
TEST_F(InstallerTest, KilledOrStoppedDownloadsResumeAndInstall) {
  Publish(40 << 20);
  StartNginx("limit_rate 2m;\nsendfile_max_chunk 64k;\n");
  WriteSettings(Path("roots"));
  std::string meta = PackagePath() + ".nrdt.nrmt";

  pid_ = Start({"-h", "-r", "0"});
  ASSERT_TRUE(WaitFor([&] { return Exists(meta); }, 30000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(pid_, SIGKILL);
  EXPECT_EQ(Wait(pid_, 5000), 128 + SIGKILL);
  pid_ = -1;
  EXPECT_TRUE(Exists(PackagePath() + ".nrdt"));
  EXPECT_TRUE(Exists(meta));
  uint64_t firstRun = PackageBytesServed();
  EXPECT_GT(firstRun, 0u);
  EXPECT_LT(firstRun, packageSize_);

  pid_ = Start({"-h", "-r", "0"});
  ASSERT_TRUE(WaitFor([&] { return PackageBytesServed() > firstRun + (2 << 20); }, 30000));
  auto stopped = std::chrono::steady_clock::now();
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(pid_, 10000), 128 + SIGTERM);
  pid_ = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
  EXPECT_TRUE(Exists(meta));
  EXPECT_NE(Out().find("stopped by signal 15"), std::string::npos) << Diagnostics();
  uint64_t secondRun = PackageBytesServed() - firstRun;

  ASSERT_EQ(Run({"-h", "-r", "0"}), 0) << Diagnostics();
  EXPECT_EQ(fs::file_size(InstallDir() + "/bin/game.dat"), 40u << 20);
  EXPECT_FALSE(Exists(meta));
  uint64_t thirdRun = PackageBytesServed() - firstRun - secondRun;
  // Each run fetched only what was missing (give or take the blocks in flight when it stopped).
  EXPECT_LT(firstRun + secondRun + thirdRun, packageSize_ + (8u << 20));
}

// A second installer leaves at once (exit 0, no window, no box when hidden)
// and the first goes on.
TEST_F(InstallerTest, SecondInstanceLeavesAtOnceAndTheFirstGoesOn) {
  WriteSettings(Path("roots"));  // no server: the first keeps retrying
  pid_t first = Start({"-h"});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor([&] { return Out().find("installing into") != std::string::npos; }, 20000))
      << Diagnostics();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(CountOf(Out(), "installing into"), 1u) << "the second did not start an install";
  int status = 0;
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first is still running";
  kill(first, SIGTERM);
  EXPECT_EQ(Wait(first, 10000), 128 + SIGTERM);
  // The services came up before the install and went down after it, the command layer before the end.
  std::string log = ReadFileBytes(Path("nrob.log"));
  size_t start = log.find("nrob 1.0.2|mini_downloader starting");
  size_t install = log.find("installing into");
  size_t commandLayer = log.find("CCurlWorkshop::UnInit");
  size_t stop = log.find("nrob stopped with exit code 143");
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_LT(start, install);
  EXPECT_LT(install, commandLayer);
  EXPECT_LT(commandLayer, stop);
}

// All configuration servers down: retries every 5 s; when the server comes
// back, the install completes by itself.
TEST_F(InstallerTest, ServersComingBackEndTheRetries) {
  Publish(2 << 20);
  WriteSettings(Path("roots"));
  pid_ = Start({"-h", "-r", "0"});
  ASSERT_TRUE(WaitFor([&] { return Out().find("could not be fetched") != std::string::npos; }, 40000))
      << Diagnostics();
  StartNginx();
  EXPECT_EQ(Wait(pid_, 60000), 0) << Diagnostics();
  pid_ = -1;
  EXPECT_TRUE(Exists(InstallDir() + "/version.txt"));
}

// An unattended run that cannot install says why with its own exit code and
// leaves no damaged package behind.
TEST_F(InstallerTest, UnattendedFailuresExitWithTheirCodes) {
  // The digest does not match: the package and its download files are removed.
  Publish(2 << 20, false);
  StartNginx();
  WriteSettings(Path("roots"));
  EXPECT_EQ(Run({"-h"}), 5) << Diagnostics();
  for (const char* suffix : {"", ".nrdt", ".nrdt.nrmt"})
    EXPECT_FALSE(Exists(PackagePath() + suffix)) << suffix;
  EXPECT_FALSE(Exists(InstallDir() + "/version.txt")) << "never run";
  EXPECT_NE(Out().find("damaged"), std::string::npos) << Diagnostics();

  // No folder can be written: the program's own lies on a read-only file
  // system and no install root can be made.
  if (!g_mounts.entered) GTEST_SKIP() << g_mounts.why;
  test::TmpfsMounts mounts;
  ASSERT_TRUE(mounts.Mount(Path("ro"), "120m"));
  fs::create_directories(Path("ro/prog/bin"));
  InstallProgram(Path("ro/prog/bin"));
  ASSERT_TRUE(mounts.MakeReadOnly(Path("ro")));
  WriteSettings("/proc/nrob-nowhere");
  EXPECT_EQ(Run({"-h"}), 3) << Diagnostics();
  EXPECT_NE(Out().find("no usable install folder"), std::string::npos) << Diagnostics();
}

// A stop once the download is complete: either the package had not run yet
// (143, it stays, checked, and the next run installs it without fetching it
// again) or it had (then the run says it installed, with 0). Never "stopped"
// with the game installed behind its back.
TEST_F(InstallerTest, StopAfterTheDownloadSaysWhatHappened) {
  Publish(100 << 20);
  StartNginx();
  WriteSettings(Path("roots"));
  pid_ = Start({"-h", "-r", "0"});
  ASSERT_TRUE(
      WaitFor([&] { return Out().find("download complete; installing") != std::string::npos; }, 60000))
      << Diagnostics();
  kill(pid_, SIGTERM);
  int code = Wait(pid_, 120000);
  pid_ = -1;
  bool installed = Exists(InstallDir() + "/version.txt");
  if (code == 128 + SIGTERM) {
    EXPECT_FALSE(installed);
    EXPECT_TRUE(Exists(PackagePath()));
    EXPECT_NE(Out().find("before the install; the next run installs the downloaded package"),
              std::string::npos)
        << Diagnostics();
    uint64_t served = PackageBytesServed();
    EXPECT_EQ(Run({"-h", "-r", "0"}), 0) << Diagnostics();
    EXPECT_TRUE(Exists(InstallDir() + "/version.txt"));
    EXPECT_EQ(PackageBytesServed(), served) << "fetched again";
  } else {
    EXPECT_EQ(code, 0) << Diagnostics();
    EXPECT_TRUE(installed);
    EXPECT_NE(Out().find("installed into " + InstallDir() + "; the launcher was not started"),
              std::string::npos)
        << Diagnostics();
  }
}

// A package of the right size but the wrong bytes left by an earlier run is
// not installed: it fails its digest, goes, and comes again from the server.
TEST_F(InstallerTest, AStaleWrongPackageOfTheRightSizeIsFetchedAgain) {
  Publish(2 << 20);
  StartNginx();
  WriteSettings(Path("roots"));
  fs::create_directories(InstallDir());
  WriteFileBytes(PackagePath(), std::string(packageSize_, 'x'));
  EXPECT_EQ(Run({"-h", "-r", "0"}), 0) << Diagnostics();
  EXPECT_EQ(ReadFileBytes(InstallDir() + "/version.txt"), kDemoPackageVersionText);
}

// No server at all: more than ten retries end the run with its code.
TEST_F(InstallerTest, GivingUpAfterTenRetriesHasItsCode) {
  WriteSettings(Path("roots"));
  EXPECT_EQ(Run({"-h"}, 240000), 4) << Diagnostics();
  EXPECT_NE(Out().find("gave up after 11 attempts"), std::string::npos) << Diagnostics();
}

}  // namespace
}  // namespace nrob
