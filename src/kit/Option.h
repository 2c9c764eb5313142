#pragma once

#include "kit/Button.h"

namespace nrob {

// A check box, or a radio button when it has a group: a click toggles it
// (group: selects it and clears the others of the group), then raises
// "selectchanged" and "click". The selected image is drawn over the button's.
class COptionUI : public CButtonUI {
 public:
  const char* GetClass() const override { return "Option"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;

  bool IsSelected() const { return selected_; }
  // `notify`: raise "selectchanged" when the state changes.
  void Selected(bool selected, bool notify = true);
  const std::string& GetGroup() const { return group_; }
  void SetGroup(const std::string& group) { group_ = group; }
  void SetSelectedImage(const std::string& image);

  void Activate() override;

 protected:
  void PaintStatusImage(CPainter& painter) override;

  bool selected_ = false;
  std::string group_;
  std::string selectedImage_;
};

}  // namespace nrob
