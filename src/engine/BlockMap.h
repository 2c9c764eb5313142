#pragma once

// The gap list and the request blocks of a download task, with the range
// arithmetic on them.
//
// A Range is a closed interval of byte offsets [start, end], end included.
// Offsets are compared as unsigned 64-bit numbers, so a negative offset read
// from a damaged meta file sorts above every real one instead of below.
// A range list is kept in the order ranges were put in; the operations keep
// an ascending list ascending.
//
// The gap list holds the bytes not yet written; a range leaves it only when a
// block over it has completed. The request list owns the blocks handed to
// peers, in the order of handing out; a peer holds a second, non-owning
// pointer to its block and must drop it in the same step in which the block
// leaves the list (RemoveRequestBlock, Clear).
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nrob {

struct Range {
  int64_t start = 0;
  int64_t end = 0;  // included
  friend bool operator==(const Range&, const Range&) = default;
};

using RangeList = std::vector<Range>;

// A range handed to one peer. `received` counts the bytes of the block
// already written to the data file, from `start` on; a block is at most
// kHttpBlockSize bytes long, so 32 bits suffice.
struct Block {
  int64_t start = 0;
  int64_t end = 0;
  uint32_t received = 0;
};

// Adds [start, end], merging it with the ranges it overlaps (ranges that
// only touch stay apart). False, and nothing added, when end < start or a
// range of the list already contains it.
bool AddRange(RangeList& list, int64_t start, int64_t end);
// Removes [start, end] from the list. True when the list changed.
bool SubtractRange(RangeList& list, int64_t start, int64_t end);
// True when no range starts at or below `limit` (ranges beyond the end of
// the file do not count). An empty list is complete.
bool IsComplete(const RangeList& list, int64_t limit);
// Bytes of the ranges at or below `limit`, capped at limit + 1.
int64_t CoveredLength(const RangeList& list, int64_t limit);
// " s-e" for each range, in list order.
std::string DumpRanges(const RangeList& list);

class CBlockMap {
 public:
  // Bytes per block handed to an HTTP peer, and to any other kind of peer.
  static constexpr int64_t kHttpBlockSize = 1310720;
  static constexpr int64_t kOtherBlockSize = 262144;

  // A fresh start: one gap over the whole file. An expectedSize of 0 or
  // below gives an empty gap list (the task refuses such a size before).
  void Reset(int64_t expectedSize);
  // A resumed start: the gaps as saved. Drops every block.
  void SetGaps(RangeList gaps);

  // The gaps minus every block in flight (wholeBlocks true: what may still
  // be handed out), or minus only their received parts (false: what is still
  // missing on disk).
  RangeList GetFreeRanges(bool wholeBlocks) const;
  // Bytes on disk: the file minus the gaps, plus the received parts of the
  // blocks in flight.
  int64_t GetCompletedSize(int64_t expectedSize) const;
  bool IsFileComplete(int64_t expectedSize) const { return IsComplete(gaps_, expectedSize - 1); }

  // Sets block.start/end to the lowest free slice of at most one block size
  // that no block in flight overlaps. False when nothing is free.
  bool PickEmptyBlock(Block& block, bool httpPeer) const;
  // Takes ownership of a block picked by PickEmptyBlock; returns it.
  Block* AddRequestBlock(std::unique_ptr<Block> block);
  // Deletes every request block whose range contains [start, end]. True when
  // one was removed.
  bool RemoveRequestBlock(int64_t start, int64_t end);
  // The end of a block attempt: the block leaves the request list (whether
  // or not it is still listed); on success (`ok`) its range leaves the gaps,
  // otherwise the whole range is free again, received bytes included.
  // Returns whether the block was found in the request list.
  bool CompleteBlock(int64_t start, int64_t end, bool ok);
  // Drops every block (at a stop); the peers must have dropped their pointers.
  void ClearBlocks() { blocks_.clear(); }

  // "block( s-e ...) gap( s-e ...)".
  std::string DumpBlocks() const;

  const RangeList& Gaps() const { return gaps_; }
  const std::vector<std::unique_ptr<Block>>& Blocks() const { return blocks_; }

 private:
  RangeList gaps_;
  std::vector<std::unique_ptr<Block>> blocks_;
};

}  // namespace nrob
