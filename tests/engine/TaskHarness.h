#pragma once

// One download task on the real download pair, owned by the test the way the
// task queue owns it: the peers' events are routed back to the task, the
// remover destroys it, and the test ticks it by hand (OnTimer, then the
// no-peer end with 809, as the queue does) with the task's clock driven by
// the test (g_taskNow).

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/DownloadTask.h"
#include "engine/HttpDownloadPeer.h"
#include "http/CurlWorkshop.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"
#include "support/DownloadLayer.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"

namespace nrob::test {

// The task's tick clock; moves only when the test moves it.
inline uint32_t g_taskNow = 5000;
inline uint32_t TaskNow() { return g_taskNow; }

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Event lines of `record` that contain `text`.
inline size_t CountEvents(const CTaskLogRecord& record, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : record.events) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

class TaskHarness : public ::testing::Test, public IDownloadPeerEvents {
 protected:
  using Ends = std::vector<std::pair<int32_t, int32_t>>;

  void SetUp() override {
    g_taskNow = 5000;
    ASSERT_TRUE(StartDownloadLayer(loop_, mgr_, workshop_));
  }

  void TearDown() override {
    task_.reset();
    StopDownloadLayer(loop_, mgr_, workshop_);
  }

  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                   const ProtoValue& payload) override {
    if (!task_ || peer->GetTaskKey() != task_->GetFileHash()) return;
    task_->OnPeerEvent(peer, type, a, b, payload);  // may destroy the task
  }

  // A task for this test's final path, on the driven clock, not started.
  CDownloadTask* MakeTask(DownloadTaskParams params) {
    params.fullName = finalPath_;
    if (params.fileHash.empty()) params.fileHash = "hash-1";
    task_ = std::make_unique<CDownloadTask>(params, mgr_.get(), workshop_.get(), this);
    record_ = task_->GetLogRecord();
    ends_.clear();
    task_->SetTickClock(&TaskNow);
    task_->SetCompletionCallback([this](uintptr_t, int32_t et, int32_t ec) { ends_.emplace_back(et, ec); });
    task_->SetRemover([this](CDownloadTask* task) {
      EXPECT_EQ(task, task_.get());
      task_.reset();
    });
    return task_.get();
  }

  // One engine tick as the queue gives it. False when the task ended there.
  bool Tick() {
    if (task_->OnTimer()) return true;
    task_->OnTaskCompleted(CDownloadTask::kCodeNoPeer);
    return false;
  }

  // The sum of the HTTP peers' speed averages the last tick took.
  uint64_t LastSpeed() const {
    uint64_t speed = 0;
    for (const auto& peer : task_->GetPeers()) speed += peer->GetSpeedCounter().GetAverage();
    return speed;
  }

  CHttpDownloadPeer* Peer(size_t i) const {
    return static_cast<CHttpDownloadPeer*>(task_->GetPeers()[i].get());
  }

  bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = 60000) {
    return RunLoopUntil(loop_, done, timeoutMs);
  }
  bool RunUntilEnded(uint32_t timeoutMs = 120000) {
    return RunUntil([this] { return task_ == nullptr; }, timeoutMs);
  }

  CMessageLoop loop_;
  std::unique_ptr<CHttpMgr> mgr_;
  std::shared_ptr<CCurlWorkshop> workshop_;
  TempDir dir_{"nrob-task-"};
  std::string finalPath_ = dir_.Join("game.pkg");
  std::string dataPath_ = finalPath_ + ".nrdt";
  std::string metaPath_ = dataPath_ + ".nrmt";
  std::unique_ptr<CDownloadTask> task_;
  std::shared_ptr<CTaskLogRecord> record_;
  Ends ends_;  // (et, ec) of the completion callback
};

}  // namespace nrob::test
