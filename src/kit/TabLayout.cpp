#include "kit/TabLayout.h"

namespace nrob {

namespace {

const std::vector<UIAttribute>& TabAttributes() {
  static const std::vector<UIAttribute> table = {
      {"selectedid",
       [](CControlUI& c, const std::string& v) {
         auto n = AttrInt(c, v);
         if (n && *n >= 0) static_cast<CTabLayoutUI&>(c).SelectItem(*n);
       }},
  };
  return table;
}

}  // namespace

bool CTabLayoutUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(TabAttributes(), *this, name, value);
  if (applied != 0) return applied > 0;
  return CContainerUI::SetAttribute(name, value);
}

bool CTabLayoutUI::SelectItem(int index) {
  if (index < 0 || static_cast<size_t>(index) >= children_.size()) {
    // The layout may name its page before the pages exist.
    if (children_.empty() && index >= 0) current_ = index;
    return false;
  }
  current_ = index;
  for (size_t i = 0; i < children_.size(); ++i) children_[i]->SetVisible(static_cast<int>(i) == index);
  NeedUpdate();
  return true;
}

void CTabLayoutUI::LayoutChildren(const UIRect& inner) {
  for (size_t i = 0; i < children_.size(); ++i) {
    CControlUI& c = *children_[i];
    // A page added after the selection is hidden unless it is the selected one.
    if (c.IsVisible() != (static_cast<int>(i) == current_)) c.SetVisible(static_cast<int>(i) == current_);
    if (!c.IsFloat()) c.SetPos(inner);
  }
}

}  // namespace nrob
