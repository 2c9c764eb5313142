/*
 * Tracks a download's byte ranges as inclusive [start, end] pairs. gaps_ holds the ranges still
 * missing, and blocks_ holds the requests in flight, each with how many bytes it has received. The
 * free helpers edit range lists: AddRange merges a range in, SubtractRange cuts one out, and
 * IsComplete and CoveredLength measure up to a limit. CBlockMap finds free ranges by subtracting
 * blocks from the gaps and picks the next request at the lowest free offset. CompleteBlock drops a
 * finished request and, when it succeeded, removes its bytes from the gaps. Every offset
 * comparison is unsigned.
 */
#include "engine/BlockMap.h"

#include <algorithm>
#include <cinttypes>

#include "util/StringUtils.h"

namespace nrob {

namespace {

// Offsets compare unsigned (see the header).
uint64_t U(int64_t offset) { return static_cast<uint64_t>(offset); }

}  // namespace

bool AddRange(RangeList& list, int64_t start, int64_t end) {
  // A reversed range is rejected and nothing changes.
  if (U(end) < U(start)) return false;
  for (size_t i = 0; i < list.size();) {
    const Range r = list[i];
    // A range lying wholly inside [start, end] is absorbed and erased; i stays put because the
    // next range has shifted into place.
    if (U(r.start) >= U(start) && U(r.end) <= U(end)) {
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
    } else if (U(r.start) >= U(start) && U(r.start) <= U(end) && U(r.end) > U(end)) {
      // An overlapping range that reaches further extends end. For example, adding [0,10] to
      // {[5,20]} erases [5,20] and pushes [0,20].
      end = r.end;
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
    } else if (U(r.end) >= U(start) && U(r.end) <= U(end) && U(r.start) < U(start)) {
      start = r.start;
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
    } else if (U(r.start) <= U(start) && U(end) <= U(r.end)) {
      return false;
    } else {
      ++i;
    }
  }
  // The merged range goes to the back, so this function does not keep the list sorted.
  list.push_back({start, end});
  return true;
}

bool SubtractRange(RangeList& list, int64_t start, int64_t end) {
  if (U(end) < U(start)) return false;
  bool changed = false;
  for (size_t i = 0; i < list.size();) {
    Range& r = list[i];
    if (U(r.start) >= U(start) && U(r.end) <= U(end)) {
      list.erase(list.begin() + static_cast<ptrdiff_t>(i));
      changed = true;
      continue;
    }
    if (U(r.start) >= U(start) && U(r.start) <= U(end) && U(r.end) > U(end)) {
      // Cuts the front off r. For example, subtracting [0,49] from [10,99] leaves [50,99].
      r.start = end + 1;
      changed = true;
    } else if (U(r.start) < U(start) && U(start) <= U(r.end) && U(r.end) <= U(end)) {
      // Cuts the back off r. For example, subtracting [50,149] from [0,99] leaves [0,49].
      r.end = start - 1;
      changed = true;
    } else if (U(r.start) < U(start) && U(r.end) > U(end)) {
      // [start, end] lies inside r: the list is disjoint, so no other range
      // can hold any of it.
      Range tail{end + 1, r.end};
      // For example, subtracting [10,19] from [0,99] leaves [0,9], with [20,99] inserted right
      // after it.
      r.end = start - 1;
      list.insert(list.begin() + static_cast<ptrdiff_t>(i) + 1, tail);
      return true;
    }
    ++i;
  }
  return changed;
}

bool IsComplete(const RangeList& list, int64_t limit) {
  // True when no range starts at or below limit, meaning no gap lies in [0, limit]. An empty list
  // is complete.
  return std::all_of(list.begin(), list.end(), [limit](const Range& r) { return U(r.start) > U(limit); });
}

int64_t CoveredLength(const RangeList& list, int64_t limit) {
  uint64_t sum = 0;
  for (const Range& r : list) {
    if (U(r.start) > U(limit)) continue;
    uint64_t last = std::min(U(r.end), U(limit));
    // Ranges are clipped at limit. For example, [0,9] and [20,29] with limit 24 give 10 + 5 = 15.
    sum += last - U(r.start) + 1;
  }
  // The total is capped at limit + 1 bytes, in case overlapping ranges add up past it.
  return static_cast<int64_t>(std::min(sum, U(limit) + 1));
}

std::string DumpRanges(const RangeList& list) {
  std::string text;
  for (const Range& r : list) text += FormatString(" %" PRId64 "-%" PRId64, r.start, r.end);
  return text;
}

void CBlockMap::Reset(int64_t expectedSize) {
  blocks_.clear();
  gaps_.clear();
  // A size of 0 or less leaves no gaps, so the map reads as complete.
  if (expectedSize > 0) gaps_.push_back({0, expectedSize - 1});
}

void CBlockMap::SetGaps(RangeList gaps) {
  blocks_.clear();
  gaps_ = std::move(gaps);
}

RangeList CBlockMap::GetFreeRanges(bool wholeBlocks) const {
  RangeList free = gaps_;
  for (const auto& block : blocks_) {
    if (wholeBlocks) {
      // With wholeBlocks, every byte already requested is excluded, so a block is not handed out
      // twice.
      SubtractRange(free, block->start, block->end);
    } else if (block->received != 0) {
      // Otherwise only the received prefix of each block, counted from its start, is removed.
      SubtractRange(free, block->start, block->start + static_cast<int64_t>(block->received) - 1);
    }
  }
  return free;
}

int64_t CBlockMap::GetCompletedSize(int64_t expectedSize) const {
  if (IsComplete(gaps_, expectedSize - 1)) return expectedSize;
  // Completed means expected bytes minus the missing ones. For example, with size 100, gaps
  // [50,99] and a block [50,69] that has received 10 bytes, free is [60,99], 40 bytes, so the
  // result is 60.
  return expectedSize - CoveredLength(GetFreeRanges(false), expectedSize - 1);
}

bool CBlockMap::PickEmptyBlock(Block& block, bool httpPeer) const {
  const uint64_t size = httpPeer ? kHttpBlockSize : kOtherBlockSize;
  RangeList free = GetFreeRanges(true);
  if (free.empty()) return false;
  // The lowest free offset: the same as the first range for the ascending
  // list a task keeps, and still right should a list arrive out of order.
  auto lowest = std::min_element(free.begin(), free.end(),
                                 [](const Range& a, const Range& b) { return U(a.start) < U(b.start); });
  block.start = lowest->start;
  uint64_t length = U(lowest->end) - U(lowest->start) + 1;
  // The block is cut to `size` bytes when the free range is longer; otherwise it takes the whole
  // range.
  block.end = length > size ? lowest->start + static_cast<int64_t>(size) - 1 : lowest->end;
  return true;
}

Block* CBlockMap::AddRequestBlock(std::unique_ptr<Block> block) {
  // The map owns the block. The returned pointer stays valid until the block is removed.
  blocks_.push_back(std::move(block));
  return blocks_.back().get();
}

bool CBlockMap::RemoveRequestBlock(int64_t start, int64_t end) {
  size_t before = blocks_.size();
  std::erase_if(blocks_, [start, end](const std::unique_ptr<Block>& b) {
    // Removes every block that contains [start, end], which can be several.
    return U(b->start) <= U(start) && U(end) <= U(b->end);
  });
  return blocks_.size() != before;
}

bool CBlockMap::CompleteBlock(int64_t start, int64_t end, bool ok) {
  bool found = RemoveRequestBlock(start, end);
  // A failed block leaves its gap in place, so the range can be picked again.
  if (ok) SubtractRange(gaps_, start, end);
  return found;
}

std::string CBlockMap::DumpBlocks() const {
  std::string text = "block(";
  for (const auto& block : blocks_) text += FormatString(" %" PRId64 "-%" PRId64, block->start, block->end);
  text += ") gap(";
  text += DumpRanges(gaps_);
  text += ")";
  return text;
}

}  // namespace nrob
