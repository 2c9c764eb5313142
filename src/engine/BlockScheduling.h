#pragma once

// Handing blocks to a task's peers and taking them back: the steps of the
// task's block scheduling that need only its block map and its peer list.
// The task adds what is its own around them (events, statistics, the meta
// file, the end of the task).
//
// Strictly one block per idle peer, never two peers on the same bytes: a
// block is always cut from the gaps minus every block in flight.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/DownloadPeer.h"

namespace nrob {

// The task's peers; the list owns them.
using PeerList = std::vector<std::unique_ptr<CDownloadPeer>>;

// The first peer that is not busy; null when none.
CDownloadPeer* FindIdlePeer(const PeerList& peers);
// Stops `peer` and deletes it from the list. False when it is not listed.
bool RemovePeer(PeerList& peers, CDownloadPeer* peer);

// Gives the next free block to the first idle peer. True when a peer took
// one. A peer that refuses a block after marking itself busy cannot queue
// it and is removed; an idle peer with nothing left to fetch stays idle.
bool DownloadNextEmptyBlock(CBlockMap& map, PeerList& peers);

enum class BlockEnd {
  kUnknownPeer,  // the peer is not in the list: dropped
  kNoBlock,      // the peer held no block: the peer was removed
  kFailed,       // the block is free again, whole; the peer is still listed
  kDone,         // the block's range left the gaps
};

// The end of `peer`'s block with the peer's (kind, code): the block leaves
// the request list and, on success, the gaps; the peer's block pointer is
// cleared. `finalPath` only names the task in the log lines.
BlockEnd EndPeerBlock(CBlockMap& map, PeerList& peers, CDownloadPeer* peer, int32_t et, int32_t ec,
                      const std::string& finalPath);

}  // namespace nrob
