/*
 * Implements a text label through an attribute table that maps alignment, colours, font id, word
 * break and padding onto text-style bits and fields. Each setter redraws only when its value
 * changes. PaintText draws inside the control's rectangle shrunk by the padding, coloured by
 * whether the control is enabled. For word-wrapped text it widens the clip downward.
 */
#include "kit/Label.h"

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"

namespace nrob {

namespace {

void SetAlign(CLabelUI& l, const std::string& v) {
  // Clears both horizontal bits first. "left" leaves them clear; any other unknown value marks the
  // attribute bad and leaves the style as it was.
  uint32_t style = l.GetTextStyle() & ~uint32_t{kTextCenter | kTextRight};
  if (v == "center") {
    style |= kTextCenter;
  } else if (v == "right") {
    style |= kTextRight;
  } else if (v != "left") {
    l.MarkBadAttribute();
    return;
  }
  l.SetTextStyle(style);
}

void SetVAlign(CLabelUI& l, const std::string& v) {
  uint32_t style = l.GetTextStyle() & ~uint32_t{kTextVCenter | kTextBottom};
  // "center" is accepted here as well as "vcenter".
  if (v == "vcenter" || v == "center") {
    style |= kTextVCenter;
  } else if (v == "bottom") {
    style |= kTextBottom;
  } else if (v != "top") {
    l.MarkBadAttribute();
    return;
  }
  l.SetTextStyle(style);
}

const std::vector<UIAttribute>& LabelAttributes() {
  static const std::vector<UIAttribute> table = {
      {"textcolor",
       [](CControlUI& c, const std::string& v) {
         if (auto col = AttrColor(c, v)) static_cast<CLabelUI&>(c).SetTextColor(*col);
       }},
      {"disabledtextcolor",
       [](CControlUI& c, const std::string& v) {
         if (auto col = AttrColor(c, v)) static_cast<CLabelUI&>(c).SetDisabledTextColor(*col);
       }},
      {"font",
       [](CControlUI& c, const std::string& v) {
         if (auto n = AttrInt(c, v)) static_cast<CLabelUI&>(c).SetFont(*n);
       }},
      {"align", [](CControlUI& c, const std::string& v) { SetAlign(static_cast<CLabelUI&>(c), v); }},
      {"valign", [](CControlUI& c, const std::string& v) { SetVAlign(static_cast<CLabelUI&>(c), v); }},
      {"wordbreak",
       [](CControlUI& c, const std::string& v) {
         auto& l = static_cast<CLabelUI&>(c);
         if (auto b = AttrBool(c, v)) {
           l.SetTextStyle(*b ? (l.GetTextStyle() | kTextWordBreak)
                             : (l.GetTextStyle() & ~uint32_t{kTextWordBreak}));
         }
       }},
      {"textpadding",
       [](CControlUI& c, const std::string& v) {
         if (auto r = AttrRect(c, v)) static_cast<CLabelUI&>(c).SetTextPadding(*r);
       }},
  };
  return table;
}

}  // namespace

// By default text sits at the left and is centred vertically.
CLabelUI::CLabelUI() : textStyle_(kTextLeft | kTextVCenter) {}

bool CLabelUI::SetAttribute(const std::string& name, const std::string& value) {
  // The label table is tried first; names it lacks go on to the control's table.
  int applied = ApplyAttribute(LabelAttributes(), *this, name, value);
  if (applied != 0) return applied > 0;
  return CControlUI::SetAttribute(name, value);
}

void CLabelUI::SetTextColor(UIColor color) {
  if (color == textColor_) return;
  textColor_ = color;
  Invalidate();
}

void CLabelUI::SetDisabledTextColor(UIColor color) {
  if (color == disabledTextColor_) return;
  disabledTextColor_ = color;
  Invalidate();
}

void CLabelUI::SetFont(int id) {
  if (id == font_) return;
  font_ = id;
  Invalidate();
}

void CLabelUI::SetTextStyle(uint32_t style) {
  if (style == textStyle_) return;
  textStyle_ = style;
  Invalidate();
}

void CLabelUI::SetTextPadding(const UIRect& padding) {
  if (padding == textPadding_) return;
  textPadding_ = padding;
  Invalidate();
}

// A disabled label uses the disabled colour whatever the normal colour is.
UIColor CLabelUI::CurrentTextColor() const { return IsEnabled() ? textColor_ : disabledTextColor_; }

void CLabelUI::PaintText(CPainter& painter) {
  if (text_.empty() || manager_ == nullptr) return;
  UIRect box = rect_.Deflate(textPadding_);
  UIRect saved = painter.Clip();
  if (textStyle_ & kTextWordBreak) {
    // Wrapped text may run below its cell into the empty inset under it,
    // as the message box's two-line texts do; it stays within its column.
    UIRect clip = saved;
    // The clip stays within the control's own columns and the clip already set.
    clip.left = std::max(saved.left, rect_.left);
    clip.right = std::min(saved.right, rect_.right);
    // The bottom is pushed far below any window, so only the column limits apply downward.
    clip.bottom = 1 << 20;
    painter.SetClip(clip);
  }
  // The font id is looked up through the manager on each paint.
  painter.DrawText(text_, box, manager_->GetFont(font_), CurrentTextColor(), textStyle_);
  painter.SetClip(saved);
}

}  // namespace nrob
