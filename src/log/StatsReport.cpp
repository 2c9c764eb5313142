/*
 * Collects statistics records that wait for network tool results. AddRecord stamps the caller's
 * record with context fields, files it in the open list under a new key, and posts ping, trace
 * and, for a host name, lookup tasks that carry that key. The callbacks route each result back
 * through Instance to OnNetToolResult, which stores it and moves the record to the pending array
 * once nothing is outstanding. A recursive mutex guards all state.
 */
#include "log/StatsReport.h"

#include <ctime>

#include "core/ProtoValueJsonConvertor.h"
#include "nettool/NetToolThread.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

void OnLookupResult(int32_t /*code*/, void* user, const std::string& /*target*/, const std::string& text) {
  // The user pointer only carries the record's key back, and reinterpret_cast turns it into the
  // number it was made from.
  CStatsReport::Instance().OnNetToolResult(CStatsReport::kLookup, reinterpret_cast<uintptr_t>(user), text);
}

void OnTraceResult(int32_t /*code*/, void* user, const std::string& /*target*/, const std::string& text) {
  CStatsReport::Instance().OnNetToolResult(CStatsReport::kTrace, reinterpret_cast<uintptr_t>(user), text);
}

void OnPingResult(int32_t /*code*/, void* user, const std::string& /*target*/, const std::string& text) {
  CStatsReport::Instance().OnNetToolResult(CStatsReport::kPing, reinterpret_cast<uintptr_t>(user), text);
}

// A tool's JSON text as a value; null when it is not JSON.
Json::Value ParsedOrNull(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // A failed parse gives a null value, which the record then stores under its key.
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return Json::Value();
  return value;
}

}  // namespace

CStatsReport& CStatsReport::Instance() {
  static CStatsReport report;
  return report;
}

void CStatsReport::Configure(const Context& context) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  context_ = context;
  pendingRecords_ = std::make_unique<Json::Value>(Json::arrayValue);
}

void CStatsReport::Reset() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  context_ = Context{};
  pendingRecords_.reset();
  entries_.clear();
}

void CStatsReport::AddRecord(const ProtoValue& record, const std::string& domain) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Both are checked, because a Configure with an empty url still builds the array.
  if (context_.url.empty() || pendingRecords_ == nullptr) return;
  if (domain.empty()) return;

  Json::Value json;
  ToJson(record, json);
  // A conversion that is not an object, such as a number or null, is replaced by an empty object
  // so the keys below can be set.
  if (!json.isObject()) json = Json::Value(Json::objectValue);
  json["upload_platform"] = "PC";
  json["product_id"] = context_.productId;
  json["login_ip"] = context_.loginIp;
  json["mac"] = context_.macText;
  json["os"] = context_.osText;
  json["version"] = context_.version;
  json["uid"] = Json::UInt(context_.userId);
  json["title"] = 4;
  json["ftime"] = FormatTime(static_cast<int64_t>(time(nullptr)));

  StatsEntry& entry = entries_.emplace_back();
  // Keys start at 1 and only grow, and Reset leaves nextKey_ alone. A result for a closed or
  // dropped record therefore never matches a later record.
  entry.key = nextKey_++;
  entry.record = std::move(json);
  const uintptr_t key = entry.key;
  // The key travels as the tasks' user value; it is a number, never a pointer.
  void* user = reinterpret_cast<void*>(key);  // NOLINT(performance-no-int-to-ptr)
  CNetToolThread& tools = *CNetToolThread::Instance();
  PostPingTask(domain, tools, user, &OnPingResult);
  PostTraceRouteTask(domain, tools, user, &OnTraceResult);
  if (LooksLikeIpv4(domain)) {
    // A dotted address needs no lookup, so only ping and trace are awaited and "NSLookUp" is never
    // set.
    entry.lookupPending = false;
  } else {
    PostLookUpTask(user, tools, domain, &OnLookupResult);
  }
}

void CStatsReport::OnNetToolResult(int32_t kind, uintptr_t key, const std::string& text) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = entries_.begin();
  while (it != entries_.end() && it->key != key) ++it;
  // A missing key means the record already closed or was dropped by Reset, so the result is
  // discarded.
  if (it == entries_.end()) return;
  StatsEntry& entry = *it;
  switch (kind) {
    case kLookup:
      entry.lookupPending = false;
      entry.record["stats_rel"]["NSLookUp"] = text;
      break;
    case kTrace:
      entry.tracePending = false;
      entry.record["stats_rel"]["TraceRoot"] = ParsedOrNull(text);
      break;
    case kPing:
      entry.pingPending = false;
      entry.record["stats_rel"]["Ping"] = ParsedOrNull(text);
      break;
    default:
      // An unknown kind changes nothing and leaves the record open.
      return;
  }
  if (entry.lookupPending || entry.tracePending || entry.pingPending) return;
  if (pendingRecords_ != nullptr) pendingRecords_->append(entry.record);
  // The record leaves the open list once all three flags are cleared, even when no array takes it.
  entries_.erase(it);
}

Json::Value CStatsReport::PendingRecords() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return pendingRecords_ != nullptr ? *pendingRecords_ : Json::Value();
}

std::vector<uintptr_t> CStatsReport::OpenKeys() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<uintptr_t> keys;
  for (const StatsEntry& entry : entries_) keys.push_back(entry.key);
  return keys;
}

}  // namespace nrob
