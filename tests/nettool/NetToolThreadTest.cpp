/*
 * Tests CNetToolThread and the PostPingTask, PostTraceRouteTask and PostLookUpTask helpers, with a
 * headless message loop as the main-thread dispatcher. RecordResult appends every reported result
 * to g_results together with the thread it ran on, and the tests pump loop_ until enough results
 * have arrived. The checks cover refused postings that make no task, results reported once each on
 * the main thread in posting order, a task posted while the worker is ending, throwing tasks, and
 * lookups that try servers in order. TearDown stops any worker before the dispatcher is shut down.
 */
#include "nettool/NetToolThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nettool/NetSettings.h"
#include "platform/Clock.h"
#include "platform/HeadlessWaiter.h"
#include "servers/DnsResponder.h"
#include "support/RunLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {
namespace {

using test::DnsBehaviour;
using test::DnsResponder;

// One delivered result, plus the id of the thread that delivered it.
struct Result {
  int32_t code = 0;
  void* user = nullptr;
  std::string target;
  std::string text;
  int threadId = 0;
};

// Filled by the result function; main thread only.
std::vector<Result> g_results;

// Tasks deliver through the dispatcher, so this runs on the main thread; recording the thread id
// lets tests check that.
void RecordResult(int32_t code, void* user, const std::string& target, const std::string& text) {
  g_results.push_back({code, user, target, text, CurrentThreadId()});
}

class NetToolThreadTest : public ::testing::Test {
 protected:
  // Each test starts with no results and with the dispatcher bound to a loop whose waiter needs no
  // window system.
  void SetUp() override {
    g_results.clear();
    loop_.SetWaiter(std::make_shared<CHeadlessWaiter>());
    InitMainThreadDispatcher(&loop_);
  }
  void TearDown() override {
    // Every worker this test started has ended before the dispatcher goes.
    if (thread_->HasThread()) thread_->Stop(10000);
    ShutdownMainThreadDispatcher();
  }
  // Results arrive only while loop_ is pumped, so this runs the loop until `count` results have
  // come or the time-out passes.
  bool WaitForResults(size_t count, uint32_t timeoutMs = 30000) {
    return RunLoopUntil(
        loop_, [&] { return g_results.size() >= count; }, timeoutMs);
  }

  CMessageLoop loop_;
  std::shared_ptr<CNetToolThread> thread_ = std::make_shared<CNetToolThread>();
  int user_ = 0;
};

TEST_F(NetToolThreadTest, RefusedPostingsMakeNoTask) {
  struct Case {
    const char* name;
    bool posted;
  };
  // A target of two bytes is refused by every helper, and so is a missing result function. A null
  // user value is refused only by the lookups, since PostPingTask accepts nullptr in the ordering
  // test.
  const Case cases[] = {
      {"ping, two-byte target", PostPingTask("ab", *thread_, &user_, &RecordResult)},
      {"ping, no result function", PostPingTask("abc", *thread_, &user_, nullptr)},
      {"trace, two-byte target", PostTraceRouteTask("ab", *thread_, &user_, &RecordResult)},
      {"lookup, null user value", PostLookUpTask(nullptr, *thread_, "abc", &RecordResult)},
      {"lookup, two-byte target", PostLookUpTask(&user_, *thread_, "ab", &RecordResult)},
      {"lookup with servers, null user value",
       PostLookUpTask(nullptr, *thread_, "abc", "127.0.0.1", &RecordResult)},
      {"lookup with servers, two-byte target",
       PostLookUpTask(&user_, *thread_, "ab", "127.0.0.1", &RecordResult)},
  };
  for (const Case& c : cases) EXPECT_FALSE(c.posted) << c.name;
  // A refused posting must neither queue a task nor start a worker.
  EXPECT_EQ(thread_->PendingTasks(), 0u);
  EXPECT_FALSE(thread_->HasThread());
  // Pumping the loop for a while confirms that nothing was delivered late.
  RunLoopFor(loop_, 50);
  EXPECT_TRUE(g_results.empty());
}

// Three tools whose outcome needs no network: a lookup whose only servers are
// two empty pieces, a route trace and a ping to dotted texts that are no address.
TEST_F(NetToolThreadTest, TasksRunInPostingOrderAndTheWorkerThenEnds) {
  // The lookup's server list ";" holds only two empty pieces, so it fails with -1 and no text. The
  // trace and the ping get dotted texts with an octet over 255 and report code 0 with their own
  // error text.
  int other = 0;
  ASSERT_TRUE(PostLookUpTask(&user_, *thread_, "name.test", ";", &RecordResult));
  ASSERT_TRUE(PostTraceRouteTask("300.1.2.3", *thread_, &other, &RecordResult));
  ASSERT_TRUE(PostPingTask("999.0.0.1", *thread_, nullptr, &RecordResult));
  ASSERT_TRUE(WaitForResults(3));
  ASSERT_EQ(g_results.size(), 3u);
  const int mainThread = CurrentThreadId();
  // Every result, including those the worker produced, is delivered on the main thread.
  for (const Result& r : g_results) EXPECT_EQ(r.threadId, mainThread);
  EXPECT_EQ(g_results[0].code, -1);
  EXPECT_EQ(g_results[0].user, &user_);
  EXPECT_EQ(g_results[0].target, "name.test");
  EXPECT_EQ(g_results[0].text, "");
  EXPECT_EQ(g_results[1].code, 0);
  EXPECT_EQ(g_results[1].user, &other);
  EXPECT_EQ(g_results[1].text, "无法解析目标系统名称 300.1.2.3 。");
  EXPECT_EQ(g_results[2].code, 0);
  EXPECT_EQ(g_results[2].user, nullptr);
  EXPECT_EQ(g_results[2].text, "Ping 请求找不到主机 999.0.0.1。");
  // With the queue empty, the worker is expected to leave on its own.
  EXPECT_TRUE(RunLoopUntil(
      loop_, [&] { return !thread_->IsRunning(); }, 5000));
  EXPECT_EQ(thread_->PendingTasks(), 0u);
  RunLoopFor(loop_, 50);
  // Further pumping shows that no task reports twice.
  EXPECT_EQ(g_results.size(), 3u) << "one result per task";
}

// The worker has found the queue empty but has not returned from Run yet when
// the next task is posted: that task must still run.
TEST_F(NetToolThreadTest, TaskPostedWhileTheWorkerEndsStillRuns) {
  // Shared with the hook, which may outlive this body when an assertion fails.
  auto endingsShared = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& endings = *endingsShared;
  // fetch_add returns the old value, so only the first ending sleeps 200 ms. This holds the worker
  // after it found the queue empty but before it leaves Run.
  thread_->SetEndingHookForTest([endingsShared] {
    if (endingsShared->fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  ASSERT_TRUE(PostPingTask("999.0.0.1", *thread_, &user_, &RecordResult));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls for up to 20 s until the worker has reached its ending hook.
  while (endings.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(endings.load(), 1) << "the worker never came to its end";
  // Confirms that the second posting lands inside the 200 ms window rather than after the worker
  // has gone.
  ASSERT_TRUE(thread_->IsRunning()) << "the worker left Run before the second posting";
  ASSERT_TRUE(PostPingTask("999.0.0.2", *thread_, &user_, &RecordResult));
  ASSERT_TRUE(WaitForResults(2, 10000));
  EXPECT_EQ(g_results[0].target, "999.0.0.1");
  EXPECT_EQ(g_results[1].target, "999.0.0.2");
  EXPECT_TRUE(RunLoopUntil(
      loop_, [&] { return !thread_->IsRunning(); }, 5000));
}

// A tool that throws: before it posted, after it posted. Each task still
// reports exactly once, and the task behind them runs.
class ThrowingTask : public CNetToolTask {
 public:
  // Reports through RecordResult with the given user value, like the real tools.
  ThrowingTask(std::string target, bool postFirst, void* user)
      : CNetToolTask(std::move(target), &RecordResult, user), postFirst_(postFirst) {}
  // With postFirst_ set, the task reports a result before it throws; otherwise it throws without
  // reporting.
  bool Run() override {
    if (postFirst_) PostResult(0, "posted");
    throw std::runtime_error("tool failed");
  }

 private:
  bool postFirst_;
};

// A task that threw without reporting is expected to report code -1 with empty text. One that
// reported first keeps only its own result. The ping queued behind both must still run.
TEST_F(NetToolThreadTest, ThrowingTaskReportsOnceAndTheQueueGoesOn) {
  thread_->AddTask(std::make_unique<ThrowingTask>("throws.test", false, &user_));
  thread_->AddTask(std::make_unique<ThrowingTask>("posts.test", true, &user_));
  ASSERT_TRUE(PostPingTask("999.0.0.1", *thread_, &user_, &RecordResult));
  ASSERT_TRUE(WaitForResults(3, 10000)) << g_results.size() << " results";
  EXPECT_TRUE(RunLoopUntil(
      loop_, [&] { return !thread_->IsRunning(); }, 5000));
  RunLoopFor(loop_, 50);
  ASSERT_EQ(g_results.size(), 3u) << "one result per task";
  EXPECT_EQ(g_results[0].target, "throws.test");
  EXPECT_EQ(g_results[0].code, -1);
  EXPECT_EQ(g_results[0].text, "");
  EXPECT_EQ(g_results[0].user, &user_);
  EXPECT_EQ(g_results[1].target, "posts.test");
  EXPECT_EQ(g_results[1].code, 0);
  EXPECT_EQ(g_results[1].text, "posted");
  EXPECT_EQ(g_results[2].target, "999.0.0.1");
}

// Name lookups against our DNS responders: `silent` never answers, `answering`
// does. Each server of the list is asked in order until one answers.
TEST_F(NetToolThreadTest, LookUpAsksEachServerInTurnUntilOneAnswers) {
  std::string why;
  // The responders need the DNS port; the test is skipped rather than failed when it cannot be
  // bound.
  if (!DnsResponder::CanBindDnsPort(&why)) GTEST_SKIP() << why;
  DnsResponder silent;
  DnsResponder answering;
  ASSERT_TRUE(silent.Start()) << silent.error();
  ASSERT_TRUE(answering.Start()) << answering.error();
  DnsBehaviour quiet;
  quiet.kind = DnsBehaviour::Kind::kSilence;
  // The default behaviour makes the silent server ignore every name.
  ASSERT_TRUE(silent.SetDefault(quiet));
  DnsBehaviour addresses;
  addresses.addresses = {"10.1.2.3", "10.1.2.4"};
  ASSERT_TRUE(answering.Set("dl.nrob.test", addresses));
  DnsBehaviour aliasesOnly;
  // A name with only a CNAME and no address; the lookup is expected to report success with empty
  // text.
  aliasesOnly.cnames = {"edge.nrob.test"};
  ASSERT_TRUE(answering.Set("alias.nrob.test", aliasesOnly));

  const std::string a = silent.address();
  const std::string b = answering.address();
  // The public server list is shared by the whole process, so it is saved and restored after the
  // lookups.
  const std::vector<std::string> savedPublic = PublicDnsServers();
  SetPublicDnsServers({a, b});
  struct Case {
    std::string servers;  // "(public)": the lookup without servers
    std::string name;
    int32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {a + ";" + b, "dl.nrob.test", 0, "10.1.2.3;10.1.2.4"},
      {";" + b, "dl.nrob.test", 0, "10.1.2.3;10.1.2.4"},
      {b + ";" + a, "alias.nrob.test", 0, ""},
      {a + ";", "dl.nrob.test", -1, ""},
      {"(public)", "dl.nrob.test", 0, "10.1.2.3;10.1.2.4"},
  };
  for (const Case& c : cases) {
    // "(public)" selects the helper without servers, which uses the public list set just above:
    // silent first, then answering.
    const bool posted = c.servers == "(public)"
                            ? PostLookUpTask(&user_, *thread_, c.name, &RecordResult)
                            : PostLookUpTask(&user_, *thread_, c.name, c.servers, &RecordResult);
    ASSERT_TRUE(posted) << c.servers;
  }
  const bool done = WaitForResults(cases.size());
  // The list is restored before asserting, so a failed wait cannot leave it changed for later
  // tests.
  SetPublicDnsServers(savedPublic);
  ASSERT_TRUE(done);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("servers " + cases[i].servers + ", " + cases[i].name);
    EXPECT_EQ(g_results[i].code, cases[i].code);
    EXPECT_EQ(g_results[i].text, cases[i].text);
    EXPECT_EQ(g_results[i].target, cases[i].name);
    EXPECT_EQ(g_results[i].user, &user_);
  }
  // The silent server was asked first wherever it came first, and only then.
  EXPECT_EQ(silent.Queries().size(), 3u);
  EXPECT_EQ(answering.Queries().size(), 4u);
}

}  // namespace
}  // namespace nrob
