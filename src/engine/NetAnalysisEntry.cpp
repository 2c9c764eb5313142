/*
 * Reads and writes one network analysis entry as the saved map kept under "nt" in the meta file;
 * reading falls back to 0 or an empty text for any key that is missing or of another kind.
 */
#include "engine/NetAnalysisEntry.h"

namespace nrob {

namespace {

std::string TextOf(const ProtoValue& saved, const char* key) {
  const ProtoValue& value = saved.get(key);
  return value.type() == ProtoValue::String ? value.string() : std::string();
}

}  // namespace

NetAnalysisEntry NetAnalysisEntry::FromMeta(const ProtoValue& saved) {
  NetAnalysisEntry entry;
  // A saved entry already holds its results, so none are awaited.
  entry.pingPending = false;
  entry.tracePending = false;
  entry.lookupPending = false;
  const ProtoValue& time = saved.get("time");
  // Kept as 32 bits, as it is saved.
  if (time.type() == ProtoValue::Integer) entry.time = static_cast<int32_t>(time.integer());
  entry.domain = TextOf(saved, "domain");
  entry.ping = TextOf(saved, "ping");
  // The saved key is spelled "traceroot", as the saved map has it.
  entry.traceRoute = TextOf(saved, "traceroot");
  entry.nsLookup = TextOf(saved, "nslookup");
  return entry;
}

ProtoValue NetAnalysisEntry::ToMeta() const {
  ProtoValue saved(ProtoValue::Map);
  saved["domain"] = domain;
  saved["nslookup"] = nsLookup;
  saved["ping"] = ping;
  // Widened to 64 bits so the time is stored as an Integer.
  saved["time"] = int64_t{time};
  saved["traceroot"] = traceRoute;
  return saved;
}

}  // namespace nrob
