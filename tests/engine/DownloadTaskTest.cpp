#include "engine/DownloadTask.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/HttpDownloadPeer.h"
#include "engine/TaskMetaFile.h"
#include "http/CurlWorkshop.h"
#include "http/HttpMgr.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "servers/CannedReplyServer.h"
#include "servers/TestServers.h"
#include "support/DownloadLayer.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "thread/MainThreadDispatcher.h"
#include "util/FileUtils.h"

namespace nrob {
namespace {

using test::FaultBody;
using test::FaultServer;
using test::NginxServer;
using test::QueryEncode;

constexpr uint32_t kTickTimerId = 0x7A53;

// The task's clock in the no-peer test: it moves only when the test moves it.
uint32_t g_drivenNow = 0;
uint32_t DrivenTick() { return g_drivenNow; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool HasEventContaining(const CTaskLogRecord& record, const std::string& text) {
  for (const std::string& line : record.events) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Plays the task queue: owns one task, starts it, ticks it once a second from
// the loop's timer, routes the peers' events to it and destroys it when it
// ends. After every call into the task it checks that no two blocks in flight
// overlap and notes each block handed out.
class DownloadTaskTest : public ::testing::Test, public IDownloadPeerEvents {
 protected:
  void SetUp() override {
    g_drivenNow = 5000;
    ASSERT_TRUE(StartDownloadLayer(loop_, mgr_, workshop_));
    loop_.SetTimer(
        kNoTarget, kTickTimerId, 1000,
        [](TargetHandle, uint32_t, void* self) { static_cast<DownloadTaskTest*>(self)->Tick(); }, this);
  }

  void TearDown() override {
    loop_.KillTimer(kNoTarget, kTickTimerId);
    task_.reset();
    StopDownloadLayer(loop_, mgr_, workshop_);
    g_drivenNow = 5000;
  }

  void Tick() {
    if (!task_ || !ticking_) return;
    if (!task_->OnTimer()) {
      task_->OnTaskCompleted(CDownloadTask::kCodeNoPeer);
      return;
    }
    Scan();
  }

  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                   const ProtoValue& payload) override {
    if (!task_) return;
    EXPECT_EQ(peer->GetTaskKey(), task_->GetFileHash());
    task_->OnPeerEvent(peer, type, a, b, payload);
    Scan();
  }

  CDownloadTask* MakeTask(const std::string& url, const std::string& spareIps, int64_t size,
                          const std::string& hash = "hash-1") {
    DownloadTaskParams params;
    params.url = url;
    params.spareIps = spareIps;
    params.fullName = finalPath_;
    params.fileHash = hash;
    params.expectedSize = size;
    params.infoJson = R"({"game":"g1"})";
    task_ = std::make_unique<CDownloadTask>(params, mgr_.get(), workshop_.get(), this);
    record_ = task_->GetLogRecord();
    ends_.clear();
    handed_.clear();
    inFlight_.clear();
    task_->SetCompletionCallback([this](uintptr_t userData, int32_t et, int32_t ec) {
      EXPECT_EQ(userData, 77u);
      ends_.push_back({et, ec});
    });
    task_->SetProgressCallback([this, size](uintptr_t, int64_t total, int64_t completed, uint32_t) {
      EXPECT_EQ(total, size);
      EXPECT_LE(completed, total);
      ++progressCalls_;
    });
    task_->SetUserData(77);
    task_->SetRemover([this](CDownloadTask* task) {
      EXPECT_EQ(task, task_.get());
      task_.reset();
    });
    return task_.get();
  }

  // Starts the task; notes the blocks handed out by the start.
  bool Start() {
    bool started = task_->StartTask();
    Scan();
    return started;
  }

  void Scan() {
    if (!task_) return;
    std::vector<Range> blocks;
    for (const auto& block : task_->GetBlockMap().Blocks()) blocks.push_back({block->start, block->end});
    std::sort(blocks.begin(), blocks.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
    std::set<int64_t> starts;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(blocks[i - 1].end, blocks[i].start)
            << "blocks in flight overlap: " << task_->GetBlockMap().DumpBlocks();
      }
      starts.insert(blocks[i].start);
      if (inFlight_.count(blocks[i].start) == 0) handed_.push_back(blocks[i].start);
    }
    inFlight_ = starts;
  }

  bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = 60000) {
    return RunLoopUntil(loop_, done, timeoutMs);
  }

  bool RunUntilEnded(uint32_t timeoutMs = 60000) {
    return RunUntil([this] { return task_ == nullptr; }, timeoutMs);
  }

  // A meta file for this test's final path.
  void SaveMeta(int64_t size, const std::string& hash, RangeList gaps) {
    TaskMetaState state;
    state.fs = size;
    state.fh = hash;
    state.gaps = std::move(gaps);
    CTaskMetaFile meta;
    ASSERT_TRUE(meta.SaveState(metaPath_, state, ""));
  }

  CMessageLoop loop_;
  std::unique_ptr<CHttpMgr> mgr_;
  std::shared_ptr<CCurlWorkshop> workshop_;
  TempDir dir_{"nrob-task-"};
  std::string finalPath_ = dir_.Join("game.pkg");
  std::string dataPath_ = finalPath_ + ".nrdt";
  std::string metaPath_ = dataPath_ + ".nrmt";
  FaultServer fault_;
  std::unique_ptr<CDownloadTask> task_;
  std::shared_ptr<CTaskLogRecord> record_;
  std::vector<std::pair<int32_t, int32_t>> ends_;  // (et, ec) of the completion callback
  std::vector<int64_t> handed_;                    // block starts in the order handed out
  std::set<int64_t> inFlight_;
  int progressCalls_ = 0;
  bool ticking_ = true;
};

using Ends = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(DownloadTaskTest, ThreeAddressesFetch64MiBLowestBlockFirstWithoutOverlap) {
  constexpr int64_t kSize = 64 * 1024 * 1024;
  TempDir root("nrob-task-root-");
  std::string source = FaultBody(0, kSize);
  WriteFile(root.Join("pkg.bin"), source);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({root.path()}));

  MakeTask(nginx.Url("pkg.bin"), "127.0.0.3;127.0.0.2", kSize);
  ASSERT_TRUE(Start());
  ASSERT_EQ(task_->GetPeers().size(), 3u);
  std::set<std::string> pinned;
  for (const auto& peer : task_->GetPeers()) {
    if (static_cast<CHttpDownloadPeer*>(peer.get())->IsIpPeer()) pinned.insert(peer->GetServerIp());
  }
  EXPECT_EQ(pinned, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
  // Full length, and the space reserved, before the first byte arrives.
  EXPECT_EQ(GetFileSize64(dataPath_), kSize);
  struct stat st {};
  ASSERT_EQ(stat(dataPath_.c_str(), &st), 0);
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, kSize);

  ASSERT_TRUE(RunUntilEnded(300000));
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(ReadFile(finalPath_) == source) << "the final file differs from the source";
  EXPECT_FALSE(PathExists(dataPath_));
  EXPECT_FALSE(PathExists(metaPath_));
  EXPECT_FALSE(PathExists(metaPath_ + ".mbk"));

  // Every block once, lowest offset first.
  std::vector<int64_t> expected;
  for (int64_t start = 0; start < kSize; start += CBlockMap::kHttpBlockSize) expected.push_back(start);
  EXPECT_EQ(handed_, expected);

  int64_t total = 0;
  for (const auto& [name, bytes] : record_->bytesBySource) total += bytes;
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(record_->finished);
  EXPECT_EQ(record_->info.get("file_name").string(), "game.pkg");
  EXPECT_EQ(record_->info.get("game").string(), "g1");
  // All three addresses served blocks.
  std::string log = nginx.AccessLog();
  for (const char* address : {"127.0.0.1 ", "127.0.0.2 ", "127.0.0.3 "}) {
    EXPECT_NE(log.find(std::string("\n") + address), std::string::npos) << address << "\n"
                                                                        << log.substr(0, 500);
  }
}

TEST_F(DownloadTaskTest, StartPeersAreTheDomainPeerAndUpToTwoDifferentSpareAddresses) {
  ASSERT_TRUE(fault_.Start());
  struct Row {
    std::string spare;
    size_t ipPeers;
  };
  const std::vector<std::string> five = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const Row& row :
       {Row{"127.0.0.5;127.0.0.1;127.0.0.4;127.0.0.2;127.0.0.3", 2}, Row{"127.0.0.2", 1}, Row{"", 0}}) {
    SCOPED_TRACE(row.spare);
    MakeTask(fault_.Url("f.bin?size=3000000&rate=100000"), row.spare, 3000000);
    ASSERT_TRUE(Start());
    ASSERT_EQ(task_->GetPeers().size(), row.ipPeers + 1);
    EXPECT_FALSE(static_cast<CHttpDownloadPeer*>(task_->GetPeers()[0].get())->IsIpPeer());
    std::set<std::string> addresses;
    for (size_t i = 1; i < task_->GetPeers().size(); ++i) {
      auto* peer = static_cast<CHttpDownloadPeer*>(task_->GetPeers()[i].get());
      EXPECT_TRUE(peer->IsIpPeer());
      addresses.insert(peer->GetServerIp());
      EXPECT_NE(std::find(five.begin(), five.end(), peer->GetServerIp()), five.end());
      EXPECT_TRUE(HasEventContaining(*record_, "[选取源] 选取IP源：" + peer->GetServerIp()));
    }
    EXPECT_EQ(addresses.size(), row.ipPeers);
    EXPECT_TRUE(HasEventContaining(*record_, "[选取源] 选取域名源：127.0.0.1"));
    EXPECT_TRUE(task_->StopTask());
    task_.reset();
  }
}

// Resume or fresh start, chosen by what lies beside the final path; the task
// always ends with the source's bytes.
TEST_F(DownloadTaskTest, ResumesOnlyFromAMatchingMetaFileAndItsDataFile) {
  constexpr int64_t kSize = 3000000;
  constexpr int64_t kHave = 1310720;  // the first block is on disk in the resumable rows
  ASSERT_TRUE(fault_.Start());
  const std::string source = FaultBody(0, kSize);
  const std::string resumable = source.substr(0, kHave) + std::string(kSize - kHave, '\0');
  const std::string garbage(kSize, 'x');
  struct Row {
    const char* name;
    std::function<void()> prepare;
    bool resumes;
  };
  const std::vector<Row> rows = {
      {"matching meta and data file",
       [&] {
         WriteFile(dataPath_, resumable);
         SaveMeta(kSize, "hash-1", {{kHave, kSize - 1}});
       },
       true},
      {"meta of another hash",
       [&] {
         WriteFile(dataPath_, garbage);
         SaveMeta(kSize, "hash-0", {{kHave, kSize - 1}});
       },
       false},
      {"meta of another size",
       [&] {
         WriteFile(dataPath_, garbage);
         SaveMeta(kSize + 1, "hash-1", {{kHave, kSize}});
       },
       false},
      {"data file deleted, meta kept",
       [&] {
         SaveMeta(kSize, "hash-1", {{kHave, kSize - 1}});
         DeleteFileIfExists(dataPath_);
       },
       false},
      {"data file cut short",
       [&] {
         WriteFile(dataPath_, source.substr(0, kHave));
         SaveMeta(kSize, "hash-1", {{kHave, kSize - 1}});
       },
       false},
      {"corrupt meta",
       [&] {
         WriteFile(dataPath_, garbage);
         WriteFile(metaPath_, std::string("\x06\x7f\x01garbage", 10));
       },
       false},
      {"truncated meta",
       [&] {
         WriteFile(dataPath_, garbage);
         SaveMeta(kSize, "hash-1", {{kHave, kSize - 1}});
         ASSERT_EQ(truncate(metaPath_.c_str(), GetFileSize64(metaPath_) / 2), 0);
       },
       false},
      {"empty meta",
       [&] {
         WriteFile(dataPath_, garbage);
         WriteFile(metaPath_, "");
       },
       false},
      {"foreign meta (not a map)",
       [&] {
         WriteFile(dataPath_, garbage);
         WriteFile(metaPath_, std::string("\x01\x05", 2));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeleteFileIfExists(finalPath_);
    DeleteFileIfExists(dataPath_);
    DeleteFileIfExists(metaPath_);
    row.prepare();
    fault_.ClearRequests();
    MakeTask(fault_.Url("f.bin?size=3000000"), "", kSize);
    ASSERT_TRUE(Start());
    RangeList expectedGaps = row.resumes ? RangeList{{kHave, kSize - 1}} : RangeList{{0, kSize - 1}};
    EXPECT_EQ(task_->GetBlockMap().Gaps(), expectedGaps);
    ASSERT_TRUE(RunUntilEnded());
    EXPECT_EQ(ends_, (Ends{{0, 0}}));
    EXPECT_TRUE(ReadFile(finalPath_) == source) << "the final file differs from the source";
    EXPECT_FALSE(PathExists(metaPath_));
    int64_t lowest = kSize;
    for (const auto& request : fault_.Requests()) {
      size_t dash = request.range.find('-');
      ASSERT_NE(dash, std::string::npos) << request.range;
      lowest = std::min<int64_t>(lowest, std::stoll(request.range.substr(6, dash - 6)));
    }
    EXPECT_EQ(lowest, row.resumes ? kHave : 0);
  }
}

TEST_F(DownloadTaskTest, StoppedTaskResumesWhereItsBytesEnd) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  MakeTask(fault_.Url("f.bin?size=3000000&rate=1000000"), "", kSize);
  ASSERT_TRUE(Start());
  EXPECT_FALSE(task_->StartTask());  // already running
  ASSERT_TRUE(RunUntil([this] { return task_->GetCompletedSize() > CBlockMap::kHttpBlockSize + 100000; }));
  EXPECT_TRUE(task_->OnTimer());
  EXPECT_GT(progressCalls_, 0);
  task_->LogPause();
  EXPECT_TRUE(HasEventContaining(*record_, "[任务状态] 暂停下载,"));
  EXPECT_TRUE(task_->StopTask());
  EXPECT_FALSE(task_->StopTask());  // not running
  EXPECT_TRUE(task_->GetPeers().empty());
  task_.reset();
  EXPECT_TRUE(ends_.empty());

  TaskMetaState saved;
  CTaskMetaFile meta;
  ASSERT_TRUE(meta.LoadState(metaPath_, saved));
  ASSERT_EQ(saved.gaps.size(), 1u);
  const int64_t resumeAt = saved.gaps[0].start;
  EXPECT_GT(resumeAt, CBlockMap::kHttpBlockSize);
  EXPECT_EQ(saved.gaps[0].end, kSize - 1);
  EXPECT_EQ(saved.fs, kSize);
  EXPECT_EQ(saved.fh, "hash-1");

  fault_.ClearRequests();
  MakeTask(fault_.Url("f.bin?size=3000000"), "", kSize);
  ASSERT_TRUE(Start());
  // The saved events come back into the record.
  EXPECT_TRUE(HasEventContaining(*record_, "暂停下载,"));
  ASSERT_TRUE(RunUntilEnded());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(ReadFile(finalPath_) == FaultBody(0, kSize));
  ASSERT_FALSE(fault_.Requests().empty());
  // The first request of the new run asks for the first missing byte.
  EXPECT_EQ(fault_.Requests()[0].range.rfind("bytes=" + std::to_string(resumeAt) + "-", 0), 0u)
      << fault_.Requests()[0].range;
}

// Starts that end the task before any peer exists.
TEST_F(DownloadTaskTest, StartsThatEndAtOnce) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  const std::string url = fault_.Url("f.bin?size=3000000");

  for (int64_t size : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(size);
    MakeTask(url, "127.0.0.2", size);
    EXPECT_FALSE(Start());
    EXPECT_EQ(task_, nullptr);
    EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeBadSize}}));
    EXPECT_FALSE(PathExists(dataPath_));
    EXPECT_FALSE(PathExists(metaPath_));
  }

  // The final file already has the expected size: nothing is created or fetched.
  WriteFile(finalPath_, std::string(kSize, 'f'));
  MakeTask(url, "", kSize);
  EXPECT_TRUE(Start());
  EXPECT_EQ(task_, nullptr);
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(record_->alreadyComplete);
  EXPECT_FALSE(PathExists(dataPath_));
  EXPECT_EQ(ReadFile(finalPath_), std::string(kSize, 'f'));

  // A resumed task with nothing missing goes straight to the move, and
  // replaces a final file of another size.
  WriteFile(finalPath_, "old");
  WriteFile(dataPath_, std::string(kSize, 'd'));
  SaveMeta(kSize, "hash-1", {});
  MakeTask(url, "", kSize);
  EXPECT_TRUE(Start());
  EXPECT_EQ(task_, nullptr);
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_FALSE(record_->alreadyComplete);
  EXPECT_EQ(ReadFile(finalPath_), std::string(kSize, 'd'));
  EXPECT_FALSE(PathExists(dataPath_));
  EXPECT_FALSE(PathExists(metaPath_));
  EXPECT_TRUE(fault_.Requests().empty());
}

// A data file and meta file left from an earlier run that the start cannot
// use (no meta file, a meta file of another version, a data file of another
// length) beside a final file that is already complete: the final file is
// kept, the stale files go.
TEST_F(DownloadTaskTest, CompleteFinalFileIsNeverReplacedByAStaleDataFile) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  struct Row {
    const char* name;
    int64_t dataSize;
    const char* metaHash;  // null: no meta file
  };
  const Row rows[] = {
      {"no meta file", kSize, nullptr},
      {"meta file of another hash", kSize, "hash-old"},
      {"data file of another length", kSize - 1, "hash-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(finalPath_, std::string(kSize, 'f'));
    WriteFile(dataPath_, std::string(static_cast<size_t>(row.dataSize), 'd'));
    if (row.metaHash != nullptr) SaveMeta(kSize, row.metaHash, {{0, 9}});
    WriteFile(metaPath_ + ".mbk", "stale");
    MakeTask(fault_.Url("f.bin?size=3000000"), "", kSize);
    EXPECT_TRUE(Start());
    EXPECT_EQ(task_, nullptr);
    EXPECT_EQ(ends_, (Ends{{0, 0}}));
    EXPECT_TRUE(record_->alreadyComplete);
    EXPECT_TRUE(ReadFile(finalPath_) == std::string(kSize, 'f')) << "the final file was replaced";
    EXPECT_FALSE(PathExists(dataPath_));
    EXPECT_FALSE(PathExists(metaPath_));
    EXPECT_FALSE(PathExists(metaPath_ + ".mbk"));
  }
  EXPECT_TRUE(fault_.Requests().empty());
}

// The "源解析" line names the kind of source whose address became known: the
// domain source at its first answer, the redirected source once its
// redirect has been followed to another address.
TEST_F(DownloadTaskTest, ResolvedAddressLinesTellTheDomainSourceFromTheRedirectedOne) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2"}));
  const std::string target = fault_.Url("moved.bin?size=3000000", "127.0.0.2");
  MakeTask(fault_.Url("pkg.bin?size=3000000&redirect=302&to=" + QueryEncode(target)), "", kSize);
  ASSERT_TRUE(Start());
  // The main thread waits until the transfer has followed the redirect, so
  // the redirect's answer is handled after the transfer has moved on.
  auto redirected = [this] {
    for (const auto& request : fault_.Requests()) {
      if (request.path == "/moved.bin") return true;
    }
    return false;
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!redirected() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(redirected());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(RunUntilEnded());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(ReadFile(finalPath_) == FaultBody(0, kSize));
  std::vector<std::string> resolved;
  for (const std::string& line : record_->events) {
    if (line.find("[源解析]") != std::string::npos) resolved.push_back(line.substr(line.find("[源解析]")));
  }
  ASSERT_EQ(resolved.size(), 2u);
  // Each answer names the address it came from, even when the transfer had
  // followed the redirect before the main thread read the first answer.
  EXPECT_EQ(resolved[0], "[源解析] 域名源127.0.0.1解析ip为：127.0.0.1");
  EXPECT_EQ(resolved[1], "[源解析] 重定向源127.0.0.2解析ip为：127.0.0.2");
}

TEST_F(DownloadTaskTest, FullDiskWhileCreatingTheDataFileEndsWithCode6) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  // The file size limit stands in for a full disk: reserving the full length
  // fails the same way before any byte is fetched.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1024 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  MakeTask(fault_.Url("f.bin?size=3000000"), "127.0.0.2", kSize);
  bool started = Start();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(started);
  EXPECT_EQ(task_, nullptr);
  EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeCreateFailed}}));
  EXPECT_FALSE(PathExists(metaPath_));
  EXPECT_FALSE(PathExists(finalPath_));
  RunUntil([] { return true; });
  EXPECT_TRUE(fault_.Requests().empty());
}

TEST_F(DownloadTaskTest, TaskWithoutPeersForTenSecondsEndsWith809) {
  ticking_ = false;
  ASSERT_TRUE(fault_.Start());
  MakeTask(fault_.Url("f.bin?size=3000000&status=404"), "", 3000000);
  task_->SetTickClock(&DrivenTick);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  EXPECT_TRUE(HasEventContaining(*record_, "[源失败] 源：127.0.0.1失败,et:4,ec:404"));
  EXPECT_TRUE(task_->OnTimer());  // the first tick without peers starts the count
  g_drivenNow += CDownloadTask::kNoPeerLimitMs;
  EXPECT_TRUE(task_->OnTimer());  // exactly the limit: not yet
  g_drivenNow += 1;
  ticking_ = true;
  Tick();
  EXPECT_EQ(task_, nullptr);
  EXPECT_EQ(ends_, (Ends{{CDownloadTask::kKindFailed, CDownloadTask::kCodeNoPeer}}));
  // A failed task keeps its files for the next run.
  EXPECT_TRUE(PathExists(dataPath_));
  TaskMetaState saved;
  CTaskMetaFile meta;
  ASSERT_TRUE(meta.LoadState(metaPath_, saved));
  EXPECT_EQ(saved.gaps, (RangeList{{0, 2999999}}));
  EXPECT_FALSE(PathExists(finalPath_));
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

TEST_F(DownloadTaskTest, FailedFinalMoveKeepsDataAndMetaForTheNextRun) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  // A folder with content at the final path cannot be replaced by a file.
  ASSERT_TRUE(CreateDirTree(finalPath_));
  WriteFile(finalPath_ + "/keep", "k");
  WriteFile(dataPath_, std::string(kSize, 'd'));
  SaveMeta(kSize, "hash-1", {});
  MakeTask(fault_.Url("f.bin?size=3000000"), "", kSize);
  std::vector<uint32_t> sleeps;
  task_->SetSleeper([&sleeps](uint32_t ms) { sleeps.push_back(ms); });
  EXPECT_TRUE(Start());
  EXPECT_EQ(task_, nullptr);
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].first, EISDIR);
  EXPECT_EQ(ends_[0].second, 0);
  EXPECT_EQ(sleeps.size(), CDownloadTask::kMoveRetries + 1);
  EXPECT_EQ(GetFileSize64(dataPath_), kSize);
  TaskMetaState saved;
  CTaskMetaFile meta;
  ASSERT_TRUE(meta.LoadState(metaPath_, saved));
  EXPECT_TRUE(saved.gaps.empty());

  // Once the way is clear, the next task only moves the file.
  DeleteTree(finalPath_ + "/");
  MakeTask(fault_.Url("f.bin?size=3000000"), "", kSize);
  EXPECT_TRUE(Start());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_EQ(ReadFile(finalPath_), std::string(kSize, 'd'));
  EXPECT_FALSE(PathExists(metaPath_));
  EXPECT_TRUE(fault_.Requests().empty());
}

TEST_F(DownloadTaskTest, PeerRetriesAndFailuresBecomeEventLines) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start());
  // Every answer is cut after 100000 bytes: the peer retries twice, then fails.
  MakeTask(fault_.Url("f.bin?size=3000000&close_after=100000"), "", kSize);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(RunUntil([this] { return task_->GetPeers().empty(); }));
  EXPECT_TRUE(HasEventContaining(*record_, "[源重试] 下载源127.0.0.1 第1次重试 et:5"));
  EXPECT_TRUE(HasEventContaining(*record_, "[源重试] 下载源127.0.0.1 第2次重试 et:5"));
  EXPECT_TRUE(HasEventContaining(*record_, "[源失败] 源：127.0.0.1失败,et:5"));
  // The failed block is free again, whole.
  EXPECT_TRUE(task_->GetBlockMap().Blocks().empty());
  EXPECT_EQ(task_->GetBlockMap().GetFreeRanges(true), (RangeList{{0, kSize - 1}}));
  EXPECT_TRUE(task_->StopTask());
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

TEST_F(DownloadTaskTest, RedirectedIpPeerIsLoggedAndTheTaskCompletes) {
  constexpr int64_t kSize = 3000000;
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2"}));
  const std::string target = fault_.Url("moved.bin?size=3000000");
  MakeTask(fault_.Url("pkg.bin?size=3000000&redirect=302&to=" + QueryEncode(target)), "127.0.0.2", kSize);
  ASSERT_TRUE(Start());
  ASSERT_EQ(task_->GetPeers().size(), 2u);
  ASSERT_TRUE(RunUntilEnded());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(ReadFile(finalPath_) == FaultBody(0, kSize));
  EXPECT_TRUE(HasEventContaining(*record_, "[源重定向] 源127.0.0.2重定向到:" + target));
  EXPECT_TRUE(HasEventContaining(*record_, "[源重试] 下载源127.0.0.1 第1次重试 et:3 ec:3003"));
}

// A redirect's Location is the server's text: its control bytes and line
// separators must not reach the log or the task's event lines as they are.
TEST_F(DownloadTaskTest, RedirectLocationWithControlBytesIsEscapedInTheLog) {
  constexpr int64_t kSize = 300000;
  ASSERT_TRUE(fault_.Start({"127.0.0.1", "127.0.0.2"}));
  const std::vector<std::string> junks = {"\x1b[2J\r[ERRO] forged", "\xe2\x80\xa8[ERRO] forged"};
  for (const std::string& junk : junks) {
    SCOPED_TRACE(junk.size());
    const std::string target = fault_.Url("moved.bin?size=300000", "127.0.0.2") + "#" + junk;
    test::CannedReplyServer canned("HTTP/1.1 302 Found\r\nLocation: " + target +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    LogCapture log;
    MakeTask(canned.Url("/pkg.bin"), "", kSize);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(RunUntilEnded());
    std::string text = log.Text();
    EXPECT_EQ(text.find(junk), std::string::npos) << "the server's bytes reached the log as they are";
    for (const std::string& line : record_->events) {
      EXPECT_EQ(line.find(junk), std::string::npos) << "raw server bytes in the event line: " << line;
    }
  }
}

}  // namespace
}  // namespace nrob

namespace nrob {
namespace {

// A spare-list entry that is a whole URL is a mirror: a source by name on its
// own host, not an address the task's host is pinned to. Mirrors and
// addresses mix in one list.
TEST_F(DownloadTaskTest, MirrorUrlsInTheSpareListFetchFromTheirOwnHosts) {
  constexpr int64_t kSize = 6 * CBlockMap::kHttpBlockSize + 777;
  TempDir root("nrob-task-root-");
  const std::string source = FaultBody(0, kSize);
  WriteFile(root.Join("pkg.bin"), source);
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({root.path()}));
  const std::string mirror = nginx.Url("pkg.bin", "127.0.0.2");

  MakeTask(nginx.Url("pkg.bin"), mirror + ";127.0.0.3", kSize);
  ASSERT_TRUE(Start());
  ASSERT_EQ(task_->GetPeers().size(), 3u);
  int mirrors = 0;
  for (size_t i = 1; i < task_->GetPeers().size(); ++i) {
    auto* peer = static_cast<CHttpDownloadPeer*>(task_->GetPeers()[i].get());
    if (peer->IsIpPeer()) {
      EXPECT_EQ(peer->GetServerIp(), "127.0.0.3");
    } else {
      ++mirrors;
      EXPECT_EQ(peer->GetRawUrl(), mirror);
    }
  }
  EXPECT_EQ(mirrors, 1);
  EXPECT_TRUE(HasEventContaining(*record_, "[选取源] 选取域名源：127.0.0.2"));
  EXPECT_TRUE(HasEventContaining(*record_, "[选取源] 选取IP源：127.0.0.3"));
  EXPECT_FALSE(HasEventContaining(*record_, "选取IP源：http"));

  ASSERT_TRUE(RunUntilEnded());
  EXPECT_EQ(ends_, (Ends{{0, 0}}));
  EXPECT_TRUE(ReadFile(finalPath_) == source) << "the final file differs from the source";
  // The mirror asked its own host for blocks; the pinned address was asked
  // with the task's host.
  const std::string port = std::to_string(nginx.port());
  const std::string log = "\n" + nginx.AccessLog();
  EXPECT_NE(log.find("\n127.0.0.2 "), std::string::npos) << log;
  EXPECT_NE(log.find("host=\"127.0.0.2:" + port + "\" 206"), std::string::npos) << log;
  EXPECT_NE(log.find("\n127.0.0.3 "), std::string::npos) << log;
  EXPECT_EQ(log.find("host=\"127.0.0.3:"), std::string::npos) << log;
}

}  // namespace
}  // namespace nrob
