/*
 * Maps the layout attributes "selected", "group" and "selectedimage" onto an option, then passes
 * any other name to the button. Selected() is the one place the state changes. When it selects an
 * option that has a group, it asks the manager for its controls and clears the other selected
 * options of that group, then redraws and may notify. Activate() either toggles the option or
 * selects it, then runs the button's own activation.
 */
#include "kit/Option.h"

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"

namespace nrob {

namespace {

const std::vector<UIAttribute>& OptionAttributes() {
  static const std::vector<UIAttribute> table = {
      {"selected",
       [](CControlUI& c, const std::string& v) {
         // The state is set only when AttrBool yields a value, and loading a layout sets it
         // without raising "selectchanged".
         if (auto b = AttrBool(c, v)) static_cast<COptionUI&>(c).Selected(*b, false);
       }},
      {"group", [](CControlUI& c, const std::string& v) { static_cast<COptionUI&>(c).SetGroup(v); }},
      {"selectedimage",
       [](CControlUI& c, const std::string& v) { static_cast<COptionUI&>(c).SetSelectedImage(v); }},
  };
  return table;
}

// Non-option nodes fail the dynamic_cast and are skipped, as are the option being kept and options
// of other groups.
void ClearGroup(CControlUI* node, const std::string& group, COptionUI* keep) {
  if (node == nullptr) return;
  if (auto* option = dynamic_cast<COptionUI*>(node);
      option != nullptr && option != keep && option->GetGroup() == group) {
    option->Selected(false);
  }
}

}  // namespace

bool COptionUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(OptionAttributes(), *this, name, value);
  // A nonzero result means the table knew the name, and a positive one means it was applied; zero
  // passes the name on to CButtonUI.
  if (applied != 0) return applied > 0;
  return CButtonUI::SetAttribute(name, value);
}

void COptionUI::Selected(bool selected, bool notify) {
  // Setting the same state again does nothing: no redraw, no group clearing and no notification.
  if (selected == selected_) return;
  selected_ = selected;
  // Only selecting clears the group, and it needs a manager to find the other members.
  if (selected_ && !group_.empty() && manager_ != nullptr) {
    for (CControlUI* other : manager_->ControlsOfGroup(group_)) ClearGroup(other, group_, this);
  }
  Invalidate();
  if (notify && manager_ != nullptr) manager_->SendNotify(this, kNotifySelectChanged);
}

void COptionUI::SetSelectedImage(const std::string& image) {
  if (image == selectedImage_) return;
  selectedImage_ = image;
  Invalidate();
}

void COptionUI::Activate() {
  if (group_.empty()) {
    // A grouped option acts as a radio button, so clicking an option that is already selected
    // leaves it selected.
    Selected(!selected_);
  } else {
    Selected(true);
  }
  CButtonUI::Activate();
}

void COptionUI::PaintStatusImage(CPainter& painter) {
  CButtonUI::PaintStatusImage(painter);
  if (selected_) painter.DrawImage(rect_, selectedImage_);
}

}  // namespace nrob
