/*
 * Tests CDnsQuery against a local DnsResponder that answers each name with a configured behaviour.
 * The fixture skips when the DNS port cannot be bound, and otherwise starts the responder. Ask
 * runs one query on a fresh object and keeps the elapsed time the query reports, the real time
 * measured around the call, and the outputs, which start as "stale". The tests expect a failed
 * wait to report 1501 ms after about 1500 ms, and an unreadable answer to end the wait early. A
 * query on the wire must carry the low 16 bits of the process id, and names or servers that cannot
 * be asked must be refused at 0 ms with nothing sent.
 */
#include "nettool/DnsQuery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "servers/DnsResponder.h"

namespace nrob::test {
namespace {

using Kind = DnsBehaviour::Kind;
using Strings = std::vector<std::string>;

class DnsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Binding the DNS port may need privileges the test run lacks; the test is then skipped rather
    // than failed.
    if (!DnsResponder::CanBindDnsPort(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(responder_.Start()) << responder_.error();
  }
  DnsResponder responder_;
};

// Builds a behaviour for a name; the other fields keep their defaults.
DnsBehaviour Behaviour(Kind kind, Strings addresses, Strings cnames = {}) {
  DnsBehaviour behaviour;
  behaviour.kind = kind;
  behaviour.addresses = std::move(addresses);
  behaviour.cnames = std::move(cnames);
  return behaviour;
}

// elapsedMs is what Query reports through its out parameter; realMs is wall time measured with
// steady_clock around the call.
struct Result {
  bool ok = false;
  uint32_t elapsedMs = 0;
  int realMs = 0;
  Strings addresses{"stale"};
  Strings aliases{"stale"};
};

Result Ask(const std::string& name, const std::string& server) {
  Result result;
  CDnsQuery query;
  // A new object is expected to be ready before any query.
  EXPECT_TRUE(query.IsReady());
  auto start = std::chrono::steady_clock::now();
  result.ok = query.Query(name, server, result.elapsedMs, result.addresses, result.aliases);
  result.realMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return result;
}

// A datagram refused for its records: our id and question, then an answer
// whose owner name is a pointer to itself.
std::string PointerLoopAnswer(const std::string& name) {
  // The header has flags 0x8180, one question and one answer.
  std::string bytes("\0\0\x81\x80\0\x01\0\x01\0\0\0\0", 12);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    bytes += static_cast<char>(dot - start);
    bytes += name.substr(start, dot - start);
    start = dot + 1;
  }
  // The root byte that ends the question name, then type 1 and class 1.
  bytes += std::string("\0\0\x01\0\x01", 5);
  // `self` is the offset of the answer's owner name, so a pointer to it points to itself and can
  // never be resolved.
  size_t self = bytes.size();
  // The pointer marker 0xC0 combined with the high bits of the offset, then its low byte.
  bytes += static_cast<char>(0xC0 | (self >> 8));
  bytes += static_cast<char>(self & 0xFF);
  bytes += std::string("\0\x01\0\x01\0\0\0\x3c\0\x04\x0a\0\0\x01", 14);
  return bytes;
}

TEST_F(DnsQueryTest, EachResponderBehaviourGivesItsResult) {
  // An accepted answer gives the configured addresses, and the CNAME chain
  // as the aliases; a failure gives nothing.
  struct Row {
    const char* name;
    std::optional<DnsBehaviour> behaviour;  // none: the responder's default, NXDOMAIN
    bool ok;
  };
  // `with` gives a plain behaviour; `then` sets thenAnswer, and rows built with it expect success,
  // so the query has to pass over the bad first reply and keep waiting for the real answer.
  auto with = [](Kind kind, Strings addresses, Strings cnames = {}) {
    return Behaviour(kind, std::move(addresses), std::move(cnames));
  };
  auto then = [](Kind kind, Strings addresses) {
    DnsBehaviour behaviour = Behaviour(kind, std::move(addresses));
    behaviour.thenAnswer = true;
    return behaviour;
  };
  DnsBehaviour authoritative = with(Kind::kAnswer, {"10.0.0.9"});
  authoritative.authoritative = true;
  DnsBehaviour uncompressed = with(Kind::kAnswer, {"10.0.1.1", "10.0.1.2"}, {"cdn.edge.test"});
  uncompressed.compress = false;
  DnsBehaviour nxdomain = with(Kind::kRcode, {});
  nxdomain.rcode = 3;
  std::vector<Row> rows = {
      {"plain.example.test", with(Kind::kAnswer, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}), true},
      {"aa.example.test", authoritative, true},
      {"cname.example.test", with(Kind::kAnswer, {"10.0.1.1", "10.0.1.2"}, {"cdn.edge.test"}), true},
      {"cname-flat.example.test", uncompressed, true},
      {"chain.example.test",
       with(Kind::kAnswer, {"10.0.2.1"}, {"a.chain.example.test", "b.edge.example.test"}), true},
      {"alias-only.example.test", with(Kind::kAnswer, {}, {"nowhere.example.test"}), true},
      {"empty.example.test", with(Kind::kAnswer, {}), false},
      {"servfail.example.test", with(Kind::kRcode, {"10.0.0.1"}), false},
      {"nxdomain.example.test", nxdomain, false},
      {"unknown.example.test", std::nullopt, false},
      {"truncated.example.test", with(Kind::kTruncated, {"10.0.0.1"}), false},
      {"silent.example.test", with(Kind::kSilence, {"10.0.0.1"}), false},
      {"garbage.example.test", with(Kind::kGarbage, {}), false},
      {"wrong-id.example.test", with(Kind::kWrongId, {"10.0.0.1"}), false},
      {"wrong-question.example.test", with(Kind::kWrongQuestion, {"10.0.0.1"}), false},
      {"wrong-port.example.test", with(Kind::kWrongPort, {"10.0.0.1"}), false},
      {"wrong-address.example.test", with(Kind::kWrongAddress, {"10.0.0.1"}), false},
      {"wrong-id-then.example.test", then(Kind::kWrongId, {"10.0.3.1"}), true},
      {"wrong-question-then.example.test", then(Kind::kWrongQuestion, {"10.0.3.2"}), true},
      {"wrong-port-then.example.test", then(Kind::kWrongPort, {"10.0.3.3"}), true},
      {"wrong-address-then.example.test", then(Kind::kWrongAddress, {"10.0.3.4"}), true},
      {"garbage-then.example.test", then(Kind::kGarbage, {"10.0.3.5"}), true},
      {"servfail-then.example.test", then(Kind::kRcode, {"10.0.3.6"}), true},
      {"truncated-then.example.test", then(Kind::kTruncated, {"10.0.3.7"}), true},
  };
  // Rows without a behaviour are left unset, so the responder answers them with its default.
  for (const Row& row : rows) {
    if (row.behaviour) {
      ASSERT_TRUE(responder_.Set(row.name, *row.behaviour));
    }
  }

  // Every row runs on its own thread with its own query at the same time, so
  // the rows that wait out the 1500 ms do it together.
  std::vector<Result> results(rows.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < rows.size(); ++i) {
    // `results` is sized before the threads start and each thread writes only its own slot, so no
    // locking is needed.
    threads.emplace_back([&, i] { results[i] = Ask(rows[i].name, responder_.address()); });
  }
  for (std::thread& thread : threads) thread.join();

  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const Result& result = results[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(result.ok, row.ok);
    if (row.ok) {
      EXPECT_EQ(result.addresses, row.behaviour->addresses);
      EXPECT_EQ(result.aliases, row.behaviour->cnames);
      // A success must come in before the 1501 ms time-out mark.
      EXPECT_LT(result.elapsedMs, 1501u);
    } else {
      EXPECT_TRUE(result.addresses.empty());
      EXPECT_TRUE(result.aliases.empty());
      // Nothing acceptable came: the whole wait, then the time-out mark.
      EXPECT_EQ(result.elapsedMs, 1501u);
      // The lower bound on real time shows that the wait actually happened, with 50 ms of slack
      // for the timer.
      EXPECT_GE(result.realMs, 1450);
    }
  }
}

// Refusing the records must end the wait at once, so real time stays well under the 1500 ms
// time-out.
TEST_F(DnsQueryTest, AnAnswerWithUnreadableRecordsEndsTheWaitAsAFailure) {
  DnsBehaviour loop;
  loop.kind = Kind::kRaw;
  loop.raw = PointerLoopAnswer("loop.example.test");
  ASSERT_TRUE(responder_.Set("loop.example.test", loop));
  Result result = Ask("loop.example.test", responder_.address());
  EXPECT_FALSE(result.ok);
  EXPECT_LT(result.elapsedMs, 1501u);
  EXPECT_LT(result.realMs, 1400);
  EXPECT_TRUE(result.addresses.empty());
  EXPECT_TRUE(result.aliases.empty());
}

TEST_F(DnsQueryTest, TheQueryOnTheWireAsksForTheLabelsWithOurId) {
  ASSERT_TRUE(responder_.Set("a.example.test", Behaviour(Kind::kAnswer, {"10.9.9.9"})));
  // Empty labels and the trailing dot are dropped, so the responder sees "a.example.test" and
  // answers it.
  Result result = Ask("a..example.test.", responder_.address());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.addresses, Strings{"10.9.9.9"});
  std::vector<DnsQueryRecord> queries = responder_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "a.example.test");
  EXPECT_EQ(queries[0].type, 1);
  // The query id is expected to be the low 16 bits of the process id.
  EXPECT_EQ(queries[0].id, static_cast<uint16_t>(getpid() & 0xFFFF));
}

TEST_F(DnsQueryTest, OneObjectAsksSeveralServersInTurn) {
  // The fixture started only responder_, so the second server is started here.
  DnsResponder second;
  ASSERT_TRUE(second.Start()) << second.error();
  DnsBehaviour silent;
  silent.kind = Kind::kSilence;
  ASSERT_TRUE(responder_.Set("turn.example.test", silent));
  ASSERT_TRUE(second.Set("turn.example.test", Behaviour(Kind::kAnswer, {"10.4.4.4"})));

  CDnsQuery query;
  uint32_t elapsedMs = 0;
  Strings addresses, aliases;
  // The silent server makes the first query time out; the same object must then succeed against
  // the other server.
  EXPECT_FALSE(query.Query("turn.example.test", responder_.address(), elapsedMs, addresses, aliases));
  EXPECT_EQ(elapsedMs, 1501u);
  EXPECT_TRUE(query.Query("turn.example.test", second.address(), elapsedMs, addresses, aliases));
  EXPECT_EQ(addresses, Strings{"10.4.4.4"});
}

// Refused before anything is sent: no wait and no query at the responder.
TEST_F(DnsQueryTest, NamesAndServersThatCannotBeAskedAreRefusedAtOnce) {
  // name256 is three 64-byte labels, a 63-byte label and the root byte: 3 × 64 + 63 + 1 = 256
  // bytes on the wire.
  std::string label63(63, 'a');
  std::string name256 =
      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');  // 256 on the wire
  struct Row {
    std::string name, server;
  } rows[] = {
      {"", responder_.address()},
      {"...", responder_.address()},
      {std::string(64, 'a') + ".test", responder_.address()},
      {name256, responder_.address()},
      {"ok.example.test", ""},
      {"ok.example.test", "dns.example.test"},
      {"ok.example.test", "300.1.1.1"},
  };
  // The rows cover no labels, a 64-byte label, a name one byte too long, an empty server, a host
  // name as server and an octet over 255.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name.substr(0, 20) + " @ " + row.server);
    Result result = Ask(row.name, row.server);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.elapsedMs, 0u);
    EXPECT_TRUE(result.addresses.empty());
    EXPECT_TRUE(result.aliases.empty());
  }
  // None of the refused rows sent anything to the responder.
  EXPECT_TRUE(responder_.Queries().empty());

  // One byte less fits and is asked.
  std::string name255 = name256.substr(1);
  // Dropping one character from the first label gives 255 bytes, which is within the limit and is
  // asked.
  ASSERT_TRUE(responder_.Set(name255, Behaviour(Kind::kAnswer, {"10.5.5.5"})));
  Result fits = Ask(name255, responder_.address());
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.addresses, Strings{"10.5.5.5"});
}

}  // namespace
}  // namespace nrob::test
