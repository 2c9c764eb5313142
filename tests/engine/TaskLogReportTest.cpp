/*
 * Tests BuildLogSections, which turns a CTaskLogRecord into three one-key maps in a fixed order:
 * per-source speed lines, the event lines unchanged, and network-analysis lines. The record's
 * network entries arrive through MergeParts, the same path saved meta data takes.
 */
#include "engine/TaskLogReport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/TaskLogRecord.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

// Returns the strings in the list under `name` in section `index`, after checking that the section
// is a map holding only that key. A non-list yields no lines.
std::vector<std::string> Lines(const ProtoValue& sections, size_t index, const char* name) {
  std::vector<std::string> lines;
  const ProtoValue& section = sections.list().at(index);
  EXPECT_EQ(section.type(), ProtoValue::Map);
  EXPECT_EQ(section.size(), 1u);
  const ProtoValue& list = section.get(name);
  EXPECT_EQ(list.type(), ProtoValue::List) << name;
  if (list.type() != ProtoValue::List) return lines;
  for (const ProtoValue& line : list.list()) lines.push_back(line.string());
  return lines;
}

TEST(TaskLogReportTest, SectionsFromCountersEventsAndEntries) {
  CTaskLogRecord record;
  // Speed lines: only sources with both counters, by name; 0 ms gives speed 0.
  record.bytesBySource = {{"127.0.0.1", 5242880}, {"dl.nrob.test", 100}, {"127.0.0.2", 1000}};
  // 0 ms gives a speed of 0 rather than a division.
  record.timeBySource = {{"127.0.0.1", 2500}, {"127.0.0.2", 0}, {"only.time", 10}};
  record.events = {"[t] [任务状态] 开始下载:x", "[t] [任务状态] 下载完成 code:0"};
  // Entries as the meta file brings them: all results in hand.
  ProtoValue saved(ProtoValue::Map);
  saved["nt"].append(ProtoValue(ProtoValue::Map));
  ProtoValue& dotted = saved["nt"][0];
  dotted["time"] = 1700000000;
  dotted["domain"] = "127.0.0.1";
  dotted["ping"] = "4 replies";
  dotted["traceroot"] = "1 hop";
  // The expected lines show that this dotted-address entry's lookup result is not reported, while
  // the named domain's is.
  dotted["nslookup"] = "unused";
  ProtoValue named = dotted;
  named["domain"] = "dl.nrob.test";
  named["nslookup"] = "127.0.0.1;127.0.0.2";
  saved["nt"].append(named);
  record.MergeParts(saved);
  ASSERT_EQ(record.networkEntries.size(), 2u);
  // Merged entries carry their results, so none of them waits on a pending check.
  EXPECT_FALSE(record.networkEntries[1].pingPending || record.networkEntries[1].tracePending ||
               record.networkEntries[1].lookupPending);
  EXPECT_EQ(record.SaveParts().get("nt").list().at(1).get("nslookup").string(), "127.0.0.1;127.0.0.2");

  const ProtoValue sections = BuildLogSections(record);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(Lines(sections, 0, "下载源速度分析"),
            (std::vector<std::string>{"源:127.0.0.1,下载速度2.00 MB/秒，耗时2秒",
                                      "源:127.0.0.2,下载速度" + FormatSize(0, true) + "/秒，耗时0秒"}));
  EXPECT_EQ(Lines(sections, 1, "下载日志"), record.events);
  const std::string when = FormatTime(1700000000);
  EXPECT_EQ(Lines(sections, 2, "网络分析"),
            (std::vector<std::string>{"[" + when + "]对127.0.0.1网络分析：", "Ping:4 replies",
                                      "TraceRoute:1 hop", "[" + when + "]对dl.nrob.test网络分析：",
                                      "Ping:4 replies", "TraceRoute:1 hop", "Nslookup:127.0.0.1;127.0.0.2"}));

  // Nothing counted, no entry: the sections are there, empty but for the events.
  CTaskLogRecord bare;
  bare.events = {"only line"};
  // A record with no counters and no entries still yields all three sections.
  const ProtoValue empty = BuildLogSections(bare);
  EXPECT_TRUE(Lines(empty, 0, "下载源速度分析").empty());
  EXPECT_EQ(Lines(empty, 1, "下载日志"), bare.events);
  EXPECT_TRUE(Lines(empty, 2, "网络分析").empty());
}

}  // namespace
}  // namespace nrob
