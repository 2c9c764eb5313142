#pragma once

// The base of every control of a layout: name, position, visibility, state,
// background colour and image, text and timers. Attributes of the layouts
// reach the setters through one table per control kind (SetAttribute walks the
// kind's table, then its base's). Setters that change nothing do not redraw.
// Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/UIDefs.h"
#include "kit/UIGeometry.h"

namespace nrob {

class CPaintManagerUI;
class CPainter;
class CControlUI;

// One attribute of a control kind: its name and the setter it maps to.
struct UIAttribute {
  const char* name;
  void (*set)(CControlUI& control, const std::string& value);
};

class CControlUI {
 public:
  CControlUI() = default;
  virtual ~CControlUI();
  CControlUI(const CControlUI&) = delete;
  CControlUI& operator=(const CControlUI&) = delete;

  virtual const char* GetClass() const { return "Control"; }

  // Sets one layout attribute; false (with a log line) for an unknown name or
  // a value that does not parse.
  virtual bool SetAttribute(const std::string& name, const std::string& value);

  // The manager and parent are set when the control joins a tree.
  virtual void SetManager(CPaintManagerUI* manager, CControlUI* parent);
  CPaintManagerUI* GetManager() const { return manager_; }
  CControlUI* GetParent() const { return parent_; }

  const std::string& GetName() const { return name_; }
  void SetName(const std::string& name) { name_ = name; }
  // Children, for containers; none for plain controls.
  virtual size_t ChildCount() const { return 0; }
  virtual CControlUI* ChildAt(size_t) const { return nullptr; }
  // Depth-first; this control first.
  virtual CControlUI* FindControl(const std::string& name);
  // The deepest visible control under the point that takes the mouse.
  virtual CControlUI* FindControlAt(int x, int y);

  const std::string& GetText() const { return text_; }
  virtual void SetText(const std::string& text);
  const std::string& GetToolTip() const { return toolTip_; }
  void SetToolTip(const std::string& tip) { toolTip_ = tip; }

  // Window pixels, set by the layout pass.
  const UIRect& GetPos() const { return rect_; }
  virtual void SetPos(const UIRect& rect);
  // Placement: float controls sit at `floatPos` relative to their parent;
  // others are stacked by their layout using the fixed sizes (0 = flexible).
  bool IsFloat() const { return float_; }
  void SetFloat(bool value);
  const UIRect& GetFloatPos() const { return floatPos_; }
  void SetFloatPos(const UIRect& pos);
  int GetFixedWidth() const { return fixedWidth_; }
  int GetFixedHeight() const { return fixedHeight_; }
  void SetFixedWidth(int width);
  void SetFixedHeight(int height);

  bool IsVisible() const { return visible_; }
  // Visible and every parent visible.
  bool IsShownInTree() const;
  virtual void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  virtual void SetEnabled(bool enabled);
  // Takes mouse input (hit-tested); plain containers and spacers pass through.
  virtual bool IsMouseTarget() const { return false; }
  // Keeps the caption band from dragging the window when pressed.
  virtual bool IsInteractive() const { return false; }
  virtual bool IsFocusable() const { return false; }

  UIColor GetBkColor() const { return bkColor_; }
  void SetBkColor(UIColor color);
  const std::string& GetBkImage() const { return bkImage_; }
  void SetBkImage(const std::string& image);
  void SetBorder(UIColor color, int size);

  bool IsHot() const { return hot_; }
  bool IsPressed() const { return pressed_; }
  bool IsFocused() const { return focused_; }

  virtual void DoEvent(TEventUI& event);
  virtual void DoPaint(CPainter& painter);

  // A timer of this control: "timer" notifications every `periodMs`
  // milliseconds with wParam = id, until killed or the window goes.
  bool SetTimer(uint32_t id, uint32_t periodMs);
  bool KillTimer(uint32_t id);

  // Redraw the window; relayout when the size or visibility changed.
  void Invalidate();
  void NeedUpdate();

  // Called by attribute setters when a value does not parse.
  void MarkBadAttribute() { attributeError_ = true; }

 protected:
  // 1 when `table` has `name` and the value was taken, -1 when it has it and
  // the value is bad (logged), 0 when the table does not have it.
  static int ApplyAttribute(const std::vector<UIAttribute>& table, CControlUI& control,
                            const std::string& name, const std::string& value);

  virtual void PaintBkColor(CPainter& painter);
  virtual void PaintBkImage(CPainter& painter);
  virtual void PaintStatusImage(CPainter& painter);
  virtual void PaintText(CPainter& painter);
  virtual void PaintBorder(CPainter& painter);

  // A control records whether a value failed to parse so that SetAttribute can report it.
  bool attributeError_ = false;

  CPaintManagerUI* manager_ = nullptr;  // not owned
  CControlUI* parent_ = nullptr;        // not owned
  std::string name_;
  std::string text_;
  std::string toolTip_;
  UIRect rect_;
  UIRect floatPos_;
  bool float_ = false;
  int fixedWidth_ = 0;
  int fixedHeight_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  bool hot_ = false;
  bool pressed_ = false;
  bool focused_ = false;
  UIColor bkColor_ = 0;
  std::string bkImage_;
  UIColor borderColor_ = 0;
  int borderSize_ = 0;

  friend class CPaintManagerUI;
};

// Attribute helpers for the tables: parse or mark the control as given a bad value.
std::optional<UIRect> AttrRect(CControlUI& c, const std::string& v);
std::optional<UIColor> AttrColor(CControlUI& c, const std::string& v);
std::optional<int> AttrInt(CControlUI& c, const std::string& v);
std::optional<bool> AttrBool(CControlUI& c, const std::string& v);

}  // namespace nrob
