#pragma once

#include "kit/Label.h"

namespace nrob {

// A horizontal progress bar: the background image (its attribute text may be
// replaced at any time, and may draw the whole bar itself) and, when the
// layout gives one, a fore image revealed from the left in proportion to
// (value - min) / (max - min).
class CProgressUI : public CLabelUI {
 public:
  CProgressUI();
  const char* GetClass() const override { return "Progress"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;

  int GetValue() const { return value_; }
  // Clamped to min..max.
  void SetValue(int value);
  int GetMinValue() const { return min_; }
  int GetMaxValue() const { return max_; }
  // Ignored unless min < max.
  void SetRange(int min, int max);
  void SetForeImage(const std::string& image);

 protected:
  void PaintStatusImage(CPainter& painter) override;

 private:
  int min_ = 0;
  int max_ = 100;
  int value_ = 0;
  std::string foreImage_;
};

}  // namespace nrob
