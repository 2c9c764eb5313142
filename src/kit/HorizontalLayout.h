#pragma once

#include "kit/Container.h"

namespace nrob {

// Stacks its non-float children left to right (see CContainerUI::StackChildren).
class CHorizontalLayoutUI : public CContainerUI {
 public:
  const char* GetClass() const override { return "HorizontalLayout"; }

 protected:
  void LayoutChildren(const UIRect& inner) override { StackChildren(false, inner); }
};

}  // namespace nrob
