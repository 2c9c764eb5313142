#pragma once

#include "kit/Label.h"

namespace nrob {

// A one-line text field. Takes the focus on a click; committed text arrives
// as text input (UTF-8, whole characters), IME composition as preedit text
// that is drawn underlined at the caret until committed. Every change of the
// text raises "textchanged". The caret and indices count bytes but always
// stand on character boundaries.
class CEditUI : public CLabelUI {
 public:
  const char* GetClass() const override { return "Edit"; }
  bool SetAttribute(const std::string& name, const std::string& value) override;
  bool IsMouseTarget() const override { return true; }
  bool IsInteractive() const override { return true; }
  bool IsFocusable() const override { return true; }

  // Replaces the text and puts the caret at its end; raises no notification.
  void SetText(const std::string& text) override;
  size_t GetCaret() const { return caret_; }
  const std::string& GetPreedit() const { return preedit_; }
  // Characters; text input beyond it is refused.
  void SetMaxChar(size_t count) { maxChar_ = count; }
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

  // Where the caret is drawn, window pixels (also the IME's input rectangle).
  UIRect CaretRect() const;

  void DoEvent(TEventUI& event) override;

 protected:
  void PaintText(CPainter& painter) override;

 private:
  void Insert(const std::string& text);
  void EraseBefore();
  void EraseAfter();
  void Changed();
  // The text's left edge, shifted left when the caret would leave the box.
  int ScrolledTextLeft() const;

  size_t caret_ = 0;
  std::string preedit_;
  size_t maxChar_ = 255;
  bool readOnly_ = false;
};

}  // namespace nrob
