/*
 * Implements a single-process message loop. All its state (targets, queue, timers, class and
 * message names, quit request and waiter) is kept under one mutex. Callbacks are always called
 * after the lock is released, with a copy of the target taken while it was held, so procedures may
 * call back into the loop. Run alternates between firing the earliest due timer and dispatching
 * the oldest posted message. When it has nothing to do, it waits in the shared waiter for a time
 * computed from the timers. Post, Quit and SetTimer wake that waiter so that a blocked loop takes
 * another turn.
 */
#include "platform/MessageLoop.h"

#include <algorithm>
#include <cassert>

#include "platform/Clock.h"
#include "platform/HeadlessWaiter.h"

namespace nrob {

namespace {

// Signed distance from `from` to `to` on the wrapping 32-bit tick scale.
int32_t TickDiff(uint32_t to, uint32_t from) { return static_cast<int32_t>(to - from); }

// Only A-Z are changed; other bytes, including those of UTF-8 multibyte characters, stay as they
// are.
std::string AsciiLower(const std::string& text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

// Starts with the headless waiter and the system tick clock; SetWaiter and SetClock can replace
// them.
CMessageLoop::CMessageLoop() : waiter_(std::make_shared<CHeadlessWaiter>()), clock_(&GetTickCount32) {
  // The process's loop may be made by a worker's first post: the loop thread
  // is the one that first makes a loop-thread-only call.
  loopThread_.DetachFromThread();
}

CMessageLoop::~CMessageLoop() = default;

// A function-local static, built by the first caller on any thread.
CMessageLoop& CMessageLoop::Instance() {
  static CMessageLoop loop;
  return loop;
}

TargetHandle CMessageLoop::CreateTarget(TargetProc procedure, void* userData) {
  NROB_CHECK_ON_THREAD(loopThread_);
  assert(procedure != nullptr);
  if (procedure == nullptr) return kNoTarget;
  std::lock_guard lock(mutex_);
  // Handles start at 1 and only grow, so none is ever kNoTarget (0) or reused.
  TargetHandle handle = nextTarget_++;
  targets_.emplace(handle, Target{procedure, userData, std::string()});
  return handle;
}

bool CMessageLoop::RegisterTargetClass(const std::string& name, TargetProc procedure) {
  NROB_CHECK_ON_THREAD(loopThread_);
  if (name.empty() || procedure == nullptr) return false;
  std::lock_guard lock(mutex_);
  // emplace leaves an existing class alone and reports false, so a taken name cannot be rebound.
  return classes_.emplace(AsciiLower(name), procedure).second;
}

bool CMessageLoop::UnregisterTargetClass(const std::string& name) {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::string key = AsciiLower(name);
  std::lock_guard lock(mutex_);
  // A class stays registered while any target made from it lives; this check scans all targets.
  for (const auto& [handle, target] : targets_) {
    if (target.className == key) return false;
  }
  return classes_.erase(key) != 0;
}

bool CMessageLoop::IsTargetClass(const std::string& name) const {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::lock_guard lock(mutex_);
  return classes_.count(AsciiLower(name)) != 0;
}

TargetHandle CMessageLoop::CreateTargetOfClass(const std::string& name, void* userData) {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::string key = AsciiLower(name);
  std::lock_guard lock(mutex_);
  auto it = classes_.find(key);
  if (it == classes_.end()) return kNoTarget;
  TargetHandle handle = nextTarget_++;
  targets_.emplace(handle, Target{it->second, userData, std::move(key)});
  return handle;
}

void* CMessageLoop::GetUserData(TargetHandle target) const {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::lock_guard lock(mutex_);
  auto it = targets_.find(target);
  return it == targets_.end() ? nullptr : it->second.userData;
}

bool CMessageLoop::SetUserData(TargetHandle target, void* userData) {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::lock_guard lock(mutex_);
  auto it = targets_.find(target);
  if (it == targets_.end()) return false;
  it->second.userData = userData;
  return true;
}

bool CMessageLoop::DestroyTarget(TargetHandle target) {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::lock_guard lock(mutex_);
  if (targets_.erase(target) == 0) return false;
  // Its queued messages and timers go with it, so nothing is delivered later for a handle that is
  // gone.
  std::erase_if(queue_, [target](const Message& m) { return m.target == target; });
  std::erase_if(timers_, [target](const auto& entry) { return entry.first.first == target; });
  return true;
}

bool CMessageLoop::IsTarget(TargetHandle target) const {
  std::lock_guard lock(mutex_);
  return targets_.count(target) != 0;
}

bool CMessageLoop::PostMessage(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  std::shared_ptr<IWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (targets_.count(target) == 0) return false;
    queue_.push_back(Message{target, msg, wparam, lparam});
    // The waiter is copied under the lock; the shared_ptr keeps it alive through Wake even if
    // SetWaiter replaces it at the same time.
    waiter = waiter_;
  }
  // Woken outside the lock: a waiter may take locks of its own.
  waiter->Wake();
  return true;
}

intptr_t CMessageLoop::SendMessage(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  NROB_CHECK_ON_THREAD(loopThread_);
  // The target is copied under the lock and the procedure is called without it, so the procedure
  // may post, send or destroy targets.
  Target found{};
  {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(target);
    if (it == targets_.end()) return 0;
    found = it->second;
  }
  return found.procedure(target, msg, wparam, lparam, found.userData);
}

uint32_t CMessageLoop::RegisterMessage(const std::string& name) {
  if (name.empty()) return 0;
  std::string key = AsciiLower(name);
  std::lock_guard lock(mutex_);
  auto it = registered_.find(key);
  if (it != registered_.end()) return it->second;
  // 0xC000..0xFFFF gives 16384 ids; once they are used up, only names already registered still get
  // an id.
  if (nextRegistered_ > kLastRegisteredMessage) return 0;
  uint32_t id = nextRegistered_++;
  registered_.emplace(std::move(key), id);
  return id;
}

bool CMessageLoop::SetTimer(TargetHandle target, uint32_t id, uint32_t periodMs, TimerProc proc,
                            void* userData) {
  NROB_CHECK_ON_THREAD(loopThread_);
  if (target == kNoTarget && proc == nullptr) return false;
  // Kept below 2^31 so that due times compare correctly across the wrap.
  uint32_t period = std::clamp<uint32_t>(periodMs, kMinTimerPeriodMs, 0x7FFFFFFFu);
  uint32_t now = clock_.load()();
  std::shared_ptr<IWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (target != kNoTarget && targets_.count(target) == 0) return false;
    // Assigning by key replaces an existing timer with the same (target, id) and counts its first
    // due time from now.
    timers_[TimerKey{target, id}] = Timer{period, now + period, proc, userData};
    waiter = waiter_;
  }
  // A loop blocked until an older, later due time must recompute its wait.
  waiter->Wake();
  return true;
}

bool CMessageLoop::KillTimer(TargetHandle target, uint32_t id) {
  NROB_CHECK_ON_THREAD(loopThread_);
  std::lock_guard lock(mutex_);
  return timers_.erase(TimerKey{target, id}) != 0;
}

int CMessageLoop::Run() {
  NROB_CHECK_ON_THREAD(loopThread_);
  // The count of active Run calls; a nested run of a modal window raises it to 2.
  ++depth_;
  int exitCode = 0;
  for (;;) {
    if (TakeQuit(exitCode)) break;
    if (pump_) pump_();
    // One timer and one message a turn: a flood of posts cannot starve the
    // timers, nor a slow timer the posts.
    bool worked = FireOneDueTimer(clock_.load()());
    // Checked again because a timer callback may have called Quit; that run then ends before a
    // message is dispatched.
    if (TakeQuit(exitCode)) break;
    if (DispatchOneMessage()) worked = true;
    if (worked) continue;
    std::shared_ptr<IWaiter> waiter;
    uint32_t timeout;
    {
      std::lock_guard lock(mutex_);
      // Rechecked under the lock: work that came after the dispatch turns the loop again instead
      // of waiting.
      if (quitPending_ || !queue_.empty()) continue;
      timeout = MsUntilNextTimer(clock_.load()());
      waiter = waiter_;
    }
    // 0 means a timer is already due, so there is no wait; with no timers at all the wait is
    // kWaitInfinite.
    if (timeout != 0) waiter->Wait(timeout);
  }
  --depth_;
  return exitCode;
}

void CMessageLoop::Quit(int exitCode) {
  std::shared_ptr<IWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    quitPending_ = true;
    quitCode_ = exitCode;
    waiter = waiter_;
  }
  waiter->Wake();
}

void CMessageLoop::Wake() { CurrentWaiter()->Wake(); }

size_t CMessageLoop::PendingMessages() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void CMessageLoop::SetWaiter(std::shared_ptr<IWaiter> waiter) {
  NROB_CHECK_ON_THREAD(loopThread_);
  if (!waiter) waiter = std::make_shared<CHeadlessWaiter>();
  std::lock_guard lock(mutex_);
  waiter_ = std::move(waiter);
}

void CMessageLoop::SetExternalPump(std::function<void()> pump) {
  NROB_CHECK_ON_THREAD(loopThread_);
  pump_ = std::move(pump);
}

void CMessageLoop::SetClock(TickClock clock) {
  NROB_CHECK_ON_THREAD(loopThread_);
  clock_ = clock != nullptr ? clock : &GetTickCount32;
}

bool CMessageLoop::TakeQuit(int& exitCode) {
  std::lock_guard lock(mutex_);
  if (!quitPending_) return false;
  quitPending_ = false;
  // Taking the quit clears it, so an outer Run around a nested one keeps going.
  exitCode = quitCode_;
  return true;
}

bool CMessageLoop::FireOneDueTimer(uint32_t now) {
  TimerKey key{};
  TimerProc proc = nullptr;
  void* userData = nullptr;
  Target target{};
  {
    std::lock_guard lock(mutex_);
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // A negative distance means the timer's due time is still ahead of `now`.
      if (TickDiff(now, it->second.due) < 0) continue;
      // The earliest due time wins, e.g. with now = 100 and due times 90 and 95, the timer due at
      // 90 fires.
      if (due == timers_.end() || TickDiff(it->second.due, due->second.due) < 0) due = it;
    }
    if (due == timers_.end()) return false;
    // The next tick counts from this turn, whatever the lateness: no catch-up burst.
    due->second.due = now + due->second.periodMs;
    key = due->first;
    proc = due->second.proc;
    userData = due->second.userData;
    if (proc == nullptr) {
      auto it = targets_.find(key.first);
      // The tick is still counted as work, so Run does not wait this turn.
      if (it == targets_.end()) return true;
      target = it->second;
    }
  }
  if (proc != nullptr) {
    proc(key.first, key.second, userData);
  } else {
    // A timer without a proc reaches the target's procedure as kMsgTimer with the timer id in
    // wparam.
    target.procedure(key.first, kMsgTimer, key.second, 0, target.userData);
  }
  return true;
}

bool CMessageLoop::DispatchOneMessage() {
  Message message{};
  Target target{};
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    message = queue_.front();
    queue_.pop_front();
    auto it = targets_.find(message.target);
    // Destroying a target drops its messages, so this is only a safeguard.
    if (it == targets_.end()) return true;
    target = it->second;
  }
  target.procedure(message.target, message.msg, message.wparam, message.lparam, target.userData);
  return true;
}

uint32_t CMessageLoop::MsUntilNextTimer(uint32_t now) const {
  uint32_t wait = kWaitInfinite;
  for (const auto& [key, timer] : timers_) {
    // The signed distance works across the wrap, e.g. due 5 and now 0xFFFFFFFE gives 7.
    int32_t left = TickDiff(timer.due, now);
    // Any overdue timer ends the search at once, so Run does not wait.
    if (left <= 0) return 0;
    wait = std::min(wait, static_cast<uint32_t>(left));
  }
  return wait;
}

std::shared_ptr<IWaiter> CMessageLoop::CurrentWaiter() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy, so the caller's Wake runs outside the lock.
  return waiter_;
}

}  // namespace nrob
