#pragma once

#include "kit/Control.h"

namespace nrob {

// Text with a font, colours, alignment and insets.
class CLabelUI : public CControlUI {
 public:
  CLabelUI();
  const char* GetClass() const override { return "Label"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;

  UIColor GetTextColor() const { return textColor_; }
  void SetTextColor(UIColor color);
  void SetDisabledTextColor(UIColor color);
  // Font id of the layout; -1 = the window's default font.
  void SetFont(int id);
  int GetFont() const { return font_; }
  void SetTextStyle(uint32_t style);
  uint32_t GetTextStyle() const { return textStyle_; }
  void SetTextPadding(const UIRect& padding);
  const UIRect& GetTextPadding() const { return textPadding_; }

 protected:
  void PaintText(CPainter& painter) override;
  // The colour for the current state.
  virtual UIColor CurrentTextColor() const;

  UIColor textColor_ = 0xFF000000;
  UIColor disabledTextColor_ = 0xFFA7A6AA;
  int font_ = -1;
  uint32_t textStyle_;
  UIRect textPadding_;
};

}  // namespace nrob
