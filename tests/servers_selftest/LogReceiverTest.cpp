/*
 * Drives the LogReceiver test server with real curl posts and checks both curl's result and the
 * post the receiver recorded. SetUp starts the receiver with kKey. Sign computes the expected sign
 * with md5sum, separately from the receiver's own hashing. Post runs curl and reads the status and
 * timing from curl's -w line. The tests cover acceptance in either field order, each rejection
 * reason, and the SetMode options for delay, forced status and closing the first posts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"
#include "support/TempDir.h"

namespace nrob::test {
namespace {

const char kKey[] = "q7Lr2xNb9TwY4cVe";  // 16 characters, like the program's
// A log as the program writes it (jsoncpp's StyledWriter), with UTF-8 text.
const char kLog[] =
    "[\n"
    "   {\n"
    "      \"file\" : \"\xe6\xb8\xb8\xe6\x88\x8f.pak\",\n"
    "      \"speed\" : 1048576\n"
    "   }\n"
    "]\n";

// A file that cannot be opened, such as a body curl never wrote, reads back as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What curl got for one post.
struct Answer {
  int exitCode = -1;  // curl's: 0, or 52 for an empty reply
  int status = 0;     // 0 without an answer
  std::string body;
  double seconds = 0;  // curl's time_total
};

class LogReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(receiver_.Start(kKey)) << receiver_.error(); }

  // The sign by md5sum, apart from the receiver's own hashing.
  std::string Sign(const std::string& key, const std::string& data) {
    // Key and data are written back to back, so the digest covers key+data with no separator;
    // md5sum prints the 32 lower-case hex digits before the path, hence substr(0, 32).
    std::string path = scratch_.Join("signed");
    std::ofstream(path, std::ios::binary) << key << data;
    std::string output;
    EXPECT_EQ(RunCommand({"md5sum", path}, &output), 0) << output;
    return output.substr(0, 32);
  }

  // curl with `args` (its form fields) to `url`; a multipart form goes out as
  // libcurl's mime API sends it.
  Answer Post(std::vector<std::string> args, const std::string& url) {
    std::string out = scratch_.Join("body");
    // Without this, a post that got no body would read back the previous post's answer.
    unlink(out.c_str());
    args.insert(args.begin(),
                {"curl", "-sS", "--max-time", "30", "-o", out, "-w", "%{http_code} %{time_total}"});
    args.push_back(url);
    std::string output;
    Answer answer;
    answer.exitCode = RunCommand(args, &output);
    // The -w text has no trailing newline, so whatever follows the last newline is the status and
    // time; e.g. "000 0.012" gives status 0 and 0.012 seconds, and output with no newline is
    // parsed whole.
    size_t last = output.rfind('\n');  // curl's message (on failure) comes before the -w line
    std::istringstream(output.substr(last == std::string::npos ? 0 : last + 1)) >> answer.status >>
        answer.seconds;
    answer.body = ReadFile(out);
    return answer;
  }
  Answer Post(std::vector<std::string> args) { return Post(std::move(args), receiver_.Url()); }

  static std::vector<std::string> Form(const std::string& sign, const std::string& data) {
    // --form-string takes the value literally (-F would read "@file" and ";type=").
    return {"--form-string", "sign=" + sign, "--form-string", "data=" + data};
  }

  TempDir scratch_{"nrob-logrecv-"};
  LogReceiver receiver_;
};

// The second post sends the fields reversed to a path with a query; the receiver records that path
// as given and still accepts the post.
TEST_F(LogReceiverTest, AcceptsASignedArrayAndRecordsItsFieldsInOrder) {
  std::string sign = Sign(kKey, kLog);
  Answer answer = Post(Form(sign, kLog));
  EXPECT_EQ(answer.exitCode, 0);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"code\":0,\"msg\":\"ok\"}");
  // The fields in the other order, on another path: accepted too, and recorded as sent.
  answer = Post({"--form-string", std::string("data=") + kLog, "--form-string", "sign=" + sign},
                receiver_.Url("/other?x=1"));
  EXPECT_EQ(answer.status, 200);

  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  const ReceivedPost& post = posts[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/ob/data/rece_download_data");
  EXPECT_EQ(post.fields, (std::vector<std::string>{"sign", "data"}));
  EXPECT_EQ(post.sign, sign);
  EXPECT_EQ(post.expectedSign, sign);
  EXPECT_EQ(post.data, kLog);
  EXPECT_TRUE(post.signOk);
  EXPECT_TRUE(post.dataIsArray);
  EXPECT_TRUE(post.accepted);
  EXPECT_EQ(post.reason, "");
  EXPECT_FALSE(post.closed);
  EXPECT_EQ(post.status, 200);
  // Header names are looked up in lower case, and the value must begin with the multipart boundary
  // prefix.
  EXPECT_EQ(post.headers.at("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
  EXPECT_GE(post.timeMs, 0);
  EXPECT_EQ(posts[1].path, "/other?x=1");
  EXPECT_EQ(posts[1].fields, (std::vector<std::string>{"data", "sign"}));
  EXPECT_TRUE(posts[1].accepted);
  // Posts come back in arrival order, with times that do not decrease.
  EXPECT_GE(posts[1].timeMs, post.timeMs);

  receiver_.ClearPosts();
  EXPECT_TRUE(receiver_.Posts().empty());
}

// Each row clears the recorded posts first, so exactly one post is judged per row. A rejection
// answers {"code":status,"msg":reason}; e.g. the GET row expects 405 and {"code":405,"msg":"not a
// POST"}.
TEST_F(LogReceiverTest, RejectsWithTheReason) {
  std::string sign = Sign(kKey, kLog);
  std::string upper = sign;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string object = "{\n   \"speed\" : 1\n}\n";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string reason;  // "" = accepted
  };
  // sizeof kLog counts the terminating NUL, so sizeof kLog - 2 drops that NUL and the final
  // newline, and the sign then covers other bytes than those sent. The upper-case row shows the
  // sign is compared case-sensitively. The GET row passes no args, so curl sends a GET.
  const Row rows[] = {
      {"control", Form(sign, kLog), 200, ""},
      {"another key", Form(Sign("0123456789abcdef", kLog), kLog), 400, "bad sign"},
      {"upper-case hex", Form(upper, kLog), 400, "bad sign"},
      {"sign without the last newline", Form(Sign(kKey, std::string(kLog, sizeof kLog - 2)), kLog), 400,
       "bad sign"},
      {"an object", Form(Sign(kKey, object), object), 400, "data is not a JSON array"},
      {"not JSON", Form(Sign(kKey, "[1,"), "[1,"), 400, "data is not JSON"},
      {"no sign", {"--form-string", std::string("data=") + kLog}, 400, "missing field sign"},
      {"no data", {"--form-string", "sign=" + sign}, 400, "missing field data"},
      {"url-encoded",
       {"--data-urlencode", "sign=" + sign, "--data-urlencode", std::string("data=") + kLog},
       400,
       "not multipart"},
      {"a GET", {}, 405, "not a POST"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    receiver_.ClearPosts();
    Answer answer = Post(row.args);
    // curl exits 0 even for 400 or 405 answers, since it is run without -f.
    ASSERT_EQ(answer.exitCode, 0);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.reason.empty() ? "{\"code\":0,\"msg\":\"ok\"}"
                                              : "{\"code\":" + std::to_string(row.status) + ",\"msg\":\"" +
                                                    row.reason + "\"}");
    std::vector<ReceivedPost> posts = receiver_.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].reason, row.reason);
    EXPECT_EQ(posts[0].accepted, row.reason.empty());
  }
}

// A delay of 800 ms shows in curl's time_total as at least 0.8 s.
TEST_F(LogReceiverTest, DelaysTheAnswer) {
  ASSERT_TRUE(receiver_.SetMode({.delayMs = 800}));
  Answer answer = Post(Form(Sign(kKey, kLog), kLog));
  EXPECT_EQ(answer.status, 200);
  EXPECT_GE(answer.seconds, 0.8);
}

// The forced status replaces the answer, yet the post is still judged and recorded as accepted,
// with status 503.
TEST_F(LogReceiverTest, AnswersTheStatusSetButJudgesThePost) {
  ASSERT_TRUE(receiver_.SetMode({.status = 503}));
  Answer answer = Post(Form(Sign(kKey, kLog), kLog));
  EXPECT_EQ(answer.exitCode, 0);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "error 503");
  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].accepted);
  EXPECT_EQ(posts[0].status, 503);
}

// With closeFirst 1, the first post is read in full and judged, then closed unanswered; the second
// is answered normally.
TEST_F(LogReceiverTest, ClosesTheFirstPostsWithoutAnAnswer) {
  ASSERT_TRUE(receiver_.SetMode({.closeFirst = 1}));
  std::vector<std::string> form = Form(Sign(kKey, kLog), kLog);
  Answer first = Post(form);
  EXPECT_EQ(first.exitCode, 52);  // empty reply from server
  EXPECT_EQ(first.status, 0);
  Answer second = Post(form);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.status, 200);

  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[0].closed);
  EXPECT_EQ(posts[0].status, 0);
  EXPECT_EQ(posts[0].data, kLog);  // read in full before the close
  EXPECT_TRUE(posts[0].accepted);
  EXPECT_FALSE(posts[1].closed);
  EXPECT_TRUE(posts[1].accepted);
}

}  // namespace
}  // namespace nrob::test
