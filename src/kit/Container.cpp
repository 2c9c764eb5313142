/*
 * Owns a tree of child controls and passes manager, lookup, hit testing, placement and painting
 * down to them. It reads the inset and child padding from layout attributes. Float children are
 * placed from their own pos. The rest go through the virtual LayoutChildren, which derived layouts
 * can replace with StackChildren.
 */
#include "kit/Container.h"

#include <algorithm>

#include "kit/PaintManagerUI.h"
#include "kit/Painter.h"

namespace nrob {

namespace {

const std::vector<UIAttribute>& ContainerAttributes() {
  static const std::vector<UIAttribute> table = {
      {"inset",
       [](CControlUI& c, const std::string& v) {
         // A bad rectangle or number marks the attribute bad and keeps the old value.
         if (auto r = AttrRect(c, v)) static_cast<CContainerUI&>(c).SetInset(*r);
       }},
      {"childpadding",
       [](CControlUI& c, const std::string& v) {
         if (auto n = AttrInt(c, v)) static_cast<CContainerUI&>(c).SetChildPadding(*n);
       }},
  };
  return table;
}

}  // namespace

bool CContainerUI::SetAttribute(const std::string& name, const std::string& value) {
  int applied = ApplyAttribute(ContainerAttributes(), *this, name, value);
  if (applied != 0) return applied > 0;
  return CControlUI::SetAttribute(name, value);
}

void CContainerUI::Add(std::unique_ptr<CControlUI> child) {
  // The child gets this container's manager and takes the container as parent before it is stored,
  // so a child added later still reaches the manager.
  child->SetManager(manager_, this);
  children_.push_back(std::move(child));
  NeedUpdate();
}

void CContainerUI::SetInset(const UIRect& inset) {
  if (inset == inset_) return;
  inset_ = inset;
  NeedUpdate();
}

void CContainerUI::SetChildPadding(int padding) {
  if (padding == childPadding_) return;
  childPadding_ = padding;
  NeedUpdate();
}

void CContainerUI::SetManager(CPaintManagerUI* manager, CControlUI* parent) {
  CControlUI::SetManager(manager, parent);
  // Recurses through nested containers, so the whole subtree points at the same manager.
  for (auto& c : children_) c->SetManager(manager, this);
}

CControlUI* CContainerUI::FindControl(const std::string& name) {
  // Depth first: the container itself is checked, then each child's subtree in order, and the
  // first match wins.
  if (CControlUI* self = CControlUI::FindControl(name)) return self;
  for (auto& c : children_) {
    if (CControlUI* found = c->FindControl(name)) return found;
  }
  return nullptr;
}

CControlUI* CContainerUI::FindControlAt(int x, int y) {
  if (!IsVisible() || !rect_.Contains(x, y)) return nullptr;
  // Children are tried last to first, matching paint order, so the topmost child under the point
  // wins. The container is hit only when no child is.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    if (CControlUI* found = (*it)->FindControlAt(x, y)) return found;
  }
  return CControlUI::FindControlAt(x, y);
}

void CContainerUI::PlaceFloat(CControlUI& child) const {
  UIRect pos = child.GetFloatPos();
  // Example: a container at (100, 50) with pos {10, 20, 60, 40} places the child at {110, 70, 160,
  // 90}. A fixed width of 80 then makes its right edge 190.
  UIRect r = pos.Offset(rect_.left, rect_.top);
  if (child.GetFixedWidth() > 0) r.right = r.left + child.GetFixedWidth();
  if (child.GetFixedHeight() > 0) r.bottom = r.top + child.GetFixedHeight();
  child.SetPos(r);
}

void CContainerUI::SetPos(const UIRect& rect) {
  // Children are laid out even when this rectangle did not change, because the base SetPos only
  // skips its own update.
  CControlUI::SetPos(rect);
  for (auto& c : children_) {
    if (c->IsFloat()) PlaceFloat(*c);
  }
  // Floats ignore the inset. Non-float children get the rectangle less the inset.
  LayoutChildren(rect_.Deflate(inset_));
}

void CContainerUI::LayoutChildren(const UIRect& inner) {
  for (auto& c : children_) {
    // Every non-float child, hidden ones included, gets the whole inner rectangle, so they
    // overlap.
    if (!c->IsFloat()) c->SetPos(inner);
  }
}

void CContainerUI::DoPaint(CPainter& painter) {
  if (!IsVisible()) return;
  CControlUI::DoPaint(painter);
  // Read after the base paint, which restores the clip it changed.
  UIRect saved = painter.Clip();
  UIRect clip = saved.Intersect(rect_);
  if (clip.Empty()) return;
  for (auto& c : children_) {
    if (!c->IsVisible()) continue;
    // Reset before each child, since a child's own painting may change the clip.
    painter.SetClip(clip);
    c->DoPaint(painter);
  }
  painter.SetClip(saved);
}

// Hidden and float children take no space here.
void CContainerUI::StackChildren(bool vertical, const UIRect& inner) {
  auto fixedAlong = [vertical](const CControlUI& c) {
    return vertical ? c.GetFixedHeight() : c.GetFixedWidth();
  };
  std::vector<CControlUI*> items;
  for (const auto& c : children_) {
    if (c->IsVisible() && !c->IsFloat()) items.push_back(c.get());
  }
  if (items.empty()) return;
  int fixedTotal = 0, flexible = 0;
  for (CControlUI* c : items) {
    if (fixedAlong(*c) > 0) {
      fixedTotal += fixedAlong(*c);
    } else {
      ++flexible;
    }
  }
  int space = vertical ? inner.Height() : inner.Width();
  // Example: vertical, inner height 101, padding 5, children fixed 30, flexible, flexible. Free is
  // 101 - 30 - 10 = 61, so each share is 30 with remainder 1. The children get 0–30, 35–65 and
  // 70–101. When fixed sizes exceed the space, free clamps to 0 and flexible children get height
  // 0.
  int free = std::max(0, space - fixedTotal - childPadding_ * static_cast<int>(items.size() - 1));
  int share = flexible > 0 ? free / flexible : 0;
  int remainder = flexible > 0 ? free - share * flexible : 0;
  int pos = vertical ? inner.top : inner.left;
  int flexSeen = 0;
  for (CControlUI* c : items) {
    int size = fixedAlong(*c);
    if (size <= 0) {
      size = share;
      // Only the last flexible child takes the remainder of the integer division.
      if (++flexSeen == flexible) size += remainder;
    }
    if (vertical) {
      int right = c->GetFixedWidth() > 0 ? inner.left + c->GetFixedWidth() : inner.right;
      c->SetPos(UIRect{inner.left, pos, right, pos + size});
    } else {
      int bottom = c->GetFixedHeight() > 0 ? inner.top + c->GetFixedHeight() : inner.bottom;
      c->SetPos(UIRect{pos, inner.top, pos + size, bottom});
    }
    pos += size + childPadding_;
  }
}

}  // namespace nrob
