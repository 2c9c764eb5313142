// Downloads one URL into a final path with one download task and exits 0 when
// the task completed, 1 when it ended otherwise, 2 on bad arguments. The
// resume test kills it with SIGKILL at random moments and starts it again.
//
// engine_resume_child <url> <spare ips> <final path> <size in bytes>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/DownloadTask.h"
#include "http/CurlWorkshop.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {
namespace {

constexpr uint32_t kRetryTimerId = 0x7B51;
constexpr uint32_t kStallTimerId = 0x7B52;
constexpr uint32_t kTickTimerId = 0x7B53;

// Plays the task queue for one task: ticks it once a second, routes the
// peers' events to it and quits the loop when the task removes itself.
class ResumeChild : public IDownloadPeerEvents {
 public:
  int Run(const DownloadTaskParams& params) {
    InitMainThreadDispatcher(&loop_);
    mgr_ = std::make_unique<CHttpMgr>();
    workshop_ = std::make_shared<CCurlWorkshop>();
    if (!workshop_->Init() || !workshop_->Start()) {
      std::fprintf(stderr, "the transfer workshop did not start\n");
      return 1;
    }
    loop_.SetTimer(
        kNoTarget, kRetryTimerId, 500,
        [](TargetHandle, uint32_t, void* self) { static_cast<ResumeChild*>(self)->mgr_->CheckRetries(); },
        this);
    loop_.SetTimer(
        kNoTarget, kStallTimerId, 1000,
        [](TargetHandle, uint32_t, void* self) { static_cast<ResumeChild*>(self)->mgr_->CheckStalls(); },
        this);
    loop_.SetTimer(
        kNoTarget, kTickTimerId, 1000,
        [](TargetHandle, uint32_t, void* self) { static_cast<ResumeChild*>(self)->Tick(); }, this);

    task_ = std::make_unique<CDownloadTask>(params, mgr_.get(), workshop_.get(), this);
    task_->SetCompletionCallback([this](uintptr_t, int32_t, int32_t ec) { endCode_ = ec; });
    task_->SetRemover([this](CDownloadTask*) {
      task_.reset();
      loop_.Quit(0);
    });
    task_->StartTask();  // may end the task at once (already complete, bad size)
    if (task_) loop_.Run();

    loop_.KillTimer(kNoTarget, kRetryTimerId);
    loop_.KillTimer(kNoTarget, kStallTimerId);
    loop_.KillTimer(kNoTarget, kTickTimerId);
    task_.reset();
    workshop_->Stop(UINT32_MAX);
    workshop_->UnInit();
    workshop_.reset();
    mgr_->DetachAll();
    mgr_.reset();
    ShutdownMainThreadDispatcher();
    if (endCode_ != CDownloadTask::kCodeSuccess) std::fprintf(stderr, "the task ended with %d\n", endCode_);
    return endCode_ == CDownloadTask::kCodeSuccess ? 0 : 1;
  }

  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                   const ProtoValue& payload) override {
    if (task_) task_->OnPeerEvent(peer, type, a, b, payload);
  }

 private:
  void Tick() {
    if (task_ && !task_->OnTimer()) task_->OnTaskCompleted(CDownloadTask::kCodeNoPeer);
  }

  CMessageLoop loop_;
  std::unique_ptr<CHttpMgr> mgr_;
  std::shared_ptr<CCurlWorkshop> workshop_;
  std::unique_ptr<CDownloadTask> task_;
  int32_t endCode_ = -1;  // none yet
};

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <url> <spare ips> <final path> <size in bytes>\n", argv[0]);
    return 2;
  }
  char* end = nullptr;
  const long long size = std::strtoll(argv[4], &end, 10);
  if (end == argv[4] || *end != '\0' || size <= 0) {
    std::fprintf(stderr, "bad size: %s\n", argv[4]);
    return 2;
  }
  nrob::DownloadTaskParams params;
  params.url = argv[1];
  params.spareIps = argv[2];
  params.fullName = argv[3];
  params.fileHash = "resume-child";
  params.expectedSize = size;
  nrob::ResumeChild child;
  return child.Run(params);
}
