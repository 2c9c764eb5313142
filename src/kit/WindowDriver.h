#pragma once

// Drives a real window the way a user would, for tests and demos: input goes
// in as SDL events (SDL_PushEvent) at window positions, the main loop runs
// until a condition holds, and the window's pixels can be saved. Every run
// has a time limit, so a broken window fails instead of hanging.
// Main thread only.

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kit/UIGeometry.h"

namespace nrob {

class CControlUI;
class CWindowImplBase;

class CWindowDriver {
 public:
  // Not owned; must outlive the driver.
  explicit CWindowDriver(CWindowImplBase& window) : window_(window) {}

  // The centre of a control, window pixels; {-1,-1} when it is not found.
  static SDL_Point CenterOf(const CControlUI* control);
  SDL_Point CenterOf(const std::string& controlName) const;

  void MouseMove(int x, int y);
  void MouseDown(int x, int y);
  void MouseUp(int x, int y);
  // Move, press and release at one point.
  void Click(int x, int y);
  // Click at the centre of the named control; false when there is no such control.
  bool ClickControl(const std::string& name);
  // Typed text; longer than one event holds, it goes in several.
  void TextInput(const std::string& utf8);
  void TextEditing(const std::string& utf8, int caret);
  void KeyDown(SDL_Keycode key, uint16_t mods = 0);

  // Runs the main loop until `done` returns true (checked every 10 ms) or
  // `timeoutMs` passes; returns whether `done` held. A modal box opened
  // meanwhile runs inside and is not ended by this run's checks.
  static bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = 10000);
  // Runs the loop until the SDL events pushed so far are handled and the window is drawn.
  bool Flush(uint32_t timeoutMs = 10000);
  // Calls `action` once from the main loop after `delayMs`: how a test acts
  // on a modal box while its caller is blocked in ShowModal.
  static void After(uint32_t delayMs, std::function<void()> action);

 private:
  void Push(SDL_Event& event);

  CWindowImplBase& window_;
};

}  // namespace nrob
