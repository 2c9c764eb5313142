/*
 * Runs the download log end to end: the engine downloads files from a local nginx, and DownloadLog
 * posts signed records of them to a local LogReceiver. Some tests also feed records straight in
 * through AddRecord. SetUp starts the receiver, the engine services on the process message loop
 * and the log, in that order, and TearDown releases the log before stopping the engine.
 * RunLoopUntil drives the one message loop, so task-end callbacks and post answers only run while
 * a test waits in it. IsUploading is the shared signal that a post is in flight, and the tests use
 * it to check batching, retry, loss on failure and stale answers after Release.
 */
#include "log/DownloadLog.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/DownloadModule.h"
#include "engine/DownloadTaskQueue.h"
#include "platform/MessageLoop.h"
#include "servers/TestServers.h"
#include "support/EngineServices.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "thread/MainThreadDispatcher.h"
#include "util/Md5.h"

namespace nrob {
namespace {

using test::FaultBody;
using test::LogReceiver;
using test::NginxServer;
using test::ReceivedPost;

// The receiver checks every post with this key and the log signs with it; TearDown asserts that
// its text never appears in the captured log output.
constexpr char kKey[] = "Ab3$kq9!Zx7#Lm2%";
constexpr char kTag[] = "mini_downloader|id:1007";
// A record's own "version" field is expected to give way to this value.
constexpr char kVersion[] = "1.0.2|mini_downloader|GameId:1007";

// A parse failure is recorded as a non-fatal failure that prints the errors and the text, and the
// test goes on with the value as the reader left it.
Json::Value ParseJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors << "\n"
                                                                                      << text;
  return value;
}

// Lists the file_name of each record in a posted data array, in post order, so tests can compare
// which records one post carried.
std::vector<std::string> FileNames(const Json::Value& records) {
  std::vector<std::string> names;
  for (const Json::Value& record : records) names.push_back(record["file_name"].asString());
  return names;
}

// One task end as handed to OnDone: the task's userData and two codes, where the tests treat et ==
// 0 as a finished download.
struct End {
  uintptr_t userData;
  int32_t et, ec;
};
// Kept global because DownloadAddTask takes a plain function pointer with no context; SetUp clears
// it so ends from an earlier test never count.
std::vector<End> g_ends;
void OnDone(uintptr_t userData, int32_t et, int32_t ec) { g_ends.push_back({userData, et, ec}); }

// The download log as the program runs it: the engine and the command layer
// on the process loop, a log receiver checking signatures with the test key,
// nginx serving the files. Every line the code logs is captured.
class DownloadLogTest : public ::testing::Test {
 protected:
  // The receiver must be listening before DownloadSetLogInfo hands its URL to the log, and the
  // sign key is set before any record can be posted.
  void SetUp() override {
    g_ends.clear();
    ASSERT_TRUE(receiver_.Start(kKey));
    ASSERT_TRUE(StartEngineServices(loop_));
    DownloadLog::Instance().SetSignKey(kKey);
    ASSERT_TRUE(DownloadSetLogInfo(kTag, receiver_.Url().c_str(), kVersion));
  }
  // Clearing the key after Release keeps the singleton from carrying it into tests that run later.
  void TearDown() override {
    DownloadLog::Instance().Release();
    DownloadLog::Instance().SetSignKey("");
    StopEngineServices(loop_);
    EXPECT_EQ(log_.Text().find(kKey), std::string::npos) << "the signing key was logged";
  }

  // Serves `files` (name -> size) with nginx on 127.0.0.1..3.
  void ServeFiles(const std::vector<std::pair<std::string, int64_t>>& files) {
    // Content is FaultBody(0, size), the same bytes the last test writes into the destination to
    // make a file already complete.
    for (const auto& [name, size] : files)
      WriteFileBytes(root_.Join(name), FaultBody(0, static_cast<uint64_t>(size)));
    ASSERT_TRUE(nginx_.Start({root_.path()}));
  }
  void AddTask(const std::string& name, int64_t size, uintptr_t userData, const std::string& infoJson = "") {
    // The hash is built from the name so each file is a distinct task; no CDN host is given, and
    // the two extra loopback hosts are added as sources.
    const std::string path = dir_.Join(name);
    ASSERT_TRUE(DownloadAddTask(("hash-" + name).c_str(), "", nginx_.Url(name).c_str(), "127.0.0.2;127.0.0.3",
                                path.c_str(), size, userData, 0, infoJson.c_str(), nullptr, &OnDone));
  }
  // Runs the loop until no post is in flight.
  bool WaitForAnswer() {
    // Gives up after 60000 ms and returns false, so callers can ASSERT on it.
    return RunLoopUntil(
        loop_, [] { return !DownloadLog::Instance().IsUploading(); }, 60000);
  }

  CMessageLoop& loop_ = CMessageLoop::Instance();
  // The TearDown key check reads everything captured since this member was built.
  LogCapture log_;
  LogReceiver receiver_;
  NginxServer nginx_;
  // The nginx root is kept apart from the download directory, so a download never writes over a
  // file being served.
  TempDir root_{"nrob-dlog-root-"};
  TempDir dir_{"nrob-dlog-"};
};

TEST_F(DownloadLogTest, AFinishedDownloadPostsOneSignedRecord) {
  // 3 × 1310720 + 777 = 3932937 bytes, a size that does not fall on a multiple of 1310720.
  constexpr int64_t kSize = 3 * 1310720 + 777;
  ServeFiles({{"game.pkg", kSize}});
  AddTask("game.pkg", kSize, 7, R"({"game":"g1","version":"caller's own"})");
  ASSERT_TRUE(RunLoopUntil(loop_, [] { return !g_ends.empty(); }));
  ASSERT_EQ(g_ends[0].et, 0);
  // Checked right after the end callback, so the record must already be posted while the task
  // ends, not on a later turn of the loop.
  EXPECT_TRUE(DownloadLog::Instance().IsUploading()) << "the record was not posted when the task ended";
  ASSERT_TRUE(WaitForAnswer());
  // Once reported, the record is dropped from the task queue's list.
  EXPECT_TRUE(CDownloadTaskQueue::Instance().Records().empty()) << "the reported record is still listed";

  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const ReceivedPost& post = posts[0];
  EXPECT_TRUE(post.accepted) << post.reason;
  EXPECT_EQ(post.path, "/api/ob/data/rece_download_data");
  EXPECT_EQ(post.fields, (std::vector<std::string>{"sign", "data"}));
  // The sign is the MD5 hex of the key followed by the exact data text as posted.
  EXPECT_EQ(post.sign, Md5Hex(std::string(kKey) + post.data));

  Json::Value data = ParseJsonText(post.data);
  ASSERT_TRUE(data.isArray());
  ASSERT_EQ(data.size(), 1u);
  const Json::Value& record = data[0];
  EXPECT_EQ(record["size"].asInt64(), kSize);
  EXPECT_EQ(record["download_size"].asInt64(), kSize);
  // "time_comsuming" is the field name as posted; a finished download reports at least 1.
  EXPECT_GE(record["time_comsuming"].asInt64(), 1);
  EXPECT_TRUE(record["avg_speed"].isIntegral());
  EXPECT_EQ(record["status"].asInt(), 1);
  // 0 because the task was added with no CDN host.
  EXPECT_EQ(record["is_cdn"].asInt(), 0);
  EXPECT_EQ(record["file_name"].asString(), "game.pkg");
  EXPECT_EQ(record["game"].asString(), "g1");
  // The identity: the caller's "version" gives way to the client's.
  EXPECT_EQ(record["upload_platform"].asString(), "PC");
  EXPECT_EQ(record["product_id"].asString(), kTag);
  EXPECT_EQ(record["version"].asString(), kVersion);
  EXPECT_TRUE(record["login_ip"].isString());
  EXPECT_TRUE(record["mac"].isString());
  EXPECT_TRUE(std::regex_match(record["os"].asString(), std::regex(".* x(64|32)"))) << record["os"];
  EXPECT_TRUE(record["id"].isInt());
  EXPECT_EQ(record["id"].asInt(), 0);
  EXPECT_TRUE(std::regex_match(record["ftime"].asString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));

  // The three sections, in order; every source that served counted.
  const Json::Value& sections = record["log"];
  ASSERT_TRUE(sections.isArray());
  ASSERT_EQ(sections.size(), 3u);
  // Each section is an object with a single key, and their order is fixed.
  EXPECT_EQ(sections[0].getMemberNames(), std::vector<std::string>{"下载源速度分析"});
  EXPECT_EQ(sections[1].getMemberNames(), std::vector<std::string>{"下载日志"});
  EXPECT_EQ(sections[2].getMemberNames(), std::vector<std::string>{"网络分析"});
  const Json::Value& speeds = sections[0]["下载源速度分析"];
  ASSERT_TRUE(speeds.isArray());
  // Each speed line must name one of the three loopback sources that served.
  for (const Json::Value& line : speeds) {
    EXPECT_TRUE(
        std::regex_match(line.asString(), std::regex(R"(源:127\.0\.0\.[123],下载速度.+/秒，耗时\d+秒)")))
        << line;
  }
  EXPECT_GE(speeds.size(), 1u);
  const Json::Value& events = sections[1]["下载日志"];
  ASSERT_TRUE(events.isArray());
  EXPECT_NE(events[0].asString().find("开始下载:"), std::string::npos) << events[0];
  EXPECT_NE(events[events.size() - 1].asString().find("下载完成 code:0"), std::string::npos);
  EXPECT_TRUE(sections[2]["网络分析"].isNull()) << "no network entry, so an empty list";
}

// Two downloads end while the first one's post waits for its slow answer:
// both records go together in the second post, as soon as the first is answered.
TEST_F(DownloadLogTest, RecordsThatComeDuringAPostGoTogetherInTheNext) {
  ServeFiles({{"a.pkg", 100000}, {"b.pkg", 200000}, {"c.pkg", 300000}});
  // The 3000 ms delay keeps the first post open while the next two downloads finish.
  ASSERT_TRUE(receiver_.SetMode({.delayMs = 3000}));
  AddTask("a.pkg", 100000, 1);
  ASSERT_TRUE(RunLoopUntil(loop_, [] { return g_ends.size() == 1; }));
  // The first record is already in flight, so b and c must wait for its answer.
  ASSERT_TRUE(DownloadLog::Instance().IsUploading());
  AddTask("b.pkg", 200000, 2);
  ASSERT_TRUE(RunLoopUntil(loop_, [] { return g_ends.size() == 2; }));
  AddTask("c.pkg", 300000, 3);
  ASSERT_TRUE(RunLoopUntil(loop_, [] { return g_ends.size() == 3; }));
  // Answers come at once from here on, so the batched post is answered quickly.
  ASSERT_TRUE(receiver_.SetMode({}));
  std::vector<ReceivedPost> posts;
  ASSERT_TRUE(RunLoopUntil(loop_, [&] {
    // Posts are read only once the log is idle, so a second post still waiting for its answer is
    // not counted early.
    if (DownloadLog::Instance().IsUploading()) return false;
    posts = receiver_.Posts();
    return posts.size() >= 2;
  }));
  ASSERT_EQ(posts.size(), 2u);
  for (const ReceivedPost& post : posts) EXPECT_TRUE(post.accepted) << post.reason;
  EXPECT_EQ(FileNames(ParseJsonText(posts[0].data)), std::vector<std::string>{"a.pkg"});
  EXPECT_EQ(FileNames(ParseJsonText(posts[1].data)), (std::vector<std::string>{"b.pkg", "c.pkg"}));
}

// The receiver closes the first connection without an answer: the command's
// retry posts the same two fields again, and the receiver accepts them. A
// post the server fails loses its records; the next post carries only its own.
TEST_F(DownloadLogTest, APostIsRetriedWhole_AFailedPostLosesItsRecords) {
  // The receiver drops the first connection without any answer.
  ASSERT_TRUE(receiver_.SetMode({.closeFirst = 1}));
  ProtoValue first(ProtoValue::Map);
  first["file_name"] = "first.pkg";
  DownloadLog::Instance().AddRecord(first);
  // IsUploading stays true through the retry, so this wait covers both attempts.
  ASSERT_TRUE(WaitForAnswer());
  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[0].closed);
  EXPECT_TRUE(posts[1].accepted) << posts[1].reason;
  EXPECT_EQ(posts[1].fields, (std::vector<std::string>{"sign", "data"}));
  // The retry resends the same data and sign, not a rebuilt record.
  EXPECT_EQ(posts[1].data, posts[0].data);
  EXPECT_EQ(posts[1].sign, posts[0].sign);

  receiver_.ClearPosts();
  // A 500 answer fails the post that carries lost.pkg.
  ASSERT_TRUE(receiver_.SetMode({.status = 500}));
  ProtoValue lost(ProtoValue::Map);
  lost["file_name"] = "lost.pkg";
  DownloadLog::Instance().AddRecord(lost);
  ASSERT_TRUE(WaitForAnswer());
  // The log still writes a result line for the failed post.
  EXPECT_NE(log_.Text().find("下载日志统计上传结果 "), std::string::npos);
  ASSERT_TRUE(receiver_.SetMode({}));
  ProtoValue next(ProtoValue::Map);
  next["file_name"] = "next.pkg";
  DownloadLog::Instance().AddRecord(next);
  ASSERT_TRUE(WaitForAnswer());
  posts = receiver_.Posts();
  ASSERT_FALSE(posts.empty());
  // lost.pkg is not carried over into the next post.
  EXPECT_EQ(FileNames(ParseJsonText(posts.back().data)), std::vector<std::string>{"next.pkg"});
}

// A post's answer already waiting on the main thread when the log is
// released and started again must not end the new command's post: a record
// added meanwhile would meet a busy command and be lost.
TEST_F(DownloadLogTest, AnAnswerOfAReleasedCommandDoesNotEndTheCurrentPost) {
  ProtoValue first(ProtoValue::Map);
  first["file_name"] = "first.pkg";
  DownloadLog::Instance().AddRecord(first);
  // The main thread stays busy while the post is answered, so its end waits
  // in the queue; the restart is queued behind it and runs before the answer.
  for (int i = 0; i < 500 && receiver_.Posts().empty(); ++i) usleep(10000);
  ASSERT_EQ(receiver_.Posts().size(), 1u);
  // Gives the answer 300 ms more to land in the main thread's queue before the restart is queued
  // behind it.
  usleep(300000);
  bool restarted = false;
  PostToMainThread(std::function<void()>([this, &restarted] {
    DownloadLog::Instance().Release();
    // The 1500 ms delay keeps the new post open past the 300 ms check below.
    EXPECT_TRUE(receiver_.SetMode({.delayMs = 1500}));
    EXPECT_TRUE(DownloadSetLogInfo(kTag, receiver_.Url().c_str(), kVersion));
    ProtoValue second(ProtoValue::Map);
    second["file_name"] = "second.pkg";
    DownloadLog::Instance().AddRecord(second);
    restarted = true;
  }));
  ASSERT_TRUE(RunLoopUntil(loop_, [&] { return restarted; }));
  RunLoopFor(loop_, 300);
  // If the old answer had been taken as this post's end, the log would already be idle here.
  EXPECT_TRUE(DownloadLog::Instance().IsUploading()) << "the old answer ended the new post";
  ProtoValue third(ProtoValue::Map);
  third["file_name"] = "third.pkg";
  // Added while second.pkg's post is in flight, so it must be kept for the next post.
  DownloadLog::Instance().AddRecord(third);
  ASSERT_TRUE(RunLoopUntil(
      loop_, [this] { return !DownloadLog::Instance().IsUploading() && receiver_.Posts().size() >= 3; }));
  std::vector<ReceivedPost> posts = receiver_.Posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(FileNames(ParseJsonText(posts[2].data)), std::vector<std::string>{"third.pkg"});
}

TEST_F(DownloadLogTest, NothingIsSentForACompleteFileOrAfterRelease) {
  constexpr int64_t kSize = 5000;
  ServeFiles({{"done.pkg", kSize}});
  // Writing the full file into the destination first lets the task find it complete and finish
  // without a transfer.
  WriteFileBytes(dir_.Join("done.pkg"), FaultBody(0, static_cast<uint64_t>(kSize)));
  AddTask("done.pkg", kSize, 9);
  ASSERT_TRUE(RunLoopUntil(loop_, [] { return !g_ends.empty(); }));
  EXPECT_EQ(g_ends[0].et, 0);
  // A complete file sends no record.
  EXPECT_FALSE(DownloadLog::Instance().IsUploading());
  EXPECT_TRUE(CDownloadTaskQueue::Instance().Records().empty()) << "a complete file's record is dropped too";

  DownloadLog::Instance().Release();
  ProtoValue record(ProtoValue::Map);
  record["file_name"] = "late.pkg";
  // After Release, AddRecord must neither start a post nor keep the record.
  DownloadLog::Instance().AddRecord(record);
  EXPECT_FALSE(DownloadLog::Instance().IsUploading());
  // Runs the loop for 300 ms so that any stray post would reach the receiver before the check.
  RunLoopFor(loop_, 300);
  EXPECT_TRUE(receiver_.Posts().empty());
}

}  // namespace
}  // namespace nrob
