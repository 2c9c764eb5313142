#pragma once

#include "kit/Container.h"

namespace nrob {

// Pages: every child fills the inner rectangle and only the selected one is
// shown.
class CTabLayoutUI : public CContainerUI {
 public:
  const char* GetClass() const override { return "TabLayout"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;

  int GetCurSel() const { return current_; }
  // False for an index out of range (nothing changes).
  bool SelectItem(int index);

 protected:
  void LayoutChildren(const UIRect& inner) override;

 private:
  int current_ = 0;
};

}  // namespace nrob
