#pragma once

// The base of the program's own exceptions. Only the ProtoValue accessors and
// the file wrapper throw; everything else reports failures as results.
//
// Text form (Format): "[Exception]<source>(<line>): code:<code> errMsg:<message>".

#include <cstdint>
#include <exception>
#include <string>

namespace nrob {

class IException : public std::exception {
 public:
  IException(int32_t code, std::string message);
  ~IException() override;
  IException(const IException&) = default;
  IException& operator=(const IException&) = default;

  // Writes the text form into `out` and returns it.
  virtual std::string& Format(std::string& out) const;
  // Called by Log() with the formatted text; true = handled.
  virtual bool OnLogged(const std::string& text);
  // Logs the text form at error level, then calls OnLogged. Always true.
  virtual bool Log();

  // The text form, as Format gives it.
  const char* what() const noexcept override { return text_.c_str(); }

  int32_t GetCode() const { return code_; }
  const std::string& GetMessage() const { return message_; }
  // The thrower's source name ("core/FileEx", see SourceName) and line; empty and 0 until set.
  const std::string& GetSourceFile() const { return sourceFile_; }
  int32_t GetLine() const { return line_; }

  void SetCode(int32_t code);
  void SetMessage(std::string message);
  void SetLocation(std::string sourceFile, int32_t line);

 private:
  void Refresh();

  int32_t code_;
  std::string message_;  // UTF-8
  std::string sourceFile_;
  int32_t line_ = 0;
  std::string text_;  // cached text form for what()
};

}  // namespace nrob
