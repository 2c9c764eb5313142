/*
 * Tests the request scheduler CHttpMgr through ScriptedRequest, a CHttpBase subclass with no
 * workshop whose Start only changes the started state unless the test scripts an outcome. The
 * fixture swaps the tick clock for the global g_tick, so add times, retry waits and stall limits
 * are driven by assigning it. SetUp resets it to 1000 and TearDown restores the default clock.
 * Each test adds requests to the fixture's mgr_ and checks starts, running and listed counts,
 * recorded Done calls and log text. Requests are locals of the test body, so they are destroyed,
 * and their destructors call Stop, while mgr_ still exists.
 */
#include "http/HttpMgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/CurlHttp.h"
#include "http/HttpClock.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

// The fake clock that FakeTick reports; tests move time by assigning or adding to it.
uint32_t g_tick = 1000;
uint32_t FakeTick() { return g_tick; }

// A request without a workshop: Start succeeds unless the test scripts a
// result; Done records and stops, as every real request does.
class ScriptedRequest : public CHttpBase {
 public:
  ScriptedRequest(CHttpMgr* mgr, std::string name, int32_t priority = 0) : CHttpBase(mgr, nullptr) {
    SetUrl("http://example.test/" + name);
    SetPriority(priority);
  }
  // Stopping here takes a destroyed request out of the scheduler before its memory goes away.
  ~ScriptedRequest() override { Stop(); }

  // Counts every call, even on a started request. An already started request gets an empty
  // Outcome. A nonzero scripted code is returned as the failure, for example {kOutcomeSys, 13}.
  // Otherwise the base start runs.
  Outcome Start() override {
    ++starts;
    if (IsStarted()) return {};
    if (scripted.code != 0) return scripted;
    return CHttpBase::Start();
  }
  // An onDone hook replaces the Stop, so a test can leave the request listed and startable, or
  // destroy other requests from inside Done.
  void Done(int32_t kind, int32_t code) override {
    done.push_back({kind, code});
    if (onDone) {
      onDone();
      return;
    }
    Stop();
  }
  void OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) override {
    CHttpBase::OnHttpCode(status, headers, ip);
    statuses.push_back(status);
    ips.push_back(ip);
  }
  void OnProgress(int64_t count) override { progress += count; }
  void OnRemoved() override { ++removed; }
  // Only the scripted outcome counts, and only with nothingToDo set, so "plain" with the same code
  // 2005 ends with that code instead of success.
  bool IsNothingToDo(const Outcome& outcome) const override { return nothingToDo && outcome == scripted; }

  // The default code 0 lets Start fall through to CHttpBase::Start.
  Outcome scripted;
  bool nothingToDo = false;      // the scripted start found nothing left to do
  std::function<void()> onDone;  // replaces the Stop in Done
  int starts = 0;
  int removed = 0;
  int64_t progress = 0;
  std::vector<Outcome> done;
  std::vector<int32_t> statuses;
  std::vector<std::string> ips;
};

class HttpMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_tick = 1000;
    SetHttpTickClock(&FakeTick);
  }
  void TearDown() override { SetHttpTickClock(nullptr); }

  // Makes `count` requests of `priority` named prefix0, prefix1, ...
  std::vector<std::unique_ptr<ScriptedRequest>> Make(int count, const std::string& prefix,
                                                     int32_t priority = 0) {
    std::vector<std::unique_ptr<ScriptedRequest>> made;
    for (int i = 0; i < count; ++i) {
      made.push_back(std::make_unique<ScriptedRequest>(&mgr_, prefix + std::to_string(i), priority));
    }
    return made;
  }

  CHttpMgr mgr_;
};

// With ten running, the eleventh waits. Stop lists one fewer request (11 to 10), clears its
// scheduler pointer and starts the waiting one in the freed slot.
TEST_F(HttpMgrTest, TenOfElevenRunAndTheEleventhStartsWhenOneIsRemoved) {
  auto requests = Make(11, "r");
  for (auto& request : requests) mgr_.AddRequest(request.get());
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(requests[i]->IsStarted()) << i;
  EXPECT_FALSE(requests[10]->IsStarted());
  EXPECT_EQ(mgr_.GetRunningCount(), 10);
  EXPECT_EQ(mgr_.GetRequestCount(), 11u);

  requests[3]->Stop();  // leaves the scheduler, which fills the slot
  EXPECT_TRUE(requests[10]->IsStarted());
  EXPECT_EQ(mgr_.GetRunningCount(), 10);
  EXPECT_EQ(mgr_.GetRequestCount(), 10u);
  EXPECT_EQ(requests[3]->GetHttpMgr(), nullptr);
}

// The priority-1 request, added last, takes the first free slot. The next slot goes to the older
// of the equal-priority waiting requests.
TEST_F(HttpMgrTest, APriorityOneRequestOvertakesWaitingPriorityZeroOnes) {
  auto running = Make(10, "run");
  auto waiting = Make(2, "wait");
  for (auto& request : running) mgr_.AddRequest(request.get());
  for (auto& request : waiting) mgr_.AddRequest(request.get());
  ScriptedRequest urgent(&mgr_, "urgent", 1);
  mgr_.AddRequest(&urgent);
  EXPECT_FALSE(urgent.IsStarted()) << "no slot yet";

  running[0]->Stop();
  EXPECT_TRUE(urgent.IsStarted());
  EXPECT_FALSE(waiting[0]->IsStarted());
  running[1]->Stop();
  EXPECT_TRUE(waiting[0]->IsStarted()) << "equal priority: the older first";
  EXPECT_FALSE(waiting[1]->IsStarted());
}

// A second add of the same request keeps the first id and add time: 1000, not the 1077 the clock
// shows by then. It lists one entry and logs the URL. A later new request gets a larger id.
TEST_F(HttpMgrTest, AddingTwiceLogsAndKeepsOneEntryAndItsId) {
  LogCapture log;
  ScriptedRequest request(&mgr_, "twice");
  CHttpMgr::RequestKey first = mgr_.AddRequest(&request);
  g_tick += 77;
  CHttpMgr::RequestKey second = mgr_.AddRequest(&request);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.addTime, first.addTime);
  EXPECT_EQ(first.addTime, 1000u);
  EXPECT_EQ(mgr_.GetRequestCount(), 1u);
  EXPECT_NE(log.Text().find("http请求重复添加 url:http://example.test/twice"), std::string::npos);

  ScriptedRequest other(&mgr_, "other");
  EXPECT_GT(mgr_.AddRequest(&other).id, first.id);
}

// Marked at tick 1000, the request is not started by Schedule. CheckRetries at 1500 (500 ms) still
// leaves it waiting; at 1501 (501 ms) it clears the wait and starts.
TEST_F(HttpMgrTest, ARetryWaitingRequestStartsOnlyAfterCheckRetriesFindsMoreThan500Ms) {
  ScriptedRequest request(&mgr_, "retry");
  request.SetRetryWait(true);  // mark at 1000
  mgr_.AddRequest(&request);
  EXPECT_FALSE(request.IsStarted());
  mgr_.Schedule();
  EXPECT_FALSE(request.IsStarted());

  g_tick = 1500;
  mgr_.CheckRetries();
  EXPECT_FALSE(request.IsStarted());
  EXPECT_TRUE(request.IsRetryWaiting());
  g_tick = 1501;
  mgr_.CheckRetries();
  EXPECT_FALSE(request.IsRetryWaiting());
  EXPECT_TRUE(request.IsStarted());
}

// With a limit of 20000 set at tick 1000, the check at 21000 passes and the one at 21001 ends the
// request with the stalled code. Last activity is reset to 0, so a further check does not end it
// again. The request with no limit is never ended.
TEST_F(HttpMgrTest, AStalledRequestEndsWith3002OnlyAfterItsLimit) {
  ScriptedRequest stalled(&mgr_, "stalled");
  ScriptedRequest unlimited(&mgr_, "unlimited");
  stalled.SetStallLimit(20000);
  mgr_.AddRequest(&stalled);
  mgr_.AddRequest(&unlimited);
  stalled.MarkActive();
  unlimited.MarkActive();

  g_tick += 20000;
  mgr_.CheckStalls();
  EXPECT_TRUE(stalled.done.empty()) << "exactly the limit is not over it";
  g_tick += 1;
  mgr_.CheckStalls();
  ASSERT_EQ(stalled.done.size(), 1u);
  EXPECT_EQ(stalled.done[0], (Outcome{kOutcomeUser, kUserCodeStalled}));
  EXPECT_EQ(stalled.GetLastActivity(), 0u);
  EXPECT_TRUE(unlimited.done.empty());
  mgr_.CheckStalls();
  EXPECT_EQ(stalled.done.size(), 1u);
}

// The stall scan must survive a Done that destroys the other stalled request during the same scan.
// Both end up unlisted.
TEST_F(HttpMgrTest, AStallDoneThatDestroysAnotherStalledRequestIsSafe) {
  auto first = std::make_unique<ScriptedRequest>(&mgr_, "first");
  auto second = std::make_unique<ScriptedRequest>(&mgr_, "second");
  for (auto* request : {first.get(), second.get()}) {
    request->SetStallLimit(100);
    mgr_.AddRequest(request);
    request->MarkActive();
  }
  // As a task that ends deletes all of its peers.
  first->onDone = [&] {
    first->Stop();
    second.reset();
  };
  g_tick += 5000;
  mgr_.CheckStalls();
  EXPECT_EQ(first->done.size(), 1u);
  EXPECT_EQ(mgr_.GetRequestCount(), 0u);
}

// Each start failure ends its request through Done. The scheduler logs it, schedules again and
// still reaches "fine", the only one running.
TEST_F(HttpMgrTest, FailedStartsEndTheRequestAndTheScanGoesOn) {
  LogCapture log;
  ScriptedRequest nothingToDo(&mgr_, "complete");
  nothingToDo.scripted = {kOutcomeUser, 2005};
  nothingToDo.nothingToDo = true;
  // The same code means nothing to the scheduler unless the request says so.
  ScriptedRequest plain(&mgr_, "plain");
  plain.scripted = {kOutcomeUser, 2005};
  ScriptedRequest failing(&mgr_, "failing");
  failing.scripted = {kOutcomeSys, 13};
  ScriptedRequest stubborn(&mgr_, "stubborn");  // its Done leaves it listed and startable
  stubborn.scripted = {kOutcomeUser, -1};
  stubborn.onDone = [] {};
  ScriptedRequest fine(&mgr_, "fine");
  for (auto* request : {&nothingToDo, &plain, &failing, &stubborn, &fine}) mgr_.AddRequest(request);

  // A start the request calls nothing to do is reported as the success {0, 0}, not as code 2005.
  EXPECT_EQ(nothingToDo.done, (std::vector<Outcome>{{0, 0}})) << "nothing to do ends as a success";
  EXPECT_EQ(plain.done, (std::vector<Outcome>{{kOutcomeUser, 2005}}));
  EXPECT_EQ(failing.done.front(), (Outcome{kOutcomeSys, 13}));
  EXPECT_TRUE(fine.IsStarted());
  EXPECT_EQ(mgr_.GetRunningCount(), 1);
  EXPECT_NE(log.Text().find("CHttpMgr::Schedule 有调度任务开始失败，重新调度"), std::string::npos);
  // Each Schedule tries the stubborn one once, never endlessly.
  int before = stubborn.starts;
  mgr_.Schedule();
  EXPECT_EQ(stubborn.starts, before + 1);
}

// Notifications are routed by transfer. Those from "old", which the request does not hold, change
// nothing.
TEST_F(HttpMgrTest, NotificationsReachTheRequestOfTheCurrentTransferOnly) {
  ScriptedRequest request(&mgr_, "routed");
  CRefPtr<CCurlHttp> current(new CCurlHttp(nullptr, &mgr_));
  CRefPtr<CCurlHttp> old(new CCurlHttp(nullptr, &mgr_));
  request.SetTransfer(current);
  mgr_.AddRequest(&request);
  ASSERT_TRUE(request.IsStarted());

  mgr_.OnHeader(old.get(), 500, ProtoValue(), "127.0.0.8");
  mgr_.OnRecvProgress(old.get(), 10);
  mgr_.OnDone(old.get(), 7);
  EXPECT_TRUE(request.statuses.empty());
  EXPECT_EQ(request.progress, 0);
  EXPECT_TRUE(request.done.empty());

  g_tick = 5555;
  // OnStarted stamps the request's last activity with the current tick, 5555.
  mgr_.OnStarted(current.get());
  EXPECT_EQ(request.GetLastActivity(), 5555u);
  mgr_.OnHeader(current.get(), 206, ProtoValue(), "127.0.0.9");
  mgr_.OnRecvProgress(current.get(), 100);
  mgr_.OnSendProgress(current.get(), 20);
  mgr_.OnRemoved(current.get());
  EXPECT_EQ(request.statuses, (std::vector<int32_t>{206}));
  EXPECT_EQ(request.ips, (std::vector<std::string>{"127.0.0.9"}));
  EXPECT_EQ(request.progress, 120);
  EXPECT_EQ(request.removed, 1);
  // A libcurl end code becomes Done(kOutcomeCurl, 28). The request's Done stops it, so nothing
  // stays listed.
  mgr_.OnDone(current.get(), 28);
  EXPECT_EQ(request.done, (std::vector<Outcome>{{kOutcomeCurl, 28}}));
  EXPECT_EQ(mgr_.GetRequestCount(), 0u);
}

// DetachAll empties the list and clears each request's scheduler pointer without the requests
// being destroyed.
TEST_F(HttpMgrTest, DetachAllForgetsEveryRequest) {
  auto requests = Make(3, "d");
  for (auto& request : requests) mgr_.AddRequest(request.get());
  mgr_.DetachAll();
  EXPECT_EQ(mgr_.GetRequestCount(), 0u);
  for (auto& request : requests) {
    EXPECT_EQ(request->GetHttpMgr(), nullptr);
    EXPECT_FALSE(mgr_.IsKnownRequest(request.get()));
  }
}

}  // namespace
}  // namespace nrob
