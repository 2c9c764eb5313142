#pragma once

#include "kit/ButtonLook.h"
#include "kit/Label.h"

namespace nrob {

// A push button: an image per look (see ButtonLook.h) and centred text. A
// press and release of the left button over it raises "click".
class CButtonUI : public CLabelUI {
 public:
  CButtonUI();
  const char* GetClass() const override { return "Button"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool IsMouseTarget() const override { return true; }
  bool IsInteractive() const override { return true; }

  ButtonLook GetLook() const { return ComputeButtonLook(IsEnabled(), IsHot(), IsPressed()); }
  // The image text drawn for `look`; falls back to the hot, then the normal
  // image when the layout gave none for it.
  const std::string& ImageFor(ButtonLook look) const;
  void SetImage(ButtonLook look, const std::string& image);
  void SetHotTextColor(UIColor color) { hotTextColor_ = color; }

  // What a click does: raise "click". Options also change their selection.
  virtual void Activate();

  void DoEvent(TEventUI& event) override;

 protected:
  void PaintStatusImage(CPainter& painter) override;
  UIColor CurrentTextColor() const override;

  std::string images_[4];
  UIColor hotTextColor_ = 0;
};

}  // namespace nrob
