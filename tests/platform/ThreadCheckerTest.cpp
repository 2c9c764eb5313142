#include "platform/ThreadChecker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/MessageLoop.h"

namespace nrob {
namespace {

// The result of `checker.CalledOnValidThread()` on a new thread.
bool ValidOnOtherThread(const CThreadChecker& checker) {
  bool valid = true;
  std::thread([&] { valid = checker.CalledOnValidThread(); }).join();
  return valid;
}

TEST(ThreadCheckerTest, BoundToItsConstructingThread) {
  CThreadChecker checker;
  EXPECT_EQ(checker.BoundThread(), gettid());
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_FALSE(ValidOnOtherThread(checker));
  // A failed check does not rebind it.
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_EQ(checker.BoundThread(), gettid());
}

TEST(ThreadCheckerTest, DetachRebindsToTheNextCaller) {
  CThreadChecker checker;
  checker.DetachFromThread();
  EXPECT_EQ(checker.BoundThread(), 0);
  // The worker's check binds it there, so the constructing thread is now the wrong one.
  EXPECT_TRUE(ValidOnOtherThread(checker));
  EXPECT_NE(checker.BoundThread(), gettid());
  EXPECT_FALSE(checker.CalledOnValidThread());

  checker.DetachFromThread();
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_EQ(checker.BoundThread(), gettid());
  EXPECT_FALSE(ValidOnOtherThread(checker));
}

TEST(ThreadCheckerTest, DetachedCheckerRacedByTwoThreadsBindsToOne) {
  CThreadChecker checker;
  checker.DetachFromThread();
  bool first = false;
  bool second = false;
  std::thread a([&] { first = checker.CalledOnValidThread(); });
  std::thread b([&] { second = checker.CalledOnValidThread(); });
  a.join();
  b.join();
  EXPECT_NE(first, second);
  EXPECT_NE(checker.BoundThread(), 0);
}

// The macro on a thread that is not the checker's: the process dies with one line
// naming the function and both threads. Death tests re-run the test binary
// ("threadsafe" style) so the worker thread of the statement is the only other one.
void CheckedCall(const CThreadChecker& checker) { NROB_CHECK_ON_THREAD(checker); }

TEST(ThreadCheckerDeathTest, MacroAbortsWithOneLineOnAnotherThread) {
  if (!kThreadChecksOn)
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without sanitizers)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CThreadChecker checker;
  CheckedCall(checker);  // the right thread passes
  EXPECT_DEATH(std::thread([&] { CheckedCall(checker); }).join(),
               "Thread check failed: CheckedCall \\(ThreadCheckerTest.cpp:[0-9]+\\) called on thread [0-9]+, "
               "bound to thread [0-9]+");
}

TEST(ThreadCheckerDeathTest, MacroIsSilentWhenOff) {
  if (kThreadChecksOn) GTEST_SKIP() << "thread checks are compiled into this build";
  CThreadChecker checker;
  std::thread([&] { CheckedCall(checker); }).join();
  SUCCEED();
}

// The message loop's loop-thread-only calls, made from a worker after the
// loop thread has used the loop; PostMessage from the same worker is allowed.
struct LoopCase {
  const char* name;
  void (*call)(CMessageLoop& loop, TargetHandle target);
  const char* function;
};

intptr_t NoProc(TargetHandle, uint32_t, uintptr_t, intptr_t, void*) { return 0; }
void NoTick(TargetHandle, uint32_t, void*) {}

const LoopCase kLoopCases[] = {
    {"SetTimer", [](CMessageLoop& loop, TargetHandle) { loop.SetTimer(kNoTarget, 1, 10, &NoTick); },
     "SetTimer"},
    {"KillTimer", [](CMessageLoop& loop, TargetHandle) { loop.KillTimer(kNoTarget, 1); }, "KillTimer"},
    {"Run", [](CMessageLoop& loop, TargetHandle) { loop.Run(); }, "Run"},
    {"CreateTarget", [](CMessageLoop& loop, TargetHandle) { loop.CreateTarget(&NoProc, nullptr); },
     "CreateTarget"},
    {"DestroyTarget", [](CMessageLoop& loop, TargetHandle target) { loop.DestroyTarget(target); },
     "DestroyTarget"},
    {"SendMessage", [](CMessageLoop& loop, TargetHandle target) { loop.SendMessage(target, kMsgUser, 0, 0); },
     "SendMessage"},
};

TEST(ThreadCheckerDeathTest, MessageLoopThreadOnlyCallsFromAWorker) {
  if (!kThreadChecksOn)
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without sanitizers)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const LoopCase& row : kLoopCases) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          CMessageLoop loop;
          const TargetHandle target = loop.CreateTarget(&NoProc, nullptr);  // binds the loop to this thread
          loop.Quit(0);
          std::thread([&] {
            loop.PostMessage(target, kMsgUser, 0, 0);  // any thread
            row.call(loop, target);
          }).join();
        },
        std::string("Thread check failed: ") + row.function +
            " \\(MessageLoop.cpp:[0-9]+\\) called on thread");
  }
}

}  // namespace
}  // namespace nrob
