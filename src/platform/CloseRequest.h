#pragma once

// A request from outside to close the program: SIGINT (Ctrl+C), SIGTERM
// (`kill`, the session's logout) or the window system's quit. Whatever its
// source, it reaches the application as one call of the handler it
// registered, on the loop thread, through a message posted to the main loop:
// it is handled between turns like any other message, also inside a modal
// window's nested run. What a close means is the handler's business.
//
// Signals: while started, SIGINT and SIGTERM have a process-wide handler, so
// any thread may take them and no signal mask is needed. The handler only
// writes the signal number into a pipe (async-signal-safe); a reader thread
// turns each number into a posted message. Workers may therefore see EINTR
// from a blocking call (the handler is installed with SA_RESTART; poll and
// select return EINTR anyway). Stopped, the signals' earlier dispositions are
// back (normally the default: the process ends).
//
// Threading: Start, Stop and IsStarted on the loop thread; Request from any
// thread.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "platform/MessageLoop.h"

namespace nrob {

// The `source` of a close that came from the window system (its quit event)
// rather than from a signal.
constexpr int kCloseFromWindowSystem = 0;

// Runs on the loop thread; `source` is SIGINT, SIGTERM or kCloseFromWindowSystem.
using CloseRequestHandler = std::function<void(int source)>;

class CCloseRequest {
 public:
  static CCloseRequest& Instance();

  // Registers `handler` (replacing an earlier one) and catches SIGINT and
  // SIGTERM. Requests that came before Start are not delivered. False, with
  // errno set, when the pipe, the reader thread or a signal handler cannot be
  // set up; nothing is caught then.
  bool Start(CloseRequestHandler handler);
  // Gives SIGINT and SIGTERM their earlier dispositions back, ends the reader
  // thread and forgets the handler; requests not handled yet are dropped.
  // Harmless when not started. May be called from the handler.
  void Stop();
  bool IsStarted() const { return started_; }

  // Queues a close request from `source` as a signal would; false (and
  // dropped) when not started.
  bool Request(int source);

 private:
  CCloseRequest() = default;

  static intptr_t TargetProc(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                             void* self);
  void ReadSignals();

  bool started_ = false;  // loop thread only
  std::atomic<TargetHandle> target_{kNoTarget};
  CloseRequestHandler handler_;  // loop thread only
  std::thread reader_;
  // The dispositions Start replaced, given back by Stop.
  bool caughtInt_ = false;
  bool caughtTerm_ = false;
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

}  // namespace nrob
