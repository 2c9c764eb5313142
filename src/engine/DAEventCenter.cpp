#include "engine/DAEventCenter.h"

#include "log/StatsReport.h"

#include <algorithm>

namespace nrob {

bool DAEventCenter::AddListener(DAEventListener* listener) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (listener == nullptr || HasListener(listener)) return false;
  listeners_.push_back(listener);
  return true;
}

void DAEventCenter::RemoveListener(DAEventListener* listener) {
  NROB_CHECK_ON_THREAD(mainThread_);
  std::erase(listeners_, listener);
}

bool DAEventCenter::HasListener(const DAEventListener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void DAEventCenter::Fire(int32_t type, int32_t a, int32_t b, const ProtoValue& payload) {
  NROB_CHECK_ON_THREAD(mainThread_);
  // A listener may change the list while it handles the event: walk a copy,
  // and skip whoever left meanwhile (it may be gone).
  const std::vector<DAEventListener*> copy = listeners_;
  for (DAEventListener* listener : copy) {
    if (HasListener(listener)) listener->OnEvent(type, a, b, payload);
  }
}

void DAEventCenter::OnPeerEvent(CDownloadPeer* peer, int32_t type, int32_t a, int32_t b,
                                const ProtoValue& payload) {
  NROB_CHECK_ON_THREAD(mainThread_);
  delivering_.push_back(peer != nullptr ? peer->WeakRef() : CWeakRef<CDownloadPeer>());
  Fire(type, a, b, payload);
  // Nested deliveries have ended: this one is the innermost again.
  delivering_.pop_back();
}

CDownloadPeer* DAEventCenter::PeerInDelivery(int64_t identity) const {
  NROB_CHECK_ON_THREAD(mainThread_);
  for (auto it = delivering_.rbegin(); it != delivering_.rend(); ++it) {
    // The same number CDownloadPeer::Identity gives, read without touching
    // the object: an outer peer of a nested delivery may be gone already.
    if (static_cast<int64_t>(reinterpret_cast<intptr_t>(it->Address())) == identity) return it->Get();
  }
  return nullptr;
}

void DAEventCenter::OnStatsRecord(const std::string& host, const ProtoValue& record) {
  CStatsReport::Instance().AddRecord(record, host);
}

}  // namespace nrob
