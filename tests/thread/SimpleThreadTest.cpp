#include "thread/SimpleThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/ThreadUtils.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

const char kTimeoutText[] = "CSimpleThread::DestroyThread线程结束超时 tid:";

// Polls `done` for up to 30 s: long enough for a loaded machine under ASan.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    SleepMs(1);
  }
  return true;
}

bool ThreadGone(int tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) != 0; }

// Runs until asked to stop.
class PoliteThread : public CSimpleThread {
 public:
  std::atomic<int> runs{0};

 protected:
  void Run() override {
    ++runs;
    while (!IsStopping()) SleepMs(1);
  }
};

// Returns at once, or throws.
class BriefThread : public CSimpleThread {
 public:
  explicit BriefThread(bool throws) : throws_(throws) {}

 protected:
  void Run() override {
    if (throws_) throw std::runtime_error("worker boom");
  }

 private:
  bool throws_;
};

TEST(SimpleThreadTest, StartTwiceRunsOneWorkerAndStopEndsIt) {
  auto thread = std::make_shared<PoliteThread>();
  ASSERT_TRUE(thread->Start());
  int tid = thread->ThreadId();
  EXPECT_GT(tid, 0);
  EXPECT_NE(tid, CurrentThreadId());
  EXPECT_TRUE(thread->Start());
  EXPECT_EQ(thread->ThreadId(), tid);
  EXPECT_TRUE(thread->Stop(30000));
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_FALSE(thread->HasThread());
  EXPECT_EQ(thread->ThreadId(), 0);
  EXPECT_EQ(thread->runs, 1);
  EXPECT_TRUE(thread->Stop(100));  // nothing to stop
  EXPECT_FALSE(thread->DestroyThread(100));

  ASSERT_TRUE(thread->Start());  // again, with the stop flag cleared
  EXPECT_FALSE(thread->IsStopping());
  EXPECT_TRUE(thread->Stop(30000));
  EXPECT_EQ(thread->runs, 2);
}

TEST(SimpleThreadTest, StopOnAFinishedWorkerJoinsItAtOnce) {
  for (bool throws : {false, true}) {
    LogCapture log;
    auto thread = std::make_shared<BriefThread>(throws);
    ASSERT_TRUE(thread->Start());
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }));
    EXPECT_TRUE(thread->HasThread());
    EXPECT_TRUE(thread->Stop(0));  // a 0 ms wait would log a time-out if it waited at all
    EXPECT_FALSE(thread->HasThread());
    std::string text = log.Text();
    EXPECT_EQ(text.find(kTimeoutText), std::string::npos);
    EXPECT_EQ(text.find("worker boom") != std::string::npos, throws);
    ASSERT_TRUE(thread->Start());  // a finished worker is replaced
    EXPECT_TRUE(thread->Stop(30000));
  }
}

TEST(SimpleThreadTest, StartRefusesAnObjectNotOwnedBySharedPtr) {
  LogCapture log;
  PoliteThread thread;
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.HasThread());
  EXPECT_NE(log.Text().find("not owned by a shared_ptr"), std::string::npos);
}

// Stops itself from inside Run().
class SelfStoppingThread : public CSimpleThread {
 public:
  std::atomic<bool> stopResult{false};
  std::atomic<int64_t> stopMs{-1};

 protected:
  void Run() override {
    auto start = SteadyClock::now();
    stopResult = Stop(60000);
    stopMs = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count();
  }
};

TEST(SimpleThreadTest, StopFromTheWorkerItselfDoesNotWait) {
  LogCapture log;
  auto thread = std::make_shared<SelfStoppingThread>();
  ASSERT_TRUE(thread->Start());
  ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }));
  EXPECT_TRUE(thread->stopResult);
  EXPECT_LT(thread->stopMs, 30000);  // it would have waited the whole 60 s for itself
  EXPECT_FALSE(thread->HasThread());
  EXPECT_TRUE(thread->Stop(100));
  EXPECT_EQ(log.Text().find(kTimeoutText), std::string::npos);
}

// What the stubborn worker shares with the test: the test's only way to know
// when the worker and its object are gone.
struct StubbornState {
  std::atomic<bool> letGo{false};
  std::promise<std::thread::id> destroyedOn;
};

// Ignores the stop flag and keeps working on its own members long after its
// owner gave up on it.
class StubbornThread : public CSimpleThread {
 public:
  explicit StubbornThread(std::shared_ptr<StubbornState> state) : state_(std::move(state)), data_(4096, 0) {}
  ~StubbornThread() override {
    Stop(100);
    state_->destroyedOn.set_value(std::this_thread::get_id());
  }

 protected:
  void Run() override {
    while (!state_->letGo) Touch();
    for (int i = 0; i < 50; ++i) Touch();  // still at work after the owner let go
  }

 private:
  void Touch() {
    for (int& value : data_) ++value;
    SleepMs(1);
  }
  std::shared_ptr<StubbornState> state_;
  std::vector<int> data_;
};

// Under ASan this proves the ownership contract: the worker outlives both its
// stop time-out and its owner's reference and touches only live memory.
TEST(SimpleThreadTest, AWorkerThatMissesItsStopTimeOutIsDetachedAndFinishesSafely) {
  LogCapture log;
  auto state = std::make_shared<StubbornState>();
  std::future<std::thread::id> destroyed = state->destroyedOn.get_future();
  auto thread = std::make_shared<StubbornThread>(state);
  ASSERT_TRUE(thread->Start());
  int tid = thread->ThreadId();

  auto start = SteadyClock::now();
  EXPECT_TRUE(thread->Stop(100));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(100));
  EXPECT_NE(log.Text().find(kTimeoutText + std::to_string(tid) + " "), std::string::npos) << log.Text();
  EXPECT_FALSE(thread->HasThread());
  EXPECT_EQ(thread->ThreadId(), 0);
  EXPECT_TRUE(thread->IsRunning());
  EXPECT_FALSE(thread->Start());  // never a second worker inside the same object

  thread.reset();  // the owner is done with it while Run() still runs
  state->letGo = true;
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(destroyed.get(), std::this_thread::get_id());  // the worker destroyed it, after Run()
  EXPECT_TRUE(WaitUntil([&] { return ThreadGone(tid); }));
}

}  // namespace
}  // namespace nrob
