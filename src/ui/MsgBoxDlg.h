#pragma once

// The installer's message box: a title, a text beside the tip icon, an
// optional grey code text at the bottom left, OK and cancel buttons and a
// close button, drawn from "MessageBox.xml". Always modal; answers 1 for OK
// and 2 for cancel or close.

#include <string>

#include "kit/WindowImplBase.h"

namespace nrob {

class CMsgBoxDlg : public CWindowImplBase {
 public:
  CMsgBoxDlg(std::string text, std::string title, std::string codeText);

  const char* GetWindowClassName() const override { return "nerioim"; }
  std::string GetSkinFile() override { return "MessageBox.xml"; }
  void OnInitWindow() override;
  // OK closes with 1, cancel and close with 2; nothing reaches the default handling.
  void OnNotify(TNotifyUI& msg) override;
  // The box deletes itself once its window is gone: it must be made with new.
  void OnFinalMessage() override;

 private:
  std::string text_;
  std::string title_;
  std::string codeText_;
};

// Shows a box owned by `owner` (null: no owner) and returns its answer: 1 for
// OK, 2 for cancel or close, -1 when the box could not be shown or the
// program quit while it was open. Empty `okText`/`cancelText` keep the
// layout's button texts. With `openBox`, *openBox holds the box while it is
// open (so that its caller can close it from elsewhere) and is null again
// when this returns.
int ShowMessageBox(CWindowImplBase* owner, const std::string& title, const std::string& text,
                   const std::string& okText, const std::string& cancelText, const std::string& codeText,
                   bool showClose, bool showCancel, CMsgBoxDlg** openBox = nullptr);

}  // namespace nrob
