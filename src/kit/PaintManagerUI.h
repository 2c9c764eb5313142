#pragma once

// The heart of one window: its control tree, fonts and the window attributes
// of its layout; it routes input to the controls (hot, pressed and focused
// control), runs the control timers on the message loop, raises
// notifications to the window and repaints when something changed.
// Main thread only.

#include <SDL.h>
#include <SDL_ttf.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/Control.h"
#include "kit/UIDefs.h"
#include "kit/UIGeometry.h"
#include "platform/MessageLoop.h"

namespace nrob {

class CPainter;
class CSkinArchive;

class CPaintManagerUI {
 public:
  CPaintManagerUI();
  ~CPaintManagerUI();
  CPaintManagerUI(const CPaintManagerUI&) = delete;
  CPaintManagerUI& operator=(const CPaintManagerUI&) = delete;

  // `window` and `notifier` are not owned; `target` is the window's message
  // target, on which control timers run. Any may be null (a tree without a
  // window, as in layout tests).
  void Init(SDL_Window* window, INotifyUI* notifier, TargetHandle target);
  SDL_Window* GetWindow() const { return window_; }

  void AttachRoot(std::unique_ptr<CControlUI> root);
  CControlUI* GetRoot() const { return root_.get(); }
  CControlUI* FindControl(const std::string& name) const;
  // The control under a window point that takes the mouse, or null.
  CControlUI* FindControlAt(int x, int y) const;
  std::vector<CControlUI*> ControlsOfGroup(const std::string& group) const;

  // --- window attributes of the layout
  UISize initSize;
  UISize minInfo;
  UISize maxInfo;
  // Caption band: left, top, right inset from the right edge, bottom (height).
  UIRect caption;
  UISize roundCorner;
  std::string shadowImage;
  UIRect shadowCorner;
  bool showShadow = false;

  // The caption band holds the point and no interactive control is there.
  bool InCaption(int x, int y) const;

  // --- fonts: ids of the layout, -1 = the default font
  bool AddFont(int id, const std::string& name, int size, bool bold, bool underline, bool italic,
               bool isDefault);
  // Never null while the font file can be opened: unknown ids give the default font.
  TTF_Font* GetFont(int id);
  int TextWidth(TTF_Font* font, const std::string& text) const;
  // Every character of `text` has a glyph in font `id` (no missing-glyph boxes).
  bool FontCovers(int id, const std::string& text);

  // --- drawing
  void Invalidate();
  void NeedUpdate();
  bool IsDirty() const { return dirty_; }
  // Times something asked for a redraw: a test reads it to see that a
  // setter that changes nothing does not redraw.
  uint64_t InvalidateCount() const { return invalidateCount_; }
  // Lays out (when needed) and draws the whole tree for a client area of `size`.
  void Paint(CPainter& painter, UISize size);
  // Lays out now for a client area of `size` without drawing.
  void Layout(UISize size);

  // --- input
  // One SDL event of this window; false when it is not an input event.
  bool HandleEvent(const SDL_Event& event);
  // While false the window takes no mouse or key input (a modal box is open).
  void SetInputEnabled(bool enabled);
  bool IsInputEnabled() const { return inputEnabled_; }
  // Move the window from mouse events on the caption band (no window manager to do it).
  void SetManualDrag(bool enabled) { manualDrag_ = enabled; }
  CControlUI* GetFocus() const { return focus_; }
  void SetFocus(CControlUI* control);
  CControlUI* GetHot() const { return hot_; }
  void SetTextInputRect(const UIRect& rect);

  // --- notifications and timers
  void SendNotify(CControlUI* control, const char* type, uintptr_t wParam = 0, intptr_t lParam = 0);
  bool SetTimer(CControlUI* control, uint32_t id, uint32_t periodMs);
  bool KillTimer(CControlUI* control, uint32_t id);

  // A control that is going away or cannot take input any more; `destroyed`
  // also drops its timers.
  void ForgetControl(CControlUI* control, bool destroyed = true);

 private:
  struct ControlTimer {
    CControlUI* control;
    uint32_t id;
  };
  static void OnLoopTimer(TargetHandle target, uint32_t key, void* userData);
  void SetHot(CControlUI* control);
  void OnMouseMove(int x, int y);
  void OnButtonDown(int x, int y);
  void OnButtonUp(int x, int y);

  SDL_Window* window_ = nullptr;
  INotifyUI* notifier_ = nullptr;
  TargetHandle target_ = kNoTarget;
  std::unique_ptr<CControlUI> root_;
  struct FontEntry {
    TTF_Font* font;
    int size;
  };
  std::map<int, FontEntry> fonts_;
  int defaultFont_ = -1;
  TTF_Font* fallbackFont_ = nullptr;
  bool dirty_ = true;
  bool needUpdate_ = true;
  uint64_t invalidateCount_ = 0;
  UISize laidOutSize_;
  CControlUI* hot_ = nullptr;
  CControlUI* pressed_ = nullptr;
  CControlUI* focus_ = nullptr;
  bool inputEnabled_ = true;
  bool manualDrag_ = false;
  bool dragging_ = false;
  int dragStartX_ = 0;  // screen pixels of the press
  int dragStartY_ = 0;
  int dragWindowX_ = 0;  // window position at the press
  int dragWindowY_ = 0;
  std::map<uint32_t, ControlTimer> timers_;  // loop timer id -> control timer
  uint32_t nextTimerKey_ = 0x40000000u;
};

}  // namespace nrob
