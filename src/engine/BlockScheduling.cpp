#include "engine/BlockScheduling.h"

#include <algorithm>
#include <cinttypes>

#include "engine/HttpDownloadPeer.h"
#include "log/Log.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

// The log tag of a peer: its URL for an HTTP peer.
std::string PeerTag(CDownloadPeer* peer) {
  auto* http = dynamic_cast<CHttpDownloadPeer*>(peer);
  return http != nullptr ? FormatString("p2p:0 url:%s", EscapeForLog(http->GetRawUrl()).c_str()) : "";
}

PeerList::iterator FindPeer(PeerList& peers, const CDownloadPeer* peer) {
  return std::find_if(peers.begin(), peers.end(),
                      [peer](const auto& listed) { return listed.get() == peer; });
}

}  // namespace

CDownloadPeer* FindIdlePeer(const PeerList& peers) {
  for (const auto& peer : peers) {
    if (!peer->IsBusy()) return peer.get();
  }
  return nullptr;
}

bool RemovePeer(PeerList& peers, CDownloadPeer* peer) {
  auto it = FindPeer(peers, peer);
  if (it == peers.end()) return false;
  // Out of the list first: the peer's Stop must not find itself still listed.
  std::unique_ptr<CDownloadPeer> owned = std::move(*it);
  peers.erase(it);
  owned->Stop();
  return true;
}

bool DownloadNextEmptyBlock(CBlockMap& map, PeerList& peers) {
  CDownloadPeer* peer = FindIdlePeer(peers);
  if (peer == nullptr) {
    NLOG_INFO("DownloadNextEmptyBlock 目前没有空闲的源");
    return false;
  }
  std::string tag = PeerTag(peer);
  bool httpPeer = dynamic_cast<CHttpDownloadPeer*>(peer) != nullptr;
  auto block = std::make_unique<Block>();
  if (!map.PickEmptyBlock(*block, httpPeer)) {
    NLOG_INFO("DownloadNextEmptyBlock %s 选取空白文件块失败  %s", peer->GetDataPath().c_str(),
              map.DumpBlocks().c_str());
    return false;
  }
  const int64_t start = block->start;
  const int64_t end = block->end;
  // Listed before the peer gets it, so that the block is known to the map
  // however soon the peer reports its end.
  Block* listed = map.AddRequestBlock(std::move(block));
  auto count = static_cast<int32_t>(peers.size());
  if (peer->StartRange(listed)) {
    NLOG_INFO("%s 选取空白文件块成功 %s DownloadNextEmptyBlock %" PRId64 "-%" PRId64 " peer_count:%d",
              tag.c_str(), peer->GetDataPath().c_str(), start, end, count);
    return true;
  }
  NLOG_INFO("%s DownloadNextEmptyBlock 失败 %s DownloadNextEmptyBlock %" PRId64 "-%" PRId64 " peer_count:%d",
            tag.c_str(), peer->GetDataPath().c_str(), start, end, count);
  peer->ClearBlock();
  map.RemoveRequestBlock(start, end);
  // Busy yet refused: it took the block but could not queue it.
  if (peer->IsBusy()) RemovePeer(peers, peer);
  return false;
}

BlockEnd EndPeerBlock(CBlockMap& map, PeerList& peers, CDownloadPeer* peer, int32_t et, int32_t ec,
                      const std::string& finalPath) {
  if (FindPeer(peers, peer) == peers.end()) {
    NLOG_INFO("peer未找到 0x%" PRIxPTR, reinterpret_cast<uintptr_t>(peer));
    return BlockEnd::kUnknownPeer;
  }
  Block* block = peer->GetBlock();
  if (block == nullptr) {
    NLOG_INFO("et:%d ec:%d peer block_未分配而移除", et, ec);
    RemovePeer(peers, peer);
    return BlockEnd::kNoBlock;
  }
  const int64_t start = block->start;
  const int64_t end = block->end;
  NLOG_INFO("%s code=%d:%d OnRangeCompleted task %s start:%" PRId64 " size:%d", PeerTag(peer).c_str(), et, ec,
            finalPath.c_str(), start, static_cast<int32_t>(end - start + 1));
  NLOG_INFO("%s block+gap begin: %s", finalPath.c_str(), map.DumpBlocks().c_str());
  // The pointer goes in the same step as the block.
  peer->ClearBlock();
  // A failed block is not subtracted: it is free again whole, received part included.
  if (!map.CompleteBlock(start, end, et == 0)) NLOG_INFO("%s RemoveRequestBlock 失败", finalPath.c_str());
  return et != 0 ? BlockEnd::kFailed : BlockEnd::kDone;
}

}  // namespace nrob
