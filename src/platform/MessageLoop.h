#pragma once

// The main thread's message loop: message targets (what a window or a
// message-only window is elsewhere) with a procedure and user data, posted
// messages, registered message ids, thread and target timers, quit with an exit
// code and nested runs for modal windows.
//
// Threading contract:
// - Any thread: PostMessage, Quit, Wake, RegisterMessage, IsTarget,
//   PendingMessages. A post never runs the procedure on the posting thread.
// - Loop thread only (the thread that calls Run): Run, SendMessage,
//   CreateTarget, DestroyTarget, the target classes, GetUserData, SetUserData,
//   SetTimer, KillTimer, SetWaiter,
//   SetExternalPump, SetClock. (They take the loop's lock and so do not corrupt
//   anything from another thread, but a target destroyed from another thread may
//   still be inside its procedure on the loop thread.) The loop thread is the
//   one that makes the first of these calls; the others check it
//   (platform/ThreadChecker.h).
// - Procedures, timer callbacks and the external pump run on the loop thread
//   with no lock held: they may post, set timers, destroy targets and run a
//   nested loop.
//
// One turn of Run: stop if a quit is pending; call the external pump; fire the
// earliest due timer; dispatch one posted message; when there was nothing to
// do, block in the waiter until the next timer is due or someone wakes it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/ThreadChecker.h"
#include "platform/Waiter.h"

namespace nrob {

// Opaque id of a message target; never reused while the process lives, so a
// stale handle is simply unknown.
using TargetHandle = uint64_t;
constexpr TargetHandle kNoTarget = 0;

// Message ids, numbered as the installer's window messages always were.
constexpr uint32_t kMsgClose = 0x0010;
constexpr uint32_t kMsgTimer = 0x0113;  // wparam = timer id, lparam = 0
constexpr uint32_t kMsgUser = 0x0400;
constexpr uint32_t kMsgApp = 0x8000;
constexpr uint32_t kFirstRegisteredMessage = 0xC000;
constexpr uint32_t kLastRegisteredMessage = 0xFFFF;

// Milliseconds; shorter periods are raised to it.
constexpr uint32_t kMinTimerPeriodMs = 10;

using TargetProc = intptr_t (*)(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                                void* userData);
// `target` is kNoTarget for a thread timer.
using TimerProc = void (*)(TargetHandle target, uint32_t id, void* userData);
// Milliseconds of a monotonic clock, 32-bit with wrap (GetTickCount32 by default).
using TickClock = uint32_t (*)();

class CMessageLoop {
 public:
  CMessageLoop();
  ~CMessageLoop();
  CMessageLoop(const CMessageLoop&) = delete;
  CMessageLoop& operator=(const CMessageLoop&) = delete;

  // The process's loop, the one the main thread runs.
  static CMessageLoop& Instance();

  // `procedure` must not be null; `userData` is not owned.
  TargetHandle CreateTarget(TargetProc procedure, void* userData);

  // Target classes: a name (compared without regard to ASCII case) bound to a
  // procedure, from which targets are made. Registering a name that is taken
  // fails, and so does unregistering a class while a target of it lives.
  bool RegisterTargetClass(const std::string& name, TargetProc procedure);
  bool UnregisterTargetClass(const std::string& name);
  bool IsTargetClass(const std::string& name) const;
  // kNoTarget when no class has that name.
  TargetHandle CreateTargetOfClass(const std::string& name, void* userData);

  // The target's user data; null for an unknown target.
  void* GetUserData(TargetHandle target) const;
  // False for an unknown target.
  bool SetUserData(TargetHandle target, void* userData);
  // Drops the messages still queued for it and kills its timers; false when unknown.
  bool DestroyTarget(TargetHandle target);
  bool IsTarget(TargetHandle target) const;

  // Queues the message behind the others and wakes the loop; false for an
  // unknown or destroyed target.
  bool PostMessage(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam);
  // Calls the procedure at once and returns its result; 0 for an unknown target.
  intptr_t SendMessage(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam);

  // The same id for the same name (compared without regard to ASCII case), in
  // kFirstRegisteredMessage..kLastRegisteredMessage; 0 for an empty name or
  // when the range is used up.
  uint32_t RegisterMessage(const std::string& name);

  // Periodic timer `id` of `target`, or a thread timer when `target` is
  // kNoTarget. With `proc` the timer calls proc(target, id, userData); without
  // it the target's procedure receives kMsgTimer with wparam = id (a thread
  // timer needs `proc`). Setting an existing (target, id) replaces it and
  // restarts its period. False for an unknown target or a thread timer
  // without `proc`. Ticks fire on the loop thread, the earliest due first,
  // and a late tick is not caught up: the next one is due one period after
  // the turn that fired it.
  bool SetTimer(TargetHandle target, uint32_t id, uint32_t periodMs, TimerProc proc = nullptr,
                void* userData = nullptr);
  bool KillTimer(TargetHandle target, uint32_t id);

  // Runs until Quit; returns its exit code. May be called again from a
  // procedure (a modal window): the inner run ends with its own Quit, and it
  // dispatches posted messages and timers meanwhile as the outer one would.
  int Run();
  // Ends the innermost running Run with `exitCode` at its next turn; messages
  // still queued stay for the outer level or the next Run. Given while no Run
  // is active, it ends the next Run at once.
  void Quit(int exitCode);
  // Number of Run calls active on the loop thread.
  int Depth() const { return depth_; }

  // Interrupts the waiter so that the loop takes a turn.
  void Wake();
  size_t PendingMessages() const;

  // Replaces the waiter (the window backend brings its own); null restores the headless one.
  void SetWaiter(std::shared_ptr<IWaiter> waiter);
  // Called once a turn on the loop thread, before timers and messages: where a
  // window backend handles its own events.
  void SetExternalPump(std::function<void()> pump);
  // The clock timers are measured with; null restores GetTickCount32.
  void SetClock(TickClock clock);

 private:
  struct Target {
    TargetProc procedure;
    void* userData;
    std::string className;  // lower case; "" for a target made without a class
  };
  struct Message {
    TargetHandle target;
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
  };
  struct Timer {
    uint32_t periodMs;
    uint32_t due;
    TimerProc proc;
    void* userData;
  };
  using TimerKey = std::pair<TargetHandle, uint32_t>;

  bool TakeQuit(int& exitCode);
  // Fires the earliest timer due at `now`; false when none is.
  bool FireOneDueTimer(uint32_t now);
  bool DispatchOneMessage();
  uint32_t MsUntilNextTimer(uint32_t now) const;
  std::shared_ptr<IWaiter> CurrentWaiter() const;

  mutable std::mutex mutex_;
  std::unordered_map<TargetHandle, Target> targets_;
  TargetHandle nextTarget_ = 1;
  std::deque<Message> queue_;
  std::map<TimerKey, Timer> timers_;
  std::unordered_map<std::string, uint32_t> registered_;
  // Lower-case class name -> procedure.
  std::unordered_map<std::string, TargetProc> classes_;
  uint32_t nextRegistered_ = kFirstRegisteredMessage;
  bool quitPending_ = false;
  int quitCode_ = 0;
  std::shared_ptr<IWaiter> waiter_;
  std::function<void()> pump_;
  std::atomic<TickClock> clock_;
  int depth_ = 0;  // loop thread only
  // Bound by the first loop-thread-only call.
  CThreadChecker loopThread_;
};

}  // namespace nrob
