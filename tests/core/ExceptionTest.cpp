/*
 * Tests the exception classes. Each carries a code, a message, a source file and a line, and
 * Format renders them as one fixed text that what() also returns. CFileExException is caught as
 * IException and ProtoValueException as std::exception, but neither is caught as the other. Log
 * writes the text as an error line and hands it to the virtual OnLogged hook.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/FileExException.h"
#include "core/IException.h"
#include "core/ProtoValueException.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

// Keeps the text OnLogged receives, so the test can compare it with the log.
class RecordingException : public ProtoValueException {
 public:
  using ProtoValueException::ProtoValueException;
  bool OnLogged(const std::string& text) override {
    logged = text;
    return true;
  }
  std::string logged;
};

TEST(ExceptionTest, FormatGivesTheFixedTextForm) {
  ProtoValueException e(3, "m");
  std::string out;
  EXPECT_EQ(e.Format(out), "[Exception](0): code:3 errMsg:m");  // no location yet
  e.SetLocation("f", 7);
  // Format writes into the caller's string and returns that same string by reference.
  EXPECT_EQ(&e.Format(out), &out);
  EXPECT_EQ(out, "[Exception]f(7): code:3 errMsg:m");
  EXPECT_STREQ(e.what(), "[Exception]f(7): code:3 errMsg:m");

  CFileExException file(-12, "/tmp/下载.nrdt");
  file.SetLocation("core/FileEx", 120);
  EXPECT_EQ(file.Format(out), "[Exception]core/FileEx(120): code:-12 errMsg:/tmp/下载.nrdt");
  file.SetCode(2);
  file.SetMessage("");
  EXPECT_STREQ(file.what(), "[Exception]core/FileEx(120): code:2 errMsg:");
}

TEST(ExceptionTest, CopiesCarryAllFieldsAndClassesStayDistinct) {
  CFileExException original(5, "msg");
  original.SetLocation("core/FileEx", 9);
  try {
    // Thrown by value, so the handler sees a copy, and that copy must keep all four fields.
    throw original;
  } catch (const ProtoValueException&) {
    ADD_FAILURE() << "a file error caught as a value error";
  } catch (const IException& e) {
    EXPECT_EQ(e.GetCode(), 5);
    EXPECT_EQ(e.GetMessage(), "msg");
    EXPECT_EQ(e.GetSourceFile(), "core/FileEx");
    EXPECT_EQ(e.GetLine(), 9);
  }
  try {
    throw ProtoValueException(1, "x");
  } catch (const CFileExException&) {
    ADD_FAILURE() << "a value error caught as a file error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[Exception](0): code:1 errMsg:x");
  }
}

TEST(ExceptionTest, LogWritesAnErrorLineAndCallsTheHook) {
  RecordingException e(2, "坏了");
  e.SetLocation("core/ProtoValue", 42);
  std::string text;
  {
    LogCapture capture;
    EXPECT_TRUE(e.Log());
    text = capture.Text();
  }
  EXPECT_EQ(e.logged, "[Exception]core/ProtoValue(42): code:2 errMsg:坏了");
  EXPECT_NE(text.find("[ERRO]"), std::string::npos) << text;
  EXPECT_NE(text.find("[core/IException:"), std::string::npos) << text;
  // The logged line ends with the formatted text and CR LF.
  EXPECT_NE(text.find("]" + e.logged + "\r\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace nrob
