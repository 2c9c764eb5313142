#include "engine/TaskMetaFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "TaskHarness.h"
#include "core/ProtoValueCodec.h"
#include "engine/BlockMap.h"
#include "http/HttpClock.h"
#include "servers/TestServers.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The state of tests/engine/data/make_resume_meta.py, reached through the
// block map: a fresh 50 MiB task with block [0, 1310719] in flight and 65,536
// bytes of it received.
TaskMetaState ResumeFixtureState() {
  CBlockMap blocks;
  blocks.Reset(52428800);
  auto block = std::make_unique<Block>();
  EXPECT_TRUE(blocks.PickEmptyBlock(*block, true));
  EXPECT_EQ(block->start, 0);
  EXPECT_EQ(block->end, 1310719);
  block->received = 65536;
  blocks.AddRequestBlock(std::move(block));

  TaskMetaState state;
  state.ct = 90000;
  state.fh = "9e107d9d372bb6826bd81d3542a419d6";
  state.fs = 52428800;
  state.ft = 1800000000;
  state.gaps = blocks.GetFreeRanges(false);
  state.log["tl"].append("start");
  return state;
}

void ExpectSameState(const TaskMetaState& a, const TaskMetaState& b) {
  EXPECT_EQ(a.ct, b.ct);
  EXPECT_EQ(a.fh, b.fh);
  EXPECT_EQ(a.fs, b.fs);
  EXPECT_EQ(a.ft, b.ft);
  EXPECT_EQ(a.gaps, b.gaps);
  EXPECT_EQ(a.isCdn, b.isCdn);
  EXPECT_TRUE(a.log == b.log);
  EXPECT_EQ(a.ps, b.ps);
}

// The task's own save of the stopped task that make_resume_meta.py derives by
// hand: resumed from a meta file with two gaps, the first block of the first
// gap in flight with 65,536 bytes received when the task stops (the server
// closed the connection there and the peer waits to retry from that offset),
// 5 s into this run after 85 s in earlier runs.
class TaskMetaGoldenTest : public test::TaskHarness {
 protected:
  void SetUp() override {
    TaskHarness::SetUp();
    // Event lines carry local time; the golden file has it in UTC.
    const char* tz = getenv("TZ");
    savedTz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
    SetHttpTickClock(&FixedHttpNow);
  }
  void TearDown() override {
    SetHttpTickClock(nullptr);
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    TaskHarness::TearDown();
  }
  // The request layer's clock stands still: the peer's time is a known 0.
  static uint32_t FixedHttpNow() { return 7000; }
  static int64_t EventTime() { return 1800000000; }

  std::optional<std::string> savedTz_;
};

TEST_F(TaskMetaGoldenTest, StoppedTaskSavesTheHandDerivedGoldenFile) {
  const std::string golden = ReadAll(std::string(NROB_TEST_DATA) + "/resume_meta.nrmt");
  ASSERT_EQ(golden.size(), 279u);
  constexpr int64_t kSize = 52428800;
  const std::string hash = "9e107d9d372bb6826bd81d3542a419d6";

  test::FaultServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  {
    TaskMetaState before;
    before.ct = 85000;
    before.fh = hash;
    before.fs = kSize;
    before.gaps = {{0, 2621439}, {5242880, kSize - 1}};
    CTaskMetaFile meta;
    ASSERT_TRUE(meta.SaveState(metaPath_, before, ""));
    WriteAll(dataPath_, "");
    ASSERT_EQ(truncate(dataPath_.c_str(), kSize), 0);
  }
  DownloadTaskParams params;
  params.url = server.Url("pkg.bin?size=52428800&close_after=65536");
  params.fileHash = hash;
  params.expectedSize = kSize;
  CDownloadTask* task = MakeTask(params);
  record_->eventClock = &EventTime;
  ASSERT_TRUE(task->StartTask());
  ASSERT_EQ(task->GetPeers().size(), 1u);
  ASSERT_TRUE(RunUntil([&] {
    const Block* block = Peer(0)->GetBlock();
    return block != nullptr && block->received == 65536;
  }));
  ASSERT_EQ(Peer(0)->GetBlock()->start, 0);
  ASSERT_EQ(Peer(0)->GetBlock()->end, 1310719);

  // The record as earlier runs and this one left it: one event line, bytes
  // and time under one source, no network entry (so no "nt").
  record_->events = {"start"};
  record_->bytesBySource = {{"127.0.0.1", 2621440}};
  record_->timeBySource = {{"127.0.0.1", 1500}};
  test::g_taskNow += 5000;
  const timespec times[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dataPath_.c_str(), times, 0), 0);
  ASSERT_TRUE(task->StopTask());

  EXPECT_EQ(ReadAll(metaPath_), golden);
  EXPECT_FALSE(Exists(metaPath_ + ".mbk"));

  // And the golden file reads back as that state.
  CTaskMetaFile reader;
  TaskMetaState loaded;
  ASSERT_TRUE(reader.LoadState(std::string(NROB_TEST_DATA) + "/resume_meta.nrmt", loaded));
  EXPECT_EQ(loaded.ct, 90000);
  EXPECT_EQ(loaded.ft, 1800000000);
  EXPECT_EQ(loaded.gaps, (RangeList{{65536, 2621439}, {5242880, kSize - 1}}));
  EXPECT_FALSE(loaded.log.has("nt"));
}

TEST(TaskMetaFileTest, RoundTripKeepsEveryValue) {
  TempDir dir("taskmeta");
  TaskMetaState state;
  state.ct = 1234567890123;
  state.fh = "ÄÖ-hash";
  state.fs = 52428800;
  state.ft = 0;
  // Touching ranges stay apart, in order.
  state.gaps = {{65536, 1310719}, {1310720, 52428799}};
  state.isCdn = true;
  state.ps = 7;
  state.log["tl"].append("line one");
  state.log["tl"].append("line two");
  ProtoValue nt;
  nt["domain"] = "dl.example.test";
  nt["time"] = 1700000000;
  state.log["nt"].append(nt);
  state.log["ws"]["domain"] = 1310720;
  state.log["it"]["domain"] = 4000;

  CTaskMetaFile meta;
  ASSERT_TRUE(meta.SaveState(dir.Join("m.nrmt"), state, ""));
  CTaskMetaFile reader;
  TaskMetaState loaded;
  ASSERT_TRUE(reader.LoadState(dir.Join("m.nrmt"), loaded));
  ExpectSameState(loaded, state);

  // Nothing missing: "gl" is left out and reads back as no gaps.
  state.gaps.clear();
  state.log = ProtoValue();
  ASSERT_TRUE(meta.SaveState(dir.Join("m.nrmt"), state, ""));
  EXPECT_FALSE(meta.GetRoot().has("gl"));
  EXPECT_EQ(meta.GetRoot().get("log").type(), ProtoValue::Map);
  ASSERT_TRUE(reader.LoadState(dir.Join("m.nrmt"), loaded));
  ExpectSameState(loaded, state);
}

TEST(TaskMetaFileTest, SaveReplacesThroughTheTemporaryAndKeepsTheOldFileOnFailure) {
  TempDir dir("taskmeta");
  const std::string metaPath = dir.Join("m.nrmt");
  const std::string temp = metaPath + ".mbk";
  TaskMetaState state = ResumeFixtureState();
  CTaskMetaFile meta;

  // A longer temporary left by an earlier failed save does not trail the new one.
  WriteAll(temp, std::string(4096, 'x'));
  ASSERT_TRUE(meta.SaveState(metaPath, state, ""));
  const std::string first = ReadAll(metaPath);
  std::string expected;
  ASSERT_TRUE(EncodeProtoValue(EncodeTaskMeta(state), expected));
  EXPECT_EQ(first, expected);
  EXPECT_FALSE(Exists(temp));

  state.ct += 1000;
  // The temporary cannot be written (a folder holds its name): the old meta
  // file stays whole and the save reports failure.
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  EXPECT_FALSE(meta.SaveState(metaPath, state, ""));
  EXPECT_TRUE(meta.HasFailed());
  EXPECT_EQ(ReadAll(metaPath), first);
  rmdir(temp.c_str());

  // A link planted under the temporary's name is not written through.
  const std::string victim = dir.Join("victim");
  WriteAll(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), temp.c_str()), 0);
  EXPECT_FALSE(meta.SaveState(metaPath, state, ""));
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_EQ(ReadAll(metaPath), first);
  unlink(temp.c_str());

  // A durable save syncs the data file first; when it is gone nothing is saved.
  EXPECT_FALSE(meta.SaveState(metaPath, state, dir.Join("missing.nrdt")));
  EXPECT_EQ(ReadAll(metaPath), first);
  // The save after a block does not touch the data file.
  ASSERT_TRUE(meta.SaveState(metaPath, state, dir.Join("missing.nrdt"), MetaSync::kNone));
  EXPECT_NE(ReadAll(metaPath), first);
  EXPECT_FALSE(Exists(temp));
  state.ct += 1000;

  ASSERT_TRUE(meta.SaveState(metaPath, state, ""));
  EXPECT_NE(ReadAll(metaPath), first);

  // No root or no path: nothing to save.
  CTaskMetaFile empty;
  EXPECT_FALSE(empty.Save());
  empty.SetRoot(EncodeTaskMeta(state));
  EXPECT_FALSE(empty.Save());
}

TEST(TaskMetaFileTest, UnreadableFilesCannotBeResumed) {
  TempDir dir("taskmeta");
  const std::string golden = ReadAll(std::string(NROB_TEST_DATA) + "/resume_meta.nrmt");
  ASSERT_FALSE(golden.empty());
  struct Row {
    const char* name;
    std::string bytes;
  };
  std::string badTag = golden;
  badTag[0] = 0x09;
  const Row rows[] = {
      {"empty", ""},
      {"unknown tag", badTag},
      {"text", "{\"fs\": 1}"},
      {"a lone integer", std::string("\x01\x05", 2)},
      {"a list", std::string("\x05\x01\x01\x05", 4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteAll(dir.Join("m.nrmt"), row.bytes);
    CTaskMetaFile meta;
    TaskMetaState state;
    state.ct = 42;
    EXPECT_FALSE(meta.LoadState(dir.Join("m.nrmt"), state));
    EXPECT_EQ(state.ct, 42) << "a refused file changed the state";
  }

  // Every cut of the golden file is refused: none may read as "nothing missing".
  for (size_t length = 1; length < golden.size(); ++length) {
    WriteAll(dir.Join("cut.nrmt"), golden.substr(0, length));
    CTaskMetaFile meta;
    TaskMetaState state;
    EXPECT_FALSE(meta.LoadState(dir.Join("cut.nrmt"), state)) << "cut at " << length;
  }

  // Bytes after the value are ignored.
  WriteAll(dir.Join("long.nrmt"), golden + "trailing");
  CTaskMetaFile meta;
  TaskMetaState state;
  EXPECT_TRUE(meta.LoadState(dir.Join("long.nrmt"), state));

  // Missing, a folder, a FIFO (must not block).
  EXPECT_FALSE(meta.LoadState(dir.Join("none.nrmt"), state));
  EXPECT_TRUE(meta.HasFailed());
  EXPECT_EQ(meta.GetLastError(), ENOENT);
  EXPECT_FALSE(meta.LoadState(dir.path(), state));
  ASSERT_EQ(mkfifo(dir.Join("fifo.nrmt").c_str(), 0644), 0);
  EXPECT_FALSE(meta.LoadState(dir.Join("fifo.nrmt"), state));
}

TEST(TaskMetaFileTest, FailuresLogTheirLines) {
  TempDir dir("taskmeta");
  WriteAll(dir.Join("empty.nrmt"), "");
  ASSERT_EQ(mkdir(dir.Join("blocked.nrmt.mbk").c_str(), 0755), 0);
  struct Row {
    const char* name;
    std::function<bool(CTaskMetaFile&)> act;
    std::string line;
  };
  const Row rows[] = {
      {"missing", [&](CTaskMetaFile& m) { return m.LoadFile(dir.Join("none.nrmt")); },
       "[CTaskMetaFile::LoadFile]打开错误 1:2 " + dir.Join("none.nrmt") + "\r\n"},
      {"empty", [&](CTaskMetaFile& m) { return m.LoadFile(dir.Join("empty.nrmt")); },
       "]下载配置文件没有内容 " + dir.Join("empty.nrmt") + "\r\n"},
      {"temporary not writable",
       [&](CTaskMetaFile& m) { return m.SaveState(dir.Join("blocked.nrmt"), ResumeFixtureState(), ""); },
       "[CTaskMetaFile::Save]打开错误 1:21 " + dir.Join("blocked.nrmt.mbk") + "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture capture;
    CTaskMetaFile meta;
    EXPECT_FALSE(row.act(meta));
    EXPECT_NE(capture.Text().find(row.line), std::string::npos) << capture.Text();
  }
}

// `root` without the entry `key`.
ProtoValue Without(const ProtoValue& root, std::u16string_view key) {
  ProtoValue copy;
  for (const auto& [k, v] : root.map()) {
    if (k != key) copy[std::u16string_view(k)] = v;
  }
  return copy;
}

TEST(TaskMetaFileTest, ForeignValuesAreRefused) {
  // Control row first: a well-formed root that each other row spoils once.
  auto good = [] {
    TaskMetaState state;
    state.fs = 1000;
    state.gaps = {{0, 99}, {100, 199}, {500, 999}};
    return EncodeTaskMeta(state);
  };
  struct Row {
    const char* name;
    void (*spoil)(ProtoValue& root);
    bool accepted;
  };
  const Row rows[] = {
      {"control", [](ProtoValue&) {}, true},
      {"no is_cdn reads false", [](ProtoValue& r) { r = Without(r, u"is_cdn"); }, true},
      {"log not a map is ignored", [](ProtoValue& r) { r["log"] = 5; }, true},
      {"ps missing (cut short)", [](ProtoValue& r) { r = Without(r, u"ps"); }, false},
      {"fs a string", [](ProtoValue& r) { r["fs"] = "1000"; }, false},
      {"fh an integer", [](ProtoValue& r) { r["fh"] = 3; }, false},
      {"ct negative", [](ProtoValue& r) { r["ct"] = -1; }, false},
      {"fs negative", [](ProtoValue& r) { r["fs"] = -1000; }, false},
      {"is_cdn a real", [](ProtoValue& r) { r["is_cdn"] = 1.0; }, false},
      {"gl a map",
       [](ProtoValue& r) {
         r["gl"] = r["log"];
         r["gl"]["a"] = 1;
       },
       false},
      {"range not a map", [](ProtoValue& r) { r["gl"][1] = 7; }, false},
      {"range without end",
       [](ProtoValue& r) {
         ProtoValue item;
         item["start"] = 100;
         r["gl"][1] = item;
       },
       false},
      {"range start a string", [](ProtoValue& r) { r["gl"][1]["start"] = "100"; }, false},
      {"range end before start", [](ProtoValue& r) { r["gl"][1]["end"] = 99; }, false},
      {"range negative start", [](ProtoValue& r) { r["gl"][0]["start"] = -5; }, false},
      {"range past the file", [](ProtoValue& r) { r["gl"][2]["end"] = 1000; }, false},
      {"ranges overlap", [](ProtoValue& r) { r["gl"][1]["start"] = 99; }, false},
      {"ranges out of order",
       [](ProtoValue& r) {
         ProtoValue first = r["gl"][0];
         r["gl"][0] = r["gl"][2];
         r["gl"][2] = first;
       },
       false},
      {"gaps but size 0", [](ProtoValue& r) { r["fs"] = 0; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProtoValue root = good();
    row.spoil(root);
    TaskMetaState state;
    std::string why;
    EXPECT_EQ(DecodeTaskMeta(root, state, why), row.accepted) << why;
    if (row.accepted) {
      EXPECT_EQ(state.gaps, (RangeList{{0, 99}, {100, 199}, {500, 999}}));
      EXPECT_FALSE(state.isCdn);
    }
  }
}

TEST(TaskMetaFileTest, LogPartsOfTheWrongKindAreDropped) {
  ProtoValue root = EncodeTaskMeta(TaskMetaState{});
  ProtoValue& log = root["log"];
  log["tl"].append("kept");
  log["tl"].append(17);
  log["nt"].append(3);
  log["ws"]["domain"] = 10;
  log["ws"]["ip"] = "ten";
  log["it"] = "not a map";
  root["is_cdn"] = 1;
  TaskMetaState state;
  std::string why;
  ASSERT_TRUE(DecodeTaskMeta(root, state, why)) << why;
  EXPECT_TRUE(state.isCdn);
  ProtoValue expected;
  expected["tl"].append("kept");
  expected["ws"]["domain"] = 10;
  EXPECT_TRUE(state.log == expected);
}

}  // namespace
}  // namespace nrob
