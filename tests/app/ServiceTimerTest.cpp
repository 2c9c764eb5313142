#include "app/ServiceTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/HttpBase.h"
#include "http/HttpClock.h"
#include "http/HttpLayer.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"
#include "support/RunLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {
namespace {

// Loop time moves 1 ms a turn; the request layer's clock runs twice as fast,
// so that every 500 ms tick finds a retry mark more than 500 ms old.
uint32_t g_loopNow = 0;
uint32_t LoopNow() { return g_loopNow; }
uint32_t HttpNow() { return g_loopNow * 2; }
// Loop time at which a test that still waits for its ticks gives up.
constexpr uint32_t kGiveUpAt = 1000 + 20 * CServiceTimer::kPeriodMs;

// A request with nothing to fetch, always waiting for a retry and always
// stalled: every release of its retry wait and every stall check that ends
// it is written to the shared log as "<name> retry@<tick>" / "<name> stall@<tick>".
class ProbeRequest : public CHttpBase {
 public:
  ProbeRequest(CHttpMgr* mgr, std::string name, const CServiceTimer& timer, std::vector<std::string>& log)
      : CHttpBase(mgr, nullptr), name_(std::move(name)), timer_(timer), log_(log) {
    SetStallLimit(1);
    SetLastActivity(HttpNow() - 10);
    SetRetryWait(true);
    mgr->AddRequest(this);
  }

  // The scheduler ends a start that finds nothing to do at once as a success.
  Outcome Start() override { return Outcome{3, 2005}; }
  bool IsNothingToDo(const Outcome&) const override { return true; }

  void Done(int32_t kind, int32_t code) override {
    const std::string tick = "@" + std::to_string(timer_.GetTicks());
    if (kind == 3 && code == 3002) {
      log_.push_back(name_ + " stall" + tick);
      SetLastActivity(HttpNow() - 10);
    } else {
      log_.push_back(name_ + " retry" + tick);
      SetRetryWait(true);
    }
  }

 private:
  std::string name_;
  const CServiceTimer& timer_;
  std::vector<std::string>& log_;
};

TEST(ServiceTimerTest, StallChecksOnEveryOtherTickThenRetriesOnEveryTickOnBothSchedulers) {
  CMessageLoop loop;
  g_loopNow = 1000;
  loop.SetClock(&LoopNow);
  SetHttpTickClock(&HttpNow);
  InitMainThreadDispatcher(&loop);
  ASSERT_TRUE(InitHttpCommandLayer());
  ASSERT_TRUE(InitHttpDownloadLayer());

  std::vector<std::string> log;
  {
    CServiceTimer timer(&loop);
    ProbeRequest command(CommandHttpMgr(), "command", timer, log);
    ProbeRequest download(DownloadHttpMgr(), "download", timer, log);
    ASSERT_TRUE(timer.Start());
    loop.SetExternalPump([&] {
      ++g_loopNow;
      if (timer.GetTicks() == 5) loop.Quit(0);
      if (g_loopNow > kGiveUpAt) loop.Quit(-1);
      loop.Wake();
    });
    ASSERT_EQ(loop.Run(), 0) << "five ticks did not come in " << kGiveUpAt - 1000 << " ms of loop time";
    loop.SetExternalPump(nullptr);
    timer.Stop();
    EXPECT_FALSE(loop.KillTimer(kNoTarget, CServiceTimer::kTimerId)) << "Stop left the timer running";
  }
  const std::vector<std::string> want = {
      "command stall@1", "download stall@1", "command retry@1", "download retry@1",
      "command retry@2", "download retry@2",  //
      "command stall@3", "download stall@3", "command retry@3", "download retry@3",
      "command retry@4", "download retry@4",  //
      "command stall@5", "download stall@5", "command retry@5", "download retry@5",
  };
  EXPECT_EQ(log, want);

  UnInitHttpDownloadLayer();
  UnInitHttpCommandLayer();
  ShutdownMainThreadDispatcher();
  SetHttpTickClock(nullptr);
}

TEST(ServiceTimerTest, TicksWithoutSchedulersAndRestartsItsCountOnStart) {
  CMessageLoop loop;
  g_loopNow = 1000;
  loop.SetClock(&LoopNow);
  ASSERT_EQ(CommandHttpMgr(), nullptr);
  ASSERT_EQ(DownloadHttpMgr(), nullptr);
  CServiceTimer timer(&loop);
  ASSERT_TRUE(timer.Start());
  loop.SetExternalPump([&] {
    ++g_loopNow;
    if (timer.GetTicks() == 3) loop.Quit(0);
    if (g_loopNow > kGiveUpAt) loop.Quit(-1);
    loop.Wake();
  });
  ASSERT_EQ(loop.Run(), 0) << "three ticks did not come in " << kGiveUpAt - 1000 << " ms of loop time";
  ASSERT_TRUE(timer.Start());
  EXPECT_EQ(timer.GetTicks(), 0u);
  loop.SetExternalPump(nullptr);
}

}  // namespace
}  // namespace nrob
