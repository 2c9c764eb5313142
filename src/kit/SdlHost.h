#pragma once

// Joins SDL to the main thread's message loop: SDL's event queue becomes the
// loop's waiter (a post from a worker pushes an SDL event, which ends the
// wait) and the loop's external pump hands SDL events to their windows and
// repaints the windows that changed. SDL catches no signal, and its quit
// event becomes a close request (CCloseRequest) like SIGINT and SIGTERM.
// One per process; main thread only, except that the waiter's Wake may be
// called from any thread.

#include <SDL.h>

#include <map>
#include <string>

namespace nrob {

class CWindowImplBase;

class CSdlHost {
 public:
  static CSdlHost& Instance();

  // Starts SDL video (software rendering; SDL_VIDEODRIVER picks the
  // backend, "offscreen" needs no display), fonts and PNG loading, and plugs
  // into CMessageLoop::Instance(). False, with a log line, when there is no
  // usable display. Calling it again is harmless.
  bool Start();
  // Unplugs from the loop and shuts SDL down; only with no window left.
  void Stop();
  bool IsStarted() const { return started_; }

  void Register(CWindowImplBase* window, uint32_t sdlWindowId);
  void Unregister(uint32_t sdlWindowId);
  // The first window whose class name is `className`, or null.
  CWindowImplBase* FindWindow(const std::string& className) const;
  size_t WindowCount() const { return windows_.size(); }

  // Handles every queued SDL event, then repaints changed windows. Re-entrant:
  // a handler may run a nested loop that pumps again.
  void Pump();
  // The registered SDL event type that only wakes the loop.
  uint32_t WakeEventType() const { return wakeEvent_; }

 private:
  CSdlHost() = default;

  bool started_ = false;
  uint32_t wakeEvent_ = 0;
  std::map<uint32_t, CWindowImplBase*> windows_;  // by SDL window id; not owned
};

}  // namespace nrob
