#pragma once

// One file downloaded over HTTP from several sources at once into a partial
// data file beside the final file, resumable through a meta file, moved to
// the final name once every byte is there.
//
// Files, for the final path F (the caller's full name, "\" read as "/"):
//   F + ".nrdt"            the data file, created at full length on a fresh start
//   F + ".nrdt.nrmt"       the meta file (engine/TaskMetaFile.h)
//   F + ".nrdt.nrmt.mbk"   the meta file's temporary
//
// The owner (the task queue) constructs a task, sets the callbacks, calls
// StartTask, ticks it once a second with OnTimer, routes the peers' events to
// OnPeerEvent, and destroys it in the remover that OnTaskCompleted calls as
// its last step. StartTask, OnPeerEvent and OnTaskCompleted may thus end with
// the task destroyed; the caller must not touch it after any of them unless
// it knows the task still exists (its remover was not called).
//
// Main thread only; the callbacks run on it and must not call back into the
// task.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/ProtoValue.h"
#include "engine/BlockMap.h"
#include "engine/BlockScheduling.h"
#include "engine/DownloadPeer.h"
#include "engine/TaskLogRecord.h"
#include "engine/TaskMetaFile.h"
#include "platform/ThreadChecker.h"

namespace nrob {

class CHttpMgr;
class CDownloadTaskQueue;
class CCurlWorkshop;

// What the caller gives a task.
// The data file and the meta file of the download of `finalPath` (above).
std::string DataPathOf(const std::string& finalPath);
std::string MetaPathOf(const std::string& finalPath);

struct DownloadTaskParams {
  std::string url;
  std::string spareIps;  // addresses for IP peers and mirror URLs, ";" between them (StartPeers.h)
  std::string thirdCdnHost;
  int64_t thirdCdnMinSpeed = 0;  // bytes per second
  std::string fullName;          // final path, UTF-8
  std::string fileHash;          // a key and a saved value; never checked here
  int64_t expectedSize = 0;      // bytes
  std::string infoJson;          // report fields, JSON object text, may be empty
};

class CDownloadTask {
 public:
  // End codes (ec of the completion callback).
  static constexpr int32_t kCodeSuccess = 0;
  // The data file cannot be created at full length (also: the disk is full).
  static constexpr int32_t kCodeCreateFailed = 6;
  // No peer for more than kNoPeerLimitMs; raised by the owner's tick.
  static constexpr int32_t kCodeNoPeer = 809;
  // The expected size is 0 or below: there is no byte range to fetch, so the
  // task ends at its start without touching any file.
  static constexpr int32_t kCodeBadSize = 810;
  // et of the completion callback for any ec other than 0.
  static constexpr int32_t kKindFailed = 3;

  static constexpr uint32_t kNoPeerLimitMs = 10000;
  // The sources may stay at or below the CDN threshold this long before the
  // CDN peer is added.
  static constexpr uint32_t kSlowLimitMs = 20000;
  static constexpr int kMaxPeers = 3;
  // Retries of the final move; failed attempt i sleeps i * 100 + 1 ms.
  static constexpr uint32_t kMoveRetries = 10;

  using ProgressCallback =
      std::function<void(uintptr_t userData, int64_t total, int64_t completed, uint32_t speed)>;
  using CompletionCallback = std::function<void(uintptr_t userData, int32_t et, int32_t ec)>;
  // Called as the very last step of OnTaskCompleted; destroys the task.
  using Remover = std::function<void(CDownloadTask* task)>;
  using TickClock = uint32_t (*)();
  using Sleeper = std::function<void(uint32_t ms)>;

  // `httpMgr` and `workshop` run the peers' transfers; `events` receives the
  // peers' events (the owner routes them back to OnPeerEvent). None owned.
  CDownloadTask(const DownloadTaskParams& params, CHttpMgr* httpMgr, CCurlWorkshop* workshop,
                IDownloadPeerEvents* events);
  CDownloadTask(const CDownloadTask&) = delete;
  CDownloadTask& operator=(const CDownloadTask&) = delete;
  virtual ~CDownloadTask();

  void SetUserData(uintptr_t userData) { userData_ = userData; }
  void SetProgressCallback(ProgressCallback callback) { progressCallback_ = std::move(callback); }
  void SetCompletionCallback(CompletionCallback callback) { completionCallback_ = std::move(callback); }
  void SetRemover(Remover remover) { remover_ = std::move(remover); }
  // The queue whose record list holds this task's record until it has been
  // reported; null (the default) for a task outside a queue. Not owned.
  void SetQueue(CDownloadTaskQueue* queue) { queue_ = queue; }
  // Null means GetTickCount32; tests drive the no-peer limit, the slow-source
  // limit and the task's elapsed time with their own. (A peer's first start
  // tick is on the request layer's clock, http/HttpClock.h.)
  void SetTickClock(TickClock clock);
  // Null sleeps for real between move attempts.
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // False when already running, when the data file cannot be created (the
  // task has then ended with kCodeCreateFailed) or when the expected size is
  // unusable (ended with kCodeBadSize). True otherwise, also when the task
  // ended at once with success.
  bool StartTask();
  // Saves the meta file and drops every peer and block. False when not running.
  bool StopTask();
  // Once a second. False when the task has had no peer for more than
  // kNoPeerLimitMs; the owner then ends it with kCodeNoPeer.
  bool OnTimer();
  // Ends the task with `code` and calls the remover last.
  void OnTaskCompleted(int32_t code);
  // Records a pause event; the owner calls it before cancelling.
  void LogPause();

  // A peer's event, as the owner routes it by the peer's task key.
  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b, const ProtoValue& payload);
  void OnRangeCompleted(CDownloadPeer* peer, int32_t et, int32_t ec);
  void OnServerIpKnown(CDownloadPeer* peer);
  void OnRedirected(const std::string& logName, const std::string& location);
  void OnRetrying(CDownloadPeer* peer, int32_t et, int32_t ec, int32_t times);

  // Bytes on disk, in-flight blocks' received parts included.
  int64_t GetCompletedSize() const;

  // Per-source counters of the log record, under the peer's GetName() at the
  // moment of counting (nothing for an empty name). AddSourceTime adds the
  // time since the peer's first start tick (0 before its first block) and
  // moves that tick to now, so a later call counts only the time after.
  void AddSourceBytes(CDownloadPeer* peer, int64_t count);
  void AddSourceTime(CDownloadPeer* peer);
  // Writes "size", "download_size", "time_comsuming", "avg_speed", "status"
  // and "is_cdn" into the log record's info and clears the record's link to
  // this task. The report step (engine/TaskLogReport.h) calls it once
  // OnTaskCompleted has stopped the task.
  void ComputeStatistics();

  // The CDN peer was added in this run / the CDN has been used by this task
  // (this run or, through the meta file, an earlier one).
  bool IsCdnSwitched() const { return cdnSwitched_; }
  bool IsCdn() const { return isCdn_; }

  const std::shared_ptr<CTaskLogRecord>& GetLogRecord() const { return logRecord_; }
  const std::string& GetFinalPath() const { return finalPath_; }
  const std::string& GetDataPath() const { return dataPath_; }
  const std::string& GetMetaPath() const { return metaPath_; }
  const std::string& GetFileHash() const { return fileHash_; }
  const std::vector<std::string>& GetSpareIps() const { return spareIps_; }
  const PeerList& GetPeers() const { return peers_; }
  const CBlockMap& GetBlockMap() const { return map_; }
  bool IsRunning() const { return running_; }
  int32_t GetStatus() const { return status_; }

 private:
  bool CreateEmptyFile();
  bool CreateStartPeers();
  // Adds the CDN peer when the HTTP peers' speed has stayed at or below the
  // threshold for more than kSlowLimitMs.
  void CheckSlowSources(int64_t completed);
  // Adds the CDN peer when no HTTP peer is left.
  void CheckAllSourcesFailed();
  // Adds the peer for the task's URL with its host replaced by the CDN host.
  // False (and no peer) when the URL has no host to replace.
  bool SwitchToCdn();
  // Download time of every run so far: the earlier runs' plus this one's.
  int64_t ElapsedMs() const;
  // Sum of the HTTP peers' last speed averages, bytes per second.
  uint64_t HttpPeersSpeed() const;
  void AddPeer(std::unique_ptr<CDownloadPeer> peer);
  void ClearPeersAndBlocks();
  // MetaSync::kNone after each finished block (survives a killed program),
  // kDurable at stop and end (survives a power loss); see TaskMetaFile.h.
  bool SaveMeta(MetaSync sync);
  bool LoadMeta();
  void DeleteTempFiles();
  uint32_t Now() const { return clock_(); }

  std::shared_ptr<CTaskLogRecord> logRecord_;
  CDownloadTaskQueue* queue_ = nullptr;
  uintptr_t userData_ = 0;
  ProgressCallback progressCallback_;
  CompletionCallback completionCallback_;
  Remover remover_;
  CBlockMap map_;
  PeerList peers_;
  std::string url_;
  std::vector<std::string> spareIps_;
  std::string fileHash_;
  std::string finalPath_;
  std::string dataPath_;
  std::string metaPath_;
  std::string thirdCdnHost_;
  int64_t thirdCdnMinSpeed_;
  uint32_t slowSince_ = 0;
  bool cdnSwitched_ = false;
  bool isCdn_ = false;
  int64_t elapsedBefore_ = 0;  // ms
  uint32_t startTick_;
  int64_t expectedSize_;
  uint32_t noPeerSince_ = 0;
  bool running_ = false;
  // The data file matches the gap list: a meta file may describe it.
  bool dataReady_ = false;
  int64_t p2pBytes_ = 0;
  int32_t status_ = 0;  // 0 running or not started, 1 success, 2 failure
  CTaskMetaFile metaFile_;
  std::string infoJson_;
  CHttpMgr* httpMgr_;
  CCurlWorkshop* workshop_;
  IDownloadPeerEvents* events_;
  TickClock clock_;
  Sleeper sleeper_;
  std::mt19937 random_;
  CThreadChecker mainThread_;
};

}  // namespace nrob
