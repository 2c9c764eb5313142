#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "engine/DownloadModule.h"
#include "http/HttpCommand.h"
#include "log/ErrorReport.h"
#include "log/StatsReport.h"
#include "nettool/NetSettings.h"
#include "nettool/NetToolThread.h"
#include "platform/MessageLoop.h"
#include "servers/TestServers.h"
#include "support/EngineServices.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

using test::FaultServer;

CStatsReport::Context StatsContext() {
  CStatsReport::Context context;
  context.url = "http://stats.nrob.test/up";
  context.version = "1.0.2|mini_downloader";
  context.productId = "mini_downloader";
  context.osText = "Linux x64";
  context.macText = "0a1b2c3d4e5f";
  context.loginIp = "10.0.0.2";
  context.userId = 4000000000u;
  return context;
}

// A CDN failure record as the download peer builds it.
ProtoValue FailureRecord(const std::string& url) {
  ProtoValue record(ProtoValue::Map);
  record["game"] = "g1";
  record["opt_result"] = 4;
  record["stats_rel"]["msg"] = "url:" + url + ";\n";
  return record;
}

// The statistics collector with the real network tool thread: ping and
// route trace of loopback addresses, the name lookup asking a loopback
// address where nothing answers. The test's own results come first; the
// tools' results for a record already complete must change nothing.
class StatsReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedResolvers_ = PublicDnsServers();
    SetPublicDnsServers({"127.0.0.9"});
    InitMainThreadDispatcher(&loop_);
  }
  void TearDown() override {
    // Let the tools finish, so no result outlives the dispatcher.
    RunLoopUntil(
        loop_, [] { return CNetToolThread::Instance()->PendingTasks() == 0; }, 120000);
    RunLoopFor(loop_, 200);
    CStatsReport::Instance().Reset();
    ShutdownMainThreadDispatcher();
    SetPublicDnsServers(savedResolvers_);
  }

  CMessageLoop& loop_ = CMessageLoop::Instance();
  std::vector<std::string> savedResolvers_;
};

TEST_F(StatsReportTest, UnconfiguredItKeepsNothingAndStartsNoTool) {
  CStatsReport& stats = CStatsReport::Instance();
  stats.AddRecord(FailureRecord("http://127.0.0.1/x"), "127.0.0.1");
  EXPECT_TRUE(stats.OpenKeys().empty());
  EXPECT_TRUE(stats.PendingRecords().isNull());
  EXPECT_EQ(CNetToolThread::Instance()->PendingTasks(), 0u);

  CErrorReport& errors = CErrorReport::Instance();
  errors.Report(2, 9003, 5, 7, "%s", "never");
  EXPECT_TRUE(errors.PendingRecords().isNull());
}

TEST_F(StatsReportTest, ARecordCompletesOnItsLastResultInAnyOrder) {
  CStatsReport& stats = CStatsReport::Instance();
  stats.Configure(StatsContext());
  using Kinds = std::vector<int32_t>;
  struct Row {
    const char* domain;
    Kinds order;  // the last one completes the record
  };
  const Row rows[] = {
      {"127.0.0.1", {CStatsReport::kPing, CStatsReport::kTrace}},
      {"127.0.0.1", {CStatsReport::kTrace, CStatsReport::kPing}},
      {"localhost", {CStatsReport::kPing, CStatsReport::kLookup, CStatsReport::kTrace}},
      {"localhost", {CStatsReport::kTrace, CStatsReport::kPing, CStatsReport::kLookup}},
      {"localhost", {CStatsReport::kLookup, CStatsReport::kTrace, CStatsReport::kPing}},
  };
  Json::ArrayIndex done = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.domain + std::string(" in order ") + std::to_string(row.order[0]) +
                 std::to_string(row.order[1]));
    stats.AddRecord(FailureRecord(std::string("http://") + row.domain + "/pkg"), row.domain);
    ASSERT_EQ(stats.OpenKeys().size(), 1u);
    const uintptr_t key = stats.OpenKeys()[0];
    for (size_t i = 0; i < row.order.size(); ++i) {
      EXPECT_EQ(stats.PendingRecords().size(), done) << "complete before its last result";
      const int32_t kind = row.order[i];
      stats.OnNetToolResult(kind, key, kind == CStatsReport::kLookup ? "127.0.0.1" : R"({"hops":[1]})");
      // A kind the collector does not know and a key it never gave change nothing.
      stats.OnNetToolResult(9, key, "{}");
      stats.OnNetToolResult(kind, key + 1000, "{}");
    }
    ++done;
    ASSERT_EQ(stats.PendingRecords().size(), done);
    EXPECT_TRUE(stats.OpenKeys().empty());
    // A result after completion is not appended again.
    stats.OnNetToolResult(row.order.back(), key, "{}");
    EXPECT_EQ(stats.PendingRecords().size(), done);
  }

  const Json::Value record = stats.PendingRecords()[2];
  EXPECT_EQ(record["game"].asString(), "g1");
  EXPECT_EQ(record["opt_result"].asInt(), 4);
  EXPECT_EQ(record["upload_platform"].asString(), "PC");
  EXPECT_EQ(record["product_id"].asString(), "mini_downloader");
  EXPECT_EQ(record["login_ip"].asString(), "10.0.0.2");
  EXPECT_EQ(record["mac"].asString(), "0a1b2c3d4e5f");
  EXPECT_EQ(record["os"].asString(), "Linux x64");
  EXPECT_EQ(record["version"].asString(), "1.0.2|mini_downloader");
  EXPECT_TRUE(record["uid"].isUInt());
  EXPECT_EQ(record["uid"].asUInt(), 4000000000u);
  EXPECT_EQ(record["title"].asInt(), 4);
  EXPECT_FALSE(record["ftime"].asString().empty());
  // The caller's "msg" stays beside the results.
  const Json::Value& rel = record["stats_rel"];
  EXPECT_EQ(rel["msg"].asString(), "url:http://localhost/pkg;\n");
  EXPECT_EQ(rel["NSLookUp"].asString(), "127.0.0.1");
  EXPECT_EQ(rel["Ping"]["hops"][0].asInt(), 1);
  EXPECT_EQ(rel["TraceRoot"]["hops"][0].asInt(), 1);
  EXPECT_FALSE(stats.PendingRecords()[0]["stats_rel"].isMember("NSLookUp"))
      << "a dotted address is not looked up";
}

// The tools' own results complete a record; their texts are for people, not
// JSON, so "Ping" and "TraceRoot" hold null.
TEST_F(StatsReportTest, TheToolsCompleteARecordAndTextThatIsNotJsonIsNull) {
  CStatsReport& stats = CStatsReport::Instance();
  stats.Configure(StatsContext());
  stats.AddRecord(FailureRecord("http://127.0.0.1/pkg"), "127.0.0.1");
  stats.AddRecord(FailureRecord("http://localhost/pkg"), "localhost");
  stats.AddRecord(FailureRecord("http://nowhere/pkg"), "");
  EXPECT_EQ(stats.OpenKeys().size(), 2u) << "an empty domain opens no record";
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return stats.PendingRecords().size() == 2; }, 120000));
  for (const Json::Value& record : stats.PendingRecords()) {
    const Json::Value& rel = record["stats_rel"];
    EXPECT_TRUE(rel.isMember("Ping") && rel["Ping"].isNull()) << rel;
    EXPECT_TRUE(rel.isMember("TraceRoot") && rel["TraceRoot"].isNull()) << rel;
  }
  const Json::Value byName = stats.PendingRecords()[0]["stats_rel"]["msg"] == "url:http://localhost/pkg;\n"
                                 ? stats.PendingRecords()[0]
                                 : stats.PendingRecords()[1];
  EXPECT_TRUE(byName["stats_rel"]["NSLookUp"].isString()) << byName;
}

// The engine's CDN source fails (nothing listens on the CDN host): its
// failure record reaches the statistics collector with the CDN host.
TEST(StatsReportEngineTest, AFailedCdnTransferOpensARecordForItsHost) {
  CMessageLoop& loop = CMessageLoop::Instance();
  ASSERT_TRUE(StartEngineServices(loop));
  FaultServer fault;
  ASSERT_TRUE(fault.Start());
  CStatsReport& stats = CStatsReport::Instance();
  stats.Configure(StatsContext());
  TempDir dir("nrob-stats-");
  const std::string url = fault.Url("pkg?status=404");
  ASSERT_TRUE(DownloadAddTask("hash-cdn", "127.0.0.5", url.c_str(), "", dir.Join("pkg").c_str(), 4096, 1, 0,
                              R"({"game":"g1"})", nullptr, nullptr));
  EXPECT_TRUE(RunLoopUntil(
      loop, [&] { return stats.PendingRecords().size() >= 1; }, 120000));
  const Json::Value records = stats.PendingRecords();
  // Stops the task; then the tools finish before the dispatcher goes.
  DownloadUninit();
  RunLoopUntil(
      loop, [] { return CNetToolThread::Instance()->PendingTasks() == 0; }, 120000);
  RunLoopFor(loop, 200);
  StopEngineServices(loop);
  stats.Reset();

  ASSERT_GE(records.size(), 1u);
  const Json::Value& record = records[0];
  EXPECT_EQ(record["opt_result"].asInt(), 4);
  EXPECT_EQ(record["game"].asString(), "g1");
  const std::string msg = record["stats_rel"]["msg"].asString();
  EXPECT_EQ(msg.rfind("url:http://127.0.0.5:", 0), 0u) << msg;
  EXPECT_FALSE(record["stats_rel"].isMember("NSLookUp")) << "a dotted address is not looked up";
}

// A command that cannot connect reports its retries (level 1) and its final
// failure (level 2) through the hook the application installs.
TEST(ErrorReportTest, ACommandsFailuresBecomeErrorRecords) {
  CMessageLoop& loop = CMessageLoop::Instance();
  ASSERT_TRUE(StartEngineServices(loop));
  CErrorReport& errors = CErrorReport::Instance();
  CErrorReport::Context context;
  context.url = "http://errors.nrob.test/up";
  context.version = "1.0.2|mini_downloader";
  context.userName = "玩家";
  context.userId = 12;
  errors.Configure(context);
  SetCommandErrorReportHook(&ReportCommandError);

  // A port nothing listens on.
  const uint16_t port = test::FreePort();
  ASSERT_NE(port, 0);
  CHttpCommand command;
  static bool done = false;
  done = false;
  ASSERT_TRUE(command.Get("http://127.0.0.1:" + std::to_string(port) + "/nrinstall.txt", nullptr,
                          [](void*, const std::string&, int32_t, int32_t) { done = true; }));
  ASSERT_TRUE(RunLoopUntil(
      loop, [] { return done; }, 60000));
  SetCommandErrorReportHook(nullptr);
  StopEngineServices(loop);

  const Json::Value records = errors.PendingRecords();
  errors.Reset();
  ASSERT_GE(records.size(), 2u);
  const Json::Value& last = records[records.size() - 1];
  EXPECT_EQ(last["error_level"].asString(), "2");
  EXPECT_EQ(last["error_src"].asString(), "9003");
  EXPECT_EQ(last["error_type"].asString(), "5");
  EXPECT_EQ(last["error_code"].asString(), "7");  // could not connect
  EXPECT_EQ(
      last["error_content"].asString().rfind("CHttpCommand::Done() 最终失败.... url:http://127.0.0.1:", 0),
      0u)
      << last;
  EXPECT_EQ(records[0]["error_level"].asString(), "1");
  EXPECT_EQ(last["upload_platform"].asString(), "PC");
  EXPECT_EQ(last["uid"].asString(), "12");
  EXPECT_EQ(last["uname"].asString(), "玩家");
  EXPECT_EQ(last["v_version"].asString(), "1.0.2|mini_downloader");
  EXPECT_FALSE(last["v_upload_time"].asString().empty());
}

}  // namespace
}  // namespace nrob
