/*
 * Keeps a task's event lines and per-source counters, turns them into the meta file's "log" map,
 * and merges such a map back in. The failures by source, the path, the flags and the report fields
 * are never saved or read here.
 */
#include "engine/TaskLogRecord.h"

#include <ctime>

#include "util/Encoding.h"
#include "util/StringUtils.h"

namespace nrob {

const std::string& CTaskLogRecord::AddEvent(const std::string& category, const std::string& message) {
  const int64_t now = eventClock != nullptr ? eventClock() : static_cast<int64_t>(time(nullptr));
  events.push_back(FormatString("[%s] [%s] %s", FormatTime(now).c_str(), category.c_str(), message.c_str()));
  // The reference stays valid only until the next push into events, which may reallocate the
  // vector.
  return events.back();
}

ProtoValue CTaskLogRecord::SaveParts() const {
  // Each part is written only when it holds something: readers of other
  // versions take a present key as a collection with entries.
  if (events.empty() && networkEntries.empty() && bytesBySource.empty() && timeBySource.empty())
    return ProtoValue();
  ProtoValue log(ProtoValue::Map);
  // Each key is created by its first append or assignment, so an empty collection leaves no key.
  for (const std::string& line : events) log["tl"].append(ProtoValue(line));
  for (const NetAnalysisEntry& entry : networkEntries) log["nt"].append(entry.ToMeta());
  for (const auto& [name, bytes] : bytesBySource) log["ws"][name] = bytes;
  for (const auto& [name, ms] : timeBySource) log["it"][name] = ms;
  return log;
}

void CTaskLogRecord::MergeParts(const ProtoValue& log) {
  if (log.type() != ProtoValue::Map) return;
  const ProtoValue& tl = log.get("tl");
  if (tl.type() == ProtoValue::List) {
    for (const ProtoValue& line : tl.list()) {
      // Lines are appended after any already held, so merging the same map twice repeats them.
      if (line.type() == ProtoValue::String) events.push_back(line.string());
    }
  }
  const ProtoValue& nt = log.get("nt");
  if (nt.type() == ProtoValue::List) {
    for (const ProtoValue& entry : nt.list()) {
      if (entry.type() == ProtoValue::Map) networkEntries.push_back(NetAnalysisEntry::FromMeta(entry));
    }
  }
  // Counters replace by name: {"a":5} merged with a saved {"a":7,"b":3} gives {"a":7,"b":3}. Saved
  // names are wide text and are turned into UTF-8 first.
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
