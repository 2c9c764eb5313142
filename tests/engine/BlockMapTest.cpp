/*
 * Tests the range-list helpers and CBlockMap, which splits a file into byte blocks to hand out for
 * download; every range is inclusive at both ends. The range-list tests are tables whose rows give
 * a list, a start and end, the expected return value and the list afterwards. The CBlockMap tests
 * follow a block through its life: Reset sets the gaps for a size, PickEmptyBlock fills a Block
 * with the lowest free range, AddRequestBlock takes the block and lists it, and CompleteBlock
 * either removes its range from the gaps or frees it again.
 */
#include "engine/BlockMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nrob {
namespace {

// Lists are compared as their dumped text, so a mismatch prints both sides readably.
std::string Dump(const RangeList& list) { return DumpRanges(list); }

TEST(RangeListTest, SubtractRangeTable) {
  struct Row {
    RangeList list;
    int64_t start, end;
    bool changed;
    RangeList expected;
  };
  // For example, subtracting 40-59 from 0-99 leaves 0-39 and 60-99, and subtracting the single
  // byte 25 splits 20-29 into 20-24 and 26-29; a reversed range or an empty list changes nothing
  // and returns false.
  const std::vector<Row> rows = {
      {{{0, 99}}, 200, 300, false, {{0, 99}}},  // control: disjoint
      {{{0, 99}}, 40, 59, true, {{0, 39}, {60, 99}}},
      {{{0, 99}}, 0, 99, true, {}},
      {{{0, 99}}, 100, 120, false, {{0, 99}}},
      {{{0, 99}}, 50, 150, true, {{0, 49}}},
      {{{10, 99}}, 0, 20, true, {{21, 99}}},
      {{{0, 9}, {20, 29}, {40, 49}}, 5, 44, true, {{0, 4}, {45, 49}}},
      {{{0, 9}, {20, 29}}, 25, 25, true, {{0, 9}, {20, 24}, {26, 29}}},
      {{{0, 99}}, 60, 40, false, {{0, 99}}},  // end before start
      {{}, 0, 10, false, {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    RangeList list = rows[i].list;
    EXPECT_EQ(SubtractRange(list, rows[i].start, rows[i].end), rows[i].changed) << "row " << i;
    EXPECT_EQ(Dump(list), Dump(rows[i].expected)) << "row " << i;
  }
}

TEST(RangeListTest, AddRangeTable) {
  struct Row {
    RangeList list;
    int64_t start, end;
    bool added;
    RangeList expected;
  };
  // Overlapping ranges merge but merely adjacent ones do not: 0-20 plus 21-30 stays two ranges,
  // while 3-22 joins 0-5, 10-15 and 20-25 into 0-25. An already covered or reversed range returns
  // false.
  const std::vector<Row> rows = {
      {{}, 0, 9, true, {{0, 9}}},  // control
      {{{0, 15}}, 10, 20, true, {{0, 20}}},
      {{{0, 20}}, 5, 8, false, {{0, 20}}},
      {{{0, 20}}, 21, 30, true, {{0, 20}, {21, 30}}},  // touching ranges stay apart
      {{{10, 20}}, 0, 15, true, {{0, 20}}},
      {{{0, 5}, {10, 15}, {20, 25}}, 3, 22, true, {{0, 25}}},
      {{{5, 6}}, 0, 10, true, {{0, 10}}},
      {{{0, 5}}, 9, 3, false, {{0, 5}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    RangeList list = rows[i].list;
    EXPECT_EQ(AddRange(list, rows[i].start, rows[i].end), rows[i].added) << "row " << i;
    EXPECT_EQ(Dump(list), Dump(rows[i].expected)) << "row " << i;
  }
}

TEST(RangeListTest, CompleteAndCoveredLengthCountOnlyUpToLimit) {
  // The limit is the last byte's offset, so ranges past 99 do not count: {0-9, 50-200} covers 10 +
  // 50 bytes, because the second range is clipped to 50-99.
  EXPECT_TRUE(IsComplete({}, 99));
  EXPECT_TRUE(IsComplete({{100, 200}}, 99));
  EXPECT_FALSE(IsComplete({{99, 200}}, 99));
  EXPECT_EQ(CoveredLength({}, 99), 0);
  EXPECT_EQ(CoveredLength({{0, 9}, {50, 200}}, 99), 10 + 50);
  EXPECT_EQ(CoveredLength({{150, 200}}, 99), 0);
  // Overlapping input cannot count more than the file.
  EXPECT_EQ(CoveredLength({{0, 99}, {0, 99}}, 99), 100);
  // A negative offset compares as a huge unsigned one: beyond the file.
  EXPECT_EQ(CoveredLength({{-5, 10}}, 99), 0);
  EXPECT_TRUE(IsComplete({{-5, 10}}, 99));
}

TEST(BlockMapTest, FreeRangesAndCompletedSizeCountReceivedBytes) {
  CBlockMap map;
  map.Reset(100);
  auto block = std::make_unique<Block>();
  block->start = 0;
  block->end = 49;
  block->received = 20;
  map.AddRequestBlock(std::move(block));
  // With true, a listed block counts as taken whole (50-99 stays free); with false, only its 20
  // received bytes do (20-99 stays free).
  EXPECT_EQ(Dump(map.GetFreeRanges(true)), Dump({{50, 99}}));
  EXPECT_EQ(Dump(map.GetFreeRanges(false)), Dump({{20, 99}}));
  EXPECT_EQ(map.GetCompletedSize(100), 20);
  EXPECT_FALSE(map.IsFileComplete(100));

  EXPECT_TRUE(map.CompleteBlock(0, 49, true));
  EXPECT_EQ(map.GetCompletedSize(100), 50);
  // The return value only says whether a listed block matched; the range 50-99 still leaves the
  // gaps, which is why the file then counts as complete.
  EXPECT_TRUE(map.CompleteBlock(50, 99, true) == false);  // not listed, still subtracted
  EXPECT_TRUE(map.IsFileComplete(100));
  EXPECT_EQ(map.GetCompletedSize(100), 100);
}

TEST(BlockMapTest, BlocksAreHandedOutLowestFirstWithoutOverlap) {
  CBlockMap map;
  map.Reset(3000000);
  std::vector<Range> handed;
  for (int i = 0; i < 3; ++i) {
    auto block = std::make_unique<Block>();
    ASSERT_TRUE(map.PickEmptyBlock(*block, true));
    handed.push_back({block->start, block->end});
    map.AddRequestBlock(std::move(block));
  }
  // HTTP blocks are 1310720 bytes, and the third is cut at the file's end, 2999999; a fourth pick
  // fails because every byte is held by a listed block.
  EXPECT_EQ(Dump(handed), Dump({{0, 1310719}, {1310720, 2621439}, {2621440, 2999999}}));
  Block fourth;
  EXPECT_FALSE(map.PickEmptyBlock(fourth, true));

  // A smaller block size for peers that are not HTTP peers.
  CBlockMap other;
  other.Reset(3000000);
  Block small;
  ASSERT_TRUE(other.PickEmptyBlock(small, false));
  EXPECT_EQ(small.end, CBlockMap::kOtherBlockSize - 1);
}

TEST(BlockMapTest, SmallFileGivesOneBlockAndNothingForOtherPeers) {
  CBlockMap map;
  map.Reset(100);
  auto block = std::make_unique<Block>();
  ASSERT_TRUE(map.PickEmptyBlock(*block, true));
  EXPECT_EQ(block->start, 0);
  EXPECT_EQ(block->end, 99);
  map.AddRequestBlock(std::move(block));
  Block second;
  EXPECT_FALSE(map.PickEmptyBlock(second, true));
}

TEST(BlockMapTest, FailedBlockIsFreeAgainWhole) {
  CBlockMap map;
  map.Reset(3000000);
  std::vector<Block*> blocks;
  for (int i = 0; i < 2; ++i) {
    auto block = std::make_unique<Block>();
    ASSERT_TRUE(map.PickEmptyBlock(*block, true));
    blocks.push_back(map.AddRequestBlock(std::move(block)));
  }
  // Even with 500000 bytes received, a block completed with false leaves the list, and its whole
  // range stays in the gaps. The next pick therefore starts again at 1310720, not after the
  // received bytes.
  blocks[1]->received = 500000;
  EXPECT_EQ(map.DumpBlocks(), "block( 0-1310719 1310720-2621439) gap( 0-2999999)");
  EXPECT_TRUE(map.CompleteBlock(1310720, 2621439, false));
  EXPECT_EQ(Dump(map.Gaps()), Dump({{0, 2999999}}));
  Block next;
  ASSERT_TRUE(map.PickEmptyBlock(next, true));
  EXPECT_EQ(next.start, 1310720);
  EXPECT_EQ(next.end, 2621439);

  // The first one succeeds: only its range leaves the gaps.
  EXPECT_TRUE(map.CompleteBlock(0, 1310719, true));
  EXPECT_EQ(map.DumpBlocks(), "block() gap( 1310720-2999999)");
}

TEST(BlockMapTest, DumpBlocksText) {
  CBlockMap map;
  EXPECT_EQ(map.DumpBlocks(), "block() gap()");
  map.Reset(52428800);
  auto block = std::make_unique<Block>();
  ASSERT_TRUE(map.PickEmptyBlock(*block, true));
  map.AddRequestBlock(std::move(block));
  EXPECT_EQ(map.DumpBlocks(), "block( 0-1310719) gap( 0-52428799)");
}

TEST(BlockMapTest, ResumedGapsAndUnusableSizes) {
  CBlockMap map;
  // Resumed gaps stand without Reset: 52428800 minus the gap's 51118080 bytes gives a completed
  // size of 1310720.
  map.SetGaps({{1310720, 52428799}});
  Block block;
  ASSERT_TRUE(map.PickEmptyBlock(block, true));
  EXPECT_EQ(block.start, 1310720);
  EXPECT_EQ(map.GetCompletedSize(52428800), 1310720);

  // No gap for a size of 0 or below: nothing to hand out.
  for (int64_t size : {0, -1}) {
    map.Reset(size);
    EXPECT_TRUE(map.Gaps().empty()) << size;
    EXPECT_FALSE(map.PickEmptyBlock(block, true)) << size;
  }
}

TEST(BlockMapTest, RemoveRequestBlockNeedsAContainingBlock) {
  CBlockMap map;
  map.Reset(1000);
  auto block = std::make_unique<Block>();
  block->start = 100;
  block->end = 199;
  map.AddRequestBlock(std::move(block));
  // The range must lie inside a listed block: 50-150 begins before 100 and fails, while 120-150
  // lies inside 100-199 and removes that whole block.
  EXPECT_FALSE(map.RemoveRequestBlock(50, 150));
  EXPECT_TRUE(map.RemoveRequestBlock(120, 150));
  EXPECT_TRUE(map.Blocks().empty());
}

}  // namespace
}  // namespace nrob
