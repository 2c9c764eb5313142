/*
 * Gives the button its attribute table, its per-look images with fallbacks, its click handling and
 * its hot text colour. Unknown attributes fall through to the label and then the control.
 */
#include "kit/Button.h"

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"

namespace nrob {

namespace {

// Built once. The static_cast holds because only CButtonUI::SetAttribute passes this table, and
// always with itself.
const std::vector<UIAttribute>& ButtonAttributes() {
  static const std::vector<UIAttribute> table = {
      {"normalimage",
       [](CControlUI& c, const std::string& v) {
         static_cast<CButtonUI&>(c).SetImage(ButtonLook::kNormal, v);
       }},
      {"hotimage",
       [](CControlUI& c, const std::string& v) { static_cast<CButtonUI&>(c).SetImage(ButtonLook::kHot, v); }},
      {"pushedimage",
       [](CControlUI& c, const std::string& v) {
         static_cast<CButtonUI&>(c).SetImage(ButtonLook::kPushed, v);
       }},
      {"disabledimage",
       [](CControlUI& c, const std::string& v) {
         static_cast<CButtonUI&>(c).SetImage(ButtonLook::kDisabled, v);
       }},
      {"hottextcolor",
       [](CControlUI& c, const std::string& v) {
         // A colour that fails to parse marks the attribute bad and leaves the current hot colour
         // unchanged.
         if (auto col = AttrColor(c, v)) static_cast<CButtonUI&>(c).SetHotTextColor(*col);
       }},
  };
  return table;
}

}  // namespace

// Buttons centre their text both ways, unlike the label's default style.
CButtonUI::CButtonUI() { textStyle_ = kTextCenter | kTextVCenter; }

bool CButtonUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(ButtonAttributes(), *this, name, value);
  // 1 means applied, -1 means known name with a bad value (false), 0 means not a button attribute,
  // so the label tries it.
  if (applied != 0) return applied > 0;
  return CLabelUI::SetAttribute(name, value);
}

// Example: pushed with no pushed image uses the hot image if there is one, else the normal one.
// Hot or disabled without an image of its own go straight to normal.
const std::string& CButtonUI::ImageFor(ButtonLook look) const {
  const std::string& own = images_[static_cast<int>(look)];
  if (!own.empty()) return own;
  if (look == ButtonLook::kPushed && !images_[static_cast<int>(ButtonLook::kHot)].empty()) {
    return images_[static_cast<int>(ButtonLook::kHot)];
  }
  return images_[static_cast<int>(ButtonLook::kNormal)];
}

void CButtonUI::SetImage(ButtonLook look, const std::string& image) {
  std::string& slot = images_[static_cast<int>(look)];
  // Identical images cause no repaint.
  if (slot == image) return;
  slot = image;
  Invalidate();
}

void CButtonUI::Activate() {
  // Without a paint manager the click is dropped silently.
  if (manager_ != nullptr) manager_->SendNotify(this, kNotifyClick);
}

void CButtonUI::DoEvent(TEventUI& event) {
  if (event.type == UIEvent::kButtonUp) {
    // The click decision must come before the base DoEvent, which clears the pressed flag on
    // button up. It needs a press that started here, an enabled button and a release inside the
    // rectangle.
    bool click = IsPressed() && IsEnabled() && rect_.Contains(event.x, event.y);
    CControlUI::DoEvent(event);
    if (click) Activate();
    return;
  }
  CControlUI::DoEvent(event);
}

void CButtonUI::PaintStatusImage(CPainter& painter) { painter.DrawImage(rect_, ImageFor(GetLook())); }

UIColor CButtonUI::CurrentTextColor() const {
  // Colour 0 means no hot colour was given, so the label's colour is used.
  if (IsEnabled() && IsHot() && hotTextColor_ != 0) return hotTextColor_;
  return CLabelUI::CurrentTextColor();
}

}  // namespace nrob
