#pragma once

// The statistics report collector: a failed transfer of the CDN source
// becomes a JSON record that waits, open, for three network tool results on
// its host (ping, route trace and, for a host name, a name lookup); once the
// last of them has arrived the record joins the pending array.
//
// The record: the caller's report fields, then (overwriting keys of the same
// name) "upload_platform" "PC", "product_id", "login_ip", "mac", "os",
// "version", "uid" (unsigned), "title" 4 and "ftime" (local time); the
// results go under "stats_rel", beside the caller's "msg": "NSLookUp" (the
// addresses as text), "TraceRoot" and "Ping" (their JSON texts parsed; a
// text that is not JSON gives null).
//
// Nothing in this program configures it, so AddRecord returns at its first
// test and no tool is ever started; Configure exists for the tests.
//
// Each open record has a key of its own, a number never used twice, which
// the tool tasks carry as their user value: a result for a record that is no
// longer open finds nothing and is dropped.
//
// Main thread; the lock is held for the whole of each call, also while the
// tool tasks are posted (which takes the tool thread's queue lock inside it).

#include <json/json.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ProtoValue.h"

namespace nrob {

class CNetToolThread;

class CStatsReport {
 public:
  struct Context {
    std::string url;  // where records would go; "" = unconfigured
    std::string version;
    std::string productId;
    std::string osText;
    std::string macText;
    std::string loginIp;
    uint32_t userId = 0;
  };
  // The kinds of OnNetToolResult.
  static constexpr int32_t kLookup = 1;
  static constexpr int32_t kTrace = 2;
  static constexpr int32_t kPing = 3;

  // The process-wide collector, made on first use; its tools run on the
  // process-wide network tool thread.
  static CStatsReport& Instance();

  CStatsReport() = default;
  CStatsReport(const CStatsReport&) = delete;
  CStatsReport& operator=(const CStatsReport&) = delete;

  // Tests only: takes the context and makes the pending array.
  void Configure(const Context& context);
  // Unconfigured again; open records are dropped.
  void Reset();

  // Opens a record for `domain` (a host name or dotted IPv4 address) and
  // posts its tool tasks. Nothing while unconfigured or for an empty domain.
  void AddRecord(const ProtoValue& record, const std::string& domain);
  // A tool result for the open record `key`.
  void OnNetToolResult(int32_t kind, uintptr_t key, const std::string& text);

  // Copies for the tests: the pending records (null while unconfigured) and
  // the keys of the open records, oldest first.
  Json::Value PendingRecords();
  std::vector<uintptr_t> OpenKeys();

 private:
  struct StatsEntry {
    uintptr_t key = 0;
    Json::Value record;
    bool lookupPending = true;
    bool tracePending = true;
    bool pingPending = true;
  };

  std::unique_ptr<Json::Value> pendingRecords_;
  Context context_;
  std::list<StatsEntry> entries_;
  uintptr_t nextKey_ = 1;
  std::recursive_mutex lock_;
};

}  // namespace nrob
