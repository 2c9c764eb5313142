#include "platform/MessageLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeadlessWaiter.h"

namespace nrob {
namespace {

constexpr uint32_t kFailureTimerId = 0xDEAD;

// Ends a run that should have ended long ago, instead of hanging the test.
void FailAndQuit(TargetHandle, uint32_t id, void* loop) {
  ADD_FAILURE() << "loop still running when the failure timer fired";
  static_cast<CMessageLoop*>(loop)->KillTimer(kNoTarget, id);
  static_cast<CMessageLoop*>(loop)->Quit(-1);
}

void ArmFailureTimer(CMessageLoop& loop, uint32_t ms = 20000) {
  ASSERT_TRUE(loop.SetTimer(kNoTarget, kFailureTimerId, ms, &FailAndQuit, &loop));
}

struct Recorder {
  CMessageLoop* loop = nullptr;
  std::vector<std::string> events;
  // msg -> what the procedure does besides recording
  std::function<void(TargetHandle, uint32_t, uintptr_t, intptr_t)> onMessage;
};

intptr_t RecordProc(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam, void* userData) {
  auto* recorder = static_cast<Recorder*>(userData);
  recorder->events.push_back(std::to_string(msg) + ":" + std::to_string(wparam) + ":" +
                             std::to_string(lparam));
  if (recorder->onMessage) recorder->onMessage(target, msg, wparam, lparam);
  return static_cast<intptr_t>(wparam) * 2;
}

TEST(MessageLoopTest, PostsFromAnotherThreadArriveInOrderOnTheLoopThread) {
  CMessageLoop loop;
  ArmFailureTimer(loop);
  Recorder recorder;
  std::thread::id procThread;
  recorder.onMessage = [&](TargetHandle, uint32_t msg, uintptr_t, intptr_t) {
    procThread = std::this_thread::get_id();
    if (msg == kMsgUser + 1) loop.Quit(3);
  };
  TargetHandle target = loop.CreateTarget(&RecordProc, &recorder);
  std::thread worker([&] {
    for (uintptr_t i = 0; i < 100; ++i)
      ASSERT_TRUE(loop.PostMessage(target, kMsgUser, i, -static_cast<intptr_t>(i)));
    ASSERT_TRUE(loop.PostMessage(target, kMsgUser + 1, 0, 0));
  });
  EXPECT_EQ(loop.Run(), 3);
  worker.join();
  ASSERT_EQ(recorder.events.size(), 101u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(recorder.events[i], std::to_string(kMsgUser) + ":" + std::to_string(i) + ":" +
                                      std::to_string(-static_cast<intptr_t>(i)));
  }
  EXPECT_EQ(procThread, std::this_thread::get_id());
}

TEST(MessageLoopTest, UnknownAndDestroyedTargets) {
  CMessageLoop loop;
  Recorder recorder;
  TargetHandle first = loop.CreateTarget(&RecordProc, &recorder);
  TargetHandle second = loop.CreateTarget(&RecordProc, &recorder);
  EXPECT_NE(first, second);
  EXPECT_FALSE(loop.PostMessage(kNoTarget, kMsgUser, 0, 0));
  EXPECT_FALSE(loop.PostMessage(second + 1000, kMsgUser, 0, 0));
  EXPECT_EQ(loop.SendMessage(second, kMsgUser, 21, 0), 42);
  EXPECT_EQ(loop.SendMessage(second + 1000, kMsgUser, 21, 0), 0);

  ASSERT_TRUE(loop.PostMessage(first, kMsgUser, 1, 0));
  ASSERT_TRUE(loop.PostMessage(second, kMsgUser, 2, 0));
  ASSERT_TRUE(loop.PostMessage(first, kMsgUser, 3, 0));
  ASSERT_TRUE(loop.SetTimer(first, 1, 10));
  EXPECT_TRUE(loop.DestroyTarget(first));
  EXPECT_FALSE(loop.DestroyTarget(first));
  EXPECT_EQ(loop.PendingMessages(), 1u);   // the messages for `first` were dropped
  EXPECT_FALSE(loop.KillTimer(first, 1));  // and its timer killed
  EXPECT_FALSE(loop.PostMessage(first, kMsgUser, 4, 0));
  EXPECT_FALSE(loop.SetTimer(first, 1, 10));
  // A new target never gets the old handle back.
  TargetHandle third = loop.CreateTarget(&RecordProc, &recorder);
  EXPECT_NE(third, first);
  EXPECT_FALSE(loop.IsTarget(first));
  EXPECT_TRUE(loop.IsTarget(third));
}

TEST(MessageLoopTest, TargetClassesAndUserData) {
  CMessageLoop loop;
  Recorder recorder;
  EXPECT_FALSE(loop.RegisterTargetClass("", &RecordProc));
  ASSERT_TRUE(loop.RegisterTargetClass("Helper_1", &RecordProc));
  EXPECT_FALSE(loop.RegisterTargetClass("HELPER_1", &RecordProc));  // names ignore case
  EXPECT_TRUE(loop.IsTargetClass("helper_1"));
  EXPECT_EQ(loop.CreateTargetOfClass("Helper_2", &recorder), kNoTarget);

  TargetHandle target = loop.CreateTargetOfClass("helper_1", nullptr);
  ASSERT_NE(target, kNoTarget);
  EXPECT_EQ(loop.GetUserData(target), nullptr);
  EXPECT_TRUE(loop.SetUserData(target, &recorder));
  EXPECT_EQ(loop.GetUserData(target), &recorder);
  EXPECT_EQ(loop.SendMessage(target, kMsgUser, 4, 0), 8);  // the class's procedure with the new user data
  EXPECT_EQ(recorder.events.size(), 1u);

  EXPECT_FALSE(loop.UnregisterTargetClass("Helper_1"));  // a target of it lives
  EXPECT_TRUE(loop.DestroyTarget(target));
  EXPECT_EQ(loop.GetUserData(target), nullptr);
  EXPECT_FALSE(loop.SetUserData(target, &recorder));
  EXPECT_TRUE(loop.UnregisterTargetClass("Helper_1"));
  EXPECT_FALSE(loop.IsTargetClass("Helper_1"));
  EXPECT_FALSE(loop.UnregisterTargetClass("Helper_1"));
}

TEST(MessageLoopTest, RegisteredMessagesAreStablePerName) {
  CMessageLoop loop;
  uint32_t fired = loop.RegisterMessage("com.nerio.MainThreadFired");
  EXPECT_GE(fired, kFirstRegisteredMessage);
  EXPECT_EQ(loop.RegisterMessage("COM.NERIO.MAINTHREADFIRED"), fired);
  uint32_t other = loop.RegisterMessage("other");
  EXPECT_NE(other, fired);
  EXPECT_GE(other, kFirstRegisteredMessage);
  EXPECT_EQ(loop.RegisterMessage(""), 0u);
  // The range is finite: once it is used up, new names get 0, known names keep their id.
  uint32_t registrations = 0;
  for (uint32_t id = 1; id != 0; ++registrations) {
    id = loop.RegisterMessage("name" + std::to_string(registrations));
    EXPECT_LE(id, kLastRegisteredMessage);
  }
  // Two names were registered before; the last call is the one that failed.
  EXPECT_EQ(registrations, kLastRegisteredMessage - kFirstRegisteredMessage + 1 - 2 + 1);
  EXPECT_EQ(loop.RegisterMessage("yet another"), 0u);
  EXPECT_EQ(loop.RegisterMessage("com.nerio.MainThreadFired"), fired);
}

TEST(MessageLoopTest, NestedRunEndsWithItsOwnQuitAndServesPostsAndTimers) {
  CMessageLoop loop;
  ArmFailureTimer(loop);
  Recorder recorder;
  int innerResult = 0;
  int ticksInside = 0;
  recorder.onMessage = [&](TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t) {
    if (msg == kMsgUser && wparam == 1) {  // opens the "modal window"
      loop.SetTimer(target, 7, 10);
      loop.PostMessage(target, kMsgUser, 2, 0);
      EXPECT_EQ(loop.Depth(), 1);
      innerResult = loop.Run();
      EXPECT_EQ(loop.Depth(), 1);
      loop.PostMessage(target, kMsgUser, 4, 0);
    } else if (msg == kMsgTimer && wparam == 7) {
      EXPECT_EQ(loop.Depth(), 2);
      if (++ticksInside == 2) {
        loop.KillTimer(target, 7);
        loop.PostMessage(target, kMsgUser, 3, 0);
      }
    } else if (msg == kMsgUser && wparam == 3) {
      loop.Quit(5);
    } else if (msg == kMsgUser && wparam == 4) {
      loop.Quit(9);
    }
  };
  TargetHandle target = loop.CreateTarget(&RecordProc, &recorder);
  loop.PostMessage(target, kMsgUser, 1, 0);
  EXPECT_EQ(loop.Run(), 9);
  EXPECT_EQ(innerResult, 5);
  EXPECT_EQ(ticksInside, 2);
  const std::string user = std::to_string(kMsgUser) + ":";
  const std::string timer = std::to_string(kMsgTimer) + ":7:0";
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{user + "1:0", user + "2:0", timer, timer, user + "3:0", user + "4:0"}));
  EXPECT_EQ(loop.Depth(), 0);
}

TEST(MessageLoopTest, QuitFromAnotherThreadOrBeforeRun) {
  CMessageLoop loop;
  ArmFailureTimer(loop);
  loop.Quit(4);  // remembered until the next run
  EXPECT_EQ(loop.Run(), 4);
  std::thread quitter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Quit(8);
  });
  EXPECT_EQ(loop.Run(), 8);
  quitter.join();
}

// A clock that the test moves: the pump advances it once a turn, so the run
// is a sequence of simulated milliseconds, however slow the machine is.
std::atomic<uint32_t> g_now{0};
uint32_t FakeNow() { return g_now.load(); }

struct TimerLog {
  std::vector<std::pair<uint32_t, uint32_t>> ticks;  // (id, fake time)
};

void LogTick(TargetHandle, uint32_t id, void* log) {
  static_cast<TimerLog*>(log)->ticks.emplace_back(id, g_now.load());
}

TEST(MessageLoopTest, TimersFireOnTimeAcrossTheWrapWithoutCatchUpBursts) {
  struct Case {
    const char* name;
    uint32_t start;
  };
  for (Case c : {Case{"plain", 1000}, Case{"across the wrap", 0xFFFFFFFFu - 250}}) {
    SCOPED_TRACE(c.name);
    CMessageLoop loop;
    g_now = c.start;
    loop.SetClock(&FakeNow);
    TimerLog log;
    Recorder recorder;
    recorder.onMessage = [&](TargetHandle, uint32_t msg, uintptr_t wparam, intptr_t) {
      if (msg == kMsgTimer) log.ticks.emplace_back(static_cast<uint32_t>(wparam), g_now.load());
    };
    TargetHandle target = loop.CreateTarget(&RecordProc, &recorder);
    ASSERT_TRUE(loop.SetTimer(kNoTarget, 1, 100, &LogTick, &log));  // thread timer
    ASSERT_TRUE(loop.SetTimer(target, 2, 300));                     // target timer
    ASSERT_TRUE(loop.SetTimer(target, 3, 3));                       // raised to 10 ms, then killed
    ASSERT_FALSE(loop.SetTimer(kNoTarget, 4, 100));                 // a thread timer needs a callback
    uint32_t step = 0;
    loop.SetExternalPump([&] {
      ++step;
      if (step == 15) loop.KillTimer(target, 3);
      // Simulated time: 1 ms a turn, except one stall of 1000 ms at step 450.
      g_now += step == 450 ? 1000 : 1;
      if (step == 700) loop.Quit(0);
      loop.Wake();
    });
    loop.Run();
    std::vector<std::pair<uint32_t, uint32_t>> got;  // (id, ms since the start)
    for (auto tick : log.ticks) got.emplace_back(tick.first, tick.second - c.start);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {3, 10},  // the 3 ms period was raised to 10 ms; killed before its second tick
        {1, 100},
        {1, 200},
        {1, 300},
        {2, 301},  // due in the same turn: one fires a turn, the earlier key first
        {1, 400},
        // the 1000 ms stall: one late tick each, no burst, then a period from there
        {1, 1449},
        {2, 1450},
        {1, 1549},
        {1, 1649},
    };
    EXPECT_EQ(got, want);
  }
}

TEST(MessageLoopTest, ResettingATimerReplacesItAndRealTimeTimersRun) {
  CMessageLoop loop;
  ArmFailureTimer(loop);
  TimerLog log;
  // Replaced before it fires: only the second setting (id 1, 20 ms) ever ticks.
  ASSERT_TRUE(loop.SetTimer(kNoTarget, 1, 60000, &LogTick, nullptr));
  ASSERT_TRUE(loop.SetTimer(kNoTarget, 1, 20, &LogTick, &log));
  Recorder recorder;
  recorder.onMessage = [&](TargetHandle, uint32_t, uintptr_t, intptr_t) {
    if (log.ticks.size() >= 3) loop.Quit(0);
  };
  TargetHandle target = loop.CreateTarget(&RecordProc, &recorder);
  ASSERT_TRUE(loop.SetTimer(target, 2, 10));
  EXPECT_EQ(loop.Run(), 0);
  EXPECT_GE(log.ticks.size(), 3u);
  for (auto tick : log.ticks) EXPECT_EQ(tick.first, 1u);
}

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

TEST(MessageLoopTest, PostsWakeTheInstalledWaiterAndThePumpRunsEachTurn) {
  CMessageLoop loop;
  auto waiter = std::make_shared<CountingWaiter>();
  loop.SetWaiter(waiter);
  ArmFailureTimer(loop);
  int wakesAfterTimer = waiter->wakes;
  Recorder recorder;
  recorder.onMessage = [&](TargetHandle, uint32_t, uintptr_t wparam, intptr_t) {
    if (wparam == 2) loop.Quit(0);
  };
  int pumped = 0;
  loop.SetExternalPump([&] { ++pumped; });
  TargetHandle target = loop.CreateTarget(&RecordProc, &recorder);
  // The loop blocks in the waiter until the worker's posts wake it.
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    loop.PostMessage(target, kMsgUser, 1, 0);
    loop.PostMessage(target, kMsgUser, 2, 0);
  });
  loop.Run();
  worker.join();
  EXPECT_EQ(waiter->wakes - wakesAfterTimer, 3);  // two posts and the quit
  EXPECT_EQ(recorder.events.size(), 2u);
  EXPECT_GE(pumped, 2);
}

TEST(HeadlessWaiterTest, KeepsAWakeThatCameFirstAndTimesOut) {
  CHeadlessWaiter waiter;
  using Clock = std::chrono::steady_clock;
  waiter.Wake();
  waiter.Wake();
  auto start = Clock::now();
  waiter.Wait(kWaitInfinite);  // hangs here if the early wake were lost
  waiter.Wait(50);             // two wakes count as one: this one times out
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waiter.Wake();
  });
  waiter.Wait(kWaitInfinite);
  waker.join();
}

}  // namespace
}  // namespace nrob
