// A worker that calls a main-thread-only entry point kills the process with
// the thread checker's line, naming the call, in the builds that check
// threads (Debug and the sanitizer builds).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "core/ProtoValue.h"
#include "engine/DAEventCenter.h"
#include "engine/DownloadModule.h"
#include "engine/DownloadTaskQueue.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpCommand.h"
#include "http/HttpMgr.h"
#include "platform/ThreadChecker.h"
#include "thread/LiveToken.h"

namespace nrob {
namespace {

// Objects made on the test's (main) thread before the worker starts.
struct MainThreadState {
  CHttpMgr mgr;
  CHttpCommand command;
  DAEventCenter center;
  // The queue is given the center's address, so center must stay declared above queue: members are
  // built in declaration order.
  CDownloadTaskQueue queue{&center};
  CTaskMetaFile meta;
  CLiveToken token;
  // token is declared above ref, so it is already constructed when ref takes its address and a
  // reference to it.
  CWeakRef<CLiveToken> ref{&token, token};
};

// Each row pairs a SCOPED_TRACE label with one call made from a worker thread, plus the bare
// function name the failure message must contain.
struct WorkerCase {
  const char* name;
  std::function<void(MainThreadState&)> call;
  // The function the failure line names.
  const char* function;
};

// CHttpCommand::Get and CWeakRef::Get both expect just "Get", since the pattern matches only the
// function name and a file name, not the class.
const WorkerCase kCases[] = {
    {"DownloadAddTask",
     [](MainThreadState&) {
       DownloadAddTask("", "", "http://127.0.0.1:1/a", "", "/tmp/nrob-thread-check", 0, 0, 0, "", nullptr,
                       nullptr);
     },
     "DownloadAddTask"},
    {"DownloadCancelTask", [](MainThreadState&) { DownloadCancelTask("", "/tmp/nrob-thread-check"); },
     "DownloadCancelTask"},
    {"DownloadInit", [](MainThreadState&) { DownloadInit(); }, "DownloadInit"},
    {"CHttpMgr::AddRequest", [](MainThreadState& s) { s.mgr.AddRequest(&s.command); }, "AddRequest"},
    {"CHttpMgr::CheckStalls", [](MainThreadState& s) { s.mgr.CheckStalls(); }, "CheckStalls"},
    {"CHttpCommand::Get", [](MainThreadState& s) { s.command.Get("http://127.0.0.1:1/", nullptr, nullptr); },
     "Get"},
    {"CHttpCommand::Post", [](MainThreadState& s) { s.command.Post("http://127.0.0.1:1/", "x", nullptr); },
     "Post"},
    {"DAEventCenter::Fire", [](MainThreadState& s) { s.center.Fire(1, 0, 0, ProtoValue()); }, "Fire"},
    {"CDownloadTaskQueue::OnTimer", [](MainThreadState& s) { s.queue.OnTimer(); }, "OnTimer"},
    {"CDownloadTaskQueue::CancelDownloadFile", [](MainThreadState& s) { s.queue.CancelDownloadFile("/x"); },
     "CancelDownloadFile"},
    {"CTaskMetaFile::LoadFile", [](MainThreadState& s) { s.meta.LoadFile("/nonexistent/x.nrmt"); },
     "LoadFile"},
    {"CLiveToken::Revoke", [](MainThreadState& s) { s.token.Revoke(); }, "Revoke"},
    {"CWeakRef::Get", [](MainThreadState& s) { (void)s.ref.Get(); }, "Get"},
};

TEST(MainThreadChecksDeathTest, WorkerCallingAMainThreadEntryPointAborts) {
  // Without thread checks no worker call would abort, so every EXPECT_DEATH here would fail rather
  // than pass.
  if (!kThreadChecksOn)
    GTEST_SKIP() << "thread checks are compiled out of this build (NDEBUG without sanitizers)";
  // The threadsafe style re-runs the test binary for each death check, so the child does not fork
  // from a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const WorkerCase& row : kCases) {
    SCOPED_TRACE(row.name);
    // The state is built inside the death statement, so each row gets fresh objects in the child;
    // for the Fire row, a matching line reads "Thread check failed: Fire (DAEventCenter.cpp:42)
    // called on thread".
    EXPECT_DEATH(
        {
          MainThreadState state;
          std::thread([&] { row.call(state); }).join();
        },
        std::string("Thread check failed: ") + row.function +
            " \\([A-Za-z]+\\.(cpp|h):[0-9]+\\) called on thread");
  }
}

// The control row: the same calls on the main thread pass the checks.
TEST(MainThreadChecksDeathTest, TheSameCallsOnTheMainThreadPass) {
  MainThreadState state;
  state.mgr.CheckStalls();
  state.center.Fire(1, 0, 0, ProtoValue());
  state.queue.OnTimer();
  // LoadFile on a missing path returns false rather than aborting when called on the owning
  // thread.
  EXPECT_FALSE(state.meta.LoadFile("/nonexistent/x.nrmt"));
  // Get stays non-null until Revoke runs, then returns null, so the order of these three lines
  // matters.
  EXPECT_NE(state.ref.Get(), nullptr);
  state.token.Revoke();
  EXPECT_EQ(state.ref.Get(), nullptr);
}

}  // namespace
}  // namespace nrob
