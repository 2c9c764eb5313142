/*
 * Tests the DNS resolver thread against local DNS responders that answer, delay or stay silent for
 * each name. Results come through RecordResult into a static vector. They arrive only while a test
 * runs the loop that the fixture installs as the main-thread dispatcher, via RunLoopUntil or
 * RunLoopFor. The fixture saves the public DNS server list and restores it in TearDown after
 * stopping the thread. Tests that need a responder skip when the DNS port cannot be bound. Each
 * result carries the user pointer read from a weak reference tied to the fixture's token.
 */
#include "http/DNSThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nettool/NetSettings.h"
#include "platform/MessageLoop.h"
#include "servers/DnsResponder.h"
#include "support/RunLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob::test {
namespace {

// One delivered result. user is the pointer the weak reference gave at delivery; code is 0 on
// success and -1 when nothing was found, as the tests expect.
struct Result {
  int32_t code;
  void* user;
  std::string host;
  std::string addresses;
};

// A function-local static, so that RecordResult, a plain function pointer with no context, can
// reach it. SetUp clears it because it outlives each fixture.
std::vector<Result>& Results() {
  static std::vector<Result> results;
  return results;
}

void RecordResult(int32_t code, const CWeakRef<void>& user, const std::string& host,
                  const std::string& addresses) {
  Results().push_back({code, user.Get(), host, addresses});
}

// delayMs holds the answer back, for example 300 ms for the old name in
// NewResolveReplacesTheUnfinishedOne.
DnsBehaviour Answer(std::vector<std::string> addresses, int delayMs = 0) {
  DnsBehaviour behaviour;
  behaviour.addresses = std::move(addresses);
  behaviour.delayMs = delayMs;
  return behaviour;
}

// A responder with this behaviour never answers, which makes a resolver wait out its whole
// timeout.
DnsBehaviour Silence() {
  DnsBehaviour behaviour;
  behaviour.kind = DnsBehaviour::Kind::kSilence;
  return behaviour;
}

class DNSThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Results().clear();
    savedServers_ = PublicDnsServers();
    // loop_ becomes the loop the dispatcher posts to, and the tests must run it before any result
    // shows up in Results.
    InitMainThreadDispatcher(&loop_);
  }
  void TearDown() override {
    // The thread is stopped before the dispatcher is shut down and the saved server list restored.
    thread_->Stop(UINT32_MAX);
    ShutdownMainThreadDispatcher();
    SetPublicDnsServers(savedServers_);
  }
  // A false return covers two cases. Either skipReason_ is set because the port cannot be bound
  // and the test skips, or a start failure has already been added and the test just returns.
  bool StartResponders(size_t count) {
    std::string why;
    if (!DnsResponder::CanBindDnsPort(&why)) {
      skipReason_ = why;
      return false;
    }
    responders_.resize(count);
    for (auto& responder : responders_) {
      responder = std::make_unique<DnsResponder>();
      if (!responder->Start()) {
        ADD_FAILURE() << responder->error();
        return false;
      }
    }
    return true;
  }

  CMessageLoop loop_;
  std::vector<std::string> savedServers_;
  std::vector<std::unique_ptr<DnsResponder>> responders_;
  std::string skipReason_;
  // The users the results name, alive while the fixture lives.
  CWeakRef<void> Ref(void* user) { return CWeakRef<void>(user, userToken_); }

  // The weak references made by Ref are tied to this token, which lives as long as the fixture.
  CLiveToken userToken_;
  std::unique_ptr<CDNSThread> thread_ = std::make_unique<CDNSThread>(&RecordResult);
  // Only the address of user_ matters: it is the user the tests pass and compare against.
  int user_ = 0;
};

TEST_F(DNSThreadTest, RefusesShortHostAndNullUser) {
  // A two-character host is refused here, as is the empty host.
  EXPECT_FALSE(thread_->Resolve("ab", Ref(&user_)));
  EXPECT_FALSE(thread_->Resolve("", Ref(&user_)));
  EXPECT_FALSE(thread_->Resolve("example.test", CWeakRef<void>()));
  // The refused calls started no worker thread.
  EXPECT_FALSE(thread_->HasThread());
}

TEST_F(DNSThreadTest, SilentFirstResolverGivesWayToTheSecond) {
  if (!StartResponders(2)) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    return;
  }
  ASSERT_TRUE(responders_[0]->SetDefault(Silence()));
  ASSERT_TRUE(responders_[1]->Set("update.test.invalid", Answer({"127.0.0.7", "127.0.0.8"})));
  // The silent responder comes first and the answering one second, followed by two loopback
  // entries.
  SetPublicDnsServers({responders_[0]->address(), responders_[1]->address(), "127.0.0.1", "127.0.0.1"});

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(thread_->Resolve("update.test.invalid", Ref(&user_)));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [] { return !Results().empty(); }, 10000));
  auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].code, 0);
  EXPECT_EQ(Results()[0].user, &user_);
  EXPECT_EQ(Results()[0].host, "update.test.invalid");
  EXPECT_EQ(Results()[0].addresses, "127.0.0.7;127.0.0.8");
  // The silent one was given its whole wait first.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  // Each was asked once: the answer of the second ended the round.
  EXPECT_EQ(responders_[0]->Queries().size(), 1u);
  EXPECT_EQ(responders_[1]->Queries().size(), 1u);
}

TEST_F(DNSThreadTest, NoAnswerAnywhereReportsFailure) {
  if (!StartResponders(1)) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    return;
  }
  // NXDOMAIN (the responder's default) from the first, an answer without
  // addresses from the explicit resolver of the second round.
  SetPublicDnsServers({responders_[0]->address()});
  ASSERT_TRUE(thread_->Resolve("nothing.test", Ref(&user_)));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [] { return !Results().empty(); }, 10000));
  ASSERT_EQ(Results().size(), 1u);
  // Failure is reported with code -1 and an empty address list, still naming the host.
  EXPECT_EQ(Results()[0].code, -1);
  EXPECT_EQ(Results()[0].addresses, "");
  EXPECT_EQ(Results()[0].host, "nothing.test");

  DnsBehaviour aliasOnly;
  aliasOnly.cnames = {"elsewhere.test"};
  ASSERT_TRUE(responders_[0]->Set("alias.test", aliasOnly));
  // From here on, the responder is the resolver named explicitly instead of the public list.
  thread_->SetResolver(responders_[0]->address());
  ASSERT_TRUE(thread_->Resolve("alias.test", Ref(&user_)));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [] { return Results().size() == 2; }, 10000));
  EXPECT_EQ(Results()[1].code, -1);
}

TEST_F(DNSThreadTest, NewResolveReplacesTheUnfinishedOne) {
  if (!StartResponders(1)) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    return;
  }
  ASSERT_TRUE(responders_[0]->Set("old.test", Answer({"127.0.0.11"}, 300)));
  ASSERT_TRUE(responders_[0]->Set("new.test", Answer({"127.0.0.12"})));
  thread_->SetResolver(responders_[0]->address());

  ASSERT_TRUE(thread_->Resolve("old.test", Ref(&user_)));
  // Let the first question reach the responder before replacing it.
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return responders_[0]->Queries().size() == 1; }, 5000));
  ASSERT_TRUE(thread_->Resolve("new.test", Ref(&user_)));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [] { return !Results().empty(); }, 10000));
  // If the delayed old answer were delivered, it would arrive within this time and make a second
  // result.
  RunLoopFor(loop_, 500);

  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].host, "new.test");
  EXPECT_EQ(Results()[0].addresses, "127.0.0.12");
}

// The old answer comes after the 500 ms the new Resolve waits for the old
// worker: that worker is left behind, still inside its query, while the new
// resolution runs with its own host and user.
TEST_F(DNSThreadTest, NewResolveRunsBesideAWorkerThatMissedItsStop) {
  if (!StartResponders(1)) {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    return;
  }
  // The old answer waits 1000 ms, longer than the 500 ms the next Resolve waits for the old
  // worker.
  ASSERT_TRUE(responders_[0]->Set("old.test", Answer({"127.0.0.11"}, 1000)));
  ASSERT_TRUE(responders_[0]->Set("new-and-longer-name.test", Answer({"127.0.0.12"})));
  thread_->SetResolver(responders_[0]->address());
  int oldUser = 0;

  ASSERT_TRUE(thread_->Resolve("old.test", Ref(&oldUser)));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return responders_[0]->Queries().size() == 1; }, 5000));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(thread_->Resolve("new-and-longer-name.test", Ref(&user_)));
  // Resolve blocks while it waits for the old worker; 450 ms leaves margin below the 500 ms wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  ASSERT_TRUE(RunLoopUntil(
      loop_, [] { return !Results().empty(); }, 10000));
  // Past the old answer and the old query's whole wait.
  RunLoopFor(loop_, 1500);

  ASSERT_EQ(Results().size(), 1u);
  EXPECT_EQ(Results()[0].code, 0);
  // The result names the new user, not oldUser, although the old worker was still running.
  EXPECT_EQ(Results()[0].user, &user_);
  EXPECT_EQ(Results()[0].host, "new-and-longer-name.test");
  EXPECT_EQ(Results()[0].addresses, "127.0.0.12");
  // The old worker asked its own name, once; the new one its own.
  const auto queries = responders_[0]->Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].name, "old.test");
  EXPECT_EQ(queries[1].name, "new-and-longer-name.test");
}

}  // namespace
}  // namespace nrob::test
