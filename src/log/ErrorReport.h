#pragma once

// The error report collector: failures of the HTTP commands become JSON
// records in a pending array, with the client's context (version, user,
// system, memory, processor, adapter and address texts).
//
// Nothing in this program configures it, so every Report returns at its first
// test without formatting anything; how its records would be sent is not
// decided. Configure exists for the tests, which check the records it builds.
//
// Record keys, in order (all strings): "upload_platform" "PC", "v_version",
// "uid" ("%u"), "uname", "upload_system", "upload_memory", "upload_cpu",
// "upload_mac", "upload_ip", "v_upload_time" (local time), "product_id",
// "error_level", "error_src", "error_type", "error_code" (each "%d") and
// "error_content" (the formatted message).
//
// Main thread; the lock is held for the whole of each call.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace nrob {

class CErrorReport {
 public:
  struct Context {
    std::string url;  // where records would go; "" = unconfigured
    std::string version;
    std::string productId;
    std::string osText;
    std::string memoryText;
    std::string cpuText;
    std::string macText;
    std::string localIp;
    std::string userName;
    uint32_t userId = 0;
  };

  // The process-wide collector, made on first use.
  static CErrorReport& Instance();

  CErrorReport() = default;
  CErrorReport(const CErrorReport&) = delete;
  CErrorReport& operator=(const CErrorReport&) = delete;

  // Tests only: takes the context and makes the pending array.
  void Configure(const Context& context);
  // Drops the context and the pending records: unconfigured again.
  void Reset();

  // Appends an error record; nothing at all while unconfigured.
  void Report(int32_t level, int32_t source, int32_t type, int32_t code, const char* format, ...)
      __attribute__((format(printf, 6, 7)));

  // A copy of the pending records (null while unconfigured).
  Json::Value PendingRecords();

 private:
  std::unique_ptr<Json::Value> pendingRecords_;
  Context context_;
  std::mutex lock_;
};

// The HTTP commands' report hook (SetCommandErrorReportHook): hands the
// failure to CErrorReport::Instance().
void ReportCommandError(int32_t level, int32_t source, int32_t type, int32_t code, const std::string& text);

}  // namespace nrob
