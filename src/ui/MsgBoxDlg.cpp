/*
 * Builds and runs the installer's modal message box. ShowMessageBox makes the box with new,
 * creates its window, and sets the button texts and their visibility. It then blocks in ShowModal
 * while OnNotify turns a click into the answer, and OnFinalMessage frees the box once its window
 * is gone.
 */
#include "ui/MsgBoxDlg.h"

#include <utility>

#include "kit/Label.h"
#include "log/Log.h"

namespace nrob {

CMsgBoxDlg::CMsgBoxDlg(std::string text, std::string title, std::string codeText)
    : text_(std::move(text)), title_(std::move(title)), codeText_(std::move(codeText)) {}

void CMsgBoxDlg::OnInitWindow() {
  // A control missing from the layout is skipped.
  if (CControlUI* c = pm_.FindControl("lb_text")) c->SetText(text_);
  if (CControlUI* c = pm_.FindControl("lb_title")) c->SetText(title_);
  if (CControlUI* c = pm_.FindControl("lb_code")) c->SetText(codeText_);
}

void CMsgBoxDlg::OnNotify(TNotifyUI& msg) {
  if (msg.sType != kNotifyClick || msg.pSender == nullptr) return;
  const std::string& name = msg.pSender->GetName();
  if (name == "btn_cancel" || name == "btn_close") {
    // Cancel and the close button give the same answer 2, so a caller cannot tell them apart.
    Close(2);
  } else if (name == "btn_ok") {
    Close(1);
  }
}

void CMsgBoxDlg::OnFinalMessage() { delete this; }

int ShowMessageBox(CWindowImplBase* owner, const std::string& title, const std::string& text,
                   const std::string& okText, const std::string& cancelText, const std::string& codeText,
                   bool showClose, bool showCancel, CMsgBoxDlg** openBox) {
  auto* box = new CMsgBoxDlg(text, title, codeText);
  if (!box->Create(owner, title)) {
    NLOG_ERROR("message box \"%s\" cannot be shown", title.c_str());
    // Create failed, so the box is freed here and the caller gets -1.
    delete box;
    return -1;
  }
  box->CenterWindow();
  CPaintManagerUI& pm = box->GetPaintManager();
  if (!okText.empty()) {
    if (CControlUI* c = pm.FindControl("btn_ok")) c->SetText(okText);
  }
  if (!cancelText.empty()) {
    if (CControlUI* c = pm.FindControl("btn_cancel")) c->SetText(cancelText);
  }
  if (CControlUI* c = pm.FindControl("btn_close")) c->SetVisible(showClose);
  if (CControlUI* c = pm.FindControl("hlt_btn_0")) c->SetVisible(showCancel);
  // The box deletes itself when it closes; only the answer is left.
  if (openBox != nullptr) *openBox = box;
  int result = box->ShowModal();
  // Cleared so that the caller never keeps the pointer of a box that has already freed itself.
  if (openBox != nullptr) *openBox = nullptr;
  return result;
}

}  // namespace nrob
