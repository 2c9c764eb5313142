/*
 * Builds the base payload of peer events and passes each event, with the peer itself, to the sink.
 */
#include "engine/DownloadPeer.h"

namespace nrob {

ProtoValue CDownloadPeer::EventPayload() const {
  ProtoValue payload(ProtoValue::Map);
  // The address as an Integer, which DAEventCenter::PeerInDelivery maps back to this peer.
  payload["peer"] = Identity();
  payload["full_name"] = dataPath_;
  return payload;
}

void CDownloadPeer::Fire(int32_t type, int32_t a, int32_t b, const ProtoValue& payload) {
  if (sink_ != nullptr) sink_->OnPeerEvent(this, type, a, b, payload);
}

}  // namespace nrob
