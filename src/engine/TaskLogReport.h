#pragma once

// The report step of a task that has ended: its log record's report fields
// get the task's statistics and three readable sections under "log", then go
// to the download log (log/DownloadLog.h), unless the file was complete
// before the task began.
//
// "log" is a List of three single-key Maps, each holding a List of lines:
//   {"下载源速度分析": ["源:<name>,下载速度<speed>/秒，耗时<s>秒", ...]}
//       one line per source with both a byte count and a time, by name;
//       speed = bytes * 1000 / ms ("2.00 MB"), seconds = ms / 1000
//   {"下载日志": [the record's event lines, oldest first]}
//   {"网络分析": per network analysis entry "[<local time>]对<domain>网络分析：",
//       "Ping:<text>", "TraceRoute:<text>" and, unless the domain is a dotted
//       address, "Nslookup:<text>"}
//
// Main thread.

#include <memory>

#include "core/ProtoValue.h"

namespace nrob {

class CDownloadTaskQueue;
class CTaskLogRecord;

// The "log" List for `record` as it stands.
ProtoValue BuildLogSections(const CTaskLogRecord& record);

// Reports a finished record once: nothing unless its finished flag is set.
// Takes the statistics through the record's task link (and clears it),
// writes "log", hands the report fields to the download log unless the file
// was already complete, and drops `queue`'s reference to the record (none
// when null).
void SubmitTaskLog(const std::shared_ptr<CTaskLogRecord>& record, CDownloadTaskQueue* queue);

}  // namespace nrob
