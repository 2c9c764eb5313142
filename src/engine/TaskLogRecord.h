#pragma once

// The event log and report fields of one download task. The task holds one
// reference and the queue a second one (shared_ptr) until the record has been
// reported, so the record outlives the task.
//
// Main thread only.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/ProtoValue.h"
#include "engine/NetAnalysisEntry.h"

namespace nrob {

class CDownloadTask;

class CTaskLogRecord {
 public:
  // Event categories (fixed texts, read by the report's readers).
  static constexpr const char* kTaskState = "任务状态";
  static constexpr const char* kSourceChosen = "选取源";
  static constexpr const char* kSourceResolved = "源解析";
  static constexpr const char* kSourceRetry = "源重试";
  static constexpr const char* kSourceFailed = "源失败";
  static constexpr const char* kSourceRedirected = "源重定向";

  // Appends "[local time] [category] message"; returns the new line.
  const std::string& AddEvent(const std::string& category, const std::string& message);

  // The parts kept in the meta file: {"tl", "nt", "ws", "it"}, each only when
  // it is not empty; Null when all are empty.
  ProtoValue SaveParts() const;
  // Merges a saved "log" map: lines and network entries are appended, the
  // per-source counters replace the values under the same name. Anything but
  // a Map is ignored.
  void MergeParts(const ProtoValue& log);

  std::vector<std::string> events;  // oldest first
  std::vector<NetAnalysisEntry> networkEntries;
  std::map<std::string, int64_t> bytesBySource;
  std::map<std::string, int64_t> timeBySource;  // ms
  // The outcome of each source's last failed or retried attempt, by the
  // source as the task was given it (its URL, a mirror URL, a spare address,
  // the CDN URL). Not saved in the meta file: it describes this run.
  struct SourceFailure {
    int32_t kind = 0;
    int32_t code = 0;
  };
  std::map<std::string, SourceFailure> lastFailureBySource;
  // The task's final path, so that the record can be found once the task is gone.
  std::string finalPath;
  bool alreadyComplete = false;
  bool finished = false;
  ProtoValue info{ProtoValue::Map};  // report fields
  // Seconds since 1970 for the event lines; null = the system's wall clock.
  int64_t (*eventClock)() = nullptr;
  // Not owning; cleared when the task goes.
  CDownloadTask* task = nullptr;
};

}  // namespace nrob
