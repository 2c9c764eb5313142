#include "engine/TaskLogRecord.h"

#include <ctime>

#include "util/Encoding.h"
#include "util/StringUtils.h"

namespace nrob {

const std::string& CTaskLogRecord::AddEvent(const std::string& category, const std::string& message) {
  events.push_back(
      FormatString("[%s] [%s] %s", FormatTime(time(nullptr)).c_str(), category.c_str(), message.c_str()));
  return events.back();
}

ProtoValue CTaskLogRecord::SaveParts() const {
  if (events.empty() && networkEntries.size() == 0 && bytesBySource.empty() && timeBySource.empty()) {
    return ProtoValue();
  }
  ProtoValue log(ProtoValue::Map);
  log["tl"] = ProtoValue(ProtoValue::List);
  for (const std::string& line : events) log["tl"].append(ProtoValue(line));
  log["nt"] = networkEntries.type() == ProtoValue::List ? networkEntries : ProtoValue(ProtoValue::List);
  log["ws"] = ProtoValue(ProtoValue::Map);
  for (const auto& [name, bytes] : bytesBySource) log["ws"][name] = bytes;
  log["it"] = ProtoValue(ProtoValue::Map);
  for (const auto& [name, ms] : timeBySource) log["it"][name] = ms;
  return log;
}

void CTaskLogRecord::MergeParts(const ProtoValue& log) {
  if (log.type() != ProtoValue::Map) return;
  const ProtoValue& tl = log.get("tl");
  if (tl.type() == ProtoValue::List) {
    for (const ProtoValue& line : tl.list()) {
      if (line.type() == ProtoValue::String) events.push_back(line.string());
    }
  }
  const ProtoValue& nt = log.get("nt");
  if (nt.type() == ProtoValue::List) {
    for (const ProtoValue& entry : nt.list()) networkEntries.append(entry);
  }
  auto merge = [&log](const char* key, std::map<std::string, int64_t>& into) {
    const ProtoValue& counters = log.get(key);
    if (counters.type() != ProtoValue::Map) return;
    for (const auto& [name, value] : counters.map()) {
      if (value.type() == ProtoValue::Integer) into[WideToUtf8(name)] = value.integer();
    }
  };
  merge("ws", bytesBySource);
  merge("it", timeBySource);
}

}  // namespace nrob
