#pragma once

#include "kit/Container.h"

namespace nrob {

// Stacks its non-float children top to bottom (see CContainerUI::StackChildren).
class CVerticalLayoutUI : public CContainerUI {
 public:
  const char* GetClass() const override { return "VerticalLayout"; }

 protected:
  void LayoutChildren(const UIRect& inner) override { StackChildren(true, inner); }
};

}  // namespace nrob
