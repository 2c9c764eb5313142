/*
 * Implements the progress bar. A table maps the layout's "value", "min", "max" and "foreimage"
 * texts onto the setters, and any other name falls through to the label's attributes. The setters
 * keep the value inside min..max and invalidate only on a real change. Painting reveals the fore
 * image by narrowing the painter's clip to the filled share of the control's rectangle, then
 * restoring the clip.
 */
#include "kit/Progress.h"

#include <algorithm>

#include "kit/Painter.h"

namespace nrob {

namespace {

const std::vector<UIAttribute>& ProgressAttributes() {
  static const std::vector<UIAttribute> table = {
      {"value",
       [](CControlUI& c, const std::string& v) {
         if (auto n = AttrInt(c, v)) static_cast<CProgressUI&>(c).SetValue(*n);
       }},
      {"min",
       [](CControlUI& c, const std::string& v) {
         auto& p = static_cast<CProgressUI&>(c);
         // "min" keeps the current maximum and "max" keeps the current minimum. A value that would
         // not leave min below max is dropped by SetRange: with a range of 0..100, "min" 150
         // changes nothing.
         if (auto n = AttrInt(c, v)) p.SetRange(*n, p.GetMaxValue());
       }},
      {"max",
       [](CControlUI& c, const std::string& v) {
         auto& p = static_cast<CProgressUI&>(c);
         if (auto n = AttrInt(c, v)) p.SetRange(p.GetMinValue(), *n);
       }},
      {"foreimage",
       [](CControlUI& c, const std::string& v) { static_cast<CProgressUI&>(c).SetForeImage(v); }},
  };
  return table;
}

}  // namespace

CProgressUI::CProgressUI() { textStyle_ = kTextCenter | kTextVCenter; }

bool CProgressUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(ProgressAttributes(), *this, name, value);
  // A nonzero result ends the look-up here, and only a positive one reports success. Zero passes
  // the name on to the label.
  if (applied != 0) return applied > 0;
  return CLabelUI::SetAttribute(name, value);
}

void CProgressUI::SetValue(int value) {
  value = std::clamp(value, min_, max_);
  if (value == value_) return;
  value_ = value;
  Invalidate();
}

void CProgressUI::SetRange(int min, int max) {
  if (min >= max || (min == min_ && max == max_)) return;
  min_ = min;
  max_ = max;
  // Narrowing the range pulls the current value into it: a value of 80 with a new range of 0..50
  // becomes 50.
  value_ = std::clamp(value_, min_, max_);
  Invalidate();
}

void CProgressUI::SetForeImage(const std::string& image) {
  if (image == foreImage_) return;
  foreImage_ = image;
  Invalidate();
}

void CProgressUI::PaintStatusImage(CPainter& painter) {
  if (foreImage_.empty()) return;
  // For example, value 30 in 0..100 on a 200-pixel bar fills 30*200/100 = 60 pixels. The product
  // is taken in long long so that wide ranges times the width cannot overflow int. SetRange keeps
  // max_ above min_, so the divisor is never zero.
  int filled = static_cast<int>(static_cast<long long>(value_ - min_) * rect_.Width() / (max_ - min_));
  if (filled <= 0) return;
  UIRect saved = painter.Clip();
  // Intersecting with the saved clip keeps any clip already in force. The image is still drawn
  // over the whole rectangle, so it is cut rather than squeezed.
  painter.SetClip(saved.Intersect(UIRect{rect_.left, rect_.top, rect_.left + filled, rect_.bottom}));
  painter.DrawImage(rect_, foreImage_);
  painter.SetClip(saved);
}

}  // namespace nrob
