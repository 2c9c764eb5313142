/*
 * Owns one window's control tree and the fonts of its layout, and turns SDL events into control
 * events. Mouse input moves through three pointers: hot (under the pointer), pressed (took the
 * last left press) and focus (receives text and keys). ForgetControl clears these pointers when a
 * control or one of its ancestors goes away. Control timers are loop timers on the window's
 * target, keyed in timers_ and sent back through OnLoopTimer. Init and AttachRoot come first; each
 * frame Paint lays out only when needUpdate_ is set or the size changed, then draws.
 */
#include "kit/PaintManagerUI.h"

#include "kit/FontLocator.h"
#include "kit/Painter.h"
#include "log/Log.h"

namespace nrob {

namespace {

// Point size of the fallback font, which is opened only when no layout font exists.
constexpr int kDefaultFontSize = 12;

// SDL_ttf is initialised on first use. The result is null when there is no font file, when
// initialisation fails or when the file cannot be opened, and the caller must close a returned
// font with TTF_CloseFont.
TTF_Font* OpenFont(int size, bool bold, bool underline, bool italic) {
  const FontFace& face = CjkFontFace();
  if (face.file.empty()) return nullptr;
  if (TTF_WasInit() == 0 && TTF_Init() != 0) {
    NLOG_ERROR("font: TTF_Init failed: %s", TTF_GetError());
    return nullptr;
  }
  TTF_Font* font = TTF_OpenFontIndex(face.file.c_str(), size, face.index);
  if (font == nullptr) {
    NLOG_ERROR("font: cannot open %s: %s", face.file.c_str(), TTF_GetError());
    return nullptr;
  }
  int style = TTF_STYLE_NORMAL;
  if (bold) style |= TTF_STYLE_BOLD;
  if (underline) style |= TTF_STYLE_UNDERLINE;
  if (italic) style |= TTF_STYLE_ITALIC;
  TTF_SetFontStyle(font, style);
  TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
  return font;
}

void Collect(CControlUI* node, const std::string& group, std::vector<CControlUI*>& out);

}  // namespace

CPaintManagerUI::CPaintManagerUI() = default;

// Timers are killed first because each loop timer carries this manager as its userData; the tree
// is destroyed before the fonts are closed.
CPaintManagerUI::~CPaintManagerUI() {
  if (target_ != kNoTarget) {
    for (auto& [key, timer] : timers_) CMessageLoop::Instance().KillTimer(target_, key);
  }
  timers_.clear();
  root_.reset();
  for (auto& [id, entry] : fonts_) {
    if (entry.font != nullptr) TTF_CloseFont(entry.font);
  }
  if (fallbackFont_ != nullptr) TTF_CloseFont(fallbackFont_);
}

void CPaintManagerUI::Init(SDL_Window* window, INotifyUI* notifier, TargetHandle target) {
  window_ = window;
  notifier_ = notifier;
  target_ = target;
}

void CPaintManagerUI::AttachRoot(std::unique_ptr<CControlUI> root) {
  // The move assignment frees the old tree, so these pointers into it are cleared first.
  hot_ = pressed_ = focus_ = nullptr;
  root_ = std::move(root);
  // The root is given this manager and no parent.
  if (root_) root_->SetManager(this, nullptr);
  NeedUpdate();
}

CControlUI* CPaintManagerUI::FindControl(const std::string& name) const {
  return root_ ? root_->FindControl(name) : nullptr;
}

CControlUI* CPaintManagerUI::FindControlAt(int x, int y) const {
  return root_ ? root_->FindControlAt(x, y) : nullptr;
}

namespace {
// Appends the node and then its descendants in pre-order; the group match is left to callers such
// as ClearGroup.
void Collect(CControlUI* node, const std::string& group, std::vector<CControlUI*>& out) {
  if (node == nullptr) return;
  out.push_back(node);
  for (size_t i = 0; i < node->ChildCount(); ++i) Collect(node->ChildAt(i), group, out);
}
}  // namespace

std::vector<CControlUI*> CPaintManagerUI::ControlsOfGroup(const std::string& group) const {
  std::vector<CControlUI*> all;
  Collect(root_.get(), group, all);
  return all;
}

bool CPaintManagerUI::InCaption(int x, int y) const {
  // Width of the last layout. For example, a width of 800 with caption {0,0,100,30} accepts x in
  // [0,700) and y in [0,30).
  int width = laidOutSize_.cx;
  if (!(x >= caption.left && x < width - caption.right && y >= caption.top && y < caption.bottom))
    return false;
  CControlUI* at = FindControlAt(x, y);
  // An empty spot or a non-interactive control counts as caption.
  return at == nullptr || !at->IsInteractive();
}

bool CPaintManagerUI::AddFont(int id, const std::string& name, int size, bool bold, bool underline,
                              bool italic, bool isDefault) {
  // A size outside 1..200 leaves any existing entry for this id untouched.
  if (size <= 0 || size > 200) {
    NLOG_WARN("layout: font %d (%s) has a bad size %d", id, name.c_str(), size);
    return false;
  }
  TTF_Font* font = OpenFont(size, bold, underline, italic);
  if (font == nullptr) return false;
  auto it = fonts_.find(id);
  // The new font is opened before the old one is closed, so a failed open keeps the old font of
  // this id.
  if (it != fonts_.end() && it->second.font != nullptr) TTF_CloseFont(it->second.font);
  fonts_[id] = FontEntry{font, size};
  // The first font added becomes the default unless a later one is flagged isDefault.
  if (isDefault || defaultFont_ < 0) defaultFont_ = id;
  Invalidate();
  return true;
}

// Lookup order is the exact id, then the default id, then a 12-point fallback that is opened once
// and kept until destruction.
TTF_Font* CPaintManagerUI::GetFont(int id) {
  auto it = fonts_.find(id);
  if (it != fonts_.end()) return it->second.font;
  it = fonts_.find(defaultFont_);
  if (it != fonts_.end()) return it->second.font;
  if (fallbackFont_ == nullptr) fallbackFont_ = OpenFont(kDefaultFontSize, false, false, false);
  return fallbackFont_;
}

int CPaintManagerUI::TextWidth(TTF_Font* font, const std::string& text) const {
  // Returns 0 for a null font, empty text or a failed measurement.
  if (font == nullptr || text.empty()) return 0;
  int w = 0, h = 0;
  return TTF_SizeUTF8(font, text.c_str(), &w, &h) == 0 ? w : 0;
}

// Decodes UTF-8 by hand. For example, 0xC3 0xA9 has a lead byte with 0xC3>>5 == 6, giving cp =
// 0x03 and n = 2; adding the second byte gives (0x03<<6)|0x29 = 0xE9.
bool CPaintManagerUI::FontCovers(int id, const std::string& text) {
  TTF_Font* font = GetFont(id);
  if (font == nullptr) return false;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c >> 5) == 0x6) {
      cp = c & 0x1F, n = 2;
    } else if ((c >> 4) == 0xE) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // A sequence cut off at the end of the text counts as not covered.
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Newlines and spaces need no glyph and are not checked.
    if (cp == '\n' || cp == ' ') continue;
    if (!TTF_GlyphIsProvided32(font, cp)) return false;
  }
  return true;
}

void CPaintManagerUI::Invalidate() {
  // The count grows on every request, even when the manager is already dirty.
  ++invalidateCount_;
  dirty_ = true;
}

void CPaintManagerUI::NeedUpdate() {
  // Forces the next Layout to reposition the tree even when the size is unchanged.
  needUpdate_ = true;
  Invalidate();
}

// Runs at most 3 passes. A pass repeats only if SetPos set needUpdate_ again, and it stops once
// the size matches and no request is pending.
void CPaintManagerUI::Layout(UISize size) {
  if (!root_) return;
  // Layout may hide tab pages and so ask again; that second pass changes nothing.
  for (int pass = 0; pass < 3 && (needUpdate_ || !(size == laidOutSize_)); ++pass) {
    needUpdate_ = false;
    laidOutSize_ = size;
    root_->SetPos(UIRect{0, 0, size.cx, size.cy});
  }
}

void CPaintManagerUI::Paint(CPainter& painter, UISize size) {
  Layout(size);
  // dirty_ is cleared before drawing, so an Invalidate raised during DoPaint keeps the window
  // dirty for the next frame.
  dirty_ = false;
  painter.SetClip(UIRect{0, 0, size.cx, size.cy});
  painter.FillRect(UIRect{0, 0, size.cx, size.cy}, 0xFFFFFFFF);
  if (root_) root_->DoPaint(painter);
}

// The old control gets kMouseLeave before the new one gets kMouseEnter, and both handlers already
// see hot_ set to the new control.
void CPaintManagerUI::SetHot(CControlUI* control) {
  if (control == hot_) return;
  CControlUI* old = hot_;
  hot_ = control;
  if (old != nullptr) {
    TEventUI e{UIEvent::kMouseLeave};
    old->DoEvent(e);
  }
  if (hot_ != nullptr) {
    TEventUI e{UIEvent::kMouseEnter};
    hot_->DoEvent(e);
  }
}

// Focus moves in the same order: kKillFocus to the old control, then kSetFocus to the new one.
void CPaintManagerUI::SetFocus(CControlUI* control) {
  if (control == focus_) return;
  CControlUI* old = focus_;
  focus_ = control;
  if (old != nullptr) {
    TEventUI e{UIEvent::kKillFocus};
    old->DoEvent(e);
  }
  if (focus_ != nullptr) {
    TEventUI e{UIEvent::kSetFocus};
    focus_->DoEvent(e);
  }
  // Text input (and the IME) runs only while a text field has the focus.
  if (focus_ != nullptr && focus_->IsFocusable()) {
    // Text input stops only when the old control was focusable and the new focus is null or not
    // focusable.
    SDL_StartTextInput();
  } else if (old != nullptr && old->IsFocusable()) {
    SDL_StopTextInput();
  }
}

void CPaintManagerUI::SetTextInputRect(const UIRect& rect) {
  // Converts to SDL's x, y, width and height form for the IME's text area.
  SDL_Rect r{rect.left, rect.top, rect.Width(), rect.Height()};
  SDL_SetTextInputRect(&r);
}

void CPaintManagerUI::SetInputEnabled(bool enabled) {
  // Disabling input ends a window drag, releases the pressed control at (-1,-1) and clears the hot
  // control.
  if (enabled == inputEnabled_) return;
  inputEnabled_ = enabled;
  if (!enabled) {
    dragging_ = false;
    if (pressed_ != nullptr) {
      TEventUI e{UIEvent::kButtonUp, -1, -1};
      CControlUI* p = pressed_;
      // pressed_ is cleared before the event so that a handler which re-enters the manager sees no
      // pressed control.
      pressed_ = nullptr;
      // Released outside: no click.
      p->DoEvent(e);
    }
    SetHot(nullptr);
  }
}

void CPaintManagerUI::OnMouseMove(int x, int y) {
  if (dragging_) {
    // Example: with a press at window (100,200) and pointer (10,5), the drag start is (110,205). A
    // later pointer at (30,5) is screen (130,205), which moves the window to 100+130-110 = 120,
    // 200.
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(window_, &wx, &wy);
    // Screen position of the pointer = window position + window-relative position.
    int sx = wx + x, sy = wy + y;
    SDL_SetWindowPosition(window_, dragWindowX_ + sx - dragStartX_, dragWindowY_ + sy - dragStartY_);
    return;
  }
  CControlUI* at = FindControlAt(x, y);
  // A disabled control is neither hot nor pressed.
  if (at != nullptr && !at->IsEnabled()) at = nullptr;
  SetHot(at);
  // The pressed control keeps receiving moves even after the pointer leaves it.
  if (pressed_ != nullptr) {
    TEventUI e{UIEvent::kMouseMove, x, y};
    pressed_->DoEvent(e);
  }
}

void CPaintManagerUI::OnButtonDown(int x, int y) {
  CControlUI* at = FindControlAt(x, y);
  if (at != nullptr && !at->IsEnabled()) at = nullptr;
  SetHot(at);
  // Clicking empty space or a non-focusable control drops the focus.
  if (at == nullptr || !at->IsFocusable()) SetFocus(nullptr);
  if (at == nullptr) {
    // A drag starts only on an empty spot inside the caption band, and only with manual drag on
    // and a window set.
    if (manualDrag_ && window_ != nullptr && InCaption(x, y)) {
      SDL_GetWindowPosition(window_, &dragWindowX_, &dragWindowY_);
      // The drag start is stored in screen coordinates: window position plus the point inside the
      // window.
      dragStartX_ = dragWindowX_ + x;
      dragStartY_ = dragWindowY_ + y;
      dragging_ = true;
    }
    return;
  }
  if (at->IsFocusable()) SetFocus(at);
  pressed_ = at;
  TEventUI e{UIEvent::kButtonDown, x, y};
  at->DoEvent(e);
}

void CPaintManagerUI::OnButtonUp(int x, int y) {
  // Any left release ends a window drag.
  dragging_ = false;
  CControlUI* p = pressed_;
  // Cleared before the event so that re-entry during the click handler finds no pressed control.
  pressed_ = nullptr;
  if (p == nullptr) return;
  TEventUI e{UIEvent::kButtonUp, x, y};
  // May raise "click", and the window may then change the tree or run a modal box.
  p->DoEvent(e);
}

bool CPaintManagerUI::HandleEvent(const SDL_Event& event) {
  // These event types return true even while input is disabled, and only the left button is
  // routed. Text and key events go to the focused control alone.
  switch (event.type) {
    case SDL_MOUSEMOTION:
      if (inputEnabled_) OnMouseMove(event.motion.x, event.motion.y);
      return true;
    case SDL_MOUSEBUTTONDOWN:
      if (inputEnabled_ && event.button.button == SDL_BUTTON_LEFT)
        OnButtonDown(event.button.x, event.button.y);
      return true;
    case SDL_MOUSEBUTTONUP:
      if (inputEnabled_ && event.button.button == SDL_BUTTON_LEFT) OnButtonUp(event.button.x, event.button.y);
      return true;
    case SDL_TEXTINPUT:
      if (inputEnabled_ && focus_ != nullptr) {
        TEventUI e{UIEvent::kTextInput};
        e.text = event.text.text;
        focus_->DoEvent(e);
      }
      return true;
    case SDL_TEXTEDITING:
      if (inputEnabled_ && focus_ != nullptr) {
        TEventUI e{UIEvent::kTextEditing};
        e.text = event.edit.text;
        // The editing cursor position travels in e.key.
        e.key = event.edit.start;
        focus_->DoEvent(e);
      }
      return true;
    case SDL_KEYDOWN:
      if (inputEnabled_ && focus_ != nullptr) {
        TEventUI e{UIEvent::kKeyDown};
        e.key = event.key.keysym.sym;
        e.mods = event.key.keysym.mod;
        focus_->DoEvent(e);
      }
      return true;
    case SDL_WINDOWEVENT:
      // Leaving the window clears the hot control; exposure or showing only asks for a redraw.
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) SetHot(nullptr);
      if (event.window.event == SDL_WINDOWEVENT_EXPOSED || event.window.event == SDL_WINDOWEVENT_SHOWN)
        Invalidate();
      return true;
    default:
      return false;
  }
}

void CPaintManagerUI::SendNotify(CControlUI* control, const char* type, uintptr_t wParam, intptr_t lParam) {
  // Without a notifier the notification is dropped.
  if (notifier_ == nullptr) return;
  TNotifyUI msg;
  msg.sType = type;
  msg.pSender = control;
  msg.wParam = wParam;
  msg.lParam = lParam;
  notifier_->Notify(msg);
}

void CPaintManagerUI::OnLoopTimer(TargetHandle, uint32_t key, void* userData) {
  // Static callback whose userData is the manager. A key no longer in timers_ has been killed and
  // is ignored, and the control's own timer id travels in e.key.
  auto* self = static_cast<CPaintManagerUI*>(userData);
  auto it = self->timers_.find(key);
  if (it == self->timers_.end()) return;
  TEventUI e{UIEvent::kTimer};
  e.key = static_cast<int>(it->second.id);
  it->second.control->DoEvent(e);
}

bool CPaintManagerUI::SetTimer(CControlUI* control, uint32_t id, uint32_t periodMs) {
  if (target_ == kNoTarget || control == nullptr) return false;
  // A (control, id) pair that already exists is re-armed under its old key with the new period.
  for (auto& [key, timer] : timers_) {
    if (timer.control == control && timer.id == id) {
      return CMessageLoop::Instance().SetTimer(target_, key, periodMs, &OnLoopTimer, this);
    }
  }
  // A new pair takes a fresh key by counting up nextTimerKey_, and it is recorded only if the loop
  // accepted the timer.
  uint32_t key = nextTimerKey_++;
  if (!CMessageLoop::Instance().SetTimer(target_, key, periodMs, &OnLoopTimer, this)) return false;
  timers_[key] = ControlTimer{control, id};
  return true;
}

bool CPaintManagerUI::KillTimer(CControlUI* control, uint32_t id) {
  // Linear search; returns false when the pair is not registered.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.control == control && it->second.id == id) {
      if (target_ != kNoTarget) CMessageLoop::Instance().KillTimer(target_, it->first);
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void CPaintManagerUI::ForgetControl(CControlUI* control, bool destroyed) {
  // A hidden or disabled container takes its children's states with it.
  auto within = [control](CControlUI* c) {
    for (; c != nullptr; c = c->GetParent()) {
      if (c == control) return true;
    }
    return false;
  };
  if (within(hot_)) {
    // The flags are reset directly, without kMouseLeave or kButtonUp events.
    hot_->hot_ = false;
    hot_ = nullptr;
  }
  if (within(pressed_)) {
    pressed_->pressed_ = false;
    pressed_ = nullptr;
  }
  if (within(focus_)) {
    CControlUI* old = focus_;
    focus_ = nullptr;
    // A destroyed control gets no kKillFocus of its own, but a focused descendant still does.
    if (!destroyed || old != control) {
      TEventUI e{UIEvent::kKillFocus};
      old->DoEvent(e);
    }
    SDL_StopTextInput();
  }
  // A control that is only hidden or disabled keeps its timers.
  if (!destroyed) return;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second.control == control) {
      if (target_ != kNoTarget) CMessageLoop::Instance().KillTimer(target_, it->first);
      // erase returns the next iterator, so the loop does not advance twice.
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace nrob
