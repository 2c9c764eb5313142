#pragma once

// The log step: every diagnostic line goes, with the same level, format and
// arguments, to the file logger (with the caller's source and line) and then
// to the trace logger. The two loggers' locks are taken one after the other.
//
//   NLOG_INFO("task %s started", name.c_str());
//   NLOG_ERROR("CreateDir：%s ret：%d", path.c_str(), err);
//
// Formats are printf's: "%s" takes a UTF-8 `const char*`, "%llu" a 64-bit count.

#include <string>

#include "log/BaseLogger.h"

namespace nrob {

// `file` is __FILE__; the line shows it below src/ without extension.
void LogStep(LogLevel level, int line, const char* file, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The updater's form: console and file loggers, both with the source location.
void LogUpdaterStep(LogLevel level, int line, const char* file, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// "/work/main/src/util/FileUtils.cpp" -> "util/FileUtils".
std::string SourceName(const char* file);

}  // namespace nrob

#define NLOG_INFO(...) ::nrob::LogStep(::nrob::kLogInfo, __LINE__, __FILE__, __VA_ARGS__)
#define NLOG_WARN(...) ::nrob::LogStep(::nrob::kLogWarn, __LINE__, __FILE__, __VA_ARGS__)
#define NLOG_ERROR(...) ::nrob::LogStep(::nrob::kLogError, __LINE__, __FILE__, __VA_ARGS__)
#define NLOG_UPDATER(level, ...) ::nrob::LogUpdaterStep(level, __LINE__, __FILE__, __VA_ARGS__)
