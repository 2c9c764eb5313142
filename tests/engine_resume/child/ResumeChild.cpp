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
#include "support/DownloadLayer.h"

namespace nrob {
namespace {

constexpr uint32_t kTickTimerId = 0x7B53;

// Plays the task queue for one task: ticks it once a second, routes the
// peers' events to it and quits the loop when the task removes itself.
class ResumeChild : public IDownloadPeerEvents {
 public:
  int Run(const DownloadTaskParams& params) {
    if (!StartDownloadLayer(loop_, mgr_, workshop_)) {
      std::fprintf(stderr, "the transfer workshop did not start\n");
      StopDownloadLayer(loop_, mgr_, workshop_);
      return 1;
    }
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

    loop_.KillTimer(kNoTarget, kTickTimerId);
    task_.reset();
    StopDownloadLayer(loop_, mgr_, workshop_);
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
