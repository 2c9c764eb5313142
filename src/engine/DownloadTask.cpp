/*
 * Downloads one file of a known size from several HTTP sources into a data file beside the final
 * path, and tracks the missing byte ranges in a block map that is saved to a meta file so a later
 * run can resume. StartTask decides whether to resume or start fresh. It reuses the meta file only
 * when its size and hash match the task and the data file has the expected length; otherwise it
 * creates a new full-length data file. It then adds a peer for the task URL and up to two drawn
 * spare addresses. Peer events come back through OnPeerEvent: a finished range is counted and
 * saved and the next free block is scheduled, while a failed range removes its peer. OnTimer
 * watches for a run without peers and for slow sources, and may add one CDN peer per run.
 * OnTaskCompleted stops the task, submits the log, moves the data file to the final name and calls
 * the remover last, which destroys the task.
 */
#include "engine/DownloadTask.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/FileEx.h"
#include "core/ProtoValueJsonConvertor.h"
#include "engine/HttpDownloadPeer.h"
#include "engine/StartPeers.h"
#include "engine/TaskLogReport.h"
#include "http/HttpClock.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "util/FileUtils.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

// Null for any peer that is not an HTTP peer; callers use this to skip such peers in logging,
// speed and timing.
CHttpDownloadPeer* AsHttp(CDownloadPeer* peer) { return dynamic_cast<CHttpDownloadPeer*>(peer); }

// Percent of `completed` in `total`, truncated; 0 for a total of 0 or below.
int32_t Percent(int64_t completed, int64_t total) {
  if (total <= 0) return 0;
  // Computed in double so completed * 100 cannot overflow int64; for example, 512 of 2048 gives
  // 25.
  return static_cast<int32_t>(static_cast<double>(completed) * 100.0 / static_cast<double>(total));
}

// A byte count for the size formatter; a negative count reads as 0.
uint64_t SizeOf(int64_t bytes) { return bytes > 0 ? static_cast<uint64_t>(bytes) : 0; }

// Bytes on disk by a meta file's root: "fs" minus the ranges of "gl" clipped
// at fs - 1. 0 for a root that is not a meta map.
int64_t DownloadedByMeta(const ProtoValue& root) {
  if (root.type() != ProtoValue::Map || root.get("fs").type() != ProtoValue::Integer) return 0;
  const int64_t size = root.get("fs").integer();
  int64_t missing = 0;
  const ProtoValue& gaps = root.get("gl");
  if (gaps.type() == ProtoValue::List) {
    for (const ProtoValue& gap : gaps.list()) {
      if (gap.type() != ProtoValue::Map || gap.get("start").type() != ProtoValue::Integer ||
          gap.get("end").type() != ProtoValue::Integer) {
        // A malformed gap is skipped, so its bytes count as present.
        continue;
      }
      const int64_t start = std::max<int64_t>(gap.get("start").integer(), 0);
      // Gap ends are inclusive. For fs 1000 with gaps 0..99 and 950..2000, the second end is
      // clipped to 999, so 100 + 50 = 150 are missing and 850 is returned.
      const int64_t end = std::min(gap.get("end").integer(), size - 1);
      if (end >= start) missing += end - start + 1;
    }
  }
  // Clamped at 0 for gaps that add up to more than fs.
  return std::max<int64_t>(size - missing, 0);
}

}  // namespace

// For example, "/d/a.bin" gives "/d/a.bin.nrdt", and MetaPathOf gives "/d/a.bin.nrdt.nrmt".
std::string DataPathOf(const std::string& finalPath) { return finalPath + ".nrdt"; }

std::string MetaPathOf(const std::string& finalPath) { return DataPathOf(finalPath) + ".nrmt"; }

// The generator is seeded from both the time and std::random_device, so tasks built in the same
// second can still draw different spare addresses.
CDownloadTask::CDownloadTask(const DownloadTaskParams& params, CHttpMgr* httpMgr, CCurlWorkshop* workshop,
                             IDownloadPeerEvents* events)
    : logRecord_(std::make_shared<CTaskLogRecord>()),
      url_(params.url),
      spareIps_(SplitSpareIps(params.spareIps)),
      fileHash_(params.fileHash),
      thirdCdnHost_(params.thirdCdnHost),
      thirdCdnMinSpeed_(params.thirdCdnMinSpeed),
      expectedSize_(params.expectedSize),
      infoJson_(params.infoJson),
      httpMgr_(httpMgr),
      workshop_(workshop),
      events_(events),
      clock_(&GetTickCount32),
      random_(static_cast<std::mt19937::result_type>(time(nullptr)) ^ std::random_device{}()) {
  // Directory and name joined again with one separator.
  std::string dir = ParentFolder(params.fullName);
  std::string name = FileNamePart(params.fullName);
  // Dir "/d" and name "a" give "/d/a"; dir "/" gives "/a"; an empty dir gives just "a".
  finalPath_ = dir.empty() ? name : (dir == "/" ? "/" + name : dir + "/" + name);
  dataPath_ = DataPathOf(finalPath_);
  metaPath_ = MetaPathOf(finalPath_);
  // Set here so ElapsedMs has a base before StartTask, which sets it again.
  startTick_ = Now();

  ProtoValue info;
  // Info JSON that fails to parse, or is not an object, is ignored; "file_name" is written below
  // either way and overrides any value from the JSON.
  if (!infoJson_.empty() && ParseJson(infoJson_, info) && info.type() == ProtoValue::Map) {
    logRecord_->info = info;
  }
  logRecord_->info["file_name"] = name;
  logRecord_->finalPath = finalPath_;
  // The report step reaches the task through this link; ComputeStatistics and the destructor clear
  // it.
  logRecord_->task = this;
  NLOG_INFO("CDownloadTask::CDownloadTask full_name:%s", finalPath_.c_str());
}

CDownloadTask::~CDownloadTask() {
  // Peers go before blocks, since each peer drops its block pointer as it stops.
  ClearPeersAndBlocks();
  map_.SetGaps({});
  // The record is shared and may outlive the task, so its link is cleared only while it still
  // points here.
  if (logRecord_->task == this) logRecord_->task = nullptr;
}

// A null clock falls back to GetTickCount32, so Now() never calls through null.
void CDownloadTask::SetTickClock(TickClock clock) { clock_ = clock != nullptr ? clock : &GetTickCount32; }

bool CDownloadTask::StartTask() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (running_) {
    NLOG_ERROR("StartTask error 状态错误 %s", finalPath_.c_str());
    return false;
  }
  running_ = true;
  // The slow-source window also starts here, so earlier runs never count toward kSlowLimitMs.
  startTick_ = Now();
  slowSince_ = startTick_;
  cdnSwitched_ = false;
  // Peers and blocks left from an earlier run are dropped before the map is reloaded.
  ClearPeersAndBlocks();
  logRecord_->AddEvent(CTaskLogRecord::kTaskState, FormatString("开始下载:%s", EscapeForLog(url_).c_str()));

  if (expectedSize_ <= 0) {
    // No range [0, size - 1] exists: nothing could ever complete the task.
    NLOG_ERROR("预期大小无效 %s %" PRId64, finalPath_.c_str(), expectedSize_);
    OnTaskCompleted(kCodeBadSize);
    return false;
  }

  // Fresh when there is no acceptable meta file, or no data file. For example, a meta file with fs
  // 1000 beside a 900-byte data file is also refused below.
  bool loaded = LoadMeta();
  bool fresh = !loaded || !PathExists(dataPath_);
  if (loaded && !fresh && GetFileSize64(dataPath_) != expectedSize_) {
    // A data file of another length cannot hold what the meta file counts as present.
    NLOG_ERROR("数据文件大小与预期不符，重新下载 %s %" PRId64 " %" PRId64, dataPath_.c_str(),
               GetFileSize64(dataPath_), expectedSize_);
    fresh = true;
  }
  if (fresh) {
    // Only the length is compared; a final file of the expected size is taken as complete without
    // checking its hash.
    if (GetFileSize64(finalPath_) == expectedSize_) {
      logRecord_->alreadyComplete = true;
      NLOG_ERROR("最终文件大小等于预期大小，认为已经完成 %s %" PRId64, finalPath_.c_str(), expectedSize_);
      OnTaskCompleted(kCodeSuccess);
      return true;
    }
    if (!CreateEmptyFile()) {
      NLOG_ERROR("创建空文件失败 %s %" PRId64, dataPath_.c_str(), expectedSize_);
      OnTaskCompleted(kCodeCreateFailed);
      return false;
    }
    // Discards any gaps loaded from a meta file whose data file was missing or of the wrong
    // length.
    map_.Reset(expectedSize_);
  }
  // Set only once the data file matches the map. StopTask saves the meta file only then, so a
  // failed create never leaves a meta file for a missing data file.
  dataReady_ = true;

  // A resumed run may already hold every byte, for example when the last run ended after its last
  // block but before the move; it then completes at once.
  if (!map_.IsFileComplete(expectedSize_)) {
    CreateStartPeers();
    return true;
  }
  NLOG_INFO("任务完成，无需开始下载 %s", finalPath_.c_str());
  OnTaskCompleted(kCodeSuccess);
  return true;
}

bool CDownloadTask::CreateEmptyFile() {
  CFileEx file;
  CFileExException error;
  const uint32_t flags = CFileEx::kAccessReadWrite | CFileEx::kShareReadWrite | CFileEx::kCreate |
                         CFileEx::kNoTruncate | CFileEx::kBinary;
  if (!file.Open(dataPath_, flags, &error)) {
    NLOG_ERROR("[CreateEmptyFile]打开错误 %d:%d %s", 1, error.GetCode(), dataPath_.c_str());
    return false;
  }
  // Reserve the blocks now, so that a full disk shows here and not in the
  // middle of the download. A file system without fallocate gets a sparse
  // file from SetLength below.
  if (fallocate(file.GetHandle(), 0, 0, static_cast<off_t>(expectedSize_)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS) {
    // errno is saved before Abort, whose own calls could change it.
    const int32_t err = errno;
    NLOG_ERROR("CDownloadTask::SetLength %s %" PRId64 " %d:%d", dataPath_.c_str(), expectedSize_, 1, err);
    file.Abort();
    return false;
  }
  try {
    // Also cuts an older, longer file down to size (fallocate never shrinks).
    file.SetLength(static_cast<uint64_t>(expectedSize_));
    file.Close();
  } catch (const CFileExException& e) {
    NLOG_ERROR("CDownloadTask::SetLength %s %" PRId64 " %d:%d", dataPath_.c_str(), expectedSize_, 1,
               e.GetCode());
    file.Abort();
    return false;
  }
  return true;
}

namespace {

// The source a failure belongs to: as the task was given it, or the peer's
// log name for a peer made without one.
std::string SourceKeyOf(CDownloadPeer* peer) {
  return peer->GetSourceKey().empty() ? peer->GetName() : peer->GetSourceKey();
}

}  // namespace

bool CDownloadTask::CreateStartPeers() {
  // Every start peer shares the file hash as its task key, the expected size and the event sink.
  auto makePeer = [this](const std::string& url, bool ipPeer, const std::string& sourceKey) {
    auto peer = std::make_unique<CHttpDownloadPeer>(httpMgr_, workshop_, url, dataPath_, infoJson_, ipPeer);
    peer->SetTaskKey(fileHash_);
    peer->SetSourceKey(sourceKey);
    peer->SetFileSize(expectedSize_);
    peer->SetEventSink(events_);
    return peer;
  };
  // AddPeer schedules at once, so the task URL's peer is offered a block before any spare.
  AddPeer(makePeer(url_, false, url_));
  logRecord_->AddEvent(CTaskLogRecord::kSourceChosen, FormatString("选取域名源：%s", UrlHost(url_).c_str()));

  // IP peers request the task URL on this port, at the spare address.
  const auto port = static_cast<uint32_t>(UrlPort(url_));
  // Asks for kMaxPeers - 1 = 2 spares, leaving room beside the main peer for three.
  for (const std::string& entry : DrawSpareAddresses(spareIps_, kMaxPeers - 1, random_)) {
    if (IsMirrorEntry(entry)) {
      // The same file on another host: fetched by that host's own name.
      logRecord_->AddEvent(CTaskLogRecord::kSourceChosen,
                           FormatString("选取域名源：%s", EscapeForLog(UrlHost(entry)).c_str()));
      NLOG_INFO("添加镜像 peer url:%s", EscapeForLog(entry).c_str());
      AddPeer(makePeer(entry, false, entry));
      continue;
    }
    // An IP peer keeps the task URL, but its source key is the address, so failures are recorded
    // per address.
    auto peer = makePeer(url_, true, entry);
    peer->SetIP(entry, port);
    logRecord_->AddEvent(CTaskLogRecord::kSourceChosen, FormatString("选取IP源：%s", entry.c_str()));
    NLOG_INFO("添加ip peer url:%s ip:%s", url_.c_str(), entry.c_str());
    AddPeer(std::move(peer));
  }
  return true;
}

// Scheduling runs on each add, so a new peer gets a block right away if one is free.
void CDownloadTask::AddPeer(std::unique_ptr<CDownloadPeer> peer) {
  peers_.push_back(std::move(peer));
  DownloadNextEmptyBlock(map_, peers_);
}

void CDownloadTask::ClearPeersAndBlocks() {
  // Each peer drops its block pointer in Stop, before the blocks go.
  while (!peers_.empty()) RemovePeer(peers_, peers_.back().get());
  map_.ClearBlocks();
}

bool CDownloadTask::StopTask() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (!running_) {
    NLOG_ERROR("StopTask error 状态错误 %s", finalPath_.c_str());
    return false;
  }
  running_ = false;
  // Peers removed earlier were timed at removal; this counts those still alive at stop.
  for (const auto& peer : peers_) {
    if (!peer->IsP2P()) AddSourceTime(peer.get());
  }
  // Only a data file that matches the gaps may be described by a meta file.
  if (dataReady_) SaveMeta(MetaSync::kDurable);
  ClearPeersAndBlocks();
  return true;
}

void CDownloadTask::AddSourceBytes(CDownloadPeer* peer, int64_t count) {
  const std::string name = peer->GetName();
  // A peer with an empty name is never counted.
  if (name.empty()) return;
  logRecord_->bytesBySource[name] += count;
}

void CDownloadTask::AddSourceTime(CDownloadPeer* peer) {
  const std::string name = peer->GetName();
  if (name.empty()) return;
  // operator[] creates the entry even when no time is added below, so the source appears with 0.
  int64_t& total = logRecord_->timeBySource[name];
  CHttpDownloadPeer* http = AsHttp(peer);
  if (http == nullptr || http->GetFirstStartTick() == 0) return;
  // The peer's tick is on the request layer's clock; so is this reading.
  const uint32_t now = HttpTickCount();
  // Unsigned subtraction survives wrap: a first tick of 0xFFFFFF00 and now of 0x100 give 0x200 =
  // 512 ms.
  total += static_cast<uint32_t>(now - http->GetFirstStartTick());
  // A tick of 0 means "not started", so a reading of 0 is stored as 1.
  http->SetFirstStartTick(now != 0 ? now : 1);
}

int64_t CDownloadTask::ElapsedMs() const {
  // The cast to uint32 keeps run within 0..4294967295 even after the tick wraps.
  const int64_t run = static_cast<uint32_t>(Now() - startTick_);
  // "ct" comes from a file: a value near the top of the range must not wrap.
  return elapsedBefore_ > INT64_MAX - run ? INT64_MAX : elapsedBefore_ + run;
}

void CDownloadTask::ComputeStatistics() {
  // Read from the meta file object's root, so it reflects the last saved or loaded state, not the
  // live map.
  const int64_t downloaded = DownloadedByMeta(metaFile_.GetRoot());
  const int64_t elapsed = ElapsedMs();
  ProtoValue& info = logRecord_->info;
  info["size"] = expectedSize_;
  info["download_size"] = downloaded;
  // Whole seconds, with a run under one second reported as 1 and never 0; 1500 ms gives 1.
  info["time_comsuming"] = elapsed / 1000 != 0 ? elapsed / 1000 : int64_t{1};
  info["avg_speed"] = static_cast<int64_t>(
      elapsed != 0 ? static_cast<uint64_t>(downloaded) * 1000 / static_cast<uint64_t>(elapsed) : 0);
  info["status"] = int64_t{status_};
  info["is_cdn"] = int64_t{isCdn_ ? 1 : 0};
  // After this, the record no longer reaches the task.
  if (logRecord_->task == this) logRecord_->task = nullptr;
}

bool CDownloadTask::OnTimer() {
  NROB_CHECK_ON_THREAD(mainThread_);
  const uint32_t now = Now();
  if (noPeerSince_ == 0) {
    // 0 stands for "has peers", so a tick of 0 is stored as 1.
    if (peers_.empty()) noPeerSince_ = now != 0 ? now : 1;
  } else if (!peers_.empty()) {
    noPeerSince_ = 0;
  }
  // Peers empty since tick 5000 and still empty at 15001 give 10001 > 10000, so the owner ends the
  // task.
  if (noPeerSince_ != 0 && now - noPeerSince_ > kNoPeerLimitMs) return false;

  const int64_t completed = GetCompletedSize();
  uint32_t speed = 0;
  // Sums over all peers, P2P ones included, unlike HttpPeersSpeed.
  for (const auto& peer : peers_) speed += peer->GetSpeedCounter().Sample();
  CheckSlowSources(completed);

  // Reschedules only while bytes are missing and some peer has no block.
  if (completed < expectedSize_ && FindIdlePeer(peers_) != nullptr) {
    NLOG_INFO("%s 任务未完成，但还有空闲peer，开始调度下载", url_.c_str());
    DownloadNextEmptyBlock(map_, peers_);
  }
  NLOG_INFO("%s 任务下载 speed:%d completed:%" PRId64 "/%" PRId64 " peer_count:%d", url_.c_str(),
            static_cast<int32_t>(speed), completed, expectedSize_, static_cast<int32_t>(peers_.size()));
  if (progressCallback_) progressCallback_(userData_, expectedSize_, completed, speed);
  return true;
}

void CDownloadTask::OnTaskCompleted(int32_t code) {
  NROB_CHECK_ON_THREAD(mainThread_);
  logRecord_->AddEvent(CTaskLogRecord::kTaskState, FormatString("下载完成 code:%d", code));
  // Status 1 for success; any other code gives 2.
  status_ = code == kCodeSuccess ? 1 : 2;
  // Saves the meta file durably and removes every peer before the data file is moved below.
  if (running_) StopTask();
  logRecord_->finished = true;
  // The report step takes this task's statistics through the record's link.
  SubmitTaskLog(logRecord_, queue_);

  // Failures report kKindFailed; success starts at 0, and a failed move replaces it with an errno
  // value.
  int32_t et = kKindFailed;
  if (code == kCodeSuccess) {
    et = 0;
    if (logRecord_->alreadyComplete) {
      // The final file was found complete at the start. A data file beside
      // it is left from a run whose meta file was refused or lost: it must
      // never replace the complete file.
      DeleteFileIfExists(dataPath_);
      DeleteTempFiles();
    } else if (!PathExists(dataPath_)) {
      // The final file was already complete: nothing to move.
      DeleteTempFiles();
    } else {
      const bool moved = MoveFileRetry(dataPath_, finalPath_, kMoveRetries, [this, &et](uint32_t ms) {
        // Every failed attempt is followed by a sleep: the error is read before it.
        et = errno != 0 ? errno : EIO;
        if (sleeper_) {
          sleeper_(ms);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
      });
      // Not moved and no attempt made (et still 0): the data file went away
      // meanwhile, as for a complete final file.
      if (moved || et == 0) {
        et = 0;
        DeleteTempFiles();
      } else {
        NLOG_INFO("文件下载完成，但是文件重命名失败 et:%d", et);
      }
    }
  }
  // Runs before the remover, while the task still exists.
  if (completionCallback_) completionCallback_(userData_, et, code);
  NLOG_INFO("task:%s OnTaskCompleted:et %d,ec,%d", finalPath_.c_str(), et, code);
  // Last: the remover destroys this task.
  if (remover_) {
    // The call destroys this task, remover_ included, so it is moved into a local first and
    // invoked from there.
    Remover remover = std::move(remover_);
    remover(this);
  }
}

void CDownloadTask::DeleteTempFiles() {
  DeleteFileIfExists(metaPath_);
  // The meta file's temporary goes with it.
  DeleteFileIfExists(metaPath_ + ".mbk");
  NLOG_INFO("配置零时文件已经删除完毕");
}

void CDownloadTask::LogPause() {
  uint32_t speed = 0;
  for (const auto& peer : peers_) {
    // Only HTTP peers' averages are summed.
    if (AsHttp(peer.get()) != nullptr) speed += peer->GetSpeedCounter().GetAverage();
  }
  const int64_t completed = GetCompletedSize();
  // For example, 3 MB of 12 MB gives 25%.
  const int32_t percent = Percent(completed, expectedSize_);
  logRecord_->AddEvent(CTaskLogRecord::kTaskState,
                       FormatString("暂停下载,%d%%,已下载%s,下载速度为%s/秒", percent,
                                    FormatSize(static_cast<uint64_t>(completed), true).c_str(),
                                    FormatSize(speed, true).c_str()));
}

int64_t CDownloadTask::GetCompletedSize() const { return map_.GetCompletedSize(expectedSize_); }

void CDownloadTask::OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                                const ProtoValue& payload) {
  NROB_CHECK_ON_THREAD(mainThread_);
  switch (type) {
    case kPeerEventRangeCompleted:
      // Returns at once: nothing of the task may be touched after this call.
      OnRangeCompleted(peer, a, b);  // may destroy this task
      return;
    case kPeerEventServerIpKnown:
      OnServerIpKnown(peer);
      return;
    case kPeerEventRedirected:
      OnRedirected(payload.get("log_name").string(), payload.get("location").string());
      return;
    case kPeerEventRetrying:
      OnRetrying(peer, static_cast<int32_t>(payload.get("et").integer()),
                 static_cast<int32_t>(payload.get("ec").integer()),
                 static_cast<int32_t>(payload.get("times").integer()));
      return;
    default:
      return;
  }
}

void CDownloadTask::OnRangeCompleted(CDownloadPeer* peer, int32_t et, int32_t ec) {
  // The range is read before EndPeerBlock ends the peer's block; with no block, start 0 and end -1
  // give a count of 0.
  Block* block = peer->GetBlock();
  const int64_t start = block != nullptr ? block->start : 0;
  const int64_t end = block != nullptr ? block->end : -1;
  switch (EndPeerBlock(map_, peers_, peer, et, ec, finalPath_)) {
    case BlockEnd::kUnknownPeer:
    case BlockEnd::kNoBlock:
      return;
    case BlockEnd::kFailed:
      if (AsHttp(peer) != nullptr) {
        logRecord_->AddEvent(CTaskLogRecord::kSourceFailed,
                             FormatString("源：%s失败,et:%d,ec:%d", peer->GetName().c_str(), et, ec));
        // Keyed by source, so each later failure of the same source overwrites the entry.
        logRecord_->lastFailureBySource[SourceKeyOf(peer)] = {et, ec};
      }
      if (!peer->IsP2P()) AddSourceTime(peer);
      // Removed before the check, so this peer no longer counts as a remaining HTTP peer.
      RemovePeer(peers_, peer);
      CheckAllSourcesFailed();
      break;
    case BlockEnd::kDone:
      if (!peer->IsP2P()) {
        // Ends are inclusive: start 0 and end 1023 count 1024 bytes.
        AddSourceBytes(peer, end - start + 1);
      } else {
        p2pBytes_ += end - start + 1;
      }
      // Saved without sync after every block; the durable save comes at stop.
      SaveMeta(MetaSync::kNone);
      if (map_.IsFileComplete(expectedSize_)) {
        NLOG_INFO("download task completed 正常完成 %s p2p部分/总大小:%" PRId64 "/%" PRId64,
                  finalPath_.c_str(), p2pBytes_, expectedSize_);
        OnTaskCompleted(kCodeSuccess);  // destroys this task
        // OnTaskCompleted has destroyed the task; returning avoids touching its members.
        return;
      }
      break;
  }
  NLOG_INFO("%s block+gap end: %s", finalPath_.c_str(), map_.DumpBlocks().c_str());
  // Reached after a failure or a non-final block, so the remaining peers pick up free ranges.
  DownloadNextEmptyBlock(map_, peers_);
}

uint64_t CDownloadTask::HttpPeersSpeed() const {
  uint64_t speed = 0;
  for (const auto& peer : peers_) {
    // Every non-P2P peer counts, the CDN peer included once added.
    if (!peer->IsP2P()) speed += peer->GetSpeedCounter().GetAverage();
  }
  return speed;
}

void CDownloadTask::CheckSlowSources(int64_t completed) {
  // At most one CDN peer per run; StartTask clears cdnSwitched_.
  if (cdnSwitched_ || thirdCdnHost_.empty()) return;
  const uint64_t speed = HttpPeersSpeed();
  const uint32_t now = Now();
  // A negative threshold reads as 0 (never slow): speed is never below it.
  if (thirdCdnMinSpeed_ < 0 || speed > static_cast<uint64_t>(thirdCdnMinSpeed_)) slowSince_ = now;
  if (static_cast<uint32_t>(now - slowSince_) <= kSlowLimitMs) return;
  // SwitchToCdn sets cdnSwitched_ even when it fails, so no further attempt is made this run.
  if (!SwitchToCdn()) return;
  const std::string& line = logRecord_->AddEvent(
      CTaskLogRecord::kSourceChosen,
      FormatString("任务进度%d%%,已下载%s,下载速度为%s/秒低于阈值%s/秒，切换为第三方cdn下载源：%s",
                   Percent(completed, expectedSize_), FormatSize(SizeOf(completed), true).c_str(),
                   FormatSize(speed, true).c_str(), FormatSize(SizeOf(thirdCdnMinSpeed_), true).c_str(),
                   thirdCdnHost_.c_str()));
  NLOG_INFO("%s", line.c_str());
}

void CDownloadTask::CheckAllSourcesFailed() {
  if (cdnSwitched_ || thirdCdnHost_.empty()) return;
  for (const auto& peer : peers_) {
    // Any remaining HTTP peer ends the check; only a list of P2P peers, or an empty one, gets the
    // CDN.
    if (!peer->IsP2P()) return;
  }
  if (!SwitchToCdn()) return;
  const int64_t completed = GetCompletedSize();
  const std::string& line =
      logRecord_->AddEvent(CTaskLogRecord::kSourceChosen,
                           FormatString("%d%%,已下载%s,下载源全部失败，切换为第三方cdn下载源：%s",
                                        Percent(completed, expectedSize_),
                                        FormatSize(SizeOf(completed), true).c_str(), thirdCdnHost_.c_str()));
  NLOG_INFO("%s", line.c_str());
}

bool CDownloadTask::SwitchToCdn() {
  // Set before the host check, so a URL without a host is not retried on every tick.
  cdnSwitched_ = true;
  const std::string host = UrlHost(url_);
  if (host.empty()) {
    // Nothing to replace: the "CDN" URL would be the failed source again.
    NLOG_ERROR("无法生成第三方cdn地址 url:%s cdn:%s", url_.c_str(), thirdCdnHost_.c_str());
    return false;
  }
  isCdn_ = true;
  const std::string cdnUrl = ReplaceAll(url_, host, thirdCdnHost_);
  auto peer = std::make_unique<CHttpDownloadPeer>(httpMgr_, workshop_, cdnUrl, dataPath_, infoJson_, false);
  peer->SetTaskKey(fileHash_);
  peer->SetSourceKey(cdnUrl);
  peer->SetFileSize(expectedSize_);
  // Marks the peer so OnServerIpKnown logs it as the CDN source.
  peer->SetCdn(true);
  peer->SetEventSink(events_);
  AddPeer(std::move(peer));
  return true;
}

void CDownloadTask::OnServerIpKnown(CDownloadPeer* peer) {
  CHttpDownloadPeer* http = AsHttp(peer);
  std::string host = peer->GetHost();
  std::string ip = peer->GetServerIp();
  std::string text;
  // The CDN test comes first, so a redirected CDN peer is logged as CDN.
  if (http != nullptr && http->IsCdn()) {
    text = FormatString("CDN%s解析ip为：%s", host.c_str(), ip.c_str());
  } else if (http != nullptr && http->IsRedirected()) {
    text = FormatString("重定向源%s解析ip为：%s", host.c_str(), ip.c_str());
  } else {
    text = FormatString("域名源%s解析ip为：%s", host.c_str(), ip.c_str());
  }
  logRecord_->AddEvent(CTaskLogRecord::kSourceResolved, text);
}

void CDownloadTask::OnRedirected(const std::string& logName, const std::string& location) {
  const std::string& line =
      logRecord_->AddEvent(CTaskLogRecord::kSourceRedirected,
                           FormatString("源%s重定向到:%s", logName.c_str(), EscapeForLog(location).c_str()));
  NLOG_INFO("%s", line.c_str());
}

void CDownloadTask::OnRetrying(CDownloadPeer* peer, int32_t et, int32_t ec, int32_t times) {
  logRecord_->AddEvent(CTaskLogRecord::kSourceRetry, FormatString("下载源%s 第%d次重试 et:%d ec:%d",
                                                                  peer->GetName().c_str(), times, et, ec));
  // Shares the failure map with OnRangeCompleted, so the record keeps each source's latest error.
  logRecord_->lastFailureBySource[SourceKeyOf(peer)] = {et, ec};
}

bool CDownloadTask::SaveMeta(MetaSync sync) {
  TaskMetaState state;
  state.ct = ElapsedMs();
  state.fh = fileHash_;
  state.fs = expectedSize_;
  // Stored and logged at load, but only fs and fh decide whether the meta file is reused.
  state.ft = GetFileWriteTime(dataPath_);
  state.gaps = map_.GetFreeRanges(false);
  state.isCdn = isCdn_;
  state.log = logRecord_->SaveParts();
  state.ps = p2pBytes_;
  return metaFile_.SaveState(metaPath_, state, dataPath_, sync);
}

bool CDownloadTask::LoadMeta() {
  // Cleared first, so a refused meta file leaves an empty map.
  map_.SetGaps({});
  TaskMetaState state;
  if (!metaFile_.LoadState(metaPath_, state)) {
    NLOG_INFO("无任务断点信息 %s", dataPath_.c_str());
    return false;
  }
  NLOG_INFO(
      "read_ft:%" PRId64 " save_ft:%" PRId64 " size:%" PRId64 " save_size:%" PRId64 " hash:%s save_hash:%s",
      GetFileWriteTime(dataPath_), state.ft, expectedSize_, state.fs, fileHash_.c_str(), state.fh.c_str());
  // On a mismatch nothing from the state is applied.
  if (state.fs != expectedSize_ || state.fh != fileHash_) {
    // Another version of the file: its bytes would corrupt this one.
    NLOG_ERROR("断点信息与任务不符，重新下载 %s size:%" PRId64 "/%" PRId64 " hash:%s/%s", dataPath_.c_str(),
               state.fs, expectedSize_, state.fh.c_str(), fileHash_.c_str());
    return false;
  }
  p2pBytes_ = state.ps;
  // Earlier runs' time carries on in ElapsedMs.
  elapsedBefore_ = state.ct;
  isCdn_ = state.isCdn;
  map_.SetGaps(state.gaps);
  // The log parts of earlier runs are merged into this run's record.
  logRecord_->MergeParts(state.log);
  return true;
}

}  // namespace nrob
