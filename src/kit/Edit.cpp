/*
 * Implements a one-line edit field on top of the label, keeping its text as UTF-8 bytes. Helper
 * functions step the caret one whole character at a time, and Sanitize strips broken sequences and
 * control characters from all text that enters the field. DoEvent sends committed text input to
 * Insert, IME composition to preedit_, and keys to caret moves and erasing. Each edit goes through
 * Changed, which redraws, moves the IME rectangle and notifies. Painting draws the text before the
 * caret, then the underlined preedit, then the rest, shifted left by ScrolledTextLeft so the caret
 * stays in the box.
 */
#include "kit/Edit.h"

#include <SDL.h>

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"

namespace nrob {

namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Counts only lead bytes, so "aé" (3 bytes) gives 2.
size_t CountChars(const std::string& s) {
  size_t n = 0;
  for (char c : s) {
    if (!IsContinuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

// Steps back over continuation bytes to the lead byte of the previous character, stopping at 0.
size_t PrevChar(const std::string& s, size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && IsContinuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

// Moves past the lead byte at i and its continuations; returns the size when i is already at or
// past the end.
size_t NextChar(const std::string& s, size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && IsContinuation(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Keeps whole, valid-looking characters and drops control characters, so a
// bad input event cannot leave half a character in the field.
std::string Sanitize(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
    // is 4. Anything else, including a stray continuation byte, gives 0 and is skipped one byte at
    // a time.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      ++i;
      continue;
    }
    bool whole = true;
    for (size_t k = 1; k < n; ++k) whole = whole && IsContinuation(static_cast<unsigned char>(text[i + k]));
    // Single-byte control characters (below 0x20, and 0x7F) are dropped. A sequence missing a
    // continuation byte loses only its lead byte, and scanning resumes at the next byte.
    if (whole && !(n == 1 && (c < 0x20 || c == 0x7F))) out.append(text, i, n);
    i += whole ? n : 1;
  }
  return out;
}

const std::vector<UIAttribute>& EditAttributes() {
  static const std::vector<UIAttribute> table = {
      {"maxchar",
       [](CControlUI& c, const std::string& v) {
         // A negative count is neither applied nor marked as bad.
         if (auto n = AttrInt(c, v); n && *n >= 0)
           static_cast<CEditUI&>(c).SetMaxChar(static_cast<size_t>(*n));
       }},
      {"readonly",
       [](CControlUI& c, const std::string& v) {
         if (auto b = AttrBool(c, v)) static_cast<CEditUI&>(c).SetReadOnly(*b);
       }},
  };
  return table;
}

constexpr int kCaretMargin = 2;

}  // namespace

// Edit's own table is tried first; CLabelUI then tries its table and falls back to the control's.
bool CEditUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(EditAttributes(), *this, name, value);
  if (applied != 0) return applied > 0;
  return CLabelUI::SetAttribute(name, value);
}

void CEditUI::SetText(const std::string& text) {
  CLabelUI::SetText(Sanitize(text));
  // The caret is taken from text_ after sanitizing, not from the argument, so it lands at the end
  // of what was kept.
  caret_ = text_.size();
}

void CEditUI::Changed() {
  Invalidate();
  if (manager_ != nullptr) {
    manager_->SetTextInputRect(CaretRect());
    manager_->SendNotify(this, kNotifyTextChanged);
  }
}

void CEditUI::Insert(const std::string& raw) {
  if (readOnly_ || !IsEnabled()) return;
  std::string text = Sanitize(raw);
  if (text.empty()) return;
  // Take whole characters up to the limit.
  size_t room = CountChars(text_) >= maxChar_ ? 0 : maxChar_ - CountChars(text_);
  size_t take = 0;
  for (size_t i = 0, chars = 0; i < text.size() && chars < room; i = NextChar(text, i), ++chars) {
    take = NextChar(text, i);
  }
  if (take == 0) return;
  // The caret and take both sit on character boundaries, so the inserted text is always made of
  // whole characters.
  text_.insert(caret_, text, 0, take);
  caret_ += take;
  Changed();
}

void CEditUI::EraseBefore() {
  if (readOnly_ || caret_ == 0) return;
  // Removes the whole character before the caret, however many bytes it has.
  size_t from = PrevChar(text_, caret_);
  text_.erase(from, caret_ - from);
  caret_ = from;
  Changed();
}

void CEditUI::EraseAfter() {
  if (readOnly_ || caret_ >= text_.size()) return;
  text_.erase(caret_, NextChar(text_, caret_) - caret_);
  Changed();
}

void CEditUI::DoEvent(TEventUI& event) {
  switch (event.type) {
    case UIEvent::kSetFocus:
      caret_ = text_.size();
      break;
    case UIEvent::kKillFocus:
      preedit_.clear();
      break;
    case UIEvent::kTextInput:
      preedit_.clear();
      // The preedit is cleared before the committed text goes in. The Invalidate after Insert also
      // redraws the cleared preedit when Insert refused the text.
      Insert(event.text);
      Invalidate();
      return;
    case UIEvent::kTextEditing:
      if (preedit_ != event.text) {
        preedit_ = event.text;
        Invalidate();
      }
      return;
    case UIEvent::kKeyDown:
      if (!preedit_.empty()) return;  // the IME owns the keys while composing
      switch (event.key) {
        case SDLK_BACKSPACE:
          EraseBefore();
          break;
        case SDLK_DELETE:
          EraseAfter();
          break;
        case SDLK_LEFT:
          caret_ = PrevChar(text_, caret_);
          Invalidate();
          break;
        case SDLK_RIGHT:
          caret_ = NextChar(text_, caret_);
          Invalidate();
          break;
        case SDLK_HOME:
          caret_ = 0;
          Invalidate();
          break;
        case SDLK_END:
          caret_ = text_.size();
          Invalidate();
          break;
        case SDLK_v:
          // Pasted text goes through Insert, so it gets the same sanitizing, length limit and
          // read-only check as typed text. The SDL-allocated string is released with SDL_free.
          if ((event.mods & KMOD_CTRL) != 0 && SDL_HasClipboardText()) {
            char* clip = SDL_GetClipboardText();
            if (clip != nullptr) {
              Insert(clip);
              SDL_free(clip);
            }
          }
          break;
        default:
          break;
      }
      // After any key the IME rectangle follows the caret, even when nothing changed.
      if (manager_ != nullptr) manager_->SetTextInputRect(CaretRect());
      return;
    default:
      break;
  }
  // Focus events also reach this point after their own handling, as do other events not handled
  // above.
  CLabelUI::DoEvent(event);
}

// Example: the box is 100 wide and the caret with preedit is at 110, so the overflow is 110 + 2 -
// 100 = 12 and the text starts 12 px left of the box.
int CEditUI::ScrolledTextLeft() const {
  UIRect box = rect_.Deflate(textPadding_);
  if (manager_ == nullptr) return box.left;
  TTF_Font* font = manager_->GetFont(font_);
  int caretX = manager_->TextWidth(font, text_.substr(0, caret_)) + manager_->TextWidth(font, preedit_);
  int overflow = caretX + kCaretMargin - box.Width();
  return overflow > 0 ? box.left - overflow : box.left;
}

UIRect CEditUI::CaretRect() const {
  UIRect box = rect_.Deflate(textPadding_);
  if (manager_ == nullptr) return box;
  TTF_Font* font = manager_->GetFont(font_);
  int x = ScrolledTextLeft() + manager_->TextWidth(font, text_.substr(0, caret_)) +
          manager_->TextWidth(font, preedit_);
  // Uses the font's height, centred vertically in the box; falls back to the box height when there
  // is no font.
  int h = font != nullptr ? TTF_FontHeight(font) : box.Height();
  int top = box.top + (box.Height() - h) / 2;
  return UIRect{x, top, x + 1, top + h};
}

void CEditUI::PaintText(CPainter& painter) {
  if (manager_ == nullptr) return;
  TTF_Font* font = manager_->GetFont(font_);
  UIRect box = rect_.Deflate(textPadding_);
  UIRect saved = painter.Clip();
  // Clipping to the padded box cuts off text scrolled past its left edge; the saved clip is
  // restored at the end.
  painter.SetClip(saved.Intersect(box));
  int left = ScrolledTextLeft();
  UIColor color = CurrentTextColor();
  std::string before = text_.substr(0, caret_);
  std::string after = text_.substr(caret_);
  // The right edge reaches far past the box so the drawing rectangle never narrows the line; the
  // clip set above cuts it at the box instead.
  UIRect line{left, box.top, box.right + 4096, box.bottom};
  painter.DrawText(before, line, font, color, kTextLeft | kTextVCenter);
  int x = left + painter.TextWidth(font, before);
  if (!preedit_.empty()) {
    int w = painter.TextWidth(font, preedit_);
    painter.DrawText(preedit_, UIRect{x, box.top, x + w + 4096, box.bottom}, font, color,
                     kTextLeft | kTextVCenter);
    UIRect caret = CaretRect();
    // A one-pixel underline as wide as the preedit, on the bottom row of the caret rectangle.
    painter.FillRect(UIRect{x, caret.bottom - 1, x + w, caret.bottom}, color);
    x += w;
  }
  painter.DrawText(after, UIRect{x, box.top, box.right + 4096, box.bottom}, font, color,
                   kTextLeft | kTextVCenter);
  // The caret is drawn only while the field is both focused and enabled.
  if (IsFocused() && IsEnabled()) painter.FillRect(CaretRect(), color);
  painter.SetClip(saved);
}

}  // namespace nrob
