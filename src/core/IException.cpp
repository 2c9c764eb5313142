/*
 * Keeps the cached text form current: the constructor and every setter call Refresh, which
 * rewrites text_ through Format, so what() always shows the present code, message and location.
 */
#include "core/IException.h"

#include <utility>

#include "log/Log.h"

namespace nrob {

IException::IException(int32_t code, std::string message) : code_(code), message_(std::move(message)) {
  // Inside the constructor the virtual call reaches IException::Format, not a subclass override.
  Refresh();
}

IException::~IException() = default;

std::string& IException::Format(std::string& out) const {
  out = "[Exception]" + sourceFile_ + "(" + std::to_string(line_) + "): code:" + std::to_string(code_) +
        " errMsg:" + message_;
  return out;
}

bool IException::OnLogged(const std::string& /*text*/) { return true; }

bool IException::Log() {
  std::string text;
  Format(text);
  NLOG_ERROR("%s", text.c_str());
  // OnLogged's answer is ignored.
  OnLogged(text);
  return true;
}

void IException::SetCode(int32_t code) {
  code_ = code;
  Refresh();
}

void IException::SetMessage(std::string message) {
  message_ = std::move(message);
  Refresh();
}

void IException::SetLocation(std::string sourceFile, int32_t line) {
  sourceFile_ = std::move(sourceFile);
  line_ = line;
  Refresh();
}

void IException::Refresh() { Format(text_); }

}  // namespace nrob
