/*
 * Drives the main-thread dispatcher on a CMessageLoop the test owns. Tasks posted from any thread
 * wait in the dispatcher's queue behind a single loop message, and running the loop runs them in
 * posting order. SetUp initialises the dispatcher and arms a 20 s failure timer; TearDown shuts
 * the dispatcher down and drops any fake clock. Tasks record what they did in g_events, and most
 * tests end their run with a posted QuitLoop task.
 */
#include "thread/MainThreadDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeadlessWaiter.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

constexpr uint32_t kFailureTimerId = 0xDEAD;

// Kills its own timer before quitting with -1, so it fires once and Run returns a value the tests'
// EXPECT_EQ(…, 0) rejects.
void FailAndQuit(TargetHandle, uint32_t id, void* loop) {
  ADD_FAILURE() << "loop still running when the failure timer fired";
  static_cast<CMessageLoop*>(loop)->KillTimer(kNoTarget, id);
  static_cast<CMessageLoop*>(loop)->Quit(-1);
}

// Counts Wake calls while the headless waiter does the real waiting and waking, so a test can see
// how many times posting woke the loop.
class CountingWaiter : public IWaiter {
 public:
  void Wait(uint32_t timeoutMs) override { inner_.Wait(timeoutMs); }
  void Wake() override {
    ++wakes;
    inner_.Wake();
  }
  std::atomic<int> wakes{0};

 private:
  CHeadlessWaiter inner_;
};

// Main thread only: what the tasks did, in order.
std::vector<std::string> g_events;

void Record(const std::string& text) { g_events.push_back(text); }
void RecordIndex(int index) { g_events.push_back(std::to_string(index)); }
void QuitLoop(CMessageLoop* loop) { loop->Quit(0); }

class MainThreadDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    loop_.SetWaiter(waiter_);
    InitMainThreadDispatcher(&loop_);
    // Without this timer, a test whose quit task never runs would block in Run for good.
    ASSERT_TRUE(loop_.SetTimer(kNoTarget, kFailureTimerId, 20000, &FailAndQuit, &loop_));
  }
  void TearDown() override {
    ShutdownMainThreadDispatcher();
    SetMainThreadDispatcherClock(nullptr);
  }
  CMessageLoop loop_;
  std::shared_ptr<CountingWaiter> waiter_ = std::make_shared<CountingWaiter>();
};

TEST_F(MainThreadDispatcherTest, ABurstFromAWorkerWakesTheLoopOnceAndRunsInOrder) {
  TargetHandle target = MainThreadDispatcherTarget();
  // The dispatcher keeps its hidden target, so a repeated init leaves MainThreadDispatcherTarget
  // unchanged.
  InitMainThreadDispatcher(&loop_);  // a second call changes nothing
  EXPECT_EQ(MainThreadDispatcherTarget(), target);
  EXPECT_EQ(MainThreadFiredMessage(), loop_.RegisterMessage("com.nerio.MainThreadFired"));

  int wakesBefore = waiter_->wakes;
  std::thread worker([] {
    for (int i = 0; i < 1000; ++i) PostToMainThread(&RecordIndex, i);
  });
  worker.join();
  // The burst of 1000 posts costs one wake and one loop message; the tasks themselves are counted
  // by PendingMainThreadTasks.
  EXPECT_EQ(waiter_->wakes - wakesBefore, 1);
  EXPECT_EQ(loop_.PendingMessages(), 1u);
  EXPECT_EQ(PendingMainThreadTasks(), 1000u);
  PostToMainThread(&QuitLoop, &loop_);
  // A post into a queue that already has its message adds no second one.
  EXPECT_EQ(loop_.PendingMessages(), 1u);

  EXPECT_EQ(loop_.Run(), 0);
  ASSERT_EQ(g_events.size(), 1000u);
  // Posting order from the worker is kept: entry i holds the text of i.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(g_events[i], std::to_string(i));
}

void SecondTask() { g_events.push_back("second"); }
void FirstTask(CMessageLoop* loop) {
  g_events.push_back("first begins");
  PostToMainThread(&SecondTask);
  // Both posts join the queue behind the task still running, so FirstTask records its last line
  // before SecondTask runs.
  PostToMainThread([loop] { QuitLoop(loop); });
  g_events.push_back("first ends");
}

TEST_F(MainThreadDispatcherTest, ATaskPostedByATaskRunsAfterItAndArgumentsAreCopies) {
  std::string text = "原文";
  // The string is copied when posted, so the assignment below leaves the queued task's text
  // unchanged.
  PostToMainThread(&Record, text);
  text = "changed after the post";
  PostToMainThread(&FirstTask, &loop_);
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_EQ(g_events, (std::vector<std::string>{"原文", "first begins", "first ends", "second"}));
}

double g_fakeSeconds;
double FakeSeconds() { return g_fakeSeconds; }
void SlowTask(int index) {
  g_fakeSeconds += 0.020;
  RecordIndex(index);
}

intptr_t OtherProc(TargetHandle, uint32_t, uintptr_t, intptr_t, void*) {
  g_events.push_back("other message");
  return 0;
}

TEST_F(MainThreadDispatcherTest, ABatchGivesTheLoopBackAfterFiftyMilliseconds) {
  SetMainThreadDispatcherClock(&FakeSeconds);
  g_fakeSeconds = 1489046400.0;
  // Each SlowTask moves the fake clock 20 ms, so task i ends 20 × (i + 1) ms into the batch: 20,
  // 40, then 60 ms.
  for (int i = 0; i < 5; ++i) PostToMainThread(&SlowTask, i);
  PostToMainThread(&QuitLoop, &loop_);
  TargetHandle other = loop_.CreateTarget(&OtherProc, nullptr);
  ASSERT_TRUE(loop_.PostMessage(other, kMsgUser, 0, 0));  // queued behind the dispatcher's message
  EXPECT_EQ(loop_.Run(), 0);
  // The third task ends 60 ms into the batch: the batch re-posts and returns,
  // the other message gets its turn, then the rest runs.
  EXPECT_EQ(g_events, (std::vector<std::string>{"0", "1", "2", "other message", "3", "4"}));
}

void Throws(bool standard) {
  if (standard) throw std::runtime_error("task boom");
  throw 42;
}

TEST_F(MainThreadDispatcherTest, AnExceptionFromATaskIsLoggedAndTheBatchGoesOn) {
  LogCapture log;
  // Neither throw stops the batch: the runtime_error's message and a line with "unknown type" for
  // the int go to the log.
  PostToMainThread(&Throws, true);
  PostToMainThread(&Throws, false);
  PostToMainThread(&Record, std::string("after"));
  PostToMainThread(&QuitLoop, &loop_);
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_EQ(g_events, std::vector<std::string>{"after"});
  std::string text = log.Text();
  EXPECT_NE(text.find("task boom"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown type"), std::string::npos) << text;
}

struct Tracker : CRefThreadSafeBase<Tracker> {};

void UseTracker(CRefPtr<Tracker>) { g_events.push_back("ran"); }

TEST_F(MainThreadDispatcherTest, ShutdownReleasesQueuedTasksAndLaterPostsNeverRun) {
  CRefPtr<Tracker> tracker(new Tracker);
  for (int i = 0; i < 3; ++i) PostToMainThread(&UseTracker, tracker);
  // Each queued task holds its own copy of the CRefPtr argument: the local one plus three queued
  // makes 4.
  EXPECT_EQ(tracker->RefCount(), 4);
  ShutdownMainThreadDispatcher();
  EXPECT_EQ(tracker->RefCount(), 1);  // released without running
  EXPECT_EQ(PendingMainThreadTasks(), 0u);
  EXPECT_EQ(MainThreadDispatcherTarget(), kNoTarget);
  // Shutdown clears the queue and the target, so no loop message remains to run it later.
  EXPECT_EQ(loop_.PendingMessages(), 0u);  // the message went with the hidden target

  std::thread worker([&] { PostToMainThread(&UseTracker, tracker); });
  worker.join();
  PostToMainThread(&UseTracker, tracker);
  // After shutdown, a post from a worker or from the main thread keeps no reference past the call.
  EXPECT_EQ(tracker->RefCount(), 1);  // released at once, not kept
  EXPECT_EQ(PendingMainThreadTasks(), 0u);

  // Running the loop again proves nothing was kept to run later.
  InitMainThreadDispatcher(&loop_);
  PostToMainThread(&QuitLoop, &loop_);
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_TRUE(g_events.empty());
}

void LookupDone(int code, void* user, const std::string& name, const std::string& result) {
  g_events.push_back(std::to_string(code) + " " + static_cast<const char*>(user) + " " + name + " " + result);
}

TEST_F(MainThreadDispatcherTest, ANamedTaskTemplateHeldOnlyByTheQueueDiesAfterItsRun) {
  static const char kUser[] = "user";
  using LookupTask = MainThreadTask4<int, int, void*, void*, std::string, const std::string&, std::string,
                                     const std::string&>;
  CRefPtr<Tracker> tracker(new Tracker);
  // The template arguments come in pairs, each pair ending in the type LookupDone takes for that
  // parameter.
  CRefPtr<MainThreadTaskBase> task(
      new LookupTask(&LookupDone, 0, const_cast<char*>(kUser), "example.test", "1.2.3.4"));
  PostToMainThread(task);
  // The local pointer and the queue each hold one reference.
  EXPECT_EQ(task->RefCount(), 2);
  task.Reset();  // the queue now holds the only reference
  PostToMainThread(&UseTracker, tracker);
  // The UseTracker task holds the second reference to the tracker until it has run.
  EXPECT_EQ(tracker->RefCount(), 2);
  PostToMainThread(&QuitLoop, &loop_);
  EXPECT_EQ(loop_.Run(), 0);
  EXPECT_EQ(g_events, (std::vector<std::string>{"0 user example.test 1.2.3.4", "ran"}));
  EXPECT_EQ(tracker->RefCount(), 1);  // the task that held it is gone
}

}  // namespace
}  // namespace nrob
