#pragma once

// What passes between the kit's parts: input events for controls and the
// notifications a window receives from its controls.

#include <cstdint>
#include <string>

namespace nrob {

class CControlUI;

// Notification types as the windows compare them.
inline constexpr const char* kNotifyClick = "click";
inline constexpr const char* kNotifyTextChanged = "textchanged";
inline constexpr const char* kNotifyTimer = "timer";
inline constexpr const char* kNotifySelectChanged = "selectchanged";

struct TNotifyUI {
  std::string sType;
  CControlUI* pSender = nullptr;  // not owned; lives in the window's tree
  uintptr_t wParam = 0;           // "timer": the control's timer id
  intptr_t lParam = 0;
};

class INotifyUI {
 public:
  virtual ~INotifyUI() = default;
  virtual void Notify(TNotifyUI& msg) = 0;
};

enum class UIEvent {
  kMouseEnter,
  kMouseLeave,
  kMouseMove,
  kButtonDown,
  kButtonUp,
  kSetFocus,
  kKillFocus,
  kKeyDown,
  kTextInput,    // committed text (UTF-8) in `text`
  kTextEditing,  // IME preedit text in `text`, caret at `key` (characters)
  kTimer,        // `key` is the control's timer id
};

struct TEventUI {
  explicit TEventUI(UIEvent t, int px = 0, int py = 0) : type(t), x(px), y(py) {}
  UIEvent type;
  int x = 0;  // window pixels, for mouse events
  int y = 0;
  int key = 0;        // SDL key code for kKeyDown
  uint16_t mods = 0;  // SDL key modifiers
  std::string text;
};

}  // namespace nrob
