#include "engine/HttpDownloadPeer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/BlockScheduling.h"
#include "http/CurlWorkshop.h"
#include "http/HttpClock.h"
#include "http/HttpMgr.h"
#include "http/HttpSettings.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "servers/CannedReplyServer.h"
#include "servers/TestServers.h"
#include "support/DownloadLayer.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

// Inline: other test files of this binary may print outcomes too.
inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "(" << outcome.kind << ", " << outcome.code << ")";
}

namespace {

using test::CannedReplyServer;
using test::FaultBody;
using test::FaultServer;
using test::NginxServer;
using test::QueryEncode;

// The request clock, pushed forward by the stall tests instead of sleeping.
uint32_t g_clockOffset = 0;
uint32_t DrivenTick() { return GetTickCount32() + g_clockOffset; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PeerEvent {
  CDownloadPeer* peer;
  int32_t type, a, b;
  ProtoValue payload;
};

// The real loop, dispatcher, download workshop and scheduler, with the
// scheduler's retry and stall checks on timers as the engine runs them. The
// fixture plays the task: it owns the blocks in a CBlockMap and applies each
// RangeCompleted to it.
class HttpDownloadPeerTest : public ::testing::Test, public IDownloadPeerEvents {
 protected:
  void SetUp() override {
    g_clockOffset = 0;
    SetHttpTickClock(&DrivenTick);
    ASSERT_TRUE(StartDownloadLayer(loop_, mgr_, workshop_));
  }

  void TearDown() override {
    peers_.clear();
    taskPeers_.clear();
    StopDownloadLayer(loop_, mgr_, workshop_);
    SetHttpTickClock(nullptr);
    g_clockOffset = 0;
  }

  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                   const ProtoValue& payload) override {
    EXPECT_EQ(payload.get("peer").integer(), peer->Identity());
    EXPECT_EQ(payload.get("full_name").string(), peer->GetDataPath());
    events_.push_back({peer, type, a, b, payload});
    if (type == kPeerEventRetrying && peer->GetBlock() != nullptr)
      retryReceived_.push_back(peer->GetBlock()->received);
    if (type != kPeerEventRangeCompleted) return;
    EXPECT_FALSE(peer->IsBusy());
    if (taskMode_) {
      // As the task does it: take the block back, then serve the next idle peer.
      outcomes_.push_back({a, b});
      ends_.push_back(EndPeerBlock(map_, taskPeers_, peer, a, b, "final.bin"));
      if (ends_.back() == BlockEnd::kFailed) RemovePeer(taskPeers_, peer);  // deletes it
      DownloadNextEmptyBlock(map_, taskPeers_);
      return;
    }
    Block* block = peer->GetBlock();
    ASSERT_NE(block, nullptr);
    lastReceived_ = block->received;
    EXPECT_TRUE(map_.CompleteBlock(block->start, block->end, a == 0));
    peer->ClearBlock();
    outcomes_.push_back({a, b});
  }

  void OnStatsRecord(const std::string& host, const ProtoValue& record) override {
    statsHosts_.push_back(host);
    statsRecords_.push_back(record);
  }

  CHttpDownloadPeer* MakePeer(const std::string& url, bool ipPeer = false, const std::string& path = "") {
    peers_.push_back(std::make_unique<CHttpDownloadPeer>(mgr_.get(), workshop_.get(), url,
                                                         path.empty() ? dataPath_ : path, "", ipPeer));
    peers_.back()->SetEventSink(this);
    return peers_.back().get();
  }

  // Hands [start, end] with `received` bytes already there to the peer.
  Block* Give(CHttpDownloadPeer* peer, int64_t start, int64_t end, uint32_t received = 0) {
    auto owned = std::make_unique<Block>();
    owned->start = start;
    owned->end = end;
    owned->received = received;
    Block* block = map_.AddRequestBlock(std::move(owned));
    EXPECT_TRUE(peer->StartRange(block));
    EXPECT_TRUE(peer->IsBusy());
    return block;
  }

  bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = 60000) {
    return RunLoopUntil(loop_, done, timeoutMs);
  }

  void RunFor(uint32_t ms) { RunLoopFor(loop_, ms); }

  bool RunUntilOutcomes(size_t count) {
    return RunUntil([this, count] { return outcomes_.size() >= count; });
  }

  std::vector<const PeerEvent*> EventsOf(int32_t type) const {
    std::vector<const PeerEvent*> found;
    for (const PeerEvent& event : events_) {
      if (event.type == type) found.push_back(&event);
    }
    return found;
  }

  std::vector<std::string> RequestedRanges() const {
    std::vector<std::string> ranges;
    for (const auto& request : fault_.Requests()) ranges.push_back(request.range);
    return ranges;
  }

  CMessageLoop loop_;
  std::unique_ptr<CHttpMgr> mgr_;
  std::shared_ptr<CCurlWorkshop> workshop_;
  TempDir dir_{"nrob-peer-"};
  std::string dataPath_ = dir_.Join("data.bin");
  CBlockMap map_;
  FaultServer fault_;
  std::vector<std::unique_ptr<CHttpDownloadPeer>> peers_;
  std::vector<PeerEvent> events_;
  std::vector<Outcome> outcomes_;
  std::vector<std::string> statsHosts_;
  std::vector<ProtoValue> statsRecords_;
  uint32_t lastReceived_ = 0;
  // The task's side for the scheduling tests: its peer list, and what
  // EndPeerBlock said for each RangeCompleted.
  bool taskMode_ = false;
  PeerList taskPeers_;
  std::vector<BlockEnd> ends_;
  std::vector<uint32_t> retryReceived_;  // the block's received count at each Retrying
};

TEST_F(HttpDownloadPeerTest, TwoPeersFetchAFileFromNginxLowestBlockFirst) {
  constexpr int64_t kSize = 3000000;
  TempDir root("nrob-peer-root-");
  std::string source = FaultBody(0, kSize);
  {
    std::ofstream out(root.Join("pkg.bin"), std::ios::binary);
    out << source;
  }
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({root.path()}));
  map_.Reset(kSize);
  // A domain peer and an IP peer pinned to another address under a name
  // that resolves nowhere.
  CHttpDownloadPeer* domain = MakePeer(nginx.Url("pkg.bin"));
  std::string named = "http://dl.nrob.test:" + std::to_string(nginx.port()) + "/pkg.bin";
  CHttpDownloadPeer* pinned = MakePeer(named, true);
  pinned->SetIP("127.0.0.2", nginx.port());

  std::vector<Range> handed;
  auto serve = [&](CHttpDownloadPeer* peer) {
    Block picked;
    if (peer->IsBusy() || !map_.PickEmptyBlock(picked, true)) return;
    handed.push_back({picked.start, picked.end});
    Give(peer, picked.start, picked.end);
    // No two peers ever hold overlapping bytes.
    const auto& blocks = map_.Blocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
      for (size_t j = i + 1; j < blocks.size(); ++j) {
        EXPECT_TRUE(blocks[i]->end < blocks[j]->start || blocks[j]->end < blocks[i]->start);
      }
    }
  };
  size_t seen = 0;
  serve(domain);
  serve(pinned);
  ASSERT_TRUE(RunUntil([&] {
    // Like the task: every completion is followed by the next block.
    for (; seen < outcomes_.size(); ++seen) {
      serve(domain);
      serve(pinned);
    }
    return map_.IsFileComplete(kSize);
  }));
  for (const Outcome& outcome : outcomes_) EXPECT_EQ(outcome, Outcome{});
  EXPECT_EQ(outcomes_.size(), 3u);
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_EQ(handed[0], (Range{0, 1310719}));
  EXPECT_EQ(handed[1], (Range{1310720, 2621439}));
  EXPECT_EQ(handed[2], (Range{2621440, 2999999}));
  EXPECT_TRUE(ReadFile(dataPath_) == source);
  EXPECT_TRUE(map_.Blocks().empty());

  // The pinned peer went to its address and says so; the domain peer learnt its own.
  EXPECT_EQ(pinned->GetName(), "127.0.0.2");
  EXPECT_EQ(pinned->GetHost(), "dl.nrob.test");
  EXPECT_EQ(domain->GetServerIp(), "127.0.0.1");
  EXPECT_FALSE(EventsOf(kPeerEventServerIpKnown).empty());
  EXPECT_NE(nginx.AccessLog().find("127.0.0.2"), std::string::npos);
  EXPECT_NE(domain->GetFirstStartTick(), 0u);
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());
}

// Each row is one block attempt against the fault server, with what the
// peer must report, how many times it retries and which ranges it asks for.
TEST_F(HttpDownloadPeerTest, OutcomeTable) {
  struct Row {
    const char* name;
    std::string query;
    int64_t start, end;
    uint32_t received;
    Outcome expected;
    std::vector<std::string> ranges;
  };
  const std::vector<Row> rows = {
      {"control: 206 of the block", "size=3000000", 1310720, 2621439, 0, {}, {"bytes=1310720-2621439"}},
      {"200 to a range",
       "size=3000000&ignore_range=1",
       1310720,
       2621439,
       0,
       {4, 2008},
       {"bytes=1310720-2621439"}},
      {"200 to a range from 0", "size=3000000&ignore_range=1", 0, 1310719, 0, {4, 2008}, {"bytes=0-1310719"}},
      {"Content-Length too short", "size=3000000&length=1000", 0, 1310719, 0, {3, 2009}, {"bytes=0-1310719"}},
      {"Content-Length of the block while part is there",
       "size=3000000&length=1310720",
       0,
       1310719,
       65536,
       {3, 2009},
       {"bytes=65536-1310719"}},
      {"404", "status=404", 0, 1310719, 0, {4, 404}, {"bytes=0-1310719"}},
      {"500", "status=500", 0, 1310719, 0, {4, 500}, {"bytes=0-1310719"}},
      {"closed mid-block every time",
       "size=3000000&close_after=100000",
       0,
       1310719,
       0,
       {5, CURLE_PARTIAL_FILE},
       {"bytes=0-1310719", "bytes=100000-1310719", "bytes=200000-1310719"}},
      {"no length, cut short every time",
       "size=3000000&close_after=100000&length=none",
       0,
       1310719,
       0,
       {5, CURLE_PARTIAL_FILE},
       {"bytes=0-1310719", "bytes=100000-1310719", "bytes=200000-1310719"}},
      {"body past the block's end", "size=3000000&length=none", 0, 0, 0, {3, 2009}, {""}},
      {"a single byte", "size=3000000", 5, 5, 0, {}, {"bytes=5-5"}},
      {"the last byte of a resumed block", "size=3000000", 0, 99, 99, {}, {"bytes=99-99"}},
  };
  ASSERT_TRUE(fault_.Start());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(dataPath_.c_str());
    fault_.ClearRequests();
    events_.clear();
    outcomes_.clear();
    map_.Reset(3000000);
    CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?" + row.query));
    Give(peer, row.start, row.end, row.received);
    ASSERT_TRUE(RunUntilOutcomes(1));
    EXPECT_EQ(outcomes_[0], row.expected);
    EXPECT_EQ(RequestedRanges(), row.ranges);
    size_t retries = row.ranges.size() - 1;
    ASSERT_EQ(EventsOf(kPeerEventRetrying).size(), retries);
    for (size_t i = 0; i < retries; ++i) {
      const ProtoValue& payload = EventsOf(kPeerEventRetrying)[i]->payload;
      EXPECT_EQ(payload.get("times").integer(), static_cast<int64_t>(i + 1));
      EXPECT_EQ(payload.get("et").integer(), row.expected.kind);
      EXPECT_EQ(payload.get("ec").integer(), row.expected.code);
    }
    if (row.expected == Outcome{}) {
      // Success: the block's range left the gaps, and its bytes are on disk.
      RangeList gaps = {{0, 2999999}};
      SubtractRange(gaps, row.start, row.end);
      EXPECT_EQ(DumpRanges(map_.Gaps()), DumpRanges(gaps));
      std::string data = ReadFile(dataPath_);
      const auto from = static_cast<uint64_t>(row.start + row.received);
      const auto length = static_cast<uint64_t>(row.end + 1) - from;
      ASSERT_GE(data.size(), static_cast<size_t>(row.end + 1));
      EXPECT_TRUE(data.substr(from, length) == FaultBody(from, length));
    } else {
      // Failure: the whole block is free again, received part or not.
      EXPECT_EQ(DumpRanges(map_.Gaps()), " 0-2999999");
      EXPECT_FALSE(peer->IsBusy());
    }
    peers_.clear();
  }
}

TEST_F(HttpDownloadPeerTest, RetriesResumeWhereTheBytesEndedAndKeepThem) {
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000&close_after=100000"));
  map_.Reset(3000000);
  Give(peer, 0, 1310719);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(lastReceived_, 300000u);
  // What the three attempts wrote is the file's bytes, each at its place.
  std::string data = ReadFile(dataPath_);
  ASSERT_GE(data.size(), 300000u);
  EXPECT_TRUE(data.substr(0, 300000) == FaultBody(0, 300000));

  // The retries are the peer's for life: the next block fails at once.
  fault_.ClearRequests();
  Give(peer, 1310720, 2621439);
  ASSERT_TRUE(RunUntilOutcomes(2));
  EXPECT_EQ(outcomes_[1], (Outcome{kOutcomeCurl, CURLE_PARTIAL_FILE}));
  EXPECT_EQ(RequestedRanges(), std::vector<std::string>{"bytes=1310720-2621439"});
}

TEST_F(HttpDownloadPeerTest, StallEndsTheAttemptAndRetriesFromTheReceivedBytes) {
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000&stall_after=50000"));
  EXPECT_EQ(peer->GetStallLimit(), CHttpDownloadPeer::kStallLimitMs);
  map_.Reset(3000000);
  Block* block = Give(peer, 0, 1310719);
  // The bytes each attempt left; the next one must start there.
  std::vector<std::string> expectedRanges = {"bytes=0-1310719"};
  for (int64_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    uint32_t before = block->received;
    ASSERT_TRUE(RunUntil([&] { return peer->GetBlock() == block && block->received > before; }));
    RunFor(300);
    // Seventeen seconds without data, as the request clock sees it.
    g_clockOffset += 17000;
    if (attempt < 3) {
      ASSERT_TRUE(
          RunUntil([&] { return EventsOf(kPeerEventRetrying).size() == static_cast<size_t>(attempt); }));
      const ProtoValue& payload = EventsOf(kPeerEventRetrying).back()->payload;
      EXPECT_EQ(payload.get("et").integer(), kOutcomeUser);
      EXPECT_EQ(payload.get("ec").integer(), kUserCodeStalled);
      EXPECT_EQ(payload.get("times").integer(), attempt);
      expectedRanges.push_back("bytes=" + std::to_string(retryReceived_.back()) + "-1310719");
    }
  }
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeUser, kUserCodeStalled}));
  EXPECT_EQ(RequestedRanges(), expectedRanges);
  EXPECT_GT(lastReceived_, 0u);
  EXPECT_EQ(DumpRanges(map_.Gaps()), " 0-2999999");
}

TEST_F(HttpDownloadPeerTest, RedirectedIpPeerRetriesAtTheLocationByName) {
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2"}));
  std::string port = std::to_string(fault_.port());
  std::string target = "http://127.0.0.2:" + port + "/moved.bin?size=3000000";
  CHttpDownloadPeer* peer =
      MakePeer("http://dl.nrob.test:" + port + "/pkg.bin?redirect=302&to=" + QueryEncode(target), true);
  peer->SetIP("127.0.0.1", fault_.port());
  EXPECT_EQ(peer->GetName(), "127.0.0.1");
  map_.Reset(3000000);
  Give(peer, 0, 1310719);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], Outcome{});

  auto redirected = EventsOf(kPeerEventRedirected);
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0]->payload.get("location").string(), target);
  EXPECT_EQ(redirected[0]->payload.get("log_name").string(), "127.0.0.1");
  auto retrying = EventsOf(kPeerEventRetrying);
  ASSERT_EQ(retrying.size(), 1u);
  EXPECT_EQ(retrying[0]->payload.get("ec").integer(), CHttpDownloadPeer::kCodeIpRedirected);
  EXPECT_EQ(retrying[0]->payload.get("times").integer(), 1);

  // The last request went to the Location by its own address and name.
  auto requests = fault_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().localAddress, "127.0.0.1");
  EXPECT_EQ(requests.front().host, "dl.nrob.test:" + port);
  EXPECT_EQ(requests.back().path, "/moved.bin");
  EXPECT_EQ(requests.back().localAddress, "127.0.0.2");
  EXPECT_EQ(requests.back().range, "bytes=0-1310719");
  // The pin is the URL's own host's: the redirect, also where the transfer
  // followed it before the peer ended the attempt, never went to the pinned
  // address under the other host's name.
  for (const auto& request : requests) {
    if (request.path == "/moved.bin") {
      EXPECT_EQ(request.localAddress, "127.0.0.2");
    }
  }
  EXPECT_FALSE(peer->IsIpPeer());
  EXPECT_EQ(peer->GetRawUrl(), target);
  EXPECT_EQ(peer->GetName(), "127.0.0.2");
  EXPECT_TRUE(ReadFile(dataPath_).substr(0, 1310720) == FaultBody(0, 1310720));
}

TEST_F(HttpDownloadPeerTest, NormalPeerFollowsARelativeRedirectWithoutRetrying) {
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer =
      MakePeer(fault_.Url("dir/pkg.bin?redirect=301&to=" + QueryEncode("/other/moved.bin")));
  map_.Reset(1048576);
  Give(peer, 0, 1048575);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], Outcome{});
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());
  ASSERT_EQ(EventsOf(kPeerEventRedirected).size(), 1u);
  // The peer's URL is the absolute Location, so later blocks go there at once.
  EXPECT_EQ(peer->GetRawUrl(), fault_.Url("other/moved.bin"));
  EXPECT_EQ(peer->GetName(), "127.0.0.1");
  EXPECT_TRUE(ReadFile(dataPath_) == FaultBody(0, 1048576));
}

// The length check reads the final answer's headers: after a redirect whose
// own answer has "Content-Length: 9", a final answer with lower-case names or
// without a length is accepted.
TEST_F(HttpDownloadPeerTest, TheAnswerAfterARedirectIsCheckedByItsOwnHeaders) {
  ASSERT_TRUE(fault_.Start());
  const std::vector<std::string> finals = {"lower_headers=1", "length=none", "lower_headers=1&length=none"};
  for (const std::string& query : finals) {
    SCOPED_TRACE(query);
    outcomes_.clear();
    std::string path = dir_.Join("after-redirect.bin");
    std::remove(path.c_str());
    CHttpDownloadPeer* peer =
        MakePeer(fault_.Url("pkg.bin?redirect=302&to=" + QueryEncode("/final.bin?size=1048576&" + query)),
                 false, path);
    map_.Reset(1048576);
    Give(peer, 0, 1048575);
    ASSERT_TRUE(RunUntilOutcomes(1));
    EXPECT_EQ(outcomes_[0], Outcome{});
    EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());
    EXPECT_TRUE(ReadFile(path) == FaultBody(0, 1048576));
    peers_.clear();
    events_.clear();
  }
}

// A peer pinned to an address under a name that resolves nowhere, redirected
// from http to https on the same name: the transfer follows to the pinned
// address on the https port with the name for TLS, and nginx answers over
// HTTP/2 (lower-case header names).
TEST_F(HttpDownloadPeerTest, APinnedPeerFollowsAnHttpsRedirectOnItsHostOverHttp2) {
  constexpr int64_t kSize = 2000000;
  TempDir root("nrob-peer-tls-");
  {
    std::ofstream out(root.Join("pkg.bin"), std::ios::binary);
    out << FaultBody(0, kSize);
  }
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = root.path(), .https = true})) << nginx.error();
  SetHttpCaBundle(nginx.caFile());
  struct BundleReset {
    ~BundleReset() { SetHttpCaBundle(""); }
  } bundleReset;
  ASSERT_TRUE(fault_.Start());
  std::string host = "dl.nrob.test";
  std::string target = "https://" + host + ":" + std::to_string(nginx.httpsPort()) + "/pkg.bin";
  CHttpDownloadPeer* peer = MakePeer("http://" + host + ":" + std::to_string(fault_.port()) +
                                     "/pkg.bin?redirect=302&to=" + QueryEncode(target));
  peer->SetIP("127.0.0.1", fault_.port());
  map_.Reset(kSize);
  Give(peer, 0, 1310719);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], Outcome{});
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());
  EXPECT_EQ(peer->GetRawUrl(), target);
  EXPECT_TRUE(ReadFile(dataPath_).substr(0, 1310720) == FaultBody(0, 1310720));
  EXPECT_NE(nginx.AccessLog().find("\"GET /pkg.bin HTTP/2.0\" range=\"bytes=0-1310719\""), std::string::npos)
      << nginx.AccessLog();
}

TEST_F(HttpDownloadPeerTest, AttemptsThatNeedNoTransfer) {
  ASSERT_TRUE(fault_.Start());
  map_.Reset(3000000);
  // The data file cannot be opened: the system error, no request, no retry.
  CHttpDownloadPeer* lost = MakePeer(fault_.Url("f.bin?size=3000000"), false, dir_.Join("missing/data.bin"));
  Give(lost, 0, 1310719);
  // Reported from the loop, after the task has listed the block.
  EXPECT_TRUE(outcomes_.empty());
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeSys, ENOENT}));

  // A block that is whole already completes as a success without a request.
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000"));
  Give(peer, 1310720, 2621439, 1310720);
  ASSERT_TRUE(RunUntilOutcomes(2));
  EXPECT_EQ(outcomes_[1], Outcome{});
  EXPECT_EQ(DumpRanges(map_.Gaps()), " 0-1310719 2621440-2999999");
  EXPECT_TRUE(fault_.Requests().empty());
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());

  // Started by the scheduler without a block; and a peer without one.
  CHttpDownloadPeer* idle = MakePeer(fault_.Url("f.bin"));
  EXPECT_EQ(idle->Start(), (Outcome{kOutcomeUser, CHttpDownloadPeer::kCodeNoBlock}));
  CHttpDownloadPeer orphan(nullptr, workshop_.get(), fault_.Url("f.bin"), dataPath_, "", false);
  Block block;
  EXPECT_FALSE(orphan.StartRange(&block));
  EXPECT_TRUE(orphan.IsBusy());  // the task drops such a peer
}

// A 206 of the right length for other bytes would put them at the block's
// offset: refused like a wrong length.
TEST_F(HttpDownloadPeerTest, PartialAnswerForOtherBytesIsRefused) {
  std::string body = FaultBody(0, 1000);
  CannedReplyServer server(
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-999/3000000\r\nContent-Length: 1000\r\n\r\n" +
      body);
  CHttpDownloadPeer* peer = MakePeer(server.Url("/f.bin"));
  map_.Reset(3000000);
  Give(peer, 1000, 1999);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeUser, CHttpDownloadPeer::kCodeLengthMismatch}));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(DumpRanges(map_.Gaps()), " 0-2999999");

  // Control: the same answer for the bytes asked for is taken.
  Give(peer, 0, 999);
  ASSERT_TRUE(RunUntilOutcomes(2));
  EXPECT_EQ(outcomes_[1], Outcome{});
  EXPECT_TRUE(ReadFile(dataPath_).substr(0, 1000) == body);
}

// A full disk mid-block: the writer's error, not libcurl's write error, and
// no retry against the same disk.
TEST_F(HttpDownloadPeerTest, WriteFailureIsTheFilesErrorNotRetried) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000"), false, "/dev/full");
  map_.Reset(3000000);
  Give(peer, 0, 1310719);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeSys, ENOSPC}));
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());
  EXPECT_EQ(fault_.Requests().size(), 1u);
}

// Bytes that came in a burst before the server went silent are counted
// while the connection hangs, not only when the transfer ends.
TEST_F(HttpDownloadPeerTest, BytesBeforeAStallAreCountedWhileItLasts) {
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000&stall_after=65536"));
  map_.Reset(3000000);
  Block* block = Give(peer, 0, 1310719);
  EXPECT_TRUE(RunUntil([&] { return block->received >= 65536; }, 5000)) << block->received;
  EXPECT_EQ(block->received, 65536u);
  EXPECT_EQ(peer->GetBlock(), block);
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(HttpDownloadPeerTest, StoppedPeerReportsNothing) {
  ASSERT_TRUE(fault_.Start());
  CHttpDownloadPeer* peer = MakePeer(fault_.Url("f.bin?size=3000000&stall_after=1000"));
  map_.Reset(3000000);
  Block* block = Give(peer, 0, 1310719);
  ASSERT_TRUE(RunUntil([&] { return block->received >= 1000; }));
  peer->Stop();
  EXPECT_EQ(peer->GetBlock(), nullptr);
  EXPECT_EQ(mgr_->GetRequestCount(), 0u);
  g_clockOffset += 17000;
  RunFor(1500);
  EXPECT_TRUE(outcomes_.empty());
  EXPECT_TRUE(EventsOf(kPeerEventRetrying).empty());

  // The peer takes the next block after a stop.
  map_.ClearBlocks();
  Give(peer, 0, 999);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], Outcome{});
}

TEST_F(HttpDownloadPeerTest, CdnPeerFailureGivesAStatsRecord) {
  ASSERT_TRUE(fault_.Start());
  peers_.push_back(std::make_unique<CHttpDownloadPeer>(mgr_.get(), workshop_.get(),
                                                       fault_.Url("f.bin?status=404"), dataPath_,
                                                       R"({"game":"g1","ver":3})", false));
  CHttpDownloadPeer* peer = peers_.back().get();
  peer->SetEventSink(this);
  peer->SetCdn(true);
  map_.Reset(1000);
  Give(peer, 0, 999);
  ASSERT_TRUE(RunUntilOutcomes(1));
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeHttp, 404}));
  ASSERT_EQ(statsRecords_.size(), 1u);
  EXPECT_EQ(statsHosts_[0], "127.0.0.1");
  EXPECT_EQ(statsRecords_[0].get("game").string(), "g1");
  EXPECT_EQ(statsRecords_[0].get("opt_result").integer(), 4);
  EXPECT_EQ(statsRecords_[0].get("stats_rel").get("msg").string(),
            "url:" + fault_.Url("f.bin?status=404") + ";\n");
  // The CDN peer is known by its host name.
  EXPECT_EQ(peer->GetName(), "127.0.0.1");
}

class BlockSchedulingTest : public HttpDownloadPeerTest {
 protected:
  void SetUp() override {
    HttpDownloadPeerTest::SetUp();
    taskMode_ = true;
  }
  CHttpDownloadPeer* AddTaskPeer(const std::string& url, CHttpMgr* mgr) {
    auto peer = std::make_unique<CHttpDownloadPeer>(mgr, workshop_.get(), url, dataPath_, "", false);
    peer->SetEventSink(this);
    taskPeers_.push_back(std::move(peer));
    return static_cast<CHttpDownloadPeer*>(taskPeers_.back().get());
  }
  std::string ServeFile(NginxServer& nginx, TempDir& root, int64_t size) {
    std::string source = FaultBody(0, static_cast<uint64_t>(size));
    std::ofstream(root.Join("pkg.bin"), std::ios::binary) << source;
    EXPECT_TRUE(nginx.Start({root.path()}));
    return source;
  }
};

TEST_F(BlockSchedulingTest, ThreePeersTakeBlocksLowestFirstUntilTheFileIsWhole) {
  TempDir root("nrob-sched-root-");
  NginxServer nginx;
  std::string source = ServeFile(nginx, root, 3000000);
  map_.Reset(3000000);
  std::vector<CHttpDownloadPeer*> peers;
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    peers.push_back(AddTaskPeer(nginx.Url("pkg.bin", address), mgr_.get()));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(DownloadNextEmptyBlock(map_, taskPeers_));
  EXPECT_EQ(map_.DumpBlocks(), "block( 0-1310719 1310720-2621439 2621440-2999999) gap( 0-2999999)");
  for (size_t i = 0; i < peers.size(); ++i) {
    ASSERT_NE(peers[i]->GetBlock(), nullptr);
    EXPECT_EQ(peers[i]->GetBlock(), map_.Blocks()[i].get());
  }
  // Every peer busy: nothing handed out.
  EXPECT_FALSE(DownloadNextEmptyBlock(map_, taskPeers_));

  ASSERT_TRUE(RunUntil([&] { return map_.IsFileComplete(3000000) && map_.Blocks().empty(); }));
  EXPECT_EQ(ends_, std::vector<BlockEnd>(3, BlockEnd::kDone));
  EXPECT_EQ(taskPeers_.size(), 3u);
  EXPECT_TRUE(ReadFile(dataPath_) == source);
}

TEST_F(BlockSchedulingTest, SmallFileLeavesTheOtherPeersIdle) {
  TempDir root("nrob-sched-root-");
  NginxServer nginx;
  std::string source = ServeFile(nginx, root, 100);
  map_.Reset(100);
  for (int i = 0; i < 3; ++i) AddTaskPeer(nginx.Url("pkg.bin"), mgr_.get());
  EXPECT_TRUE(DownloadNextEmptyBlock(map_, taskPeers_));
  EXPECT_FALSE(DownloadNextEmptyBlock(map_, taskPeers_));
  EXPECT_EQ(map_.DumpBlocks(), "block( 0-99) gap( 0-99)");
  ASSERT_TRUE(RunUntil([&] { return !ends_.empty(); }));
  EXPECT_EQ(ends_[0], BlockEnd::kDone);
  EXPECT_EQ(map_.DumpBlocks(), "block() gap()");
  EXPECT_EQ(FindIdlePeer(taskPeers_), taskPeers_[0].get());
  EXPECT_TRUE(ReadFile(dataPath_) == source);
}

TEST_F(BlockSchedulingTest, RefusedAndFailedBlocksAreFreeAgain) {
  ASSERT_TRUE(fault_.Start());
  map_.Reset(3000000);
  // Without a scheduler the peer takes the block but cannot queue it: it
  // leaves the task and the block is not listed.
  AddTaskPeer(fault_.Url("f.bin?size=3000000"), nullptr);
  CHttpDownloadPeer* failing = AddTaskPeer(fault_.Url("f.bin?status=404"), mgr_.get());
  EXPECT_FALSE(DownloadNextEmptyBlock(map_, taskPeers_));
  ASSERT_EQ(taskPeers_.size(), 1u);
  EXPECT_EQ(map_.DumpBlocks(), "block() gap( 0-2999999)");

  // The 404 fails the block: free again whole; the task drops the peer.
  EXPECT_TRUE(DownloadNextEmptyBlock(map_, taskPeers_));
  EXPECT_EQ(failing->GetBlock()->start, 0);
  failing->GetBlock()->received = 500000;  // received bytes do not keep any of it
  ASSERT_TRUE(RunUntil([&] { return !ends_.empty(); }));
  EXPECT_EQ(ends_[0], BlockEnd::kFailed);
  EXPECT_EQ(outcomes_[0], (Outcome{kOutcomeHttp, 404}));
  EXPECT_TRUE(taskPeers_.empty());
  EXPECT_EQ(map_.DumpBlocks(), "block() gap( 0-2999999)");

  // The next block over it starts at its start again.
  CHttpDownloadPeer* good = AddTaskPeer(fault_.Url("f.bin?size=3000000"), mgr_.get());
  EXPECT_TRUE(DownloadNextEmptyBlock(map_, taskPeers_));
  ASSERT_NE(good->GetBlock(), nullptr);
  EXPECT_EQ(good->GetBlock()->start, 0);
  EXPECT_EQ(good->GetBlock()->end, 1310719);
}

TEST_F(BlockSchedulingTest, EndsForUnknownPeersAndPeersWithoutABlock) {
  map_.Reset(1000);
  CHttpDownloadPeer stranger(mgr_.get(), workshop_.get(), "http://127.0.0.1:1/x", dataPath_, "", false);
  EXPECT_EQ(EndPeerBlock(map_, taskPeers_, &stranger, 0, 0, "final.bin"), BlockEnd::kUnknownPeer);
  CHttpDownloadPeer* idle = AddTaskPeer("http://127.0.0.1:1/x", mgr_.get());
  EXPECT_EQ(EndPeerBlock(map_, taskPeers_, idle, 0, 0, "final.bin"), BlockEnd::kNoBlock);
  EXPECT_TRUE(taskPeers_.empty());
  EXPECT_EQ(FindIdlePeer(taskPeers_), nullptr);
  EXPECT_FALSE(DownloadNextEmptyBlock(map_, taskPeers_));
}

}  // namespace
}  // namespace nrob
