#pragma once

// The engine's event hub. Peers raise their events into it (it is their
// IDownloadPeerEvents sink); it hands each event to its listeners, which is
// the task queue alone in the running engine. It also keeps the id of the
// engine's 1,000 ms timer and whether the engine is started.
//
// An event payload names its peer by identity (the "peer" Integer, the
// object's address). PeerInDelivery turns an identity back into the peer for
// the duration of the peer's own delivery, through the peer's weak reference
// (LiveToken.h): null for any other number, and null once a handler has
// deleted the peer, so a stale or foreign identity is never dereferenced.
//
// Main thread only.

#include <cstdint>
#include <vector>

#include "core/ProtoValue.h"
#include "engine/DownloadPeer.h"
#include "platform/Singleton.h"
#include "platform/ThreadChecker.h"
#include "thread/LiveToken.h"

namespace nrob {

class DAEventListener {
 public:
  // `payload` is a Map; see DownloadPeerEvent for the keys of each type.
  virtual void OnEvent(int32_t type, int32_t a, int32_t b, const ProtoValue& payload) = 0;

 protected:
  ~DAEventListener() = default;
};

class DAEventCenter : public IDownloadPeerEvents, public CSingleton<DAEventCenter> {
 public:
  // Instance() is the engine's centre; tests may make their own.
  DAEventCenter() = default;
  ~DAEventCenter() override = default;

  // Appends `listener` (not owned); false when it is registered already.
  bool AddListener(DAEventListener* listener);
  // Removes every occurrence.
  void RemoveListener(DAEventListener* listener);
  bool HasListener(const DAEventListener* listener) const;
  size_t ListenerCount() const { return listeners_.size(); }

  // Calls OnEvent on each listener registered when the call began that is
  // still registered when its turn comes, in order. A listener may add or
  // remove listeners, and the receiving task may delete the firing peer.
  void Fire(int32_t type, int32_t a, int32_t b, const ProtoValue& payload);

  // IDownloadPeerEvents: Fire with the peer known as in delivery meanwhile.
  void OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                   const ProtoValue& payload) override;
  // The CDN peer's failure records go to the statistics report collector
  // (log/StatsReport.h), which keeps nothing while it is unconfigured.
  void OnStatsRecord(const std::string& host, const ProtoValue& record) override;
  // The peer whose event with this identity is being delivered; null when none
  // is or when it was deleted during the delivery.
  CDownloadPeer* PeerInDelivery(int64_t identity) const;

  // The engine timer's id; 0 while none runs.
  uint32_t GetTimerId() const { return timerId_; }
  void SetTimerId(uint32_t id) { timerId_ = id; }
  bool IsInitialized() const { return initialized_; }
  void SetInitialized(bool initialized) { initialized_ = initialized; }

 private:
  std::vector<DAEventListener*> listeners_;
  // Peers whose events are being delivered, innermost last (a handler may
  // make another peer fire).
  std::vector<CWeakRef<CDownloadPeer>> delivering_;
  uint32_t timerId_ = 0;
  bool initialized_ = false;
  CThreadChecker mainThread_;
};

}  // namespace nrob
