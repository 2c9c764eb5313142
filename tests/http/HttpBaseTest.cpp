#include "http/HttpBase.h"

#include <gtest/gtest.h>

#include <string>

#include "http/HttpClock.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

// The smallest concrete request: no scheduler, no workshop.
class BareRequest : public CHttpBase {
 public:
  BareRequest() : CHttpBase(nullptr, nullptr) {}
  void Done(int32_t kind, int32_t code) override { last = {kind, code}; }
  Outcome last;
};

TEST(HttpBaseTest, FullUrlAppendsParametersWithTheRightSeparator) {
  struct Row {
    const char* url;
    const char* params;
    const char* full;
  };
  const Row rows[] = {
      {"a/b", "", "a/b"},  // control: no parameters, nothing appended
      {"a/b", "x=1", "a/b?x=1"},
      {"a/b?", "x=1", "a/b?x=1"},
      {"a/b?y=2", "x=1", "a/b?y=2&x=1"},
      {"a/b?y=2&", "x=1", "a/b?y=2&x=1"},
      {"", "x=1", "?x=1"},
  };
  for (const Row& row : rows) {
    BareRequest request;
    request.SetUrl(row.url);
    request.SetParams(row.params);
    EXPECT_EQ(request.GetFullUrl(), row.full) << "url " << row.url << " params " << row.params;
  }
}

TEST(HttpBaseTest, RangeTextFromStartAndEnd) {
  struct Row {
    uint64_t start, end;
    const char* text;
  };
  const Row rows[] = {
      {100, 0, "100-"},
      {100, 199, "100-199"},
      {0, 0, ""},
      {100, 100, ""},
      {200, 100, ""},  // end before start: no range rather than a bad one
      {0, 99, "0-99"},
      {5000000000ULL, 0, "5000000000-"},
      {5000000000ULL, 5000000999ULL, "5000000000-5000000999"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CHttpBase::RangeText(row.start, row.end), row.text) << row.start << "-" << row.end;
  }
}

TEST(HttpBaseTest, GetErrorFollowsThePrecedenceOfTheRecord) {
  struct Entry {
    int32_t kind;
    int64_t code;
  };
  struct Row {
    std::vector<Entry> entries;
    Outcome expected;
  };
  const Row rows[] = {
      {{}, {0, 0}},
      {{{kOutcomeHttp, 404}, {kOutcomeCurl, 23}}, {4, 404}},
      {{{kOutcomeHttp, 200}, {kOutcomeCurl, 28}}, {5, 28}},
      {{{kOutcomeHttp, 200}, {kOutcomeCurl, 0}}, {0, 0}},
      {{{kOutcomeHttp, 399}}, {0, 0}},
      {{{kOutcomeHttp, 400}}, {4, 400}},
      {{{kOutcomeHttp, 99}}, {4, 99}},
      {{{kOutcomeUser, 3002}, {kOutcomeHttp, 404}, {kOutcomeCurl, 23}}, {3, 3002}},
      {{{kOutcomeSys, 28}, {kOutcomeUser, 3002}, {kOutcomeHttp, 500}}, {1, 28}},
      {{{kOutcomeSys, 0}, {kOutcomeUser, 0}, {kOutcomeCurl, 7}}, {5, 7}},
      {{{kOutcomeCrt, 13}}, {0, 0}},  // "crt" is not read by GetError
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    BareRequest request;
    for (const Entry& entry : rows[i].entries) request.RecordError(entry.kind, entry.code);
    EXPECT_EQ(request.GetError(), rows[i].expected) << "row " << i;
  }
}

TEST(HttpBaseTest, GetErrorReadsAMalformedRecordAsZeroCodes) {
  ProtoValue record;
  record["http"]["code"] = "404";  // not an Integer
  record["curl"] = 7;              // not a Map
  record["user"]["other"] = 3002;  // no "code"
  EXPECT_EQ(CHttpBase::ErrorFromRecord(record), (Outcome{4, 0}));
}

// The pin names the URL's host only, with the ports left open so that each
// request keeps its own (a redirect to https on the same host goes to 443).
TEST(HttpBaseTest, SetIpPinsTheUrlsHostAndAnEmptyAddressOnlyClears) {
  LogCapture log;
  BareRequest request;
  request.SetUrl("http://dl.nrob.test:8080/a");
  request.SetIP("127.0.0.2", 8080);
  EXPECT_EQ(request.GetIpOverrides(), (std::vector<std::string>{"dl.nrob.test::127.0.0.2:"}));
  EXPECT_NE(log.Text().find("设置iphttp://dl.nrob.test:8080/a--127.0.0.2:8080"), std::string::npos)
      << log.Text();

  // Another port than the URL's: the URL's own requests go to that port.
  request.SetUrl("http://dl.nrob.test/a");
  request.SetIP("::1", 8443);
  EXPECT_EQ(request.GetIpOverrides(),
            (std::vector<std::string>{"dl.nrob.test:80:[::1]:8443", "dl.nrob.test::[::1]:"}));

  // No host name to pin: every connection goes to the address.
  request.SetUrl("");
  request.SetIP("127.0.0.3", 81);
  EXPECT_EQ(request.GetIpOverrides(), (std::vector<std::string>{"::127.0.0.3:81"}));
  // Without a port either (nrdl's probe of an IPv6-literal URL, whose host
  // reads as none): each request keeps its own port, never port 0.
  EXPECT_EQ(ConnectToEntries("http://[::1]:8080/x", "127.0.0.1", 0),
            std::vector<std::string>{"::127.0.0.1:"});

  size_t logged = log.Text().size();
  request.SetIP("", 80);
  EXPECT_TRUE(request.GetIpOverrides().empty());
  EXPECT_EQ(log.Text().size(), logged) << "an empty address logs nothing";
}

TEST(HttpBaseTest, ARedirectStatusDropsThePinOnceAndSetsTheRedirectFlag) {
  LogCapture log;
  BareRequest request;
  request.SetIP("127.0.0.3", 80);
  request.OnHttpCode(200, ProtoValue(), "127.0.0.3");
  EXPECT_FALSE(request.IsRedirected());
  EXPECT_EQ(request.GetIpOverrides().size(), 1u);

  request.OnHttpCode(302, ProtoValue(), "127.0.0.3");
  request.OnHttpCode(301, ProtoValue(), "127.0.0.3");
  EXPECT_TRUE(request.IsRedirected());
  EXPECT_TRUE(request.GetIpOverrides().empty());
  std::string text = log.Text();
  size_t first = text.find("取消指定ip");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("取消指定ip", first + 1), std::string::npos) << "logged once";
}

uint32_t g_tick;
uint32_t FakeTick() { return g_tick; }

class DrivenClock : public ::testing::Test {
 protected:
  void SetUp() override { SetHttpTickClock(&FakeTick); }
  void TearDown() override { SetHttpTickClock(nullptr); }
};

TEST_F(DrivenClock, RetryIsDueOnlyAfterMoreThan500MsAlsoAcrossTheWrap) {
  struct Row {
    uint32_t mark, now;
    bool due;
  };
  const Row rows[] = {
      {1000, 1500, false},
      {1000, 1501, true},
      {1000, 900, false},                 // mark in the future: no time passed
      {0xFFFFFF00u, 0x000000F4u, false},  // 500 ms across the wrap
      {0xFFFFFF00u, 0x000000F5u, true},
  };
  for (const Row& row : rows) {
    BareRequest request;
    g_tick = row.mark;
    request.SetRetryWait(true);
    EXPECT_EQ(request.GetRetryMark(), row.mark);
    g_tick = row.now;
    EXPECT_EQ(request.IsRetryDue(), row.due) << row.mark << " -> " << row.now;
  }
}

TEST_F(DrivenClock, StartingTwiceIsRefusedAndStopMakesItStartable) {
  BareRequest request;
  request.AddHeaderLine("X-Test: 1");
  request.AddFormField("a", "b");
  EXPECT_EQ(request.Start(), (Outcome{0, 0}));
  EXPECT_EQ(request.Start(), (Outcome{3, -1}));
  EXPECT_EQ(request.GetAttempts(), 1);
  g_tick = 42;
  request.MarkActive();
  EXPECT_EQ(request.GetLastActivity(), 42u);
  request.Stop();
  EXPECT_FALSE(request.IsStarted());
  EXPECT_EQ(request.GetLastActivity(), 0u);
  EXPECT_TRUE(request.GetHeaderLines().empty());
  EXPECT_TRUE(request.GetFormFields().empty());
  EXPECT_EQ(request.Start(), (Outcome{0, 0}));
  EXPECT_EQ(request.GetAttempts(), 2);
}

}  // namespace
}  // namespace nrob
