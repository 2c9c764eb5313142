/*
 * Builds the readable "log" sections from an ended task's record. It then hands the record's
 * report fields to the download log and drops the queue's reference to the record.
 */
#include "engine/TaskLogReport.h"

#include "engine/DownloadTask.h"
#include "engine/DownloadTaskQueue.h"
#include "engine/TaskLogRecord.h"
#include "log/DownloadLog.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

// Wraps a List of lines as the single-key Map that each section is.
ProtoValue Section(const char* name, ProtoValue lines) {
  ProtoValue section(ProtoValue::Map);
  section[name] = std::move(lines);
  return section;
}

}  // namespace

ProtoValue BuildLogSections(const CTaskLogRecord& record) {
  ProtoValue speeds(ProtoValue::List);
  for (const auto& [name, bytes] : record.bytesBySource) {
    auto time = record.timeBySource.find(name);
    // A source with a byte count but no time gives no line.
    if (time == record.timeBySource.end()) continue;
    const uint64_t ms = static_cast<uint64_t>(time->second);
    // Example: 4,000,000 bytes in 2000 ms give 2,000,000 bytes per second and 2 seconds. 1999 ms
    // would show 1 second, and 0 ms shows a speed of 0.
    const uint64_t speed = ms != 0 ? static_cast<uint64_t>(bytes) * 1000 / ms : 0;
    speeds.append(FormatString("源:%s,下载速度%s/秒，耗时%d秒", name.c_str(), FormatSize(speed, true).c_str(),
                               static_cast<int32_t>(time->second / 1000)));
  }

  ProtoValue events(ProtoValue::List);
  for (const std::string& line : record.events) events.append(line);

  ProtoValue analysis(ProtoValue::List);
  for (const NetAnalysisEntry& entry : record.networkEntries) {
    analysis.append(FormatString("[%s]对%s网络分析：", FormatTime(entry.time).c_str(), entry.domain.c_str()));
    analysis.append("Ping:" + entry.ping);
    analysis.append("TraceRoute:" + entry.traceRoute);
    if (!LooksLikeIpv4(entry.domain)) analysis.append("Nslookup:" + entry.nsLookup);
  }

  ProtoValue log(ProtoValue::List);
  log.append(Section("下载源速度分析", std::move(speeds)));
  log.append(Section("下载日志", std::move(events)));
  log.append(Section("网络分析", std::move(analysis)));
  return log;
}

void SubmitTaskLog(const std::shared_ptr<CTaskLogRecord>& record, CDownloadTaskQueue* queue) {
  if (record == nullptr || !record->finished) return;
  // Runs before "log" is built and the fields are handed on, while the link to the task is still
  // set.
  if (record->task != nullptr) record->task->ComputeStatistics();  // clears the link
  record->info["log"] = BuildLogSections(*record);
  // A file that was complete before the task began still gets "log" written, but adds no download
  // log record.
  if (!record->alreadyComplete) DownloadLog::Instance().AddRecord(record->info);
  if (queue != nullptr) queue->RemoveRecord(record);
}

}  // namespace nrob
