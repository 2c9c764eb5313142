#include "http/CurlWorkshop.h"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>

#include "http/CurlListener.h"
#include "http/HttpSettings.h"
#include "log/Log.h"
#include "platform/ThreadUtils.h"

namespace nrob {

namespace {

// The handle as the log lines always printed it: its low 32 bits in hex.
unsigned HandleText(const void* handle) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)); }

bool Contains(const std::vector<CRefPtr<CCurlBase>>& list, const CCurlBase* transfer) {
  return std::any_of(list.begin(), list.end(),
                     [transfer](const auto& entry) { return entry.get() == transfer; });
}

}  // namespace

CCurlWorkshop::~CCurlWorkshop() {
  // The worker has ended: it holds its own reference until Run returns.
  std::lock_guard lock(mutex_);
  ReleaseHandlesLocked();
  cleanUp_.clear();
}

void CCurlWorkshop::ReleaseHandlesLocked() {
  if (multi_ != nullptr) {
    for (auto& transfer : running_) {
      if (CURL* easy = transfer->TakeEasyHandle()) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
      }
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  pendingRemove_.clear();
  pendingAdd_.clear();
  running_.clear();
}

bool CCurlWorkshop::Init() {
  if (!EnsureCurlGlobalInit()) return false;
  std::lock_guard lock(mutex_);
  if (multi_ == nullptr) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
      NLOG_ERROR("CCurlWorkshop::Init curl_multi_init failed");
      return false;
    }
    NLOG_INFO("CCurlWorkshop::Init() %x", HandleText(multi_));
  }
  return true;
}

void CCurlWorkshop::UnInit() {
  // The worker must not be inside libcurl while the handles go away.
  if (IsRunning()) {
    NLOG_ERROR("CCurlWorkshop::UnInit while the worker runs: stopping it first");
    Stop(UINT32_MAX);
  }
  std::lock_guard lock(mutex_);
  NLOG_INFO("CCurlWorkshop::UnInit() %x", HandleText(multi_));
  ReleaseHandlesLocked();
}

bool CCurlWorkshop::AddTransfer(CCurlBase* transfer) {
  {
    std::lock_guard lock(mutex_);
    if (multi_ == nullptr || transfer == nullptr) return false;
    pendingAdd_.emplace_back(transfer);
    auto it = std::find_if(pendingRemove_.begin(), pendingRemove_.end(),
                           [transfer](const auto& entry) { return entry.get() == transfer; });
    if (it != pendingRemove_.end()) pendingRemove_.erase(it);
  }
  WakeUp();
  return true;
}

bool CCurlWorkshop::RemoveTransfer(CCurlBase* transfer) {
  {
    std::lock_guard lock(mutex_);
    if (multi_ == nullptr || transfer == nullptr) return false;
    pendingRemove_.emplace_back(transfer);
  }
  WakeUp();
  return true;
}

CRefPtr<CCurlHttp> CCurlWorkshop::CreateTransfer(CurlListener* listener) {
  return CRefPtr<CCurlHttp>(new CCurlHttp(this, listener));
}

bool CCurlWorkshop::Start() {
  stopRequested_.store(false, std::memory_order_release);
  return CSimpleThread::Start();
}

bool CCurlWorkshop::Stop(uint32_t timeoutMs) {
  // Our own flag first, then the wake-up: a worker woken before the base sets
  // its stop flag must still see that it is asked to end.
  stopRequested_.store(true, std::memory_order_release);
  WakeUp();
  return CSimpleThread::Stop(timeoutMs);
}

void CCurlWorkshop::WakeUp() {
  std::lock_guard lock(mutex_);
  if (multi_ != nullptr && waitMode_ == WaitMode::kPollWait) curl_multi_wakeup(multi_);
}

size_t CCurlWorkshop::PendingAddCount() const {
  std::lock_guard lock(mutex_);
  return pendingAdd_.size();
}

size_t CCurlWorkshop::RunningCount() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

size_t CCurlWorkshop::PendingRemoveCount() const {
  std::lock_guard lock(mutex_);
  return pendingRemove_.size();
}

void CCurlWorkshop::EraseAll(TransferList& list, const CCurlBase* transfer) {
  std::erase_if(list, [transfer](const auto& entry) { return entry.get() == transfer; });
}

void CCurlWorkshop::Run() {
  SetCurrentThreadName("curl workshop");
  while (!ShouldStop()) {
    int performed = Perform();
    int messages = ReadMessages();
    turns_.fetch_add(1, std::memory_order_relaxed);
    if (performed == 0 && messages == 0 && !ShouldStop()) {
      idleTurns_.fetch_add(1, std::memory_order_relaxed);
      // The poll wait already slept until there was something to do.
      if (waitMode_ == WaitMode::kSelectWait) SleepMs(kIdleSleepMs);
    }
  }
}

int CCurlWorkshop::Perform() {
  if (ShouldStop()) return 0;
  ProcessQueues();
  CURLM* multi;
  {
    std::lock_guard lock(mutex_);
    multi = multi_;
  }
  if (multi == nullptr) {
    SleepMs(kIdleSleepMs);  // not initialised: nothing can run yet
    return 0;
  }
  if (waitMode_ == WaitMode::kPollWait) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollMaxWaitMs), nullptr);
  } else {
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    int highest = -1;
    curl_multi_fdset(multi, &readSet, &writeSet, &errorSet, &highest);
    if (highest >= 0) {
      timeval wait{0, static_cast<suseconds_t>(kSelectWaitMs * 1000)};
      while (select(highest + 1, &readSet, &writeSet, &errorSet, &wait) < 0 && errno == EINTR) {
      }
    }
  }
  int running = 0;
  CURLMcode result;
  do {
    result = curl_multi_perform(multi, &running);
  } while (result == CURLM_CALL_MULTI_PERFORM);
  return running > 0 ? 1 : 0;
}

int CCurlWorkshop::ReadMessages() {
  if (ShouldStop()) return 0;
  CURLM* multi;
  {
    std::lock_guard lock(mutex_);
    multi = multi_;
  }
  if (multi == nullptr) return 0;
  int handled = 0;
  int left = 0;
  while (!ShouldStop()) {
    CURLMsg* message = curl_multi_info_read(multi, &left);
    if (message == nullptr) break;
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    // The message is only valid until its handle leaves the multi handle.
    auto code = static_cast<int32_t>(message->data.result);
    CRefPtr<CCurlBase> transfer;
    {
      std::lock_guard lock(mutex_);
      for (auto& entry : running_) {
        if (entry->GetEasyHandle() == easy) {
          transfer = entry;
          break;
        }
      }
      if (!transfer) continue;
      EraseAll(running_, transfer.get());
      EraseAll(pendingAdd_, transfer.get());
    }
    // Detach before posting: once the main thread hears OnDone, the workshop
    // no longer touches the easy handle.
    DetachEasyHandle(transfer.get());
    if (transfer->IsActive()) transfer->FlushRecvProgress();
    PostTransferDone(transfer.get(), code);
    ++handled;
  }
  return handled;
}

void CCurlWorkshop::DetachEasyHandle(CCurlBase* transfer) {
  CURL* easy = transfer->TakeEasyHandle();
  if (easy == nullptr) return;
  CURLM* multi;
  {
    std::lock_guard lock(mutex_);
    multi = multi_;
  }
  if (multi != nullptr) curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
}

void CCurlWorkshop::ProcessQueues() {
  TransferList removed;
  TransferList started;
  TransferList refused;
  {
    std::lock_guard lock(mutex_);
    for (auto& transfer : pendingAdd_) {
      if (!transfer->IsActive()) pendingRemove_.push_back(transfer);
    }
    for (auto& transfer : running_) {
      if (!transfer->IsActive()) pendingRemove_.push_back(transfer);
    }
    TransferList toRemove;
    toRemove.swap(pendingRemove_);
    for (auto& transfer : toRemove) {
      EraseAll(running_, transfer.get());
      EraseAll(pendingAdd_, transfer.get());
      // A transfer both cancelled and found inactive is reported once.
      if (Contains(cleanUp_, transfer.get())) continue;
      cleanUp_.push_back(transfer);
      removed.push_back(transfer);
    }
    TransferList toAdd;
    toAdd.swap(pendingAdd_);
    for (auto& transfer : toAdd) {
      // Handed over twice: it runs already.
      if (Contains(running_, transfer.get())) continue;
      CURL* easy = transfer->GetEasyHandle();
      CURLMcode result = CURLM_BAD_EASY_HANDLE;
      if (easy != nullptr && multi_ != nullptr) result = curl_multi_add_handle(multi_, easy);
      if (result == CURLM_OK) {
        running_.push_back(transfer);
        started.push_back(transfer);
      } else {
        NLOG_ERROR("CCurlWorkshop: transfer refused by the multi handle: %s", curl_multi_strerror(result));
        refused.push_back(transfer);
      }
    }
  }
  // Detached before the notifications go out: once the main thread hears
  // OnRemoved, the workshop no longer touches the easy handle.
  for (auto& transfer : cleanUp_) DetachEasyHandle(transfer.get());
  cleanUp_.clear();
  for (auto& transfer : removed) PostTransferRemoved(transfer.get());
  for (auto& transfer : started) PostTransferStarted(transfer.get());
  // Without this its request would wait for a notification that never comes.
  for (auto& transfer : refused) PostTransferDone(transfer.get(), CURLE_FAILED_INIT);
}

}  // namespace nrob
