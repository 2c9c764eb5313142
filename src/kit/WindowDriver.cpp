/*
 * Synthesizes user input for one window. Mouse, key and text actions are built as SDL events
 * carrying the window's SDL id and pushed onto SDL's queue, where the host's pump delivers them in
 * order. RunUntil runs the message loop one level deeper until a condition holds: one thread timer
 * polls the condition every 10 ms and a second acts as the time limit. Flush and After build on
 * that loop and its timers. All three draw timer ids from one counter.
 */
#include "kit/WindowDriver.h"

#include <algorithm>

#include <cstring>
#include <map>
#include <memory>

#include "kit/Control.h"
#include "kit/WindowImplBase.h"
#include "platform/MessageLoop.h"

namespace nrob {

namespace {

// How often RunUntil re-checks its condition while the loop runs.
constexpr uint32_t kCheckPeriodMs = 10;

// Thread-timer ids of the driver, far from any the program uses.
uint32_t NextTimerId() {
  // Each call takes the next id and ids are never handed out twice, so a killed timer's id cannot
  // clash with a later one.
  static uint32_t next = 0x7E000000u;
  return next++;
}

// Lives on RunUntil's stack and reaches both timer callbacks as their data pointer. depth is the
// loop level that RunUntil's own Run executes at.
struct RunState {
  const std::function<bool()>* done;
  int depth;
  bool met = false;
};

// After's actions by timer id, created on first use.
std::map<uint32_t, std::function<void()>>& Pending() {
  static std::map<uint32_t, std::function<void()>> pending;
  return pending;
}

}  // namespace

SDL_Point CWindowDriver::CenterOf(const CControlUI* control) {
  // A missing control gives {-1,-1}, which ClickControl reads as "not found".
  if (control == nullptr) return SDL_Point{-1, -1};
  const UIRect& r = control->GetPos();
  return SDL_Point{r.left + r.Width() / 2, r.top + r.Height() / 2};
}

SDL_Point CWindowDriver::CenterOf(const std::string& controlName) const {
  return CenterOf(window_.GetPaintManager().FindControl(controlName));
}

void CWindowDriver::Push(SDL_Event& event) { SDL_PushEvent(&event); }

void CWindowDriver::MouseMove(int x, int y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = SDL_GetWindowID(window_.GetSdlWindow());
  e.motion.x = x;
  e.motion.y = y;
  Push(e);
}

namespace {

// A left-button event of `type` (down or up) at x, y in `window`.
SDL_Event LeftButtonEvent(SDL_Window* window, uint32_t type, int x, int y) {
  SDL_Event e{};
  e.type = type;
  e.button.windowID = SDL_GetWindowID(window);
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  e.button.x = x;
  e.button.y = y;
  return e;
}

}  // namespace

void CWindowDriver::MouseDown(int x, int y) {
  SDL_Event e = LeftButtonEvent(window_.GetSdlWindow(), SDL_MOUSEBUTTONDOWN, x, y);
  Push(e);
}

void CWindowDriver::MouseUp(int x, int y) {
  SDL_Event e = LeftButtonEvent(window_.GetSdlWindow(), SDL_MOUSEBUTTONUP, x, y);
  Push(e);
}

void CWindowDriver::Click(int x, int y) {
  MouseMove(x, y);
  MouseDown(x, y);
  MouseUp(x, y);
}

bool CWindowDriver::ClickControl(const std::string& name) {
  SDL_Point p = CenterOf(name);
  if (p.x < 0) return false;
  Click(p.x, p.y);
  return true;
}

void CWindowDriver::TextInput(const std::string& utf8) {
  // One event holds at most 31 bytes: longer text comes in several events,
  // cut between characters, as SDL itself delivers it.
  constexpr size_t kMaxBytes = sizeof(SDL_TextInputEvent::text) - 1;
  size_t at = 0;
  while (at < utf8.size()) {
    // end moves back over continuation bytes (10xxxxxx) so a chunk never splits a UTF-8 character.
    // For example, with 31-byte chunks and a 3-byte character starting at byte 30, the first event
    // carries 30 bytes and the next starts at that character.
    size_t end = std::min(utf8.size(), at + kMaxBytes);
    while (end < utf8.size() && end > at && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    // The event is zeroed, so the at most 31 copied bytes are always followed by a terminating
    // NUL.
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(window_.GetSdlWindow());
    std::memcpy(e.text.text, utf8.data() + at, end - at);
    Push(e);
    at = end;
  }
}

void CWindowDriver::TextEditing(const std::string& utf8, int caret) {
  SDL_Event e{};
  e.type = SDL_TEXTEDITING;
  e.edit.windowID = SDL_GetWindowID(window_.GetSdlWindow());
  // Preedit text longer than the event's buffer is truncated to fit this single event; the zeroed
  // event keeps it terminated.
  std::strncpy(e.edit.text, utf8.c_str(), sizeof e.edit.text - 1);
  e.edit.start = caret;
  Push(e);
}

void CWindowDriver::KeyDown(SDL_Keycode key, uint16_t mods) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.windowID = SDL_GetWindowID(window_.GetSdlWindow());
  e.key.state = SDL_PRESSED;
  e.key.keysym.sym = key;
  e.key.keysym.mod = mods;
  Push(e);
}

bool CWindowDriver::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  CMessageLoop& loop = CMessageLoop::Instance();
  // Called at depth 0, the Run below executes at depth 1, while a modal box's nested run inside it
  // would sit at depth 2.
  RunState state{&done, loop.Depth() + 1};
  uint32_t checkId = NextTimerId();
  uint32_t failId = NextTimerId();
  loop.SetTimer(
      kNoTarget, checkId, kCheckPeriodMs,
      [](TargetHandle, uint32_t, void* data) {
        auto* s = static_cast<RunState*>(data);
        CMessageLoop& l = CMessageLoop::Instance();
        // Only this run's own level: a check must not end a modal box's run.
        if (!s->met && l.Depth() == s->depth && (*s->done)()) {
          s->met = true;
          l.Quit(0);
        }
      },
      &state);
  // The limit ends whatever run is innermost; a modal box then closes
  // itself and passes the quit outward until this run ends.
  loop.SetTimer(
      kNoTarget, failId, timeoutMs,
      [](TargetHandle, uint32_t, void* data) {
        auto* s = static_cast<RunState*>(data);
        CMessageLoop& l = CMessageLoop::Instance();
        // The limit quits any level at or below this run's. met stays false, so RunUntil returns
        // false.
        if (l.Depth() >= s->depth) l.Quit(0);
      },
      &state);
  // When the condition already holds, the loop is not entered and success is reported at once.
  if (!done())
    loop.Run();
  else
    state.met = true;
  // Both timers must be killed before returning, because their data points at state in this stack
  // frame.
  loop.KillTimer(kNoTarget, checkId);
  loop.KillTimer(kNoTarget, failId);
  return state.met;
}

bool CWindowDriver::Flush(uint32_t timeoutMs) {
  return RunUntil(
      [this] {
        // With a null array, peeking counts the queued events of every type. Flush is done only
        // when SDL's queue is empty, wake events included, and the window has nothing left to
        // repaint.
        return SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 0 &&
               !window_.NeedsRender();
      },
      timeoutMs);
}

void CWindowDriver::After(uint32_t delayMs, std::function<void()> action) {
  uint32_t id = NextTimerId();
  Pending()[id] = std::move(action);
  CMessageLoop::Instance().SetTimer(kNoTarget, id, delayMs, [](TargetHandle, uint32_t timerId, void*) {
    // Killing the timer first makes it fire once. The action is moved out and erased before it
    // runs, so it may call After again or run a nested loop without touching this entry.
    CMessageLoop::Instance().KillTimer(kNoTarget, timerId);
    auto it = Pending().find(timerId);
    // An id with no action left is ignored.
    if (it == Pending().end()) return;
    std::function<void()> run = std::move(it->second);
    Pending().erase(it);
    run();
  });
}

}  // namespace nrob
