/*
 * Checks BaseLogger's line format and the logging macros. CaptureLogger subclasses BaseLogger to
 * collect finished lines, and a table of rows checks which prefixes each flag set adds and whether
 * a CRLF ends the line. Other tests cover message edge cases, disabling through null options,
 * NLOG_ERROR writing a line with its source to the file logger and a copy without it to stderr,
 * SourceName's path trimming, and lines from many threads staying whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/ConsoleLogger.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "log/TraceLogger.h"
#include "platform/Clock.h"
#include "support/LogCapture.h"

namespace nrob {
namespace {

// Keeps every finished line so the tests can read them back.
class CaptureLogger : public BaseLogger {
 public:
  // The logger owns its options through a unique_ptr; newline decides whether a CRLF is appended.
  CaptureLogger(int32_t flags, bool newline) {
    auto options = std::make_unique<LogOptions>();
    options->flags = flags;
    options->appendNewline = newline;
    SetOptions(std::move(options));
  }
  // Enabled only while options are set, so SetOptions(nullptr) turns it off.
  bool IsEnabled() const override { return HasOptions(); }
  std::vector<std::string> lines;

 protected:
  // Receives the finished line with prefixes and newline already added.
  void Output(const std::string& line) override { lines.push_back(line); }
};

// The bracketed date-time followed by the tick counter, which the kTime flag adds.
const std::string kTimeTick = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[tick:\d+\])";

TEST(LoggerTest, PrefixesFollowLevelAndFlags) {
  struct Row {
    const char* name;
    LogLevel level;
    int32_t flags;
    bool newline;
    bool withLocation;
    std::string pattern;  // regex of the whole line
  };
  // Built from the real pid and thread id, since the tests log on the calling thread.
  const std::string ids =
      "\\[pid:" + std::to_string(getpid()) + "\\]\\[tid:" + std::to_string(CurrentThreadId()) + "\\]";
  const std::vector<Row> rows = {
      {"control: info, all flags", kLogInfo, -1, true, false, "\\[INFO\\]" + kTimeTick + ids + "msg 5\r\n"},
      {"warn tag", kLogWarn, -1, true, false, "\\[WARN\\]" + kTimeTick + ids + "msg 5\r\n"},
      {"error tag with location", kLogError, -1, true, true,
       "\\[ERRO\\]" + kTimeTick + ids + "\\[util/FileUtils:61\\]msg 5\r\n"},
      {"unknown level has no tag", 7, -1, true, false, kTimeTick + ids + "msg 5\r\n"},
      {"flags 0, no newline", kLogInfo, 0, false, true, "\\[INFO\\]\\[util/FileUtils:61\\]msg 5"},
      {"time only", kLogInfo, LogOptions::kTime, true, false, "\\[INFO\\]" + kTimeTick + "msg 5\r\n"},
      {"pid and tid only", kLogError, LogOptions::kProcessId | LogOptions::kThreadId, false, false,
       "\\[ERRO\\]" + ids + "msg 5"},
  };
  for (const Row& row : rows) {
    CaptureLogger logger(row.flags, row.newline);
    if (row.withLocation) {
      logger.LogAt(row.level, 61, "util/FileUtils", "msg %d", 5);
    } else {
      logger.Log(row.level, "msg %d", 5);
    }
    ASSERT_EQ(logger.lines.size(), 1u) << row.name;
    EXPECT_TRUE(std::regex_match(logger.lines[0], std::regex(row.pattern)))
        << row.name << ": " << logger.lines[0];
  }
}

TEST(LoggerTest, MessageEdges) {
  CaptureLogger logger(0, true);
  // An empty message leaves only the level tag.
  logger.Log(kLogInfo, "%s", "");
  // A lone string is printed as it is, so its percent signs and specifiers stay literal.
  logger.Info("100% done %s %d");
  logger.Error("50%");
  // A 5003-character message must come through whole, not cut short.
  std::string longText(5000, 'x');
  longText += "end";
  logger.Log(kLogInfo, "%s", longText.c_str());
  ASSERT_EQ(logger.lines.size(), 4u);
  EXPECT_EQ(logger.lines[0], "[INFO]\r\n");
  EXPECT_EQ(logger.lines[1], "[INFO]100% done %s %d\r\n");
  EXPECT_EQ(logger.lines[2], "[ERRO]50%\r\n");
  EXPECT_EQ(logger.lines[3], "[INFO]" + longText + "\r\n");
}

TEST(LoggerTest, WithoutOptionsOrChannelNothingIsWritten) {
  CaptureLogger logger(-1, true);
  logger.SetOptions(nullptr);
  logger.Log(kLogError, "dropped %d", 1);
  logger.LogAt(kLogError, 1, "a/b", "dropped");
  EXPECT_TRUE(logger.lines.empty());
  EXPECT_FALSE(logger.IsEnabled());

  // A null stream disables the file logger; as the test process leaves them, the console logger is
  // off and the trace logger is on.
  FileLogger::Instance().AttachStream(nullptr);
  EXPECT_FALSE(FileLogger::Instance().IsEnabled());
  EXPECT_FALSE(ConsoleLogger::Instance().IsEnabled());
  EXPECT_TRUE(TraceLogger::Instance().IsEnabled());
}

TEST(LoggerTest, LogStepWritesFileLineWithSourceAndTraceLineWithout) {
  LogCapture file;
  testing::internal::CaptureStderr();
  // Records the line number of the macro call, which the file line must carry.
  const int line = __LINE__ + 1;
  NLOG_ERROR("CreateDir：%s ret：%d", "/x/中文", 13);
  std::string trace = testing::internal::GetCapturedStderr();
  std::string ids =
      "\\[pid:" + std::to_string(getpid()) + "\\]\\[tid:" + std::to_string(CurrentThreadId()) + "\\]";
  EXPECT_TRUE(std::regex_match(
      file.Text(), std::regex("\\[ERRO\\]" + kTimeTick + ids + "\\[log/LoggerTest:" + std::to_string(line) +
                              "\\]CreateDir：/x/中文 ret：13\r\n")))
      << file.Text();
  EXPECT_TRUE(
      std::regex_match(trace, std::regex("\\[ERRO\\]" + kTimeTick + ids + "CreateDir：/x/中文 ret：13\r\n")))
      << trace;
}

TEST(LoggerTest, SourceNameIsPathBelowSrcWithoutExtension) {
  EXPECT_EQ(SourceName("/work/main/src/util/FileUtils.cpp"), "util/FileUtils");
  // Only the part below the last "/src/" is kept.
  EXPECT_EQ(SourceName("/a/src/b/src/thread/SimpleThread.cpp"), "thread/SimpleThread");
  // A path without "/src/" keeps the part below "tests/".
  EXPECT_EQ(SourceName("/work/main/tests/log/LoggerTest.cpp"), "log/LoggerTest");
  EXPECT_EQ(SourceName("Main.cpp"), "Main");
  EXPECT_EQ(SourceName("/src/v1.2/x"), "v1.2/x");
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  LogCapture file;
  // Trace output is turned off so 800 lines do not flood stderr.
  TraceLogger::Instance().SetEnabled(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // 4 threads each log 200 lines of 300 copies of their own letter.
    threads.emplace_back([t] {
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) NLOG_INFO("%s", payload.c_str());
    });
  }
  for (auto& th : threads) th.join();
  TraceLogger::Instance().SetEnabled(true);
  std::string text = file.Text();
  size_t count = 0;
  size_t start = 0;
  const std::regex whole("\\[INFO\\]" + kTimeTick +
                         "\\[pid:\\d+\\]\\[tid:\\d+\\]\\[log/LoggerTest:\\d+\\]([a-d])\\1{299}");
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, whole)) << line.substr(0, 120);
    ++count;
    start = end + 2;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace nrob
