/*
 * Tests of the libcurl-backed HTTP request, each driving a TestRequest through the fixture's
 * manager and workshop against a local server and checking what it recorded: statuses per header
 * line, one header map per response, libcurl codes, final outcomes, body, progress and log text.
 * FaultServer shapes its answer from the query (status, size, redirect, length and similar), while
 * CannedServer replies with exactly the bytes it was given. Most tests go through RunToDone, which
 * adds the request and turns the loop until the first outcome arrives. A LogCapture made before
 * the request lets a test match the exact lines logged while it ran.
 */
#include "http/CurlHttp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IBufferStream.h"
#include "http/HttpTestSupport.h"
#include "servers/TestServers.h"
#include "support/LogCapture.h"

namespace nrob::test {
namespace {

// Adds a running FaultServer to the transport fixture; every test may use it, and some add a
// CannedServer of their own.
class CurlHttpTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    // A fatal failure here stops the test before its body, so no test runs without its server.
    ASSERT_TRUE(server_.Start());
  }
  // Adds the request and runs the loop until its first Done.
  void RunToDone(TestRequest& request) {
    // Sets the manager only when the request has none, so a request built with its own keeps it.
    if (request.GetHttpMgr() == nullptr) request.SetHttpMgr(mgr_.get());
    mgr_->AddRequest(&request);
    // Stops at the first outcome only; tests compare the whole outcomes vector, so a second
    // outcome would still show up as a failure.
    ASSERT_TRUE(RunUntil([&] { return !request.outcomes.empty(); }));
  }
  FaultServer server_;
};

TEST_F(CurlHttpTest, AnErrorStatusPostsEveryHeaderLineAndRefusesTheBody) {
  LogCapture log;
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(server_.Url("/missing?status=404"));
  RunToDone(request);
  // Status line, Content-Type, Content-Length, Connection and the blank line.
  EXPECT_EQ(request.statuses, std::vector<int32_t>(5, 404));
  // An error status yields no header map: every per-block entry stays null.
  for (const ProtoValue& headers : request.allHeaders) EXPECT_TRUE(headers.isNull());
  // Refusing the body makes libcurl report a write error, yet the outcome is an HTTP 404 rather
  // than a libcurl failure.
  EXPECT_EQ(request.curlCodes, (std::vector<int32_t>{CURLE_WRITE_ERROR}));
  EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{kOutcomeHttp, 404}}));
  EXPECT_EQ(request.body, "");
  std::string text = log.Text();
  // The expected text must match the logged line byte for byte, method names and spacing included.
  EXPECT_NE(text.find("CCurlHttp::OnRecieveHeader HTTP error code:0 httpcode:404 "), std::string::npos)
      << text;
  EXPECT_NE(text.find("CCurlHttp::OnRecieveBody HTTP error  httpcode:404 error body 404"), std::string::npos);
}

// The map of each block holds that block's headers only: after a redirect,
// a final answer with lower-case names (as HTTP/2 sends them) or without a
// length must not show the redirect's Location or length.
TEST_F(CurlHttpTest, ARedirectIsFollowedAndTheFinalStatusCarriesOnlyItsOwnHeaders) {
  // One row per shape of the final answer: same-case names, lower-case names, or no length at all.
  struct Row {
    const char* name;
    std::string query;
    const char* lengthName;  // "" = the answer has no length
  };
  const std::vector<Row> rows = {
      {"same case", "size=5000", "Content-Length"},
      {"lower case", "size=5000&lower_headers=1", "content-length"},
      {"no length", "size=5000&length=none", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestRequest request(mgr_.get(), workshop_.get());
    std::string target = "/final?" + row.query;
    request.SetUrl(server_.Url("/start?redirect=301&to=" + QueryEncode(target)));
    RunToDone(request);
    // One status and one header map per response: the 301 first, then the final 200.
    EXPECT_EQ(request.statuses, (std::vector<int32_t>{301, 200}));
    EXPECT_TRUE(request.IsRedirected());
    ASSERT_EQ(request.allHeaders.size(), 2u);
    EXPECT_EQ(request.allHeaders[0].get("Location").string(), target);
    EXPECT_EQ(request.allHeaders[0].get("Content-Length").string(), "9");
    const ProtoValue& last = request.lastHeaders;
    // Both spellings are checked because the map keeps names as received, so a leftover Location
    // could sit under either.
    EXPECT_FALSE(last.has("Location"));
    EXPECT_FALSE(last.has("location"));
    EXPECT_EQ(last.has("Content-Length"), std::string(row.lengthName) == "Content-Length");
    EXPECT_EQ(last.has("content-length"), std::string(row.lengthName) == "content-length");
    // An empty lengthName means the final answer sent no length, so there is no value to compare.
    if (*row.lengthName != '\0') {
      EXPECT_EQ(last.get(row.lengthName).string(), "5000");
    }
    EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{0, 0}}));
    EXPECT_EQ(request.body, FaultBody(0, 5000));
  }
}

// An error body is outside text: its line breaks and control bytes must not
// reach the log as they are, or a server could write log lines of its own.
TEST_F(CurlHttpTest, AnErrorBodyIsLoggedWithItsControlCharactersEscaped) {
  // Carries CR LF, an ESC sequence and a tab; the log must show them as the escapes \r\n, \x1b and
  // \t.
  const std::string body = "oops\r\n[INFO] forged line\x1b[2J\tend";
  // Content-Length is taken from the body, so the whole body reaches the client and is logged.
  CannedServer canned("HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
  LogCapture log;
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(canned.Url("/broken"));
  RunToDone(request);
  EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{kOutcomeHttp, 500}}));
  std::string text = log.Text();
  EXPECT_NE(text.find("CCurlHttp::OnRecieveBody HTTP error  httpcode:500 oops\\r\\n[INFO] forged "
                      "line\\x1b[2J\\tend"),
            std::string::npos)
      << text;
  // Neither a raw line break before the forged tag nor any ESC byte may appear anywhere in the
  // captured log.
  EXPECT_EQ(text.find("\n[INFO] forged"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(CurlHttpTest, AServerThatIgnoresTheRangeRestartsAResumedOutputFromItsFirstByte) {
  LogCapture log;
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(server_.Url("/whole?size=4000&ignore_range=1"));
  // Asks to resume from offset 1000; ignore_range makes the server answer 200 with the whole file
  // instead of 206.
  request.SetRange(1000, 0);
  request.resume = true;
  // The output starts with 27 earlier bytes; the expected body is bytes 0 to 3999 alone, so those
  // bytes must have been cleared before writing.
  request.makeOutput = [] {
    auto stream = std::make_unique<OBufferStream>();
    stream->Write("bytes of an earlier attempt", 27);
    return stream;
  };
  RunToDone(request);
  EXPECT_EQ(request.statuses, (std::vector<int32_t>{200}));
  EXPECT_EQ(request.body, FaultBody(0, 4000));
  // This is the line logged when a 200 answer to a resumed request leads to emptying the output.
  EXPECT_NE(log.Text().find("httpcode==200 不支持断点续传，清空文件"), std::string::npos);
}

TEST_F(CurlHttpTest, HeaderLinesAreTrimmedAndMalformedOnesIgnored) {
  CannedServer canned(
      "HTTP/1.1 200 OK\r\n"
      "X-Spaced:  value with blanks \r\n"
      "X-Repeated: first\r\n"
      "X-Repeated: second\r\n"
      "MixedCase-Name: kept\r\n"
      ": starts with a colon\r\n"
      "X-Empty:\r\n"
      "X-Utf8: 下载\r\n"
      "Content-Length: 2\r\n"
      "Connection: close\r\n"
      "\r\n"
      "ok");
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(canned.Url("/h"));
  RunToDone(request);
  ASSERT_EQ(request.outcomes, (std::vector<Outcome>{{0, 0}}));
  const ProtoValue& headers = request.lastHeaders;
  EXPECT_EQ(headers.get("X-Spaced").string(), "value with blanks");
  // For a repeated name only the last value is kept.
  EXPECT_EQ(headers.get("X-Repeated").string(), "second");
  EXPECT_EQ(headers.get("MixedCase-Name").string(), "kept");
  EXPECT_FALSE(headers.has("mixedcase-name"));
  EXPECT_TRUE(headers.has("X-Empty"));
  EXPECT_EQ(headers.get("X-Empty").string(), "");
  EXPECT_EQ(headers.get("X-Utf8").string(), "下载");
  // Seven names: X-Spaced, X-Repeated (once), MixedCase-Name, X-Empty, X-Utf8, Content-Length and
  // Connection.
  EXPECT_EQ(headers.size(), 7u) << "no entry for the line starting with a colon";
  EXPECT_EQ(request.body, "ok");
}

TEST_F(CurlHttpTest, ProgressIsReportedOnlyWithTheFlagAndAddsUpToTheBody) {
  TestRequest quiet(mgr_.get(), workshop_.get());
  quiet.SetUrl(server_.Url("/q?size=2000000"));
  TestRequest counted(mgr_.get(), workshop_.get());
  counted.SetUrl(server_.Url("/c?size=2000000"));
  counted.progress = true;
  // Both requests run side by side, so progress reports for one cannot be credited to the other.
  mgr_->AddRequest(&quiet);
  mgr_->AddRequest(&counted);
  ASSERT_TRUE(RunUntil([&] { return !quiet.outcomes.empty() && !counted.outcomes.empty(); }));
  EXPECT_EQ(quiet.progressCalls, 0);
  EXPECT_EQ(quiet.body.size(), 2000000u);
  EXPECT_GT(counted.progressCalls, 0);
  // The summed progress bytes equal the 2,000,000-byte body exactly.
  EXPECT_EQ(counted.progressBytes, 2000000);
}

// What each kind of bad answer ends with: never a crash, never a hang.
TEST_F(CurlHttpTest, BadAnswersEndWithAClearOutcome) {
  struct Row {
    const char* query;
    Outcome outcome;  // after GetError
    const char* note;
  };
  // An outcome code of -1 in a row means any nonzero libcurl code, for failures whose exact code
  // is not pinned.
  const Row rows[] = {
      {"size=1000", {0, 0}, "control"},
      // libcurl itself refuses a header line without a colon.
      {"size=1000&bad_header=1",
       {kOutcomeCurl, CURLE_WEIRD_SERVER_REPLY},
       "header lines without a colon or name"},
      {"size=1000&many_headers=3000", {0, 0}, "thousands of header lines"},
      {"size=1000&many_headers=20000", {kOutcomeCurl, -1}, "more header bytes than libcurl accepts"},
      {"size=100000&close_after=1000", {kOutcomeCurl, CURLE_PARTIAL_FILE}, "server closes early"},
      {"size=1000&length=5000", {kOutcomeCurl, CURLE_PARTIAL_FILE}, "Content-Length larger than the body"},
      {"bad_status=1", {kOutcomeCurl, -1}, "malformed status line"},
      {"status=500", {kOutcomeHttp, 500}, "error status with a body"},
  };
  for (const Row& row : rows) {
    TestRequest request(mgr_.get(), workshop_.get());
    request.SetUrl(server_.Url(std::string("/bad?") + row.query));
    RunToDone(request);
    ASSERT_EQ(request.outcomes.size(), 1u) << row.note;
    const Outcome& got = request.outcomes[0];
    // Only the kind and a nonzero code are checked for these rows.
    if (row.outcome.code == -1) {  // any libcurl error
      EXPECT_EQ(got.kind, kOutcomeCurl) << row.note;
      EXPECT_NE(got.code, 0) << row.note;
    } else {
      EXPECT_EQ(got, row.outcome) << row.note << ": got " << got.kind << "/" << got.code;
    }
  }
}

TEST_F(CurlHttpTest, UploadFormAndHeaderLinesReachTheServerAsSent) {
  std::string payload = FaultBody(0, 3000);
  TestRequest post(mgr_.get(), workshop_.get());
  post.SetUrl(server_.Url("/upload?size=10"));
  post.SetMethod(CHttpBase::kMethodPost);
  post.SetPostSize(payload.size());
  post.nextInput = std::make_unique<IBufferStream>(payload.data(), payload.size(), true);
  post.AddHeaderLine("X-Nrob-Test: one");
  RunToDone(post);
  EXPECT_EQ(post.outcomes, (std::vector<Outcome>{{0, 0}}));

  TestRequest form(mgr_.get(), workshop_.get());
  form.SetUrl(server_.Url("/form?size=10"));
  form.SetMethod(CHttpBase::kMethodPost);
  form.AddFormField("sign", "abc123");
  form.AddFormField("data", "{\"k\":\"值\"}");
  RunToDone(form);
  EXPECT_EQ(form.outcomes, (std::vector<Outcome>{{0, 0}}));

  std::vector<RecordedRequest> recorded = server_.Requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].body, payload);
  // The server's recorded header map is looked up by lower-case names.
  EXPECT_EQ(recorded[0].headers["x-nrob-test"], "one");
  // The request adds this user agent without the test setting one.
  EXPECT_EQ(recorded[0].headers["user-agent"], "HTTP-NROB-1.0");
  EXPECT_NE(recorded[1].headers["content-type"].find("multipart/form-data"), std::string::npos);
  // Each part is found by its name line and value, since the body also holds boundary lines.
  EXPECT_NE(recorded[1].body.find("name=\"sign\"\r\n\r\nabc123\r\n"), std::string::npos) << recorded[1].body;
  EXPECT_NE(recorded[1].body.find("name=\"data\"\r\n\r\n{\"k\":\"值\"}\r\n"), std::string::npos);
}

TEST_F(CurlHttpTest, AnUploadWhoseSourceFailsIsAbortedNotLeftWaiting) {
  TestRequest post(mgr_.get(), workshop_.get());
  post.SetUrl(server_.Url("/upload?size=10"));
  post.SetMethod(CHttpBase::kMethodPost);
  post.SetPostSize(5000);
  // The input stream fails while libcurl reads the body, and the transfer must end as aborted by
  // its callback.
  post.nextInput = std::make_unique<FailingInStream>(5000);
  RunToDone(post);
  EXPECT_EQ(post.curlCodes, (std::vector<int32_t>{CURLE_ABORTED_BY_CALLBACK}));
}

// libcurl asks for "100 Continue" before a larger POST body; the final
// status after it must still be read, or an error would pass as success.
TEST_F(CurlHttpTest, TheStatusAfterAnInterimResponseIsRead) {
  // 2,000,000 bytes is far above the size at which libcurl first asks the server to continue.
  std::string payload(2000000, 'p');  // above the size for which libcurl asks to continue
  TestRequest post(mgr_.get(), workshop_.get());
  post.SetUrl(server_.Url("/upload?status=404"));
  post.SetMethod(CHttpBase::kMethodPost);
  post.SetPostSize(payload.size());
  post.nextInput = std::make_unique<IBufferStream>(payload.data(), payload.size(), true);
  RunToDone(post);
  ASSERT_FALSE(post.statuses.empty());
  // The last status is the one checked, since an interim status may come before it.
  EXPECT_EQ(post.statuses.back(), 404);
  EXPECT_EQ(post.outcomes, (std::vector<Outcome>{{kOutcomeHttp, 404}}));
}

TEST_F(CurlHttpTest, AWriteFailureOfTheOutputEndsTheTransferWithAWriteError) {
  TestRequest request(mgr_.get(), workshop_.get());
  request.SetUrl(server_.Url("/f?size=100000"));
  // Every write to /dev/full fails with ENOSPC, which is 28 on Linux, as the expected log line
  // shows.
  request.makeOutput = [] { return std::make_unique<FileOutStream>("/dev/full"); };
  LogCapture log;
  RunToDone(request);
  EXPECT_EQ(request.curlCodes, (std::vector<int32_t>{CURLE_WRITE_ERROR}));
  EXPECT_NE(log.Text().find("CCurlHttp::OnRecieveBody  Write file error 28"), std::string::npos)
      << log.Text();
}

// A URL from a configuration or a redirect from a server must not make the
// transfer read local files or speak another protocol.
TEST_F(CurlHttpTest, OnlyWebProtocolsAreFetchedAlsoAfterARedirect) {
  // A direct file URL, then redirects to file and to ftp: each must end with the same
  // unsupported-protocol outcome.
  const std::string urls[] = {
      "file:///etc/hostname",
      server_.Url("/r?redirect=302&to=file%3A%2F%2F%2Fetc%2Fhostname"),
      server_.Url("/r?redirect=302&to=ftp%3A%2F%2F127.0.0.1%2Fx"),
  };
  for (const std::string& url : urls) {
    TestRequest request(mgr_.get(), workshop_.get());
    request.SetUrl(url);
    RunToDone(request);
    EXPECT_EQ(request.outcomes, (std::vector<Outcome>{{kOutcomeCurl, CURLE_UNSUPPORTED_PROTOCOL}})) << url;
    EXPECT_EQ(request.body, "") << url;
  }
}

// The main thread closes the streams of a transfer it stops while the
// workshop may be writing into them: the close must wait for the write.
TEST_F(CurlHttpTest, StoppingInTheMiddleOfTheBodyNeverRacesTheWorkshopsWrite) {
  // Six large transfers at once raise the chance that a stop lands while the workshop is writing.
  constexpr int kRequests = 6;
  std::vector<std::unique_ptr<TestRequest>> requests;
  int stopped = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto request = std::make_unique<TestRequest>(mgr_.get(), workshop_.get());
    request->SetUrl(server_.Url("/race" + std::to_string(i) + "?size=30000000"));
    request->progress = true;
    TestRequest* self = request.get();
    // Stops a request once 200,000 bytes have arrived and it has started, and counts each stop.
    request->onProgress = [self, &stopped] {
      if (self->progressBytes < 200000 || !self->IsStarted()) return;
      self->Stop();
      ++stopped;
    };
    mgr_->AddRequest(request.get());
    requests.push_back(std::move(request));
  }
  // Also waits until the workshop runs no transfers, so the test ends only after every stopped
  // transfer has been let go.
  ASSERT_TRUE(RunUntil([&] { return stopped == kRequests && workshop_->RunningCount() == 0; }));
  // A request stopped by its owner gets no outcome at all.
  for (auto& request : requests) EXPECT_TRUE(request->outcomes.empty());
}

}  // namespace
}  // namespace nrob::test
