/*
 * Keeps an unowned list of requests and starts them up to a limit of running ones, priority 1
 * before priority 0 and older before newer within a priority. AddRequest, RemoveRequest and
 * CheckRetries each end in Schedule, which runs SchedulePass per priority. Transfer callbacks find
 * the request whose current transfer sent them and forward to it. `running_` counts requests with
 * the running mark; Schedule recounts it whenever it leaves the range 0 to the limit or the list
 * size. All of it runs on the main thread.
 */
#include "http/HttpMgr.h"

#include <algorithm>

#include "http/HttpClock.h"
#include "log/Log.h"
#include "util/LogEscape.h"

namespace nrob {

namespace {

// Shared by every scheduler of the process. Main thread.
uint32_t g_requestSequence = 0;

}  // namespace

CHttpMgr::CHttpMgr(int32_t limit) : limit_(limit) {}

CHttpMgr::~CHttpMgr() = default;

CHttpBase* CHttpMgr::FindByTransfer(const CCurlBase* transfer) const {
  for (CHttpBase* request : requests_) {
    if (request->GetTransfer().get() == transfer) return request;
  }
  return nullptr;
}

bool CHttpMgr::IsKnownRequest(const CHttpBase* request) const {
  return std::find(requests_.begin(), requests_.end(), request) != requests_.end();
}

// A duplicate add only logs and hands back the key it already has; it neither renumbers the
// request nor schedules.
CHttpMgr::RequestKey CHttpMgr::AddRequest(CHttpBase* request) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (IsKnownRequest(request)) {
    NLOG_INFO("http请求重复添加 url:%s", EscapeForLog(request->GetUrl()).c_str());
    return {request->GetRequestId(), request->GetAddTime()};
  }
  request->SetRequestId(++g_requestSequence, HttpTickCount());
  requests_.push_back(request);
  // A request still waiting for a retry would be skipped by SchedulePass anyway; CheckRetries
  // schedules once its wait is released.
  if (!request->IsRetryWaiting()) Schedule();
  return {request->GetRequestId(), request->GetAddTime()};
}

// A request that was never running leaves the count alone and triggers no scheduling. An unknown
// pointer is harmless: erase finds nothing.
bool CHttpMgr::RemoveRequest(CHttpBase* request) {
  NROB_CHECK_ON_THREAD(mainThread_);
  std::erase(requests_, request);
  bool wasRunning = request->IsRunningMarked();
  request->SetRunningMark(false);
  if (wasRunning) {
    --running_;
    Schedule();
  }
  return true;
}

void CHttpMgr::Schedule() {
  NROB_CHECK_ON_THREAD(mainThread_);
  auto total = static_cast<int32_t>(requests_.size());
  // Recovery from an inconsistent count. For example, running 12 with limit 10 is recomputed from
  // the running marks before anything is started.
  if (running_ > limit_ || running_ > total || running_ < 0) {
    NLOG_INFO("CHttpMgr::Schedule() 正在运行的任务数计算出错，重新计算中 running:%d max:%d total:%d",
              running_, limit_, total);
    running_ = static_cast<int32_t>(
        std::count_if(requests_.begin(), requests_.end(), [](CHttpBase* r) { return r->IsRunningMarked(); }));
  }
  NLOG_INFO("CHttpMgr::Schedule() 调度任务 running:%d max:%d total:%d", running_, limit_, total);
  if (running_ >= limit_) {
    NLOG_INFO("CHttpMgr::Schedule() 任务数超标 running:%d max:%d total:%d", running_, limit_, total);
    return;
  }
  // Priority 0 gets a pass only when the priority 1 pass ended without filling the slots. With
  // limit 10 and 9 running, starting one priority 1 request makes it 10, so priority 0 waits.
  if (SchedulePass(1)) SchedulePass(0);
}

bool CHttpMgr::SchedulePass(int32_t priority) {
  // Requests whose start failed in this pass. One whose Done left it eligible
  // again is not retried here: the scan would otherwise never end.
  std::vector<const CHttpBase*> failed;
  size_t index = 0;
  while (index < requests_.size()) {
    CHttpBase* request = requests_[index];
    // Skips requests of the other priority, ones already running or started, ones waiting for a
    // retry, and ones whose start already failed in this pass.
    if (request->GetPriority() != priority || request->IsRunningMarked() || request->IsStarted() ||
        request->IsRetryWaiting() || std::find(failed.begin(), failed.end(), request) != failed.end()) {
      ++index;
      continue;
    }
    // Code 0 means the start succeeded, whatever the kind.
    Outcome outcome = request->Start();
    if (outcome.code == 0) {
      request->SetRunningMark(true);
      ++running_;
      ++index;
    } else {
      // Done may unlist the request or add it again for a retry: the scan
      // starts over so that no request is skipped.
      failed.push_back(request);
      if (request->IsNothingToDo(outcome)) {
        request->Done(kOutcomeOk, 0);
      } else {
        request->Done(outcome.kind, outcome.code);
      }
      NLOG_INFO("CHttpMgr::Schedule 有调度任务开始失败，重新调度");
      // Restarting at 0 rather than continuing is safe because each failed request is in `failed`
      // and cannot fail twice in one pass.
      index = 0;
    }
    // Checked after every attempt, so a full set of slots ends the pass at once and reports false.
    if (running_ >= limit_) return false;
  }
  return true;
}

void CHttpMgr::CheckRetries() {
  NROB_CHECK_ON_THREAD(mainThread_);
  bool released = false;
  for (CHttpBase* request : requests_) {
    // Only requests both waiting and due are released. One Schedule covers all of them.
    if (request->IsRetryWaiting() && request->IsRetryDue()) {
      request->SetRetryWait(false);
      released = true;
    }
  }
  if (released) Schedule();
}

void CHttpMgr::CheckStalls() {
  NROB_CHECK_ON_THREAD(mainThread_);
  // Iterates a copy because Done can unlist requests or add new ones during the loop.
  std::vector<CHttpBase*> copy = requests_;
  uint32_t now = HttpTickCount();
  for (CHttpBase* request : copy) {
    // An earlier Done may have ended (even destroyed) this one.
    if (!IsKnownRequest(request)) continue;
    uint32_t limit = request->GetStallLimit();
    uint32_t last = request->GetLastActivity();
    // A stall limit of 0 turns the check off. A last activity of 0 means none is recorded, for
    // example after an earlier stall cleared it.
    if (limit == 0 || last == 0) continue;
    auto idle = static_cast<int32_t>(now - last);
    // Example: now 5000, last 1000, limit 3000 gives idle 4000, which is over the limit, so the
    // request ends. A last activity after `now` gives idle ≤ 0 and is skipped.
    if (idle <= 0 || static_cast<uint32_t>(idle) <= limit) continue;
    // Cleared first: Done may destroy the request.
    request->SetLastActivity(0);
    request->Done(kOutcomeUser, kUserCodeStalled);
  }
}

void CHttpMgr::DetachAll() {
  NROB_CHECK_ON_THREAD(mainThread_);
  std::vector<CHttpBase*> requests;
  // Swapping empties the list first, so IsKnownRequest and FindByTransfer see no request while the
  // detached ones are reset.
  requests.swap(requests_);
  for (CHttpBase* request : requests) {
    request->SetHttpMgr(nullptr);
    request->SetWorkshop(nullptr);
    request->SetRunningMark(false);
  }
  running_ = 0;
  // Told once the list is empty: nothing they do reaches this scheduler.
  for (CHttpBase* request : requests) request->OnDetached();
}

void CHttpMgr::OnDone(CCurlBase* transfer, int32_t code) {
  NROB_CHECK_ON_THREAD(mainThread_);
  // Notifications from a transfer that no listed request currently holds are dropped. The same
  // holds for every callback below.
  if (CHttpBase* request = FindByTransfer(transfer)) request->Done(kOutcomeCurl, code);
}

void CHttpMgr::OnRecvProgress(CCurlBase* transfer, uint64_t count) {
  // Receive and send progress both arrive as the same OnProgress call, with the count cast to
  // signed 64-bit.
  if (CHttpBase* request = FindByTransfer(transfer)) request->OnProgress(static_cast<int64_t>(count));
}

void CHttpMgr::OnSendProgress(CCurlBase* transfer, uint64_t count) {
  if (CHttpBase* request = FindByTransfer(transfer)) request->OnProgress(static_cast<int64_t>(count));
}

void CHttpMgr::OnHeader(CCurlBase* transfer, int32_t status, const ProtoValue& headers,
                        const std::string& ip) {
  if (CHttpBase* request = FindByTransfer(transfer)) request->OnHttpCode(status, headers, ip);
}

void CHttpMgr::OnRemoved(CCurlBase* transfer) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (CHttpBase* request = FindByTransfer(transfer)) request->OnRemoved();
}

void CHttpMgr::OnStarted(CCurlBase* transfer) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (CHttpBase* request = FindByTransfer(transfer)) request->MarkActive();
}

}  // namespace nrob
