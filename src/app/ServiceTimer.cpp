#include "app/ServiceTimer.h"

#include "http/HttpLayer.h"
#include "http/HttpMgr.h"

namespace nrob {

CServiceTimer::CServiceTimer(CMessageLoop* loop)
    : loop_(loop != nullptr ? loop : &CMessageLoop::Instance()) {}

CServiceTimer::~CServiceTimer() { Stop(); }

bool CServiceTimer::Start() {
  ticks_ = 0;
  running_ = loop_->SetTimer(kNoTarget, kTimerId, kPeriodMs, &CServiceTimer::OnTimer, this);
  return running_;
}

void CServiceTimer::Stop() {
  if (!running_) return;
  loop_->KillTimer(kNoTarget, kTimerId);
  running_ = false;
}

void CServiceTimer::OnTimer(TargetHandle, uint32_t, void* self) { static_cast<CServiceTimer*>(self)->Tick(); }

void CServiceTimer::Tick() {
  const bool checkStalls = ticks_ % 2 == 0;
  ++ticks_;
  // Each scheduler is looked up again before every call: a request's end may
  // run code that stops a layer.
  if (checkStalls) {
    if (CHttpMgr* command = CommandHttpMgr()) command->CheckStalls();
    if (CHttpMgr* download = DownloadHttpMgr()) download->CheckStalls();
  }
  if (CHttpMgr* command = CommandHttpMgr()) command->CheckRetries();
  if (CHttpMgr* download = DownloadHttpMgr()) download->CheckRetries();
}

}  // namespace nrob
