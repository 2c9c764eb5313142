// The transport end to end: real nginx and fault servers, the real workshop
// thread and the real main loop.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HttpClock.h"
#include "http/HttpLayer.h"
#include "http/HttpSettings.h"
#include "http/HttpTestSupport.h"
#include "platform/Clock.h"
#include "servers/TestServers.h"
#include "support/TempDir.h"

namespace nrob::test {
namespace {

// Counts the pieces libcurl hands over, to compare with the progress reports.
class CountingBufferStream : public OBufferStream {
 public:
  // The counter is owned by the test and must outlive every stream it creates.
  explicit CountingBufferStream(int* writes) : writes_(writes) {}
  int64_t Write(const void* data, size_t length) override {
    ++*writes_;
    return OBufferStream::Write(data, length);
  }

 private:
  int* writes_;
};

class HttpTransportTest : public TransportFixture {
 protected:
  // The clock is reset before the fixture's teardown because one test installs FakeTick.
  void TearDown() override {
    SetHttpTickClock(nullptr);
    TransportFixture::TearDown();
  }
  // Waits up to 240 s for the first outcome. A failed ASSERT returns only from this helper.
  void RunToDone(TestRequest& request) {
    mgr_->AddRequest(&request);
    ASSERT_TRUE(RunUntil([&] { return !request.outcomes.empty(); }, 240000));
  }
};

// The same 100 MiB file is fetched into memory and into a file. The progress counts must total the
// size, with at most one report per 10 ms plus two: a 3000 ms run allows 302. Fewer reports than
// writes shows that pieces are merged.
TEST_F(HttpTransportTest, A100MiBFileArrivesWholeInMemoryAndInAFileWithThrottledProgress) {
  constexpr uint64_t kSize = 100ull << 20;
  TempDir dir("nrob-http-big-");
  ASSERT_TRUE(MakePatternFile(dir.Join("big.bin"), kSize));
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = dir.path()})) << nginx.error();
  std::string expected = ReadWholeFile(dir.Join("big.bin"));
  ASSERT_EQ(expected.size(), kSize);

  int memoryWrites = 0;
  TestRequest toMemory(mgr_.get(), workshop_.get());
  toMemory.SetUrl(nginx.Url("big.bin"));
  toMemory.progress = true;
  toMemory.makeOutput = [&] { return std::make_unique<CountingBufferStream>(&memoryWrites); };
  uint32_t begin = GetTickCount32();
  RunToDone(toMemory);
  uint32_t elapsedMs = GetTickCount32() - begin;
  ASSERT_EQ(toMemory.outcomes, (std::vector<Outcome>{{0, 0}}));
  EXPECT_TRUE(toMemory.body == expected) << "memory body differs; size " << toMemory.body.size();
  EXPECT_EQ(toMemory.progressBytes, static_cast<int64_t>(kSize));
  // At most one report per 10 ms, plus the rest posted at the end.
  EXPECT_LE(toMemory.progressCalls, static_cast<int>(elapsedMs / 10 + 2));
  EXPECT_LT(toMemory.progressCalls, memoryWrites);
  // Frees the 100 MiB copy before the second download.
  toMemory.body.clear();
  toMemory.body.shrink_to_fit();

  FileOutStream* fileStream = nullptr;
  TestRequest toFile(mgr_.get(), workshop_.get());
  toFile.SetUrl(nginx.Url("big.bin", "127.0.0.3"));
  toFile.progress = true;
  toFile.makeOutput = [&] {
    auto stream = std::make_unique<FileOutStream>(dir.Join("copy.bin"));
    fileStream = stream.get();
    return stream;
  };
  begin = GetTickCount32();
  RunToDone(toFile);
  elapsedMs = GetTickCount32() - begin;
  ASSERT_EQ(toFile.outcomes, (std::vector<Outcome>{{0, 0}}));
  ASSERT_NE(fileStream, nullptr);
  EXPECT_TRUE(ReadWholeFile(dir.Join("copy.bin")) == expected) << "file copy differs";
  EXPECT_EQ(toFile.progressBytes, static_cast<int64_t>(kSize));
  EXPECT_LE(toFile.progressCalls, static_cast<int>(elapsedMs / 10 + 2));
  EXPECT_EQ(toFile.connectedIp, "127.0.0.3");
}

// The host name cannot be resolved, so only the pinned address reaches the server. The server
// still sees the URL's authority as Host, and the test checks the User-Agent sent.
TEST_F(HttpTransportTest, APinnedRequestReachesTheAddressWithTheUrlsHostName) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  std::string authority = "unresolvable.nrob.invalid:" + std::to_string(server.port());
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl("http://" + authority + "/pinned?size=64");
  request.SetIP("127.0.0.2", server.port());
  RunToDone(request);
  EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{0, 0}}));
  EXPECT_EQ(request.body, FaultBody(0, 64));
  std::vector<RecordedRequest> recorded = server.Requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].host, authority);
  EXPECT_EQ(recorded[0].localAddress, "127.0.0.2");
  EXPECT_EQ(recorded[0].headers["user-agent"], "HTTP-NROB-1.0");
}

class HttpsTest : public HttpTransportTest {
 protected:
  void TearDown() override {
    // Resetting the bundle keeps later tests from inheriting this one's CA.
    SetHttpCaBundle("");
    HttpTransportTest::TearDown();
  }
};

TEST_F(HttpsTest, TheTestCaIsTrustedOnlyWhenTheBundleNamesItAndTheNameIsAlwaysChecked) {
  TempDir dir("nrob-http-tls-");
  ASSERT_TRUE(MakePatternFile(dir.Join("small.bin"), 10000));
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = dir.path(), .https = true})) << nginx.error();

  auto fetch = [&](const std::string& url) {
    auto request = std::make_unique<TestRequest>(mgr_.get(), workshop_.get());
    request->SetUrl(url);
    request->SetIP("127.0.0.1", nginx.httpsPort());
    RunToDone(*request);
    return request;
  };
  auto untrusted = fetch(nginx.HttpsUrl("small.bin"));
  EXPECT_EQ(untrusted->outcomes, (std::vector<Outcome>{{kOutcomeCurl, CURLE_PEER_FAILED_VERIFICATION}}));

  SetHttpCaBundle(nginx.caFile());
  auto trusted = fetch(nginx.HttpsUrl("small.bin"));
  EXPECT_EQ(trusted->outcomes, (std::vector<Outcome>{{0, 0}}));
  EXPECT_EQ(trusted->body, PatternBytes(0, 10000));

  // A bundle that cannot be read is an error, never a reason to skip the check.
  SetHttpCaBundle(dir.Join("no-such-ca.pem"));
  auto unreadable = fetch(nginx.HttpsUrl("small.bin"));
  EXPECT_EQ(unreadable->outcomes, (std::vector<Outcome>{{kOutcomeCurl, CURLE_SSL_CACERT_BADFILE}}));

  SetHttpCaBundle(nginx.caFile());
  // The same trusted server under a name its certificate does not carry.
  auto wrongName = fetch("https://other.nrob.test:" + std::to_string(nginx.httpsPort()) + "/small.bin");
  EXPECT_EQ(wrongName->outcomes, (std::vector<Outcome>{{kOutcomeCurl, CURLE_PEER_FAILED_VERIFICATION}}));
}

// An end of 0 gives an open range, as in "bytes=100-". A start of 0 with end 0, or an end equal to
// the start (100, 100), sends no Range header, and the whole 1000 bytes arrive.
TEST_F(HttpTransportTest, RangesAreSentAsTheirTextGives) {
  FaultServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  struct Row {
    uint64_t start, end;
    const char* header;
    uint64_t bodyOffset, bodyLength;
  };
  const Row rows[] = {
      {100, 0, "bytes=100-", 100, 900},
      {100, 199, "bytes=100-199", 100, 100},
      {0, 0, "", 0, 1000},
      {100, 100, "", 0, 1000},
  };
  for (const Row& row : rows) {
    server.ClearRequests();
    TestRequest request(mgr_.get(), workshop_.get());
    request.SetUrl(server.Url("/ranged?size=1000"));
    request.SetRange(row.start, row.end);
    RunToDone(request);
    std::vector<RecordedRequest> recorded = server.Requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].range, row.header) << row.start << "-" << row.end;
    EXPECT_EQ(request.body, FaultBody(row.bodyOffset, row.bodyLength)) << row.start << "-" << row.end;
  }
}

// This clock lives in this file's own anonymous namespace, apart from the scheduler tests' copy.
uint32_t g_tick;
uint32_t FakeTick() { return g_tick; }

// The status line stamps last activity at 50000. The check at +16000 (exactly the limit) must not
// end the request, even after 50 ms of loop time for posted notifications. At +16001 it ends as
// stalled, its transfer is released, nothing is running, and the cancelled transfer then leaves
// the workshop.
TEST_F(HttpTransportTest, AStalledTransferEndsWith3002AtTheFirstStallCheckAfterItsLimit) {
  g_tick = 50000;
  SetHttpTickClock(&FakeTick);
  FaultServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(server.Url("/stall?headers_then_nothing=1"));
  request.SetStallLimit(16000);
  mgr_->AddRequest(&request);
  ASSERT_TRUE(RunUntil([&] { return !request.statuses.empty(); }));
  EXPECT_EQ(request.GetLastActivity(), 50000u);

  g_tick += 16000;
  mgr_->CheckStalls();
  RunFor(50);
  EXPECT_TRUE(request.outcomes.empty()) << "exactly the limit is not over it";
  g_tick += 1;
  mgr_->CheckStalls();
  EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{kOutcomeUser, kUserCodeStalled}}));
  EXPECT_EQ(request.GetTransfer().get(), nullptr);
  EXPECT_EQ(mgr_->GetRunningCount(), 0);
  // The cancelled transfer leaves the workshop.
  ASSERT_TRUE(RunUntil([&] { return workshop_->RunningCount() == 0; }));
}

// The command layer's scheduler has limit 10. Uninit clears both globals and detaches the stuck
// request from scheduler and workshop. Notifications that arrive afterwards produce no outcome.
TEST_F(HttpTransportTest, TheCommandLayerRunsRequestsAndDetachesTheRestAtShutdown) {
  FaultServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_TRUE(InitHttpCommandLayer());
  ASSERT_NE(CommandWorkshop(), nullptr);
  ASSERT_NE(CommandHttpMgr(), nullptr);
  EXPECT_EQ(CommandHttpMgr()->GetLimit(), 10);

  TestRequest quick(CommandHttpMgr(), CommandWorkshop());
  quick.SetUrl(server.Url("/quick?size=100"));
  CommandHttpMgr()->AddRequest(&quick);
  TestRequest stuck(CommandHttpMgr(), CommandWorkshop());
  stuck.SetUrl(server.Url("/stuck?headers_then_nothing=1"));
  CommandHttpMgr()->AddRequest(&stuck);
  ASSERT_TRUE(RunUntil([&] { return !quick.outcomes.empty() && !stuck.statuses.empty(); }));
  EXPECT_EQ(quick.outcomes, (std::vector<Outcome>{{0, 0}}));

  EXPECT_TRUE(UnInitHttpCommandLayer());
  EXPECT_EQ(CommandWorkshop(), nullptr);
  EXPECT_EQ(CommandHttpMgr(), nullptr);
  EXPECT_EQ(stuck.GetHttpMgr(), nullptr);
  EXPECT_EQ(stuck.GetWorkshop(), nullptr);
  RunFor(50);  // late notifications for the gone scheduler are dropped
  EXPECT_TRUE(stuck.outcomes.empty());
}

}  // namespace
}  // namespace nrob::test
