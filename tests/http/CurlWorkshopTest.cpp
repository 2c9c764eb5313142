/*
 * Exercises the transfer workshop against a local fault server, once for each wait mode (poll and
 * select), through a listener that records each notification in arrival order. Most tests build a
 * transfer with MakeTransfer and hand it to AddTransfer. They then spin the fixture's loop with
 * RunUntil or RunFor until the listener has what they wait for. Finally they check the event list,
 * whether the easy handle still existed at each event, and the workshop's running and pending
 * counts. Some tests stop the fixture's workshop and build their own, to control when its worker
 * starts or to check refusals before Init and after UnInit.
 */
#include "http/CurlWorkshop.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/OBufferStream.h"
#include "http/CurlListener.h"
#include "http/HttpTestSupport.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

// Records every notification in arrival order, as "started", "done:7", ...
class RecordingListener : public CurlListener {
 public:
  // The code goes into the event text, so a success reads "done:0" and a libcurl failure reads
  // "done:" followed by its CURLcode number.
  void OnDone(CCurlBase* transfer, int32_t code) override { Add(transfer, "done:" + std::to_string(code)); }
  // Progress is summed rather than recorded as events, so the first test can compare the total
  // with the body size of 300000 bytes.
  void OnRecvProgress(CCurlBase*, uint64_t count) override { received += count; }
  void OnSendProgress(CCurlBase*, uint64_t) override {}
  // Only the first header callback adds an event. Later header lines only keep sawHeader true, so
  // a response yields a single "header:200" however many lines it has.
  void OnHeader(CCurlBase* transfer, int32_t status, const ProtoValue&, const std::string&) override {
    if (!sawHeader) Add(transfer, "header:" + std::to_string(status));
    sawHeader = true;
  }
  void OnRemoved(CCurlBase* transfer) override { Add(transfer, "removed"); }
  void OnStarted(CCurlBase* transfer) override { Add(transfer, "started"); }

  void Add(CCurlBase* transfer, std::string event) {
    events.push_back(std::move(event));
    // handleAtEvent stays parallel to events: entry i tells whether the transfer still had an easy
    // handle when event i arrived. The tests read the last entry to check that the handle was gone
    // by OnDone or OnRemoved.
    handleAtEvent.push_back(transfer->GetEasyHandle() != nullptr);
  }
  bool Has(const std::string& event) const {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  std::vector<std::string> events;
  std::vector<bool> handleAtEvent;  // the easy handle still existed at the event
  bool sawHeader = false;
  uint64_t received = 0;
};

// The easy handle as a request prepares it, reduced to what these tests need.
CRefPtr<CCurlHttp> MakeTransfer(CCurlWorkshop& workshop, CurlListener* listener, const std::string& url) {
  CRefPtr<CCurlHttp> transfer = workshop.CreateTransfer(listener);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
  // returns a value. A failure is recorded and the helper goes on.
  EXPECT_TRUE(transfer->CreateEasyHandle());
  CURL* easy = transfer->GetEasyHandle();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Both libcurl callbacks get the transfer itself as their data pointer, and the body goes to an
  // in-memory OBufferStream that tests read back with View.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CCurlBase::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CCurlBase::WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  // Keeps libcurl from using signals, which matters because transfers run on the workshop's worker
  // thread rather than the test thread.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  transfer->SetOutputStream(std::make_unique<OBufferStream>());
  return transfer;
}

class CurlWorkshopTest : public TransportFixture,
                         public ::testing::WithParamInterface<CCurlWorkshop::WaitMode> {
 protected:
  // The workshop is started in the wait mode given by the test parameter. The ASSERT on the server
  // start ends the test if the server cannot start.
  void SetUp() override {
    TransportFixture::SetUp();
    StartWorkshop(GetParam());
    ASSERT_TRUE(server_.Start());
  }
  FaultServer server_;
  RecordingListener listener_;
};

TEST_P(CurlWorkshopTest, ATransferCompletesWithItsBodyAndLeavesEveryList) {
  CRefPtr<CCurlHttp> transfer = MakeTransfer(*workshop_, &listener_, server_.Url("/f?size=300000"));
  transfer->SetProgressEnabled(true);
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  ASSERT_TRUE(RunUntil([&] { return listener_.Has("done:0"); }));
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"started", "header:200", "done:0"}));
  // back() belongs to the "done:0" event, the last one recorded.
  EXPECT_FALSE(listener_.handleAtEvent.back()) << "the easy handle is gone before OnDone arrives";
  auto* body = static_cast<OBufferStream*>(transfer->GetOutputStream());
  EXPECT_EQ(body->View(), FaultBody(0, 300000));
  EXPECT_EQ(listener_.received, 300000u) << "progress adds up to the body";
  // A zero sum shows the transfer left the running list and both pending queues.
  EXPECT_EQ(workshop_->RunningCount() + workshop_->PendingAddCount() + workshop_->PendingRemoveCount(), 0u);
}

TEST_P(CurlWorkshopTest, AddedAndRemovedBeforeTheWorkerRunsIsOnlyRemoved) {
  // This test uses a workshop that has been initialised but not started, so the add and the remove
  // are both queued before its worker runs. After Start only "removed" arrives, and the server
  // sees no request.
  StopWorkshop();
  workshop_ = std::make_shared<CCurlWorkshop>();
  workshop_->SetWaitMode(GetParam());
  ASSERT_TRUE(workshop_->Init());
  CRefPtr<CCurlHttp> transfer = MakeTransfer(*workshop_, &listener_, server_.Url("/f?size=1000"));
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  ASSERT_TRUE(workshop_->RemoveTransfer(transfer.get()));
  ASSERT_TRUE(workshop_->Start());
  ASSERT_TRUE(RunUntil([&] { return !listener_.events.empty(); }));
  // Extra time for any stray "started" or "done" event to show up before the exact comparison.
  RunFor(200);
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"removed"}));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_P(CurlWorkshopTest, CancellingARunningTransferRemovesAndCleansItUp) {
  CRefPtr<CCurlHttp> transfer =
      MakeTransfer(*workshop_, &listener_, server_.Url("/f?headers_then_nothing=1"));
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  ASSERT_TRUE(RunUntil([&] { return listener_.sawHeader; }));
  // The transfer is marked inactive before its removal is requested. The next test shows the mark
  // alone is enough for the workshop to remove it, so the exact list here checks that "removed"
  // still arrives only once.
  transfer->SetActive(false);
  ASSERT_TRUE(workshop_->RemoveTransfer(transfer.get()));
  ASSERT_TRUE(RunUntil([&] { return listener_.Has("removed"); }));
  RunFor(100);
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"started", "header:200", "removed"}));
  EXPECT_FALSE(listener_.handleAtEvent.back());
  EXPECT_EQ(transfer->GetEasyHandle(), nullptr);
  EXPECT_EQ(workshop_->RunningCount(), 0u);
}

TEST_P(CurlWorkshopTest, AnInactiveTransferIsSweptOutWithoutARemoveCall) {
  CRefPtr<CCurlHttp> transfer =
      MakeTransfer(*workshop_, &listener_, server_.Url("/f?headers_then_nothing=1"));
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  ASSERT_TRUE(RunUntil([&] { return listener_.sawHeader; }));
  transfer->SetActive(false);
  ASSERT_TRUE(RunUntil([&] { return listener_.Has("removed"); }));
  EXPECT_EQ(workshop_->RunningCount(), 0u);
}

TEST_P(CurlWorkshopTest, ALibcurlErrorIsReportedOnceWithItsCode) {
  // FreePort returns 0 when it finds no port, hence the check.
  uint16_t closed = FreePort();  // nothing listens there
  ASSERT_NE(closed, 0);
  CRefPtr<CCurlHttp> transfer =
      MakeTransfer(*workshop_, &listener_, "http://127.0.0.1:" + std::to_string(closed) + "/x");
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  // The loop waits for two events, then runs 100 ms more, so a repeated "done" would break the
  // exact comparison below.
  ASSERT_TRUE(RunUntil([&] { return listener_.events.size() >= 2; }));
  RunFor(100);
  EXPECT_EQ(listener_.events,
            (std::vector<std::string>{"started", "done:" + std::to_string(CURLE_COULDNT_CONNECT)}));
  EXPECT_EQ(workshop_->RunningCount() + workshop_->PendingAddCount() + workshop_->PendingRemoveCount(), 0u);
}

TEST_P(CurlWorkshopTest, ATransferWithoutAnEasyHandleEndsInsteadOfWaitingForever) {
  // No easy handle is created, and the workshop ends the transfer with CURLE_FAILED_INIT and no
  // "started".
  CRefPtr<CCurlHttp> transfer = workshop_->CreateTransfer(&listener_);
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  ASSERT_TRUE(RunUntil([&] { return !listener_.events.empty(); }));
  EXPECT_EQ(listener_.events, (std::vector<std::string>{"done:" + std::to_string(CURLE_FAILED_INIT)}));
}

TEST_P(CurlWorkshopTest, NoTransferIsTakenAfterUnInit) {
  StopWorkshop();
  auto workshop = std::make_shared<CCurlWorkshop>();
  CRefPtr<CCurlHttp> transfer = MakeTransfer(*workshop, &listener_, server_.Url("/f"));
  // This workshop is never started. AddTransfer is refused before Init, and both AddTransfer and
  // RemoveTransfer are refused after UnInit.
  EXPECT_FALSE(workshop->AddTransfer(transfer.get())) << "before Init";
  ASSERT_TRUE(workshop->Init());
  workshop->UnInit();
  EXPECT_FALSE(workshop->AddTransfer(transfer.get()));
  EXPECT_FALSE(workshop->RemoveTransfer(transfer.get()));
}

TEST_P(CurlWorkshopTest, ANotificationForADestroyedListenerIsDropped) {
  auto listener = std::make_unique<RecordingListener>();
  CRefPtr<CCurlHttp> transfer = MakeTransfer(*workshop_, listener.get(), server_.Url("/f?size=10"));
  ASSERT_TRUE(workshop_->AddTransfer(transfer.get()));
  // Wait on the worker side, without running the loop: the notifications queue up.
  for (int i = 0; i < 500 && transfer->GetEasyHandle() != nullptr; ++i) usleep(10000);
  // A null handle means the worker has finished the transfer, while the loop has not run, so its
  // notifications are still queued.
  ASSERT_EQ(transfer->GetEasyHandle(), nullptr);
  // The listener is destroyed before the queued notifications are delivered.
  listener.reset();
  RunFor(100);  // delivers into nothing; ASan would report a use after free
}

INSTANTIATE_TEST_SUITE_P(WaitModes, CurlWorkshopTest,
                         ::testing::Values(CCurlWorkshop::WaitMode::kPollWait,
                                           CCurlWorkshop::WaitMode::kSelectWait),
                         [](const auto& testInfo) {
                           // The name suffix of each instantiated test.
                           return testInfo.param == CCurlWorkshop::WaitMode::kPollWait ? "Poll" : "Select";
                         });

}  // namespace
}  // namespace nrob::test
