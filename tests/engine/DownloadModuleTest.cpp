#include "engine/DownloadModule.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/DAEventCenter.h"
#include "engine/DownloadTaskQueue.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpLayer.h"
#include "http/HttpMgr.h"
#include "log/DownloadLog.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "servers/TestServers.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "support/TextCount.h"
#include "thread/MainThreadDispatcher.h"
#include "thread/NowSeconds.h"
#include "util/FileUtils.h"

namespace nrob {
namespace {

using test::FaultBody;
using test::FaultServer;
using test::NginxServer;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Threads of this process. ThreadSanitizer starts a helper thread of its own
// at the first thread the program makes: one thread made and joined here
// first leaves only the program's own threads to change the count.
size_t ThreadCount() {
  static const bool helpersStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helpersStarted;
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

using test::CountOf;

// What the engine's callbacks received (they are plain functions).
struct Progress {
  uintptr_t userData;
  int64_t total, completed;
};
struct End {
  uintptr_t userData;
  int32_t et, ec;
  bool insideAddTask;
};
std::vector<Progress> g_progress;
std::vector<End> g_ends;
bool g_insideAddTask = false;

void OnProgress(uintptr_t userData, int64_t total, int64_t completed, uint32_t) {
  g_progress.push_back({userData, total, completed});
}
void OnDone(uintptr_t userData, int32_t et, int32_t ec) {
  g_ends.push_back({userData, et, ec, g_insideAddTask});
}

// The process loop's clock at 100 times real speed: the engine's one-second
// tick comes every 10 ms, so a download on loopback sees several. The
// dispatcher measures its batches at the same speed (0.5 ms instead of 50):
// otherwise one batch of block ends can finish a fast download before the
// loop gets to its first tick.
constexpr uint32_t kSpeedUp = 100;
uint32_t FastClock() { return GetTickCount32() * kSpeedUp; }
double FastSeconds() { return NowSeconds() * kSpeedUp; }

// RunLoopUntil for a loop on FastClock: checks every 10 ms and gives up
// after 60 s, both of real time.
bool RunFastLoopUntil(const std::function<bool()>& done) {
  CMessageLoop& loop = CMessageLoop::Instance();
  struct Context {
    CMessageLoop* loop;
    const std::function<bool()>* done;
    int checks;
  } context{&loop, &done, 0};
  loop.SetTimer(
      kNoTarget, kRunLoopCheckTimerId, 10 * kSpeedUp,
      [](TargetHandle, uint32_t, void* c) {
        auto* ctx = static_cast<Context*>(c);
        if ((*ctx->done)()) ctx->loop->Quit(0);
        if (++ctx->checks > 6000) ctx->loop->Quit(-1);
      },
      &context);
  loop.Run();
  loop.KillTimer(kNoTarget, kRunLoopCheckTimerId);
  if (!done()) ADD_FAILURE() << "the condition did not hold within 60 s";
  return done();
}

// The engine as the program runs it: the process loop with the dispatcher.
class DownloadModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_progress.clear();
    g_ends.clear();
    InitMainThreadDispatcher();
  }
  void TearDown() override {
    DownloadUninit();
    ShutdownMainThreadDispatcher();
    SetMainThreadDispatcherClock(nullptr);
    CMessageLoop::Instance().SetClock(nullptr);
  }

  TempDir dir_{"nrob-module-"};
};

TEST_F(DownloadModuleTest, InitTwiceStartsOneEngineAndOneUninitStopsAll) {
  DAEventCenter& center = DAEventCenter::Instance();
  const size_t threadsBefore = ThreadCount();
  ASSERT_TRUE(DownloadInit());
  CCurlWorkshop* workshop = DownloadWorkshop();
  CHttpMgr* mgr = DownloadHttpMgr();
  ASSERT_NE(workshop, nullptr);
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(mgr->GetLimit(), 10);
  const uint32_t timer = center.GetTimerId();
  EXPECT_NE(timer, 0u);
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);

  ASSERT_TRUE(DownloadInit());
  EXPECT_EQ(DownloadWorkshop(), workshop);
  EXPECT_EQ(DownloadHttpMgr(), mgr);
  EXPECT_EQ(center.GetTimerId(), timer);
  EXPECT_EQ(center.ListenerCount(), 1u);
  EXPECT_TRUE(center.HasListener(&CDownloadTaskQueue::Instance()));
  EXPECT_TRUE(center.IsInitialized());
  EXPECT_EQ(ThreadCount(), threadsBefore + 1);

  ASSERT_TRUE(DownloadUninit());
  EXPECT_EQ(DownloadWorkshop(), nullptr);
  EXPECT_EQ(DownloadHttpMgr(), nullptr);
  EXPECT_EQ(center.ListenerCount(), 0u);
  EXPECT_FALSE(center.IsInitialized());
  EXPECT_FALSE(CMessageLoop::Instance().KillTimer(kNoTarget, timer)) << "the engine timer still ran";
  EXPECT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(), [&] { return ThreadCount() == threadsBefore; }, 5000));
  EXPECT_TRUE(DownloadUninit());
}

TEST_F(DownloadModuleTest, ThreeAddressesDownloadThroughTheEngineTimerWithProgress) {
  constexpr int64_t kSize = 32 * 1024 * 1024 + 12345;
  TempDir root("nrob-module-root-");
  const std::string source = FaultBody(0, kSize);
  WriteFile(root.Join("pkg.bin"), source);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({root.path()}));
  CMessageLoop::Instance().SetClock(&FastClock);
  SetMainThreadDispatcherClock(&FastSeconds);
  ASSERT_TRUE(DownloadInit());

  const std::string path = dir_.Join("game.pkg");
  EXPECT_TRUE(DownloadAddTask("hash-e2e", "", nginx.Url("pkg.bin").c_str(), "127.0.0.2;127.0.0.3",
                              path.c_str(), kSize, 42, 0, R"({"game":"g1"})", &OnProgress, &OnDone));
  ASSERT_TRUE(RunFastLoopUntil([] { return !g_ends.empty(); }));

  ASSERT_EQ(g_ends.size(), 1u);
  EXPECT_EQ(g_ends[0].userData, 42u);
  EXPECT_EQ(g_ends[0].et, 0);
  EXPECT_EQ(g_ends[0].ec, 0);
  EXPECT_TRUE(ReadFile(path) == source) << "the downloaded file differs from the source";
  EXPECT_FALSE(PathExists(path + ".nrdt"));
  EXPECT_FALSE(PathExists(path + ".nrdt.nrmt"));
  EXPECT_EQ(CDownloadTaskQueue::Instance().TaskCount(), 0u);

  ASSERT_FALSE(g_progress.empty()) << "no engine tick came while the task ran";
  int64_t last = 0;
  for (const Progress& p : g_progress) {
    EXPECT_EQ(p.userData, 42u);
    EXPECT_EQ(p.total, kSize);
    EXPECT_GE(p.completed, last);
    EXPECT_LE(p.completed, kSize);
    last = p.completed;
  }
  // The host of the URL and both spare addresses served blocks.
  const std::string access = nginx.AccessLog();
  for (const char* address : {"127.0.0.1 ", "127.0.0.2 ", "127.0.0.3 "}) {
    EXPECT_NE(access.find(std::string("\n") + address), std::string::npos) << address << "served nothing";
  }
  auto& records =
      const_cast<std::vector<std::shared_ptr<CTaskLogRecord>>&>(CDownloadTaskQueue::Instance().Records());
  for (const auto& record : std::vector<std::shared_ptr<CTaskLogRecord>>(records)) {
    CDownloadTaskQueue::Instance().RemoveRecord(record);
  }
}

TEST_F(DownloadModuleTest, FileFoundCompleteIsReportedBeforeAddTaskReturns) {
  ASSERT_TRUE(DownloadInit());
  const std::string path = dir_.Join("game.pkg");
  const std::string bytes = FaultBody(0, 4096);
  WriteFile(path, bytes);

  g_insideAddTask = true;
  // Nothing listens at that address: a source would fail.
  EXPECT_TRUE(DownloadAddTask("hash-done", "", "http://127.0.0.1:9/pkg.bin", nullptr, path.c_str(), 4096, 7,
                              0, nullptr, &OnProgress, &OnDone));
  g_insideAddTask = false;
  ASSERT_EQ(g_ends.size(), 1u);
  EXPECT_TRUE(g_ends[0].insideAddTask);
  EXPECT_EQ(g_ends[0].userData, 7u);
  EXPECT_EQ(g_ends[0].et, 0);
  EXPECT_EQ(g_ends[0].ec, 0);
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(CDownloadTaskQueue::Instance().TaskCount(), 0u);

  // The ended task is no longer listed: a cancel finds nothing and calls back nothing.
  LogCapture log;
  EXPECT_TRUE(DownloadCancelTask(nullptr, path.c_str()));
  EXPECT_EQ(CountOf(log.Text(), "CancelDownloadFile 未找到对应task " + path + "\r\n"), 1u);
  EXPECT_EQ(g_ends.size(), 1u);
  EXPECT_TRUE(g_progress.empty());
  const auto records = CDownloadTaskQueue::Instance().Records();
  for (const auto& record : records) CDownloadTaskQueue::Instance().RemoveRecord(record);
}

TEST(DownloadLogInfoTest, TheTextsGoToTheDownloadLogWhenItHasAKey) {
  DownloadLog& log = DownloadLog::Instance();
  const std::string before = log.Url();
  struct Case {
    const char *tag, *url, *version;
  };
  for (const Case& c : {Case{nullptr, "u", "v"}, Case{"t", nullptr, "v"}, Case{"t", "u", nullptr}}) {
    EXPECT_FALSE(DownloadSetLogInfo(c.tag, c.url, c.version));
  }
  // No key, no download log.
  log.SetSignKey("");
  EXPECT_FALSE(DownloadSetLogInfo("mini_downloader|id:1007", "http://log.test/up", "1.0.2|mini_downloader"));
  EXPECT_EQ(log.Url(), before);
  log.SetSignKey("0123456789abcdef");
  EXPECT_TRUE(DownloadSetLogInfo("mini_downloader|id:1007", "http://log.test/up", "1.0.2|mini_downloader"));
  EXPECT_EQ(log.Url(), "http://log.test/up");
  log.Release();
  log.SetSignKey("");
}

// One block fetched slowly by the domain peer while the two spare-address
// peers stay idle (there is no second block for them): the engine stops
// under a listed task. The task is stopped with its state saved, and nothing
// keeps the scheduler that goes with the engine.
TEST_F(DownloadModuleTest, UninitStopsAListedTaskMidDownloadAndSavesItsState) {
  constexpr int64_t kSize = 1000000;
  FaultServer fault;
  ASSERT_TRUE(fault.Start({"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  ASSERT_TRUE(DownloadInit());
  const std::string path = dir_.Join("game.pkg");
  EXPECT_TRUE(DownloadAddTask("hash-uninit", "", fault.Url("pkg.bin?size=1000000&rate=65536").c_str(),
                              "127.0.0.2;127.0.0.3", path.c_str(), kSize, 9, 0, nullptr, &OnProgress,
                              &OnDone));
  CDownloadTask* task = CDownloadTaskQueue::Instance().FindTask(path);
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->GetPeers().size(), 3u);
  ASSERT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(), [task] { return task->GetCompletedSize() >= 100000; }, 30000));
  ASSERT_TRUE(g_ends.empty());

  LogCapture log;
  ASSERT_TRUE(DownloadUninit());
  EXPECT_EQ(CDownloadTaskQueue::Instance().TaskCount(), 0u);
  EXPECT_TRUE(g_ends.empty()) << "a stop at the engine's end is no end of the task";
  EXPECT_EQ(GetFileSize64(path + ".nrdt"), kSize);
  EXPECT_FALSE(PathExists(path));
  TaskMetaState saved;
  CTaskMetaFile meta;
  ASSERT_TRUE(meta.LoadState(path + ".nrdt.nrmt", saved));
  ASSERT_EQ(saved.gaps.size(), 1u);
  EXPECT_GE(saved.gaps[0].start, 100000);
  EXPECT_EQ(saved.gaps[0].end, kSize - 1);
  EXPECT_EQ(saved.fh, "hash-uninit");

  // The stopped task is gone: a cancel now finds nothing (and touches no
  // scheduler that has been destroyed).
  EXPECT_TRUE(DownloadCancelTask(nullptr, path.c_str()));
  EXPECT_EQ(CountOf(log.Text(), "CancelDownloadFile 未找到对应task " + path + "\r\n"), 1u);
  const auto records = CDownloadTaskQueue::Instance().Records();
  for (const auto& record : records) CDownloadTaskQueue::Instance().RemoveRecord(record);
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

bool g_uninitInCallback = false;

void UninitOnDone(uintptr_t, int32_t, int32_t) {
  g_uninitInCallback = true;
  DownloadUninit();
}

// The same from the completion callback: the ending task is inside its own
// completion when the engine stops.
TEST_F(DownloadModuleTest, UninitFromACompletionCallbackIsSafe) {
  constexpr int64_t kSize = 100000;
  FaultServer fault;
  ASSERT_TRUE(fault.Start({"127.0.0.1"}));
  ASSERT_TRUE(DownloadInit());
  const std::string path = dir_.Join("game.pkg");
  g_uninitInCallback = false;
  EXPECT_TRUE(DownloadAddTask("hash-cb2", "", fault.Url("pkg.bin?size=100000").c_str(), "", path.c_str(),
                              kSize, 9, 0, nullptr, &OnProgress, &UninitOnDone));
  ASSERT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(), [] { return g_uninitInCallback; }, 30000));
  RunLoopFor(CMessageLoop::Instance(), 200);
  EXPECT_EQ(CDownloadTaskQueue::Instance().TaskCount(), 0u);
  EXPECT_EQ(ReadFile(path), FaultBody(0, kSize));
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

DownloadTaskView g_viewAtEnd;
bool g_describedAtEnd = false;
std::string g_describedPath;

void DescribeOnDone(uintptr_t userData, int32_t et, int32_t ec) {
  OnDone(userData, et, ec);
  g_describedAtEnd = DownloadDescribeTask(g_describedPath.c_str(), g_viewAtEnd);
}

const DownloadSourceFailure* FailureOf(const DownloadTaskView& view, const std::string& source) {
  for (const DownloadSourceFailure& failure : view.failures) {
    if (failure.source == source) return &failure;
  }
  return nullptr;
}

// A caller learns how many sources a task still has and why each failed one
// failed, while the task runs and inside its completion callback.
TEST_F(DownloadModuleTest, DescribeTaskNamesLiveSourcesAndTheLastFailureOfEach) {
  constexpr int64_t kSize = 2000000;
  FaultServer fault;
  ASSERT_TRUE(fault.Start({"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(DownloadInit());
  g_describedPath = dir_.Join("game.pkg");
  DownloadTaskView view;
  EXPECT_FALSE(DownloadDescribeTask(g_describedPath.c_str(), view));
  EXPECT_FALSE(DownloadDescribeTask(nullptr, view));

  // The URL serves slowly; the mirror answers 404; nothing listens on the
  // spare address's port, so that source is refused, retried and dropped.
  const std::string mirrorUrl = fault.Url("pkg.bin?status=404", "127.0.0.2");
  const std::string mainUrl = fault.Url("pkg.bin?size=2000000&rate=400000");
  const std::string spare = "127.0.0.3;" + mirrorUrl;
  g_describedAtEnd = false;
  // The retries are released as the application's service timer releases them.
  constexpr uint32_t kRetryTimerId = 0x5254;
  CMessageLoop::Instance().SetTimer(kNoTarget, kRetryTimerId, 500, [](TargetHandle, uint32_t, void*) {
    if (CHttpMgr* mgr = DownloadHttpMgr()) mgr->CheckRetries();
  });
  EXPECT_TRUE(DownloadAddTask("hash-describe", "", mainUrl.c_str(), spare.c_str(), g_describedPath.c_str(),
                              kSize, 5, 0, nullptr, &OnProgress, &DescribeOnDone));
  ASSERT_TRUE(DownloadDescribeTask(g_describedPath.c_str(), view));
  EXPECT_TRUE(view.running);
  EXPECT_EQ(view.liveSources, 3);
  ASSERT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(),
      [&view] { return DownloadDescribeTask(g_describedPath.c_str(), view) && view.liveSources == 1; },
      30000));
  ASSERT_TRUE(g_ends.empty()) << "the task ended before its failed sources were seen";
  // Each source is named as it was given: the mirror by its URL, the spare by its address.
  const DownloadSourceFailure* mirror = FailureOf(view, mirrorUrl);
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(mirror->kind, 4);
  EXPECT_EQ(mirror->code, 404);
  const DownloadSourceFailure* refused = FailureOf(view, "127.0.0.3");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->kind, 5);
  EXPECT_EQ(refused->code, 7);
  EXPECT_EQ(FailureOf(view, mainUrl), nullptr);

  ASSERT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(), [] { return !g_ends.empty(); }, 30000));
  EXPECT_EQ(g_ends[0].et, 0);
  ASSERT_TRUE(g_describedAtEnd) << "the record was gone inside the completion callback";
  EXPECT_FALSE(g_viewAtEnd.running);
  EXPECT_EQ(g_viewAtEnd.liveSources, 0);
  EXPECT_EQ(g_viewAtEnd.failures.size(), 2u);
  EXPECT_EQ(ReadFile(g_describedPath), FaultBody(0, kSize));
  CMessageLoop::Instance().KillTimer(kNoTarget, kRetryTimerId);
  const auto records = CDownloadTaskQueue::Instance().Records();
  for (const auto& record : records) CDownloadTaskQueue::Instance().RemoveRecord(record);
}

// After a cancel the task's record still tells why its sources failed, and
// that no source is left.
TEST_F(DownloadModuleTest, DescribeTaskAfterACancelKeepsTheFailures) {
  FaultServer fault;
  ASSERT_TRUE(fault.Start({"127.0.0.1", "127.0.0.2"}));
  ASSERT_TRUE(DownloadInit());
  const std::string path = dir_.Join("cancelled.pkg");
  const std::string mirror = fault.Url("pkg.bin?status=404", "127.0.0.2");
  EXPECT_TRUE(DownloadAddTask("hash-cancelled", "", fault.Url("pkg.bin?size=2000000&rate=200000").c_str(),
                              mirror.c_str(), path.c_str(), 2000000, 6, 0, nullptr, &OnProgress, &OnDone));
  DownloadTaskView view;
  ASSERT_TRUE(RunLoopUntil(
      CMessageLoop::Instance(),
      [&] { return DownloadDescribeTask(path.c_str(), view) && FailureOf(view, mirror) != nullptr; }, 30000));
  EXPECT_TRUE(view.running);
  EXPECT_TRUE(DownloadCancelTask("", path.c_str()));
  ASSERT_TRUE(DownloadDescribeTask(path.c_str(), view)) << "the record was dropped by the cancel";
  EXPECT_FALSE(view.running);
  EXPECT_EQ(view.liveSources, 0);
  const DownloadSourceFailure* failure = FailureOf(view, mirror);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->code, 404);
  EXPECT_TRUE(g_ends.empty()) << "a cancelled task reported an end";
  const auto records = CDownloadTaskQueue::Instance().Records();
  for (const auto& record : records) CDownloadTaskQueue::Instance().RemoveRecord(record);
}

}  // namespace
}  // namespace nrob
