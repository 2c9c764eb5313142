#pragma once

// One source of one download task: it takes a block, fetches that byte range
// into the task's data file, retries by itself when the failure allows it,
// and reports the end of the block through its event sink. A peer never
// calls its task; the task (through the engine's event routing) reacts to
// the events and may delete the peer while handling RangeCompleted.
//
// Main thread only.

#include <cstdint>
#include <string>
#include <utility>

#include "core/ProtoValue.h"
#include "engine/BlockMap.h"
#include "engine/SpeedCounter.h"
#include "thread/LiveToken.h"

namespace nrob {

class CDownloadPeer;

// Event types a peer raises, with the payload keys each carries. Every
// payload has "peer" (the peer's identity, its address, as an Integer) and
// "full_name" (the peer's data path).
enum DownloadPeerEvent : int32_t {
  kPeerEventRangeCompleted = 5,  // a, b = kind, code of the block attempt
  kPeerEventServerIpKnown = 6,   // "server_ip"
  kPeerEventRedirected = 7,      // "log_name" (GetName()), "location"
  kPeerEventRetrying = 9,        // "et" (kind), "ec" (code), "times" (attempt counter)
};

// Where a peer's events go: the engine's event centre, which routes them to
// the task by the peer's task key. Not owned by the peer.
class IDownloadPeerEvents {
 public:
  virtual ~IDownloadPeerEvents() = default;
  // The peer may be deleted inside this call for kPeerEventRangeCompleted;
  // the peer touches nothing of itself after raising it.
  virtual void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                           const ProtoValue& payload) = 0;
  // A failure record of the CDN peer for the statistics report, with the
  // URL's host name. Ignored unless the sink wants it.
  virtual void OnStatsRecord(const std::string& host, const ProtoValue& record) {
    (void)host;
    (void)record;
  }
};

class CDownloadPeer {
 public:
  explicit CDownloadPeer(std::string dataPath) : dataPath_(std::move(dataPath)) {}
  CDownloadPeer(const CDownloadPeer&) = delete;
  CDownloadPeer& operator=(const CDownloadPeer&) = delete;
  virtual ~CDownloadPeer() = default;

  // Takes `block` (owned by the task's request list) and queues its fetch.
  // False when the peer cannot take it; if busy is set all the same, the
  // peer could not queue the block and the task must drop the peer.
  virtual bool StartRange(Block* block) = 0;
  // Drops the block pointer and ends any transfer; raises no event. True.
  virtual bool Stop() = 0;
  // "" when unknown or not applicable.
  virtual std::string GetServerIp() { return ""; }
  virtual std::string GetHost() { return ""; }
  // The name the source is known by in logs and statistics.
  virtual std::string GetName() { return ""; }
  virtual bool IsP2P() = 0;

  const std::string& GetDataPath() const { return dataPath_; }
  bool IsBusy() const { return busy_; }
  const std::string& GetTaskKey() const { return taskKey_; }
  // The source as the task was given it (its URL, a mirror URL, a spare
  // address, the CDN URL): how a caller tells two sources apart even when
  // they share an address or a host.
  const std::string& GetSourceKey() const { return sourceKey_; }
  void SetSourceKey(const std::string& key) { sourceKey_ = key; }
  void SetTaskKey(const std::string& key) { taskKey_ = key; }
  SpeedCounter& GetSpeedCounter() { return speed_; }
  // Null when the peer holds no block. The task clears it when the block
  // leaves its request list.
  Block* GetBlock() const { return block_; }
  void ClearBlock() { block_ = nullptr; }
  // Not owned; null drops the events.
  void SetEventSink(IDownloadPeerEvents* sink) { sink_ = sink; }
  // The "peer" value of the event payloads.
  int64_t Identity() const { return static_cast<int64_t>(reinterpret_cast<intptr_t>(this)); }
  // Null once this peer is gone. Main thread.
  CWeakRef<CDownloadPeer> WeakRef() { return CWeakRef<CDownloadPeer>(this, liveToken_); }

 protected:
  // A payload with "peer" and "full_name" set.
  ProtoValue EventPayload() const;
  void Fire(int32_t type, int32_t a, int32_t b, const ProtoValue& payload);

  std::string dataPath_;
  bool busy_ = false;
  std::string taskKey_;
  std::string sourceKey_;
  SpeedCounter speed_;
  Block* block_ = nullptr;
  IDownloadPeerEvents* sink_ = nullptr;

 private:
  CLiveToken liveToken_;
};

}  // namespace nrob
