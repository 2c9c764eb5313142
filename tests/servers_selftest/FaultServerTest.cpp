/*
 * Checks the fault server fixture end to end by sending hand-written requests with RawExchange and
 * comparing the raw answers against FaultBody. It covers whole and ranged reads, statuses and
 * redirects, bodies that are cut or misannounced, pacing, malformed and chunked answers, the
 * per-request recording, and starting and stopping. Most tests share one server started in SetUp.
 * The recording and lifecycle tests start their own server because they need other addresses or
 * must stop it.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The value of header `name` in a raw head ("" when absent); names are matched exactly.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The leading CRLF keeps the status line and the tail of a longer header name from matching. The
  // first header still matches, because it follows the status line's CRLF.
  std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  size_t start = at + key.size();
  // When no CRLF follows the value, find gives npos and substr takes the rest of the head.
  return head.substr(start, head.find("\r\n", start) - start);
}

// The whole reply is returned when it contains no CRLF.
std::string StatusLine(const RawReply& reply) { return reply.bytes.substr(0, reply.bytes.find("\r\n")); }

class FaultServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.error(); }

  // Connection: close makes the server end the connection after its answer, so a complete answer
  // comes back with closed set. idleMs is lowered only where a stall is expected.
  RawReply Get(const std::string& target, const std::string& extraHeaders = "", int idleMs = 20000) {
    return RawExchange("127.0.0.1", server_.port(),
                       "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                           "\r\n" + extraHeaders + "Connection: close\r\n\r\n",
                       idleMs);
  }

  FaultServer server_;
};

TEST_F(FaultServerTest, ServesTheFileWholeAndByRange) {
  struct Row {
    const char* target;
    const char* range;  // "" = no Range header
    const char* status;
    const char* contentRange;
    uint64_t offset, length;
  };
  const Row rows[] = {
      {"/f?size=1000", "", "HTTP/1.1 200 OK", "", 0, 1000},
      {"/any/path", "", "HTTP/1.1 200 OK", "", 0, 1 << 20},
      {"/f?size=200000", "bytes=70000-70099", "HTTP/1.1 206 Partial Content", "bytes 70000-70099/200000",
       70000, 100},
      {"/f?size=1000", "bytes=990-", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"/f?size=1000", "bytes=-10", "HTTP/1.1 206 Partial Content", "bytes 990-999/1000", 990, 10},
      {"/f?size=1000", "bytes=500-5000", "HTTP/1.1 206 Partial Content", "bytes 500-999/1000", 500, 500},
      {"/f?size=1000&ignore_range=1", "bytes=10-19", "HTTP/1.1 200 OK", "", 0, 1000},
      {"/f?size=1000", "bytes=0-1,5-6", "HTTP/1.1 200 OK", "", 0, 1000},
      {"/f?size=1000", "bytes=1000-", "HTTP/1.1 416 Range Not Satisfiable", "bytes */1000", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.target) + " Range: " + row.range);
    // *row.range is false only for an empty range, which sends no Range header.
    RawReply reply = Get(row.target, *row.range ? std::string("Range: ") + row.range + "\r\n" : "");
    ASSERT_TRUE(reply.closed);
    EXPECT_EQ(StatusLine(reply), row.status);
    EXPECT_EQ(HeaderValue(reply.Head(), "Content-Range"), row.contentRange);
    EXPECT_EQ(HeaderValue(reply.Head(), "Content-Length"), std::to_string(row.length));
    // Comparing with == means a failure reports only the body size, not both bodies in full.
    EXPECT_TRUE(reply.Body() == FaultBody(row.offset, row.length))
        << "body of " << reply.Body().size() << " bytes";
  }
}

TEST_F(FaultServerTest, AnswersStatusesAndRedirects) {
  std::string port = std::to_string(server_.port());
  struct Row {
    std::string target, status, location, body;
  };
  // The 301 target is percent-encoded in the query and comes back decoded in Location. A "to"
  // whose decoded value holds CR LF is answered with 400 instead of being placed in a header.
  const Row rows[] = {
      {"/f?status=404", "HTTP/1.1 404 Not Found", "", "error body 404"},
      {"/f?status=500", "HTTP/1.1 500 Internal Server Error", "", "error body 500"},
      {"/f?status=200&size=3", "HTTP/1.1 200 OK", "", FaultBody(0, 3)},
      {"/f?redirect=301&to=%2Fother%3Fsize%3D5", "HTTP/1.1 301 Moved Permanently", "/other?size=5",
       "redirect\n"},
      {"/f?redirect=302&to=http://127.0.0.2:" + port + "/x", "HTTP/1.1 302 Found",
       "http://127.0.0.2:" + port + "/x", "redirect\n"},
      {"/f?size=abc", "HTTP/1.1 400 Bad Request", "", "bad parameter size\n"},
      {"/f?redirect=302&to=/x%0D%0ASet-Cookie:%20a=b", "HTTP/1.1 400 Bad Request", "", "bad parameter to\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    RawReply reply = Get(row.target);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(StatusLine(reply), row.status);
    EXPECT_EQ(HeaderValue(reply.Head(), "Location"), row.location);
    EXPECT_EQ(reply.Body(), row.body);
  }
}

TEST_F(FaultServerTest, CutsOrMisannouncesTheBody) {
  // A stall holds its connection open; the server keeps answering others meanwhile.
  auto stalled =
      std::async(std::launch::async, [&] { return Get("/f?size=1000&stall_after=100", "", 1500); });
  auto silent =
      std::async(std::launch::async, [&] { return Get("/f?size=1000&headers_then_nothing=1", "", 1500); });
  RawReply closed = Get("/f?size=1000&close_after=100");
  RawReply longer = Get("/f?size=1000&length=5000");
  RawReply shorter = Get("/f?size=1000&length=10");
  RawReply unannounced = Get("/f?size=1000&length=none");

  RawReply stall = stalled.get();
  EXPECT_FALSE(stall.closed);
  EXPECT_EQ(HeaderValue(stall.Head(), "Content-Length"), "1000");
  EXPECT_EQ(stall.Body(), FaultBody(0, 100));
  RawReply nothing = silent.get();
  EXPECT_FALSE(nothing.closed);
  EXPECT_EQ(StatusLine(nothing), "HTTP/1.1 200 OK");
  EXPECT_EQ(nothing.Body(), "");

  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(HeaderValue(closed.Head(), "Content-Length"), "1000");
  EXPECT_EQ(closed.Body(), FaultBody(0, 100));
  EXPECT_TRUE(longer.closed);
  EXPECT_EQ(HeaderValue(longer.Head(), "Content-Length"), "5000");
  EXPECT_EQ(longer.Body(), FaultBody(0, 1000));
  // closed is not checked here; the body still carries all 1000 bytes despite the announced 10.
  EXPECT_EQ(HeaderValue(shorter.Head(), "Content-Length"), "10");
  EXPECT_EQ(shorter.Body(), FaultBody(0, 1000));
  EXPECT_TRUE(unannounced.closed);
  EXPECT_EQ(unannounced.Head().find("Content-Length"), std::string::npos);
  EXPECT_EQ(unannounced.Body(), FaultBody(0, 1000));
}

TEST_F(FaultServerTest, PacesTheResponse) {
  // Lower bounds only: a slow machine can only make these take longer.
  auto start = SteadyClock::now();
  RawReply slow = Get("/f?size=2000&rate=4000");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  EXPECT_EQ(slow.Body(), FaultBody(0, 2000));
  // The server sends the first 200 bytes at once and then paces the rest: (2000 - 200) / 4000 s =
  // 450 ms. The bound of 400 leaves a margin.
  EXPECT_GE(took, 400);  // (2000 - the first 200-byte step) / 4000 bytes per second

  RawReply late = Get("/f?size=10&delay_first=500");
  // 450 rather than 500 leaves a margin below the requested delay_first of 500 ms.
  EXPECT_GE(late.firstByteMs, 450);
  EXPECT_EQ(late.Body(), FaultBody(0, 10));
}

TEST_F(FaultServerTest, SendsMalformedAndChunkedResponses) {
  EXPECT_EQ(StatusLine(Get("/f?bad_status=1")), "HTTP/1.1 2x0 Not A Status");

  std::string head = Get("/f?size=10&bad_header=1").Head();
  EXPECT_NE(head.find("\r\nThisLineHasNoColon\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n: value-without-a-name\r\n"), std::string::npos) << head;

  head = Get("/f?size=10&many_headers=300").Head();
  size_t count = 0;
  // Searching again from at + 1 finds the next filler header, so each of the 300 is counted once.
  for (size_t at = head.find("\r\nX-Filler-"); at != std::string::npos;
       at = head.find("\r\nX-Filler-", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 300u);

  RawReply chunked = Get("/f?size=70000&chunked=1");
  EXPECT_EQ(HeaderValue(chunked.Head(), "Transfer-Encoding"), "chunked");
  std::string body = chunked.Body();
  std::string decoded;
  size_t at = 0;
  // Decodes the chunked body by hand. Each chunk is a hex size line, that many bytes, then CRLF. A
  // size of 0 ends the body. The loop relies on the reply holding the final zero chunk.
  for (;;) {
    size_t lineEnd = body.find("\r\n", at);
    ASSERT_NE(lineEnd, std::string::npos);
    size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
    if (size == 0) break;
    decoded += body.substr(lineEnd + 2, size);
    at = lineEnd + 2 + size + 2;
  }
  EXPECT_TRUE(decoded == FaultBody(0, 70000));
}

TEST(FaultServerRecordTest, RecordsWhatEachRequestSent) {
  FaultServer server;
  ASSERT_TRUE(server.Start({"127.0.0.1", "127.0.0.2"})) << server.error();
  EXPECT_FALSE(WaitForPort("127.0.0.3", server.port(), 100));
  std::string port = std::to_string(server.port());

  RawExchange("127.0.0.2", server.port(),
              "GET /a/b%20c?size=10&x=%C3%A9 HTTP/1.1\r\nHost: dl.nrob.test\r\nRange: bytes=2-5\r\n"
              "X-Token: one\r\nX-Token: two\r\nUser-Agent: HTTP-NROB-1.0\r\nConnection: close\r\n\r\n");
  // The length is given explicitly so the embedded NUL does not end the string. The six bytes also
  // include 0xFF and a CR LF, which must reach the recorded body unchanged.
  const std::string binary("a\0b\xff\r\n", 6);
  RawExchange("127.0.0.1", server.port(),
              "POST /log?size=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nX-Name: caf\xc3\xa9\r\nContent-Length: " + std::to_string(binary.size()) +
                  "\r\nConnection: close\r\n\r\n" + binary);
  // Chunks of 3 and 2 bytes, the second with an extension, must be recorded as the de-chunked body
  // "abcde".
  RawExchange("127.0.0.1", server.port(),
              "POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
              "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  std::string output;
  // curl builds a real multipart form; it must exit with 0, and its output is shown otherwise.
  ASSERT_EQ(RunCommand({"curl", "-sS", "-o", "/dev/null", "-F", "sign=abc", "-F", "data={\"k\":1}",
                        server.Url("/upload?size=1")},
                       &output),
            0)
      << output;

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const RecordedRequest& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/a/b%20c");
  EXPECT_EQ(get.query, "size=10&x=%C3%A9");
  EXPECT_EQ(get.range, "bytes=2-5");
  EXPECT_EQ(get.host, "dl.nrob.test");
  EXPECT_EQ(get.headers.at("x-token"), "one, two");
  EXPECT_EQ(get.headers.at("user-agent"), "HTTP-NROB-1.0");
  EXPECT_EQ(get.headers.count("X-Token"), 0u);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(get.localAddress, "127.0.0.2");

  const RecordedRequest& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/log");
  EXPECT_EQ(post.range, "");
  EXPECT_EQ(post.headers.at("x-name"), "caf\xc3\xa9");
  EXPECT_EQ(post.body, binary);
  EXPECT_EQ(post.localAddress, "127.0.0.1");

  EXPECT_EQ(requests[2].body, "abcde");
  const RecordedRequest& form = requests[3];
  EXPECT_EQ(form.path, "/upload");
  EXPECT_EQ(form.headers.at("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_NE(form.body.find("Content-Disposition: form-data; name=\"sign\"\r\n\r\nabc\r\n"), std::string::npos)
      << form.body;
  EXPECT_NE(form.body.find("name=\"data\"\r\n\r\n{\"k\":1}\r\n"), std::string::npos) << form.body;

  // Reading the recording is not itself recorded; clearing empties it.
  EXPECT_EQ(server.Requests().size(), 4u);
  server.ClearRequests();
  EXPECT_TRUE(server.Requests().empty());
}

TEST(FaultServerLifeTest, StopEndsTheProcessAndBadAddressesAreRefused) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.3")) << server.error();
  int pid = server.pid();
  uint16_t port = server.port();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(server.Url("x?size=1", "127.0.0.3"), "http://127.0.0.3:" + std::to_string(port) + "/x?size=1");
  server.Stop();
  EXPECT_EQ(server.pid(), -1);
  // With signal 0, kill only checks whether the pid exists; -1 means the child was stopped and
  // reaped.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: the pid names no process of ours any more
  EXPECT_FALSE(WaitForPort("127.0.0.3", port, 100));
  server.Stop();  // twice is harmless

  // Each of these addresses is refused with error() set, and no process is left running.
  for (const char* bad : {"10.0.0.1", "localhost", ""}) {
    EXPECT_FALSE(server.Start(bad)) << bad;
    EXPECT_NE(server.error(), "") << bad;
    EXPECT_EQ(server.pid(), -1);
  }
}

}  // namespace
}  // namespace nrob::test
