#pragma once

#include <memory>
#include <vector>

#include "kit/Control.h"

namespace nrob {

// Owns its children. Lays every non-float child over its whole inner
// rectangle (its rectangle less the inset); float children sit at their
// `pos` relative to this container's top-left corner. Children are drawn in
// order, so later ones are on top and take the mouse first.
class CContainerUI : public CControlUI {
 public:
  const char* GetClass() const override { return "Container"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;

  void Add(std::unique_ptr<CControlUI> child);
  size_t ChildCount() const override { return children_.size(); }
  CControlUI* ChildAt(size_t index) const override {
    return index < children_.size() ? children_[index].get() : nullptr;
  }

  void SetInset(const UIRect& inset);
  const UIRect& GetInset() const { return inset_; }
  void SetChildPadding(int padding);

  void SetManager(CPaintManagerUI* manager, CControlUI* parent) override;
  CControlUI* FindControl(const std::string& name) override;
  CControlUI* FindControlAt(int x, int y) override;
  void SetPos(const UIRect& rect) override;
  void DoPaint(CPainter& painter) override;

 protected:
  // Places a float child relative to this container.
  void PlaceFloat(CControlUI& child) const;
  // Places the non-float children inside `inner`; the plain container gives each all of it.
  virtual void LayoutChildren(const UIRect& inner);
  // Stacks the visible non-float children along one axis: fixed sizes
  // first, the rest shared evenly by the flexible ones (the last takes the
  // remainder); across the axis each takes its fixed size or all of it.
  void StackChildren(bool vertical, const UIRect& inner);

  std::vector<std::unique_ptr<CControlUI>> children_;
  UIRect inset_;
  int childPadding_ = 0;
};

}  // namespace nrob
