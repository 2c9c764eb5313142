#include "platform/CloseRequest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "platform/MessageLoop.h"

namespace nrob {
namespace {

constexpr uint32_t kFailureTimerId = 0xDEAD;
constexpr uint32_t kSettleTimerId = 0xBEEF;

void FailAndQuit(TargetHandle, uint32_t id, void*) {
  ADD_FAILURE() << "no close request before the failure timer fired";
  CMessageLoop::Instance().KillTimer(kNoTarget, id);
  CMessageLoop::Instance().Quit(-1);
}

// (source, handled on the loop thread) of each request, in order.
struct Requests {
  std::vector<std::pair<int, bool>> seen;
  std::thread::id loopThread = std::this_thread::get_id();
  size_t quitAfter = 1;
};

CloseRequestHandler Recorder(Requests& requests) {
  return [&requests](int source) {
    requests.seen.emplace_back(source, std::this_thread::get_id() == requests.loopThread);
    if (requests.seen.size() >= requests.quitAfter) CMessageLoop::Instance().Quit(0);
  };
}

// Runs the loop until the handler quits it, or fails after 20 s.
void RunUntilHandled() {
  CMessageLoop& loop = CMessageLoop::Instance();
  ASSERT_TRUE(loop.SetTimer(kNoTarget, kFailureTimerId, 20000, &FailAndQuit));
  loop.Run();
  loop.KillTimer(kNoTarget, kFailureTimerId);
}

void (*Disposition(int signal))(int) {
  struct sigaction current {};
  sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

// Real signals to our own process, taken by a worker thread: each arrives as
// one close request on the loop thread, and Stop gives the default back.
TEST(CloseRequestTest, SignalsAndRequestsReachTheHandlerOnTheLoopThread) {
  ASSERT_EQ(Disposition(SIGTERM), SIG_DFL);
  Requests requests;
  CCloseRequest& close = CCloseRequest::Instance();
  ASSERT_TRUE(close.Start(Recorder(requests)));
  for (int source : {SIGTERM, SIGINT}) {
    std::thread worker([source] { kill(getpid(), source); });
    RunUntilHandled();
    worker.join();
  }
  // The window system's quit, from whatever thread sees it.
  std::thread worker([&] { EXPECT_TRUE(close.Request(kCloseFromWindowSystem)); });
  RunUntilHandled();
  worker.join();
  const std::vector<std::pair<int, bool>> expected = {
      {SIGTERM, true}, {SIGINT, true}, {kCloseFromWindowSystem, true}};
  EXPECT_EQ(requests.seen, expected);

  close.Stop();
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);
  EXPECT_EQ(Disposition(SIGINT), SIG_DFL);
  EXPECT_FALSE(close.Request(kCloseFromWindowSystem));
}

// Stop drops what is queued, gives back a disposition that was not the
// default, and a new Start serves only what comes after it.
TEST(CloseRequestTest, StopDropsQueuedRequestsAndRestoresTheEarlierDisposition) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction earlier {};
  ASSERT_EQ(sigaction(SIGINT, &ignore, &earlier), 0);

  Requests requests;
  CCloseRequest& close = CCloseRequest::Instance();
  ASSERT_TRUE(close.Start(Recorder(requests)));
  ASSERT_TRUE(close.Request(kCloseFromWindowSystem));
  kill(getpid(), SIGTERM);
  close.Stop();
  EXPECT_EQ(Disposition(SIGINT), SIG_IGN);
  EXPECT_EQ(Disposition(SIGTERM), SIG_DFL);

  ASSERT_TRUE(close.Start(Recorder(requests)));
  CMessageLoop& loop = CMessageLoop::Instance();
  // Time for anything stale to show up before the real request.
  ASSERT_TRUE(loop.SetTimer(kNoTarget, kSettleTimerId, 100, [](TargetHandle, uint32_t id, void*) {
    CMessageLoop::Instance().KillTimer(kNoTarget, id);
    kill(getpid(), SIGINT);
  }));
  RunUntilHandled();
  close.Stop();
  const std::vector<std::pair<int, bool>> expected = {{SIGINT, true}};
  EXPECT_EQ(requests.seen, expected);
  sigaction(SIGINT, &earlier, nullptr);
}

}  // namespace
}  // namespace nrob
