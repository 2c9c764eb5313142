/*
 * Base of every control. It applies the shared layout attributes through a name table and holds
 * the rectangle, state flags and look. It turns input events into the hot, pressed and focus
 * flags, paints in a fixed layer order, and reports changes to its paint manager. Setters that
 * affect layout call NeedUpdate, and those that only affect the look call Invalidate.
 */
#include "kit/Control.h"

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"
#include "log/Log.h"

namespace nrob {

namespace {

const std::vector<UIAttribute>& ControlAttributes() {
  static const std::vector<UIAttribute> table = {
      {"name", [](CControlUI& c, const std::string& v) { c.SetName(v); }},
      {"text", [](CControlUI& c, const std::string& v) { c.SetText(v); }},
      {"tooltip", [](CControlUI& c, const std::string& v) { c.SetToolTip(v); }},
      {"float",
       [](CControlUI& c, const std::string& v) {
         if (auto b = AttrBool(c, v)) c.SetFloat(*b);
       }},
      {"pos",
       [](CControlUI& c, const std::string& v) {
         if (auto r = AttrRect(c, v)) c.SetFloatPos(*r);
       }},
      {"width",
       [](CControlUI& c, const std::string& v) {
         if (auto n = AttrInt(c, v)) c.SetFixedWidth(*n);
       }},
      {"height",
       [](CControlUI& c, const std::string& v) {
         if (auto n = AttrInt(c, v)) c.SetFixedHeight(*n);
       }},
      {"visible",
       [](CControlUI& c, const std::string& v) {
         if (auto b = AttrBool(c, v)) c.SetVisible(*b);
       }},
      {"enabled",
       [](CControlUI& c, const std::string& v) {
         if (auto b = AttrBool(c, v)) c.SetEnabled(*b);
       }},
      {"bkcolor",
       [](CControlUI& c, const std::string& v) {
         if (auto col = AttrColor(c, v)) c.SetBkColor(*col);
       }},
      {"bkimage", [](CControlUI& c, const std::string& v) { c.SetBkImage(v); }},
      {"bordercolor",
       [](CControlUI& c, const std::string& v) {
         // A border colour from a layout always comes with a size of 1.
         if (auto col = AttrColor(c, v)) c.SetBorder(*col, 1);
       }},
  };
  return table;
}

}  // namespace

// Each helper marks the control's attribute error when parsing fails and passes the parse result
// on, so a setter can run only on success.
std::optional<UIRect> AttrRect(CControlUI& c, const std::string& v) {
  auto r = ParseRect(v);
  if (!r) c.MarkBadAttribute();
  return r;
}
std::optional<UIColor> AttrColor(CControlUI& c, const std::string& v) {
  auto r = ParseColor(v);
  if (!r) c.MarkBadAttribute();
  return r;
}
std::optional<int> AttrInt(CControlUI& c, const std::string& v) {
  auto r = ParseInt(v);
  if (!r) c.MarkBadAttribute();
  return r;
}
std::optional<bool> AttrBool(CControlUI& c, const std::string& v) {
  auto r = ParseBool(v);
  if (!r) c.MarkBadAttribute();
  return r;
}

CControlUI::~CControlUI() {
  // Lets the manager drop any reference to this control before it is gone.
  if (manager_ != nullptr) manager_->ForgetControl(this);
}

int CControlUI::ApplyAttribute(const std::vector<UIAttribute>& table, CControlUI& control,
                               const std::string& name, const std::string& value) {
  for (const UIAttribute& a : table) {
    if (name == a.name) {
      // Cleared before the setter runs, so only a parse failure inside this setter counts.
      control.attributeError_ = false;
      a.set(control, value);
      if (control.attributeError_) {
        NLOG_WARN("layout: %s of %s: bad value \"%s\"", name.c_str(), control.GetClass(), value.c_str());
        return -1;
      }
      return 1;
    }
  }
  // Names compare exactly. A derived class's table is checked before its base's, so it can shadow
  // a base attribute.
  return 0;
}

bool CControlUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(ControlAttributes(), *this, name, value);
  if (applied != 0) return applied > 0;
  NLOG_WARN("layout: %s has no attribute %s", GetClass(), name.c_str());
  // Only the base reports an unknown name, after every derived table has missed.
  return false;
}

void CControlUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  manager_ = manager;
  parent_ = parent;
}

CControlUI* CControlUI::FindControl(const std::string& name) {
  // An empty name never matches, so unnamed controls cannot be found by "".
  return (!name.empty() && name == name_) ? this : nullptr;
}

CControlUI* CControlUI::FindControlAt(int x, int y) {
  if (!visible_ || !rect_.Contains(x, y)) return nullptr;
  // A visible control under the point that is not a mouse target stays transparent to the mouse.
  return IsMouseTarget() ? this : nullptr;
}

void CControlUI::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  Invalidate();
}

void CControlUI::SetPos(const UIRect& rect) {
  if (rect == rect_) return;
  rect_ = rect;
  Invalidate();
}

void CControlUI::SetFloat(bool value) {
  if (value == float_) return;
  float_ = value;
  NeedUpdate();
}

void CControlUI::SetFloatPos(const UIRect& pos) {
  if (pos == floatPos_) return;
  floatPos_ = pos;
  NeedUpdate();
}

void CControlUI::SetFixedWidth(int width) {
  // Negative sizes are ignored. 0 is accepted, and the layouts treat it as no fixed size.
  if (width < 0 || width == fixedWidth_) return;
  fixedWidth_ = width;
  NeedUpdate();
}

void CControlUI::SetFixedHeight(int height) {
  if (height < 0 || height == fixedHeight_) return;
  fixedHeight_ = height;
  NeedUpdate();
}

bool CControlUI::IsShownInTree() const {
  // Walks up the parent chain; one hidden ancestor makes the control not shown.
  for (const CControlUI* c = this; c != nullptr; c = c->parent_) {
    if (!c->visible_) return false;
  }
  return true;
}

void CControlUI::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Only hiding, not showing, makes the manager forget the control.
  if (!visible && manager_ != nullptr) manager_->ForgetControl(this, false);
  NeedUpdate();
}

void CControlUI::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  // Only disabling tells the manager; enabling just repaints.
  if (!enabled && manager_ != nullptr) manager_->ForgetControl(this, false);
  Invalidate();
}

void CControlUI::SetBkColor(UIColor color) {
  if (color == bkColor_) return;
  bkColor_ = color;
  Invalidate();
}

void CControlUI::SetBkImage(const std::string& image) {
  if (image == bkImage_) return;
  bkImage_ = image;
  Invalidate();
}

void CControlUI::SetBorder(UIColor color, int size) {
  if (color == borderColor_ && size == borderSize_) return;
  borderColor_ = color;
  borderSize_ = size;
  Invalidate();
}

void CControlUI::DoEvent(TEventUI& event) {
  switch (event.type) {
    case UIEvent::kMouseEnter:
      hot_ = true;
      Invalidate();
      break;
    case UIEvent::kMouseLeave:
      hot_ = false;
      Invalidate();
      break;
    case UIEvent::kButtonDown:
      pressed_ = true;
      Invalidate();
      break;
    case UIEvent::kButtonUp:
      pressed_ = false;
      Invalidate();
      break;
    case UIEvent::kSetFocus:
      focused_ = true;
      Invalidate();
      break;
    case UIEvent::kKillFocus:
      focused_ = false;
      Invalidate();
      break;
    case UIEvent::kTimer:
      // The timer's id travels in the event key and is passed on as the notify parameter.
      if (manager_ != nullptr) manager_->SendNotify(this, kNotifyTimer, static_cast<uintptr_t>(event.key));
      break;
    default:
      break;
  }
}

// Layers go bottom to top: background colour, background image, status image, text, then border.
void CControlUI::DoPaint(CPainter& painter) {
  UIRect saved = painter.Clip();
  UIRect clip = saved.Intersect(rect_);
  // A control fully outside the current clip paints nothing and leaves the clip untouched.
  if (clip.Empty()) return;
  painter.SetClip(clip);
  PaintBkColor(painter);
  PaintBkImage(painter);
  PaintStatusImage(painter);
  PaintText(painter);
  PaintBorder(painter);
  painter.SetClip(saved);
}

void CControlUI::PaintBkColor(CPainter& painter) {
  // Colour 0 means no background.
  if (bkColor_ != 0) painter.FillRect(rect_, bkColor_);
}

void CControlUI::PaintBkImage(CPainter& painter) { painter.DrawImage(rect_, bkImage_); }

void CControlUI::PaintStatusImage(CPainter&) {}

void CControlUI::PaintText(CPainter&) {}

void CControlUI::PaintBorder(CPainter& painter) {
  if (borderSize_ <= 0 || borderColor_ == 0) return;
  const UIRect& r = rect_;
  int s = borderSize_;
  // Example: rectangle {0, 0, 100, 50} with size 2 gives top {0, 0, 100, 2}, bottom {0, 48, 100,
  // 50}, left {0, 2, 2, 48} and right {98, 2, 100, 48}. The sides stop short of the top and bottom
  // strips, so corners are not filled twice.
  painter.FillRect({r.left, r.top, r.right, r.top + s}, borderColor_);
  painter.FillRect({r.left, r.bottom - s, r.right, r.bottom}, borderColor_);
  painter.FillRect({r.left, r.top + s, r.left + s, r.bottom - s}, borderColor_);
  painter.FillRect({r.right - s, r.top + s, r.right, r.bottom - s}, borderColor_);
}

bool CControlUI::SetTimer(uint32_t id, uint32_t periodMs) {
  // Without a manager no timer can be set, so the result is false.
  return manager_ != nullptr && manager_->SetTimer(this, id, periodMs);
}

bool CControlUI::KillTimer(uint32_t id) { return manager_ != nullptr && manager_->KillTimer(this, id); }

void CControlUI::Invalidate() {
  if (manager_ != nullptr) manager_->Invalidate();
}

void CControlUI::NeedUpdate() {
  if (manager_ != nullptr) manager_->NeedUpdate();
}

}  // namespace nrob
