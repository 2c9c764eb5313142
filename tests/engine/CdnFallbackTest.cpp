// The external CDN source: added once when the sources stay slow for 20 s or
// when every source has failed, never a second time in one run.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TaskHarness.h"
#include "servers/TestServers.h"
#include "util/FileUtils.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

using test::CountEvents;
using test::FaultBody;
using test::FaultServer;
using test::g_taskNow;
using test::NginxServer;

// Each source connection of the fault server sends 1,000,000 bytes/s at
// most, so the three sources together stay well below the threshold.
constexpr int64_t kThreshold = 5000000;  // "4.77 MB"
constexpr const char* kRate = "rate=1000000";
// Real time the loop runs between two simulated seconds.
constexpr uint32_t kRealTickMs = 200;

class CdnFallbackTest : public test::TaskHarness {
 protected:
  // Sources on 127.0.0.1 (by name, the URL's host) and the spare addresses
  // 127.0.0.2-3; the CDN is the same fault server on 127.0.0.4. The host also
  // occurs in the path, where the CDN URL replaces it as well.
  CDownloadTask* MakeSlowTask(int64_t size) {
    DownloadTaskParams params;
    params.url = fault_.Url("127.0.0.1/pkg.bin?size=" + std::to_string(size) + "&" + kRate);
    params.spareIps = "127.0.0.2;127.0.0.3";
    params.thirdCdnHost = "127.0.0.4";
    params.thirdCdnMinSpeed = kThreshold;
    params.expectedSize = size;
    return MakeTask(params);
  }

  // Simulated seconds until the CDN peer is added (at most `maxTicks`).
  // Returns the tick of the switch (0: none) and fills `fastTicks` with the
  // ticks whose speed was above the threshold. After each tick the loop runs
  // for `realMsAfter(tick)` ms of real time (kRealTickMs without it).
  int TickUntilSwitch(int maxTicks, std::vector<int>& fastTicks,
                      const std::function<uint32_t(int)>& realMsAfter = nullptr) {
    for (int tick = 1; tick <= maxTicks; ++tick) {
      g_taskNow += 1000;
      EXPECT_TRUE(Tick());
      if (task_ == nullptr) return 0;
      if (LastSpeed() > static_cast<uint64_t>(kThreshold)) fastTicks.push_back(tick);
      if (task_->IsCdnSwitched()) return tick;
      const uint32_t ms = realMsAfter ? realMsAfter(tick) : kRealTickMs;
      if (ms > 0) RunLoopFor(loop_, ms);
    }
    return 0;
  }

  FaultServer fault_;
};

TEST_F(CdnFallbackTest, SlowSourcesGetTheCdnPeerAfterTwentySecondsAndTheFileCompletes) {
  constexpr int64_t kSize = 32 * 1024 * 1024;
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  MakeSlowTask(kSize);
  ASSERT_TRUE(task_->StartTask());
  ASSERT_EQ(task_->GetPeers().size(), 3u);
  EXPECT_FALSE(task_->IsCdnSwitched());

  std::vector<int> fast;
  const int switched = TickUntilSwitch(30, fast);
  ASSERT_TRUE(fast.empty()) << "the rate-limited sources went above the threshold at tick " << fast[0];
  // More than 20 s after the start: the 21st simulated second.
  EXPECT_EQ(switched, 21);
  ASSERT_NE(task_, nullptr);
  ASSERT_EQ(task_->GetPeers().size(), 4u);
  CHttpDownloadPeer* cdn = Peer(3);
  EXPECT_TRUE(cdn->IsCdn());
  EXPECT_FALSE(cdn->IsIpPeer());
  EXPECT_EQ(cdn->GetUrl(), fault_.Url("127.0.0.4/pkg.bin?size=33554432&" + std::string(kRate), "127.0.0.4"));
  EXPECT_TRUE(task_->IsCdn());
  EXPECT_EQ(CountEvents(*record_, "[选取源] 任务进度"), 1u);
  EXPECT_EQ(CountEvents(*record_, "/秒低于阈值4.77 MB/秒，切换为第三方cdn下载源：127.0.0.4"), 1u);
  EXPECT_GT(task_->GetBlockMap().Blocks().size(), 3u) << "the CDN peer got no block";

  ASSERT_TRUE(RunUntilEnded());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(test::ReadBytes(finalPath_) == FaultBody(0, kSize)) << "the final file differs from the source";
  bool cdnServed = false;
  for (const auto& request : fault_.Requests()) {
    if (request.localAddress != "127.0.0.4") continue;
    cdnServed = true;
    EXPECT_EQ(request.path, "/127.0.0.4/pkg.bin");
    EXPECT_EQ(request.host, "127.0.0.4:" + std::to_string(fault_.port()));
  }
  EXPECT_TRUE(cdnServed);
  EXPECT_GT(record_->bytesBySource["127.0.0.4"], 0);
  EXPECT_EQ(record_->info.get("is_cdn").integer(), 1);
}

// A burst above the threshold restarts the 20 s count from its last fast
// tick. After the switch the task loses every source: the CDN is not added
// a second time and the task ends with 809.
TEST_F(CdnFallbackTest, FastTickRestartsTheCountAndThereIsNoSecondCdnPeer) {
  constexpr int64_t kSize = 64 * 1024 * 1024;
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  MakeSlowTask(kSize);
  ASSERT_TRUE(task_->StartTask());

  // After tick 1 the loop stands still for 1.2 s (tick 2 sees no byte), then
  // runs for 30 ms: what the workshop received meanwhile reaches the peers
  // just before tick 3, as one burst far above the sources' rate. It stays
  // in the peers' ten-second averages for a while.
  std::vector<int> fast;
  const int switched = TickUntilSwitch(60, fast, [](int tick) -> uint32_t {
    if (tick == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      return 0;
    }
    return tick == 2 ? 30 : kRealTickMs;
  });
  ASSERT_FALSE(fast.empty()) << "no burst above the threshold";
  EXPECT_EQ(fast.front(), 3);
  EXPECT_GT(fast.back(), 3);
  EXPECT_EQ(switched, fast.back() + 21);
  ASSERT_NE(task_, nullptr);
  ASSERT_EQ(task_->GetPeers().size(), 4u);

  // Every source goes away; the peers retry, then fail one by one.
  fault_.Stop();
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  EXPECT_EQ(CountEvents(*record_, "[源失败]"), 4u);
  EXPECT_EQ(CountEvents(*record_, "切换为第三方cdn下载源"), 1u);
  EXPECT_EQ(CountEvents(*record_, "下载源全部失败"), 0u);
  EXPECT_TRUE(Tick());  // starts the count without peers
  g_taskNow += CDownloadTask::kNoPeerLimitMs + 1;
  EXPECT_FALSE(Tick());
  EXPECT_EQ(task_, nullptr);
  EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeNoPeer}}));
  EXPECT_EQ(record_->info.get("status").integer(), 2);
  EXPECT_EQ(record_->info.get("is_cdn").integer(), 1);
}

// The three start sources answer 404; the CDN (nginx on a fourth address)
// has the file in one row and not in the other.
TEST_F(CdnFallbackTest, AllSourcesFailedSwitchesAtOnce) {
  constexpr int64_t kSize = 3000000;
  const std::string source = FaultBody(0, kSize);
  for (bool cdnHasFile : {true, false}) {
    SCOPED_TRACE(cdnHasFile ? "the CDN has the file" : "the CDN fails too");
    TempDir root("nrob-cdn-root-");
    if (cdnHasFile) {
      ASSERT_TRUE(CreateDirTree(root.Join("127.0.0.4")));
      test::WriteBytes(root.Join("127.0.0.4/pkg.bin"), source);
    }
    NginxServer nginx;
    NginxServer::Options options;
    options.root = root.path();
    options.addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
    ASSERT_TRUE(nginx.Start(options));
    DeleteFileIfExists(finalPath_);

    DownloadTaskParams params;
    params.url = nginx.Url("127.0.0.1/pkg.bin");
    params.spareIps = "127.0.0.3;127.0.0.2";
    params.thirdCdnHost = "127.0.0.4";
    params.expectedSize = kSize;
    MakeTask(params);
    ASSERT_TRUE(task_->StartTask());
    ASSERT_TRUE(RunUntil([this] { return task_ == nullptr || task_->IsCdnSwitched(); }));
    // With the file on the CDN the whole download may be over within the same
    // turn of the loop; the record keeps the events.
    ASSERT_TRUE(task_ != nullptr || cdnHasFile);
    // Added in the same step that removed the third failed source.
    const auto& events = record_->events;
    size_t at = 0;
    while (at < events.size() && events[at].find("下载源全部失败") == std::string::npos) ++at;
    ASSERT_LT(at, events.size());
    EXPECT_NE(events[at].find("[选取源] 0%,已下载0 B,下载源全部失败，切换为第三方cdn下载源：127.0.0.4"),
              std::string::npos)
        << events[at];
    size_t failedBefore = 0;
    for (size_t i = 0; i < at; ++i) failedBefore += events[i].find("[源失败]") != std::string::npos ? 1u : 0u;
    EXPECT_EQ(failedBefore, 3u);
    ASSERT_GE(at, 1u);
    EXPECT_NE(events[at - 1].find("[源失败]"), std::string::npos) << events[at - 1];

    if (cdnHasFile) {
      ASSERT_TRUE(RunUntilEnded());
      EXPECT_EQ(ends_, (Ends{{0, 0}}));
      EXPECT_TRUE(test::ReadBytes(finalPath_) == source) << "the final file differs from the source";
      bool cdnServed = false;
      for (const std::string& line : SplitText(nginx.AccessLog(), "\n")) {
        if (line.rfind("127.0.0.4 ", 0) == 0) {
          cdnServed = true;
          EXPECT_NE(line.find("\"GET /127.0.0.4/pkg.bin"), std::string::npos) << line;
        }
      }
      EXPECT_TRUE(cdnServed) << nginx.AccessLog();
      EXPECT_EQ(CountEvents(*record_, "[源解析] CDN127.0.0.4解析ip为：127.0.0.4"), 1u);
      EXPECT_EQ(CountEvents(*record_, "[源解析]"), 2u) << "the domain source's line and the CDN's";
    } else {
      ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
      EXPECT_EQ(CountEvents(*record_, "[源失败] 源：127.0.0.4失败,et:4,ec:404"), 1u);
      EXPECT_TRUE(Tick());
      g_taskNow += CDownloadTask::kNoPeerLimitMs;
      EXPECT_TRUE(Tick());  // exactly the limit: not yet
      g_taskNow += 1;
      EXPECT_FALSE(Tick());
      EXPECT_EQ(task_, nullptr);
      EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeNoPeer}}));
      EXPECT_EQ(CountEvents(*record_, "切换为第三方cdn下载源"), 1u);
    }
    task_.reset();
  }
}

// Without a CDN host neither check adds a peer: not after 25 slow seconds,
// not when every source has failed.
TEST_F(CdnFallbackTest, WithoutACdnHostNothingIsAdded) {
  ASSERT_TRUE(fault_.Start());
  DownloadTaskParams params;
  params.url = fault_.Url("pkg.bin?size=3000000&rate=1000");
  params.thirdCdnMinSpeed = kThreshold;
  params.expectedSize = 3000000;
  MakeTask(params);
  ASSERT_TRUE(task_->StartTask());
  for (int i = 0; i < 25; ++i) {
    g_taskNow += 1000;
    ASSERT_TRUE(Tick());
  }
  EXPECT_EQ(task_->GetPeers().size(), 1u);
  fault_.Stop();
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  EXPECT_FALSE(task_->IsCdnSwitched());
  EXPECT_FALSE(task_->IsCdn());
  EXPECT_EQ(CountEvents(*record_, "cdn"), 0u);
  EXPECT_TRUE(task_->StopTask());
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

// A URL without a host name to replace (an IPv6 literal) gets no CDN peer:
// it would only fetch from the failed source again.
TEST_F(CdnFallbackTest, UrlWithoutAHostNameGetsNoCdnPeer) {
  DownloadTaskParams params;
  params.url = "http://[::1]:" + std::to_string(test::FreePort()) + "/pkg.bin";
  params.thirdCdnHost = "127.0.0.4";
  params.expectedSize = 3000000;
  MakeTask(params);
  ASSERT_TRUE(task_->StartTask());
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  EXPECT_TRUE(task_->IsCdnSwitched());
  EXPECT_FALSE(task_->IsCdn());
  EXPECT_EQ(CountEvents(*record_, "切换为第三方cdn下载源"), 0u);
  EXPECT_TRUE(task_->StopTask());
}

}  // namespace
}  // namespace nrob
