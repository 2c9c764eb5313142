#include "engine/DownloadTaskQueue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DAEventCenter.h"
#include "engine/DownloadPeer.h"
#include "http/HttpLayer.h"
#include "platform/MessageLoop.h"
#include "servers/TestServers.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/TextCount.h"
#include "thread/MainThreadDispatcher.h"
#include "util/FileUtils.h"

namespace nrob {
namespace {

using test::FaultServer;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

using test::CountOf;

// The tick clocks of two tasks, moved only by the test.
uint32_t g_endingNow = 0;
uint32_t EndingNow() { return g_endingNow; }
uint32_t g_livingNow = 0;
uint32_t LivingNow() { return g_livingNow; }

// What reached one task's callbacks.
struct Calls {
  int progress = 0;
  std::vector<std::pair<int32_t, int32_t>> ends;  // (et, ec)
};

// A queue of its own with its own event centre, on the process's download
// pair (the tasks take DownloadHttpMgr and DownloadWorkshop) with the
// dispatcher on the test's loop.
class DownloadTaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitMainThreadDispatcher(&loop_);
    ASSERT_TRUE(InitHttpDownloadLayer());
    queue_ = std::make_unique<CDownloadTaskQueue>(&center_);
    center_.AddListener(queue_.get());
    ASSERT_TRUE(fault_.Start());
  }

  void TearDown() override {
    center_.RemoveListener(queue_.get());
    queue_.reset();
    UnInitHttpDownloadLayer();
    ShutdownMainThreadDispatcher();
  }

  bool Add(const std::string& fullName, const std::string& url, const std::string& hash, Calls& calls,
           int64_t size = 4 * 1024 * 1024) {
    DownloadTaskParams params;
    params.url = url;
    params.fullName = fullName;
    params.fileHash = hash;
    params.expectedSize = size;
    return queue_->AddTask(
        params, 0, [&calls](uintptr_t, int64_t, int64_t, uint32_t) { ++calls.progress; },
        [&calls](uintptr_t, int32_t et, int32_t ec) { calls.ends.emplace_back(et, ec); });
  }

  // A body that takes minutes: the task stays running while the test works.
  std::string SlowUrl() const { return fault_.Url("pkg?size=4194304&rate=65536"); }

  CMessageLoop loop_;
  DAEventCenter center_;
  std::unique_ptr<CDownloadTaskQueue> queue_;
  FaultServer fault_;
  TempDir dir_{"nrob-queue-"};
};

using Ends = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(DownloadTaskQueueTest, SecondTaskForTheSamePathIsRefusedAndCancelFindsOnlyTheExactPath) {
  const std::string path = dir_.Join("game.pkg");
  LogCapture log;
  Calls first, second;
  ASSERT_TRUE(Add(path, SlowUrl(), "hash-1", first));
  CDownloadTask* task = queue_->FindTask(path);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(task->IsRunning());

  // The same file, also when spelled with a doubled separator: refused, with
  // the new task's record dropped and the running one left as it was.
  for (const std::string& again : {path, dir_.path() + "//game.pkg"}) {
    SCOPED_TRACE(again);
    EXPECT_FALSE(Add(again, fault_.Url("other"), "hash-2", second));
    EXPECT_EQ(queue_->TaskCount(), 1u);
    EXPECT_EQ(queue_->Records().size(), 1u);
    EXPECT_EQ(queue_->FindTask(path), task);
    EXPECT_EQ(queue_->FindTaskByKey("hash-2"), nullptr);
  }
  RunLoopFor(loop_, 200);
  EXPECT_TRUE(second.ends.empty());
  EXPECT_EQ(second.progress, 0);
  EXPECT_TRUE(task->IsRunning());
  EXPECT_EQ(CountOf(log.Text(), "添加下载任务 url:"), 1u);

  // Letter case counts.
  const std::string upper = dir_.Join("Game.pkg");
  queue_->CancelDownloadFile(upper);
  EXPECT_EQ(CountOf(log.Text(), "CancelDownloadFile 未找到对应task " + upper + "\r\n"), 1u);
  EXPECT_EQ(queue_->TaskCount(), 1u);

  // The cancel stops the task with its state saved, and calls back nothing.
  queue_->CancelDownloadFile(dir_.path() + "//game.pkg");
  EXPECT_EQ(queue_->TaskCount(), 0u);
  EXPECT_TRUE(PathExists(path + ".nrdt.nrmt"));
  RunLoopFor(loop_, 100);
  EXPECT_TRUE(first.ends.empty());
  EXPECT_EQ(queue_->Records().size(), 1u) << "a cancelled task's record stays until it is reported";
  queue_->RemoveRecord(queue_->Records().front());
  EXPECT_TRUE(queue_->Records().empty());
}

// Peers' events find their task by its key: a second listed task with the
// same key (two empty hashes, say) would lose its block ends to the first.
TEST_F(DownloadTaskQueueTest, SecondTaskWithAListedKeyIsRefusedAndOthersStillGetTheirEvents) {
  constexpr int64_t kSize = 3000000;
  const std::string first = dir_.Join("first.pkg");
  const std::string second = dir_.Join("second.pkg");
  const std::string other = dir_.Join("other.pkg");
  LogCapture log;
  Calls firstCalls, secondCalls, otherCalls;
  ASSERT_TRUE(Add(first, SlowUrl(), "", firstCalls));
  CDownloadTask* task = queue_->FindTask(first);
  ASSERT_NE(task, nullptr);

  EXPECT_FALSE(Add(second, fault_.Url("second?size=3000000"), "", secondCalls, kSize));
  EXPECT_EQ(queue_->TaskCount(), 1u);
  EXPECT_EQ(queue_->Records().size(), 1u);
  EXPECT_EQ(queue_->FindTask(second), nullptr);
  EXPECT_FALSE(PathExists(second + ".nrdt"));
  EXPECT_EQ(CountOf(log.Text(), "]任务key已在下载中，不再添加任务 " + second + " key:\r\n"), 1u)
      << log.Text();
  EXPECT_EQ(CountOf(log.Text(), "添加下载任务 url:"), 1u);

  // A task with a key of its own runs beside the first and gets its own ends.
  ASSERT_TRUE(Add(other, fault_.Url("other?size=3000000"), "hash-other", otherCalls, kSize));
  ASSERT_TRUE(RunLoopUntil(loop_, [&] { return !otherCalls.ends.empty(); }));
  EXPECT_EQ(otherCalls.ends, (Ends{{0, 0}}));
  EXPECT_EQ(GetFileSize64(other), kSize);
  EXPECT_TRUE(secondCalls.ends.empty());
  EXPECT_TRUE(firstCalls.ends.empty());
  EXPECT_EQ(queue_->FindTask(first), task);
  EXPECT_TRUE(task->IsRunning());
  queue_->CancelDownloadFile(first);
  EXPECT_EQ(queue_->TaskCount(), 0u);
}

TEST_F(DownloadTaskQueueTest, TaskWithoutSourcesEndsWith809AndTheWalkStartsAgain) {
  struct Case {
    const char* name;
    bool endingFirst;
    int livingTicks;  // ticks the other task gets in the pass that ends one
  };
  for (const Case& c : {Case{"ending task first", true, 1}, Case{"ending task second", false, 2}}) {
    SCOPED_TRACE(c.name);
    const std::string endingPath = dir_.Join(std::string("ending-") + c.name);
    const std::string livingPath = dir_.Join(std::string("living-") + c.name);
    // Every source answers 404: each task loses its only peer at once.
    const std::string endingUrl = fault_.Url("pkg?status=404&task=ending");
    Calls ending, living;
    auto addEnding = [&] { return Add(endingPath, endingUrl, "ending", ending); };
    auto addLiving = [&] {
      return Add(livingPath, fault_.Url("pkg?status=404&task=living"), "living", living);
    };
    ASSERT_TRUE(c.endingFirst ? addEnding() : addLiving());
    ASSERT_TRUE(c.endingFirst ? addLiving() : addEnding());
    CDownloadTask* endingTask = queue_->FindTask(endingPath);
    CDownloadTask* livingTask = queue_->FindTask(livingPath);
    ASSERT_TRUE(endingTask != nullptr && livingTask != nullptr);
    ASSERT_TRUE(RunLoopUntil(
        loop_, [&] { return endingTask->GetPeers().empty() && livingTask->GetPeers().empty(); }));
    g_endingNow = 50000;
    g_livingNow = 50000;
    endingTask->SetTickClock(&EndingNow);
    livingTask->SetTickClock(&LivingNow);

    queue_->OnTimer();  // both start counting their time without a source
    ASSERT_EQ(ending.progress, 1);
    ASSERT_EQ(living.progress, 1);

    LogCapture log;
    g_endingNow += CDownloadTask::kNoPeerLimitMs + 1;
    queue_->OnTimer();
    EXPECT_EQ(ending.ends, (Ends{{3, CDownloadTask::kCodeNoPeer}}));
    EXPECT_EQ(ending.progress, 1);
    EXPECT_EQ(living.progress, 1 + c.livingTicks);
    EXPECT_EQ(CountOf(log.Text(), "下载任务，找不到任何源！！url:" + endingUrl + "\r\n"), 1u);
    EXPECT_EQ(queue_->TaskCount(), 1u);
    EXPECT_EQ(queue_->FindTask(endingPath), nullptr);
    EXPECT_TRUE(living.ends.empty());

    queue_->CancelDownloadFile(livingPath);
    ASSERT_EQ(queue_->TaskCount(), 0u);
  }
}

TEST_F(DownloadTaskQueueTest, CompletionCallbackMayCancelItsOwnEndingTask) {
  // A final file of the expected size: the task ends inside AddTask.
  const std::string path = dir_.Join("game.pkg");
  const std::string bytes(4096, 'x');
  WriteFile(path, bytes);
  DownloadTaskParams params;
  params.url = fault_.Url("pkg");
  params.fullName = path;
  params.fileHash = "hash-1";
  params.expectedSize = static_cast<int64_t>(bytes.size());
  int ends = 0;
  EXPECT_TRUE(queue_->AddTask(params, 0, nullptr, [&](uintptr_t, int32_t et, int32_t ec) {
    ++ends;
    EXPECT_EQ(et, 0);
    EXPECT_EQ(ec, 0);
    queue_->CancelDownloadFile(path);  // the task is still listed, ending
  }));
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(queue_->TaskCount(), 0u);
  EXPECT_EQ(ReadFile(path), bytes);
}

// A peer that raises whatever event the test asks for.
class FiringPeer : public CDownloadPeer {
 public:
  using CDownloadPeer::CDownloadPeer;
  bool StartRange(Block*) override { return false; }
  bool Stop() override { return true; }
  bool IsP2P() override { return false; }
  void Raise(int32_t type) { Fire(type, 3, 2001, EventPayload()); }
};

TEST_F(DownloadTaskQueueTest, EventThatNoListedTaskOwnsGivesOneErrorLine) {
  Calls calls;
  const std::string path = dir_.Join("game.pkg");
  ASSERT_TRUE(Add(path, SlowUrl(), "Hash-1", calls));
  CDownloadTask* task = queue_->FindTask(path);
  ASSERT_NE(task, nullptr);
  const size_t peers = task->GetPeers().size();

  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  FiringPeer stranger(task->GetDataPath());
  stranger.SetTaskKey("hash-1");  // keys compare byte for byte
  stranger.SetEventSink(&center_);
  ProtoValue forged(ProtoValue::Map);
  forged["peer"] = stranger.Identity();  // not in delivery: never taken for a peer
  forged["full_name"] = "forged";
  const std::vector<Case> cases = {
      {"peer of no listed task", [&] { stranger.Raise(kPeerEventRangeCompleted); }, "hash-1"},
      {"retry of such a peer", [&] { stranger.Raise(kPeerEventRetrying); }, "hash-1"},
      {"identity of no live peer", [&] { center_.Fire(kPeerEventRangeCompleted, 0, 0, forged); }, "forged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    c.raise();
    EXPECT_EQ(CountOf(log.Text(), "未找到对应peer"), 1u) << log.Text();
    EXPECT_EQ(CountOf(log.Text(), "未找到对应peer " + c.logged + "\r\n"), 1u);
  }
  EXPECT_EQ(queue_->FindTask(path), task);
  EXPECT_EQ(task->GetPeers().size(), peers);
  EXPECT_TRUE(calls.ends.empty());
  EXPECT_TRUE(task->GetLogRecord()->events.size() > 0);
  for (const std::string& line : task->GetLogRecord()->events) {
    EXPECT_EQ(line.find("重试"), std::string::npos) << "the stranger's retry reached the task: " << line;
  }
}

// Records its calls and may change the centre's listeners meanwhile.
struct Listener final : DAEventListener {
  void OnEvent(int32_t type, int32_t, int32_t, const ProtoValue&) override {
    seen.push_back(type);
    if (onEvent) onEvent();
  }
  std::vector<int32_t> seen;
  std::function<void()> onEvent;
};

TEST(DAEventCenterTest, FireReachesTheListenersOfItsStartThatAreStillRegistered) {
  DAEventCenter center;
  Listener first, second, third;
  EXPECT_TRUE(center.AddListener(&first));
  EXPECT_FALSE(center.AddListener(&first));
  EXPECT_TRUE(center.AddListener(&second));
  EXPECT_EQ(center.ListenerCount(), 2u);

  // During the first event the first listener removes the second (not called
  // any more) and adds the third (called from the next event on).
  first.onEvent = [&] {
    center.RemoveListener(&second);
    center.AddListener(&third);
    first.onEvent = nullptr;
  };
  center.Fire(5, 0, 0, ProtoValue(ProtoValue::Map));
  center.Fire(6, 0, 0, ProtoValue(ProtoValue::Map));
  EXPECT_EQ(first.seen, (std::vector<int32_t>{5, 6}));
  EXPECT_TRUE(second.seen.empty());
  EXPECT_EQ(third.seen, (std::vector<int32_t>{6}));

  center.RemoveListener(&first);
  center.RemoveListener(&third);
  EXPECT_EQ(center.ListenerCount(), 0u);
  center.Fire(7, 0, 0, ProtoValue(ProtoValue::Map));
  EXPECT_EQ(first.seen.size(), 2u);
}

// The first listener deletes the peer whose event it handles: for the
// listeners after it, the identity names no peer any more.
TEST(DAEventCenterTest, PeerDeletedDuringItsDeliveryIsGoneForTheListenersAfter) {
  DAEventCenter center;
  auto peer = std::make_unique<FiringPeer>("data.nrdt");
  peer->SetEventSink(&center);
  FiringPeer* const raw = peer.get();
  const int64_t identity = peer->Identity();
  std::vector<CDownloadPeer*> found;
  Listener deleting, asking;
  deleting.onEvent = [&] {
    found.push_back(center.PeerInDelivery(identity));
    peer.reset();
  };
  asking.onEvent = [&] { found.push_back(center.PeerInDelivery(identity)); };
  ASSERT_TRUE(center.AddListener(&deleting));
  ASSERT_TRUE(center.AddListener(&asking));
  raw->Raise(kPeerEventRangeCompleted);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], raw);
  EXPECT_EQ(found[1], nullptr);
  EXPECT_EQ(center.PeerInDelivery(identity), nullptr);
}

}  // namespace
}  // namespace nrob
