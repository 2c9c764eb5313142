// The statistics a task leaves in its log record: bytes and time per source,
// and the report fields written when it ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "TaskHarness.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpClock.h"
#include "servers/TestServers.h"
#include "util/FileUtils.h"

namespace nrob {
namespace {

using test::FaultBody;
using test::FaultServer;
using test::g_taskNow;

constexpr int64_t kSize = 10485760;
constexpr int64_t kBlock = CBlockMap::kHttpBlockSize;

class TaskStatisticsTest : public test::TaskHarness {
 protected:
  void SetUp() override {
    TaskHarness::SetUp();
    ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
  }

  // A meta file (with its data file holding the first block) left by an
  // earlier run of `ct` ms.
  void LeaveEarlierRun(int64_t ct) {
    test::WriteBytes(dataPath_, FaultBody(0, kBlock) + std::string(kSize - kBlock, '\0'));
    TaskMetaState state;
    state.ct = ct;
    state.fs = kSize;
    state.fh = "hash-1";
    state.gaps = {{kBlock, kSize - 1}};
    CTaskMetaFile meta;
    ASSERT_TRUE(meta.SaveState(metaPath_, state, ""));
  }

  CDownloadTask* MakeTaskFor(const std::string& query, const std::string& spareIps = "") {
    DownloadTaskParams params;
    params.url = fault_.Url("pkg.bin?size=" + std::to_string(kSize) + query);
    params.spareIps = spareIps;
    params.expectedSize = kSize;
    params.infoJson = R"({"game":"g1"})";
    return MakeTask(params);
  }

  FaultServer fault_;
};

// The elapsed time is the task's clock from its start plus the earlier runs'.
TEST_F(TaskStatisticsTest, TimeAndAverageSpeedOfACompletedTask) {
  struct Row {
    const char* name;
    int64_t earlierMs;  // -1: fresh start
    uint32_t runMs;
    int64_t seconds;
    int64_t speed;
  };
  for (const Row& row : {
           Row{"20 s in one run", -1, 20000, 20, 524288},
           Row{"30 s before, 5 s now", 30000, 5000, 35, 299593},  // 10485760000 / 35000
           Row{"999 ms", -1, 999, 1, 10496256},                   // 10485760000 / 999
           Row{"no time at all", -1, 0, 1, 0},
           // A foreign "ct" at the top of the range: the sum stops there.
           Row{"earlier runs near the limit", INT64_MAX - 10, 5000, INT64_MAX / 1000, 0},
       }) {
    SCOPED_TRACE(row.name);
    DeleteFileIfExists(finalPath_);
    if (row.earlierMs >= 0) LeaveEarlierRun(row.earlierMs);
    MakeTaskFor("", "127.0.0.2;127.0.0.3");
    ASSERT_TRUE(task_->StartTask());
    EXPECT_EQ(task_->GetBlockMap().Gaps().front().start, row.earlierMs >= 0 ? kBlock : 0);
    g_taskNow += row.runMs;  // the last block ends on this reading
    ASSERT_TRUE(RunUntilEnded());
    EXPECT_EQ(ends_, (Ends{{0, 0}}));
    ASSERT_TRUE(test::ReadBytes(finalPath_) == FaultBody(0, kSize));

    const ProtoValue& info = record_->info;
    EXPECT_EQ(info.get("size").integer(), kSize);
    EXPECT_EQ(info.get("download_size").integer(), kSize);
    EXPECT_EQ(info.get("time_comsuming").integer(), row.seconds);
    EXPECT_EQ(info.get("avg_speed").integer(), row.speed);
    EXPECT_EQ(info.get("status").integer(), 1);
    EXPECT_EQ(info.get("is_cdn").integer(), 0);
    EXPECT_EQ(info.get("game").string(), "g1");
    EXPECT_EQ(record_->task, nullptr);
    int64_t counted = 0;
    for (const auto& [name, bytes] : record_->bytesBySource) counted += bytes;
    EXPECT_EQ(counted, row.earlierMs >= 0 ? kSize - kBlock : kSize);
  }
}

// A failed task reports the bytes its last meta save counted as on disk.
TEST_F(TaskStatisticsTest, FailedTaskReportsTheBytesOnDiskWithStatus2) {
  LeaveEarlierRun(4000);
  MakeTaskFor("&status=404");
  ASSERT_TRUE(task_->StartTask());
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  g_taskNow += 1000;
  EXPECT_TRUE(Tick());
  g_taskNow += CDownloadTask::kNoPeerLimitMs + 1;
  EXPECT_FALSE(Tick());
  EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeNoPeer}}));
  const ProtoValue& info = record_->info;
  EXPECT_EQ(info.get("download_size").integer(), kBlock);
  EXPECT_EQ(info.get("time_comsuming").integer(), 15);  // 4,000 + 11,001 ms
  EXPECT_EQ(info.get("avg_speed").integer(), kBlock * 1000 / 15001);
  EXPECT_EQ(info.get("status").integer(), 2);
}

// Bytes go under the name a peer has when they are counted: the host name
// before its address is known, the address after.
TEST_F(TaskStatisticsTest, BytesAreCountedUnderTheNameOfTheMoment) {
  MakeTaskFor("");
  CHttpDownloadPeer named(mgr_.get(), workshop_.get(), "http://dl.nrob.test:8080/pkg.bin", dataPath_, "",
                          false);
  CHttpDownloadPeer nameless(mgr_.get(), workshop_.get(), "", dataPath_, "", false);
  task_->AddSourceBytes(&named, 100);
  named.SetIP("127.0.0.2", 8080);
  task_->AddSourceBytes(&named, 200);
  task_->AddSourceBytes(&named, 50);
  task_->AddSourceBytes(&nameless, 7);
  task_->AddSourceTime(&nameless);
  EXPECT_EQ(record_->bytesBySource,
            (std::map<std::string, int64_t>{{"dl.nrob.test", 100}, {"127.0.0.2", 250}}));
  EXPECT_TRUE(record_->timeBySource.empty());
}

uint32_t g_httpNow = 0;
uint32_t HttpNow() { return g_httpNow; }

// The request layer on the test's clock for one scope.
struct DrivenHttpClock {
  DrivenHttpClock() { SetHttpTickClock(&HttpNow); }
  ~DrivenHttpClock() { SetHttpTickClock(nullptr); }
};

// Time per source runs from a peer's first block; a counted stretch is not
// counted again, and a peer that never took a block adds nothing.
TEST_F(TaskStatisticsTest, TimeIsCountedOnceFromTheFirstBlock) {
  g_httpNow = 5000;
  DrivenHttpClock clock;
  // 100 bytes at 10 bytes/s: the domain peer holds the only block for a
  // while, the two IP peers get none.
  DownloadTaskParams params;
  params.url = fault_.Url("pkg.bin?size=100&rate=10");
  params.spareIps = "127.0.0.2;127.0.0.3";
  params.expectedSize = 100;
  MakeTask(params);
  ASSERT_TRUE(task_->StartTask());
  ASSERT_EQ(task_->GetPeers().size(), 3u);
  CDownloadPeer* domain = task_->GetPeers()[0].get();
  ASSERT_NE(domain->GetBlock(), nullptr);
  g_httpNow = 8000;
  task_->AddSourceTime(domain);
  EXPECT_EQ(record_->timeBySource["127.0.0.1"], 3000);
  g_httpNow = 9500;
  EXPECT_TRUE(task_->StopTask());
  EXPECT_EQ(record_->timeBySource,
            (std::map<std::string, int64_t>{{"127.0.0.1", 4500}, {"127.0.0.2", 0}, {"127.0.0.3", 0}}));
}

}  // namespace
}  // namespace nrob
