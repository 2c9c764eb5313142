#include "updater/Updater.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/DownloadModule.h"
#include "http/HttpLayer.h"
#include "http/HttpMgr.h"
#include "http/HttpSettings.h"
#include "nettool/NetSettings.h"
#include "platform/MessageLoop.h"
#include "servers/DnsResponder.h"
#include "servers/TestServers.h"
#include "support/EngineServices.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/PrivateNetwork.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/TextCount.h"
#include "thread/MainThreadDispatcher.h"
#include "updater/PackageCheck.h"
#include "updater/UpdaterSettings.h"
#include "util/Md5.h"
#include "util/ProcessUtils.h"

// Every test of this binary runs in a network namespace of its own, where
// the update hosts' servers take ports 80 and 443 and a name resolves only
// through our own DNS responder.
NROB_PRIVATE_NETWORK_AT_LOAD(g_network);

namespace nrob {
namespace {

using test::DnsBehaviour;
using test::DnsResponder;
using test::NginxServer;

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  return names;
}

bool HasTemporaryCopy(const std::string& folder) {
  for (const std::string& name : FolderEntries(folder)) {
    if (name.starts_with("obinstall_")) return true;
  }
  return false;
}

using test::CountOf;

std::string PackageBytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 65536) % 251);
  return bytes;
}

struct ConfigResult {
  int32_t type, code;
  std::string version, md5;
};
struct DownloadResult {
  int32_t type, code;
  std::string text;
  // Whether the old package process the test started had ended by then.
  bool oldPackageEnded;
};
struct ProgressCall {
  uint64_t total, complete, speed;
};

class RecordingListener : public IGameEventListener {
 public:
  void OnProgress(uint32_t totalLow, uint32_t totalHigh, uint32_t completeLow, uint32_t completeHigh,
                  uint32_t speedLow, uint32_t speedHigh) override {
    progress.push_back({(uint64_t{totalHigh} << 32) | totalLow, (uint64_t{completeHigh} << 32) | completeLow,
                        (uint64_t{speedHigh} << 32) | speedLow});
    if (afterProgress) afterProgress();
  }
  void OnDownloadResult(int32_t type, int32_t code, const std::string& text) override {
    bool ended = false;
    if (oldPackagePid > 0) {
      int status = 0;
      ended = waitpid(oldPackagePid, &status, WNOHANG) == oldPackagePid;
      if (ended) oldPackagePid = -1;
    }
    downloads.push_back({type, code, text, ended});
  }
  void OnConfigResult(int32_t type, int32_t code, const std::string& version,
                      const std::string& md5) override {
    configs.push_back({type, code, version, md5});
  }

  std::vector<ConfigResult> configs;
  std::vector<DownloadResult> downloads;
  std::vector<ProgressCall> progress;
  pid_t oldPackagePid = -1;
  // Runs at the end of OnProgress (a window may close, and free its updater, there).
  std::function<void()> afterProgress;
};

// The services an updater runs on, as the application starts them.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedResolvers_ = PublicDnsServers();
    ASSERT_TRUE(StartEngineServices(loop_));
  }
  void TearDown() override {
    if (updater_) updater_->Stop();
    updater_.reset();
    StopEngineServices(loop_);
    SetUpdaterSettings({});
    SetPublicDnsServers(savedResolvers_);
    SetHttpCaBundle("");
    if (listener_.oldPackagePid > 0) {
      kill(listener_.oldPackagePid, SIGKILL);
      waitpid(listener_.oldPackagePid, nullptr, 0);
    }
  }

  bool NeedsPrivateNetwork() {
    if (g_network.entered) return true;
    skipReason_ = g_network.why;
    return false;
  }

  // nginx on 127.0.0.1-3 port 80 serving `root`.
  bool StartNginx(const std::string& root, NginxServer::Options options = {}) {
    options.root = root;
    options.httpPort = 80;
    if (!nginx_.Start(options)) {
      ADD_FAILURE() << nginx_.error();
      return false;
    }
    return true;
  }

  // nginx on 127.0.0.1 port 80 serving `root` as the update host; the
  // second update host has no server.
  // `extraConfig` as NginxServer::Options has it.
  bool StartUpdateServer(const std::string& root, const std::string& extraConfig = "") {
    NginxServer::Options options;
    options.addresses = {"127.0.0.1"};
    options.extraConfig = extraConfig;
    if (!StartNginx(root, options)) return false;
    SetUpdaterSettings({"127.0.0.1", "127.0.0.9", nullptr});
    return true;
  }

  // The package and a configuration naming it on nginx (address 127.0.0.1,
  // port 80); returns the package bytes.
  std::string PublishPackage(const std::string& root, size_t size) {
    std::string bytes = PackageBytes(size);
    WriteFileBytes(root + "/package.bin", bytes);
    WriteFileBytes(root + "/nrinstall.txt",
                   "[Install]\r\nUrl=http://127.0.0.1/package.bin\r\nSize=" + std::to_string(size) +
                       "\r\nMd5=" + Md5Hex(bytes) +
                       "\r\nVersion=3.1.4\r\nThirdCDNHost=\r\nThirdCDNMinSpeed=0\r\n");
    return bytes;
  }

  void StartUpdater(const std::string& folder) {
    updater_ = std::make_unique<CUpdater>(folder, &listener_);
    ASSERT_EQ(updater_->CreateHelperWindow(), 0);
    updater_->FetchNextConfiguration();
  }

  CMessageLoop& loop_ = CMessageLoop::Instance();
  RecordingListener listener_;
  std::unique_ptr<CUpdater> updater_;
  NginxServer nginx_;
  std::vector<std::string> savedResolvers_;
  std::string skipReason_;
};

// The https URL finds nothing, the http URL on the same host answers: one
// result with the configuration's values, then the package comes from the
// three sources, and a running copy of an old package is gone before the
// window hears of the download.
TEST_F(UpdaterTest, FetchesOverHttpAndDownloadsThePackageFromThreeSources) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir other("nrob-old-package-");
  TempDir folder("nrob-update-dl-");
  const size_t kSize = 5 * 1310720 + 4321;
  std::string bytes = PublishPackage(root.path(), kSize);
  ASSERT_TRUE(StartNginx(root.path()));
  SetUpdaterSettings({"127.0.0.1", "127.0.0.9", [] { return std::string("127.0.0.2;127.0.0.3"); }});

  // An old package still running from another folder.
  std::string oldPackage = other.Join("nrinstaller.exe");
  WriteFileBytes(oldPackage, ReadFileBytes("/bin/sleep"));
  chmod(oldPackage.c_str(), 0755);
  ASSERT_EQ(RunProgram(oldPackage, {"60"}, &listener_.oldPackagePid), 0);

  StartUpdater(folder.path());
  EXPECT_EQ(updater_->ConfigUrls(),
            (std::vector<std::string>{"https://127.0.0.1/nrinstall.txt", "http://127.0.0.1/nrinstall.txt",
                                      "http://127.0.0.9/nrinstall.txt"}));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.downloads.empty(); }, 60000));

  ASSERT_EQ(listener_.configs.size(), 1u);
  EXPECT_EQ(listener_.configs[0].type, 0);
  EXPECT_EQ(listener_.configs[0].code, 0);
  EXPECT_EQ(listener_.configs[0].version, "3.1.4");
  EXPECT_EQ(listener_.configs[0].md5, Md5Hex(bytes));
  ASSERT_EQ(listener_.downloads.size(), 1u);
  EXPECT_EQ(listener_.downloads[0].type, 0);
  EXPECT_EQ(listener_.downloads[0].code, 0);
  EXPECT_EQ(listener_.downloads[0].text, "");
  EXPECT_TRUE(listener_.downloads[0].oldPackageEnded);
  EXPECT_FALSE(updater_->IsDownloading());

  EXPECT_EQ(updater_->PackagePath(), folder.Join("nrinstaller.exe"));
  EXPECT_TRUE(ReadFileBytes(folder.Join("nrinstaller.exe")) == bytes);
  EXPECT_FALSE(HasTemporaryCopy(folder.path()));
  std::string log = nginx_.AccessLog();
  EXPECT_EQ(CountOf(log, "\"GET /nrinstall.txt HTTP/1.1\""), 1u) << log;
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    EXPECT_NE(log.find(std::string(address) + " 127.0.0.1 \"GET /package.bin"), std::string::npos)
        << "no block came from " << address << "\n"
        << log;
  }
}

// Every URL fails, one of them with a configuration that cannot be used: the
// listener hears once, with the last URL's failure, and no copy remains.
TEST_F(UpdaterTest, WhenEveryUrlFailsTheLastFailureIsReportedOnce) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  // 127.0.0.1 answers with a digest that is no digest; 127.0.0.2 has no
  // configuration at all.
  WriteFileBytes(root.Join("nrinstall.txt"),
                 "[Install]\nUrl=http://127.0.0.1/package.bin\nSize=100\nMd5=xyz\n");
  NginxServer::Options options;
  options.addresses = {"127.0.0.1"};
  ASSERT_TRUE(StartNginx(root.path(), options));
  NginxServer empty;
  TempDir emptyRoot("nrob-update-empty-");
  NginxServer::Options emptyOptions;
  emptyOptions.root = emptyRoot.path();
  emptyOptions.addresses = {"127.0.0.2"};
  emptyOptions.httpPort = 80;
  ASSERT_TRUE(empty.Start(emptyOptions)) << empty.error();
  SetUpdaterSettings({"127.0.0.1", "127.0.0.2", nullptr});
  LogCapture capture;

  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.configs.empty(); }, 60000));
  RunLoopFor(loop_, 1500);  // no second result comes

  ASSERT_EQ(listener_.configs.size(), 1u);
  EXPECT_EQ(listener_.configs[0].type, 4);
  EXPECT_EQ(listener_.configs[0].code, 404);
  EXPECT_TRUE(listener_.downloads.empty());
  EXPECT_FALSE(updater_->IsDownloading());
  EXPECT_EQ(updater_->ConfigUrlIndex(), 3u);
  EXPECT_FALSE(HasTemporaryCopy(folder.path()));
  EXPECT_NE(capture.Text().find("install configuration from http://127.0.0.1/nrinstall.txt is unusable: "
                                "\"Md5\" is not 32 hexadecimal digits"),
            std::string::npos)
      << capture.Text();
  EXPECT_EQ(CountOf(empty.AccessLog(), "\"GET /nrinstall.txt HTTP/1.1\""), 1u);
}

// The system cannot resolve the update host; our own resolution finds it, and
// the http URL's redirect to https on the same host reaches the same address.
TEST_F(UpdaterTest, TheUpdateHostIsResolvedByTheCommandItself) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  std::string why;
  if (!DnsResponder::CanBindDnsPort(&why)) GTEST_SKIP() << why;
  DnsResponder responder;
  ASSERT_TRUE(responder.Start()) << responder.error();
  DnsBehaviour answer;
  answer.addresses = {"127.0.0.1"};
  ASSERT_TRUE(responder.Set("update.nrob.test", answer));
  SetPublicDnsServers({responder.address()});

  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  std::string bytes = PublishPackage(root.path(), 300000);
  NginxServer::Options options;
  options.addresses = {"127.0.0.1"};
  options.https = true;
  options.hostName = "update.nrob.test";
  // Not 443: the https URL itself finds nothing there; the redirect names this port.
  options.httpsPort = test::FreePort();
  options.extraConfig =
      "    location = /nrinstall.txt {\n      if ($scheme = http) { return 302 https://$host:" +
      std::to_string(options.httpsPort) + "$request_uri; }\n    }\n";
  ASSERT_TRUE(StartNginx(root.path(), options));
  SetHttpCaBundle(nginx_.caFile());
  SetUpdaterSettings({"update.nrob.test", "update2.nrob.test", nullptr});

  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.downloads.empty(); }, 90000));

  ASSERT_EQ(listener_.configs.size(), 1u);
  EXPECT_EQ(listener_.configs[0].type, 0);
  EXPECT_EQ(listener_.configs[0].version, "3.1.4");
  ASSERT_EQ(listener_.downloads.size(), 1u);
  EXPECT_EQ(listener_.downloads[0].type, 0);
  EXPECT_TRUE(ReadFileBytes(folder.Join("nrinstaller.exe")) == bytes);
  std::string log = nginx_.AccessLog();
  EXPECT_EQ(CountOf(log, "\"GET /nrinstall.txt HTTP/1.1\" range=\"-\" host=\"update.nrob.test\" 302"), 1u)
      << log;
  EXPECT_EQ(CountOf(log, "\"GET /nrinstall.txt HTTP/2.0\" range=\"-\" host=\"update.nrob.test:" +
                             std::to_string(options.httpsPort) + "\" 200"),
            1u)
      << log;
  bool asked = false;
  for (const auto& query : responder.Queries()) asked |= query.name == "update.nrob.test";
  EXPECT_TRUE(asked);
}

// Each updater registers the next helper class; after Stop neither its
// target nor its class is left, and a late progress report goes nowhere.
TEST_F(UpdaterTest, HelperTargetsAreNumberedAndGoneAfterStop) {
  TempDir folder("nrob-update-dl-");
  SetUpdaterSettings({"127.0.0.1", "127.0.0.9", nullptr});
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    CUpdater updater(folder.path(), &listener_);
    ASSERT_EQ(updater.CreateHelperWindow(), 0);
    TargetHandle window = updater.HelperWindow();
    ASSERT_TRUE(loop_.IsTarget(window));
    names.push_back(updater.HelperClassName());
    EXPECT_EQ(updater.StatsTag(), "{\n   \"game\" : \"OB_mini_downloader\",\n   \"type\" : 2\n}\n");
    EXPECT_TRUE(loop_.IsTargetClass(updater.HelperClassName()));
    updater.Stop();
    EXPECT_FALSE(loop_.IsTarget(window));
    EXPECT_FALSE(loop_.IsTargetClass(names.back()));
    CUpdater::OnEngineProgress(window, 100, 50, 10);
    CUpdater::OnEngineDone(window, 0, 0);
    CUpdater::OnHttpResult(reinterpret_cast<void*>(static_cast<uintptr_t>(window)), "[Install]\n", 0, 0);
  }
  RunLoopFor(loop_, 50);
  EXPECT_TRUE(listener_.progress.empty());
  EXPECT_TRUE(listener_.downloads.empty());
  EXPECT_TRUE(listener_.configs.empty());
  const std::string prefix = "_UPDATE_MODULE_HELPER_WINDOW_NERIO";
  ASSERT_TRUE(names[0].starts_with(prefix));
  int first = std::stoi(names[0].substr(prefix.size()));
  EXPECT_EQ(names,
            (std::vector<std::string>{prefix + std::to_string(first), prefix + std::to_string(first + 1),
                                      prefix + std::to_string(first + 2)}));
  // Alone in its process (as ctest runs it) the first updater is number 1.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(first, 1);
  }
}

// Two progress reports before the loop runs: the first message forwards the
// newest values, the second finds nothing to forward.
TEST_F(UpdaterTest, ProgressForwardsTheNewestReportOnce) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  // A package whose source never sends a byte keeps the download running.
  test::FaultServer stalled;
  ASSERT_TRUE(stalled.Start("127.0.0.1")) << stalled.error();
  WriteFileBytes(root.Join("nrinstall.txt"), "[Install]\nUrl=" + stalled.Url("/p.bin?stall_after=0") +
                                                 "\nSize=1048576\nMd5=0123456789abcdef0123456789abcdef\n");
  ASSERT_TRUE(StartUpdateServer(root.path()));
  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return updater_->IsDownloading(); }, 30000));

  TargetHandle window = updater_->HelperWindow();
  CUpdater::OnEngineProgress(window, 5000000000ll, 10, 7);
  CUpdater::OnEngineProgress(window, 5000000000ll, 20, 9);
  RunLoopFor(loop_, 100);
  size_t ours = 0;
  for (const ProgressCall& call : listener_.progress) {
    if (call.total != 5000000000ull) continue;  // the engine's own reports
    ++ours;
    EXPECT_EQ(call.complete, 20u);
    EXPECT_EQ(call.speed, 9u);
  }
  EXPECT_EQ(ours, 1u);

  updater_->Stop();
  size_t before = listener_.progress.size();
  CUpdater::OnEngineProgress(window, 5000000000ll, 30, 9);
  RunLoopFor(loop_, 100);
  EXPECT_EQ(listener_.progress.size(), before);
  EXPECT_TRUE(listener_.downloads.empty());

  // A listener that frees the updater while it hears a progress report.
  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return updater_->IsDownloading(); }, 30000));
  listener_.afterProgress = [this] { updater_.reset(); };
  CUpdater::OnEngineProgress(updater_->HelperWindow(), 5000000000ll, 40, 9);
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return updater_ == nullptr; }, 5000));
  listener_.afterProgress = nullptr;
}

// A damaged package of the right length left in the folder (a bit flipped on
// disk, an interrupted copy) must not be taken for the new one: the "download
// again" answer to a failed digest check would otherwise hand back the same
// damaged file forever.
TEST_F(UpdaterTest, ADamagedPackageOfTheRightSizeIsDownloadedAgain) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  const size_t kSize = 200000;
  std::string bytes = PublishPackage(root.path(), kSize);
  std::string damaged = bytes;
  damaged[12345] = static_cast<char>(damaged[12345] ^ 1);
  WriteFileBytes(folder.Join("nrinstaller.exe"), damaged);
  ASSERT_TRUE(StartUpdateServer(root.path()));

  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.downloads.empty(); }, 30000));
  ASSERT_EQ(listener_.downloads[0].type, 0);
  EXPECT_TRUE(CheckPackageDigest(updater_->PackagePath(), listener_.configs[0].md5))
      << "the damaged file was reported as the downloaded package";
  EXPECT_NE(nginx_.AccessLog().find("GET /package.bin"), std::string::npos) << nginx_.AccessLog();
}

// Every URL fails in its own way: the https one finds nothing, the http one
// answers a UTF-16 text (no usable key), the second host's answer breaks off
// mid-body. One result, with the last failure, no copy left, no download.
TEST_F(UpdaterTest, AMixOfFailuresGivesOneResult) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  std::string text = "[Install]\r\nUrl=http://127.0.0.1/package.bin\r\nSize=10\r\n";
  std::string wide = "\xFF\xFE";
  for (char c : text) {
    wide.push_back(c);
    wide.push_back('\0');
  }
  WriteFileBytes(root.Join("nrinstall.txt"), wide);
  test::FaultServer broken;
  ASSERT_TRUE(broken.Start("127.0.0.3")) << broken.error();
  NginxServer::Options options;
  options.addresses = {"127.0.0.1", "127.0.0.2"};
  // The second host sends its configuration from a server that closes early.
  options.extraConfig = "    if ($server_addr = 127.0.0.2) { return 302 " +
                        broken.Url("/nrinstall.txt?close_after=5&length=100", "127.0.0.3") + "; }\n";
  ASSERT_TRUE(StartNginx(root.path(), options));
  SetUpdaterSettings({"127.0.0.1", "127.0.0.2", nullptr});
  LogCapture capture;

  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.configs.empty(); }, 60000));
  RunLoopFor(loop_, 1500);
  ASSERT_EQ(listener_.configs.size(), 1u);
  EXPECT_NE(listener_.configs[0].type, 0);
  EXPECT_NE(listener_.configs[0].code, CUpdater::kCodeConfigUnusable);  // the last URL's own failure
  EXPECT_FALSE(updater_->IsDownloading());
  EXPECT_TRUE(listener_.downloads.empty());
  EXPECT_FALSE(HasTemporaryCopy(folder.path()));
  EXPECT_GE(broken.Requests().size(), 1u);
  EXPECT_NE(capture.Text().find("install configuration from http://127.0.0.1/nrinstall.txt is unusable"),
            std::string::npos)
      << capture.Text();
}

// Every source of the package refuses connections: the engine's end is
// relayed with the failure text.
TEST_F(UpdaterTest, AllSourcesDeadIsRelayed) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  WriteFileBytes(
      root.Join("nrinstall.txt"),
      "[Install]\nUrl=http://127.0.0.1:9/p.bin\nSize=100000\nMd5=0123456789abcdef0123456789abcdef\n");
  ASSERT_TRUE(StartUpdateServer(root.path()));
  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.downloads.empty(); }, 120000));
  ASSERT_EQ(listener_.downloads.size(), 1u);
  EXPECT_EQ(listener_.downloads[0].type, 3);
  EXPECT_EQ(listener_.downloads[0].code, 809);
  EXPECT_EQ(listener_.downloads[0].text, CUpdater::kFailedText);
  EXPECT_FALSE(updater_->IsDownloading());
}

// The download folder vanished before the fetch: the copy cannot be written,
// which is told at once (kind 1, the errno), and nothing is downloaded.
TEST_F(UpdaterTest, AMissingFolderIsAFileErrorToldOnce) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir parent("nrob-update-dl-");
  PublishPackage(root.path(), 1000);
  ASSERT_TRUE(StartUpdateServer(root.path()));
  StartUpdater(parent.Join("gone"));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.configs.empty(); }, 30000));
  RunLoopFor(loop_, 1000);
  ASSERT_EQ(listener_.configs.size(), 1u);
  EXPECT_EQ(listener_.configs[0].type, 1);
  EXPECT_EQ(listener_.configs[0].code, ENOENT);
  EXPECT_TRUE(listener_.downloads.empty());
  EXPECT_FALSE(updater_->IsDownloading());
  EXPECT_TRUE(FolderEntries(parent.path()).empty());
}

// Stop at each stage where a result is on its way: nothing reaches the
// listener, no copy remains, no task stays with the engine.
TEST_F(UpdaterTest, StopAtEveryStageTellsNothing) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  PublishPackage(root.path(), 3000000);
  ASSERT_TRUE(StartUpdateServer(root.path(), "    location = /package.bin { limit_rate 200k; }\n"));

  // 1. During the fetch (before any answer), and destroyed without waiting.
  {
    TempDir folder("nrob-update-dl-");
    StartUpdater(folder.path());
    updater_->Stop();
    updater_.reset();
    RunLoopFor(loop_, 1500);
    EXPECT_FALSE(HasTemporaryCopy(folder.path()));
  }
  // 2. Destroyed without Stop while the fetch runs.
  {
    TempDir folder("nrob-update-dl-");
    StartUpdater(folder.path());
    updater_.reset();
    RunLoopFor(loop_, 1500);
    EXPECT_FALSE(HasTemporaryCopy(folder.path()));
  }
  // 3. Between the fetch's answer (message posted) and its dispatch.
  {
    TempDir folder("nrob-update-dl-");
    StartUpdater(folder.path());
    TargetHandle window = updater_->HelperWindow();
    CUpdater::OnHttpResult(reinterpret_cast<void*>(static_cast<uintptr_t>(window)),
                           "[Install]\nUrl=http://127.0.0.1/package.bin\nSize=3000000\n", 0, 0);
    updater_->Stop();
    RunLoopFor(loop_, 1500);
    EXPECT_FALSE(updater_->IsDownloading());
    EXPECT_FALSE(HasTemporaryCopy(folder.path()));
    updater_.reset();
  }
  // 4. During the download, then 5. after its end was posted.
  {
    TempDir folder("nrob-update-dl-");
    StartUpdater(folder.path());
    ASSERT_TRUE(RunLoopUntil(
        loop_, [&] { return !listener_.progress.empty(); }, 30000));
    TargetHandle window = updater_->HelperWindow();
    CUpdater::OnEngineDone(window, 0, 0);
    CUpdater::OnEngineProgress(window, 1, 1, 1);
    size_t progress = listener_.progress.size();
    updater_->Stop();
    RunLoopFor(loop_, 2500);
    EXPECT_EQ(listener_.progress.size(), progress);
    EXPECT_FALSE(HasTemporaryCopy(folder.path()));
    updater_.reset();
  }
  EXPECT_EQ(listener_.configs.size(), 1u);  // only the fourth updater's
  EXPECT_TRUE(listener_.downloads.empty());
}

// An updater stopped mid-download, then a new one on the same folder: the
// second resumes from what the first saved and ends with the right bytes.
TEST_F(UpdaterTest, TheNextUpdaterResumesThePackage) {
  if (!NeedsPrivateNetwork()) GTEST_SKIP() << skipReason_;
  TempDir root("nrob-update-root-");
  TempDir folder("nrob-update-dl-");
  const size_t kSize = 4 * 1310720;
  std::string bytes = PublishPackage(root.path(), kSize);
  ASSERT_TRUE(StartUpdateServer(root.path(), "    location = /package.bin { limit_rate 1m; }\n"));

  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_,
      [&] {
        for (const ProgressCall& call : listener_.progress) {
          if (call.complete >= 1310720) return true;
        }
        return false;
      },
      60000));
  updater_->Stop();
  updater_.reset();
  RunLoopFor(loop_, 200);
  ASSERT_TRUE(listener_.downloads.empty());

  listener_.progress.clear();
  StartUpdater(folder.path());
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !listener_.downloads.empty(); }, 90000));
  ASSERT_EQ(listener_.downloads[0].type, 0);
  EXPECT_TRUE(ReadFileBytes(folder.Join("nrinstaller.exe")) == bytes);
  ASSERT_FALSE(listener_.progress.empty());
  EXPECT_GE(listener_.progress.front().complete, 1310720u) << "the second updater started over";
  EXPECT_EQ(FolderEntries(folder.path()), std::vector<std::string>{"nrinstaller.exe"});
}

}  // namespace
}  // namespace nrob
