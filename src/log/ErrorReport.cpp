/*
 * Keeps one lock-guarded collector. Configure sets the context and an empty pending array, and
 * Report formats a message and appends a record of string fields only once both are present. Reset
 * returns it to the unconfigured state, and PendingRecords hands back a copy.
 */
#include "log/ErrorReport.h"

#include <cstdarg>
#include <ctime>

#include "util/StringUtils.h"

namespace nrob {

CErrorReport& CErrorReport::Instance() {
  static CErrorReport report;
  return report;
}

void CErrorReport::Configure(const Context& context) {
  std::lock_guard<std::mutex> guard(lock_);
  context_ = context;
  // Each call makes a new empty array, so configuring again drops any records gathered earlier.
  pendingRecords_ = std::make_unique<Json::Value>(Json::arrayValue);
}

void CErrorReport::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  context_ = Context{};
  pendingRecords_.reset();
}

void CErrorReport::Report(int32_t level, int32_t source, int32_t type, int32_t code, const char* format,
                          ...) {
  std::lock_guard<std::mutex> guard(lock_);
  // Both tests are needed because a Configure with an empty url still makes the array.
  if (context_.url.empty() || pendingRecords_ == nullptr) return;
  va_list args;
  va_start(args, format);
  // The message is formatted under the lock and after the early return, so an unconfigured
  // collector never reads the variadic arguments.
  const std::string message = VFormatString(format, args);
  va_end(args);

  Json::Value record(Json::objectValue);
  record["upload_platform"] = "PC";
  record["v_version"] = context_.version;
  // Numbers are stored as strings; the user id uses "%u", so 4000000000 stays "4000000000" and
  // never turns negative.
  record["uid"] = FormatString("%u", context_.userId);
  record["uname"] = context_.userName;
  record["upload_system"] = context_.osText;
  record["upload_memory"] = context_.memoryText;
  record["upload_cpu"] = context_.cpuText;
  record["upload_mac"] = context_.macText;
  record["upload_ip"] = context_.localIp;
  record["v_upload_time"] = FormatTime(static_cast<int64_t>(time(nullptr)));
  record["product_id"] = context_.productId;
  record["error_level"] = FormatString("%d", level);
  record["error_src"] = FormatString("%d", source);
  record["error_type"] = FormatString("%d", type);
  record["error_code"] = FormatString("%d", code);
  record["error_content"] = message;
  pendingRecords_->append(std::move(record));
}

Json::Value CErrorReport::PendingRecords() {
  std::lock_guard<std::mutex> guard(lock_);
  return pendingRecords_ != nullptr ? *pendingRecords_ : Json::Value();
}

void ReportCommandError(int32_t level, int32_t source, int32_t type, int32_t code, const std::string& text) {
  // The text goes in as the argument of "%s", so a '%' inside it is never read as a format
  // directive.
  CErrorReport::Instance().Report(level, source, type, code, "%s", text.c_str());
}

}  // namespace nrob
