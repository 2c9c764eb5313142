// Deferred meta saves: the newest state lands, in order with direct saves, and
// never without the data file's sync.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "engine/TaskMetaFile.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

// Turns deferred saves on for one test and off again after it.
class TaskMetaDeferredSaveTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDeferredMetaSaves(true); }
  void TearDown() override { SetDeferredMetaSaves(false); }
};

TaskMetaState StateWithGapFrom(int64_t start) {
  TaskMetaState state;
  state.fh = "hash";
  state.fs = 10 * 1310720;
  state.gaps = {{start, state.fs - 1}};
  return state;
}

int64_t SavedGapStart(const std::string& metaPath) {
  CTaskMetaFile reader;
  TaskMetaState state;
  if (!reader.LoadState(metaPath, state) || state.gaps.empty()) return -1;
  return state.gaps.front().start;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

TEST_F(TaskMetaDeferredSaveTest, NewestStateLandsAndADirectSaveComesLast) {
  TempDir dir("metadefer-");
  const std::string dataPath = dir.Join("f.nrdt");
  const std::string metaPath = dataPath + ".nrmt";
  std::ofstream(dataPath) << "data";
  {
    CTaskMetaFile meta;
    for (int block = 1; block <= 50; ++block) {
      ASSERT_TRUE(meta.SaveStateDeferred(metaPath, StateWithGapFrom(block * 1310720LL / 10), dataPath));
    }
    meta.WaitForBackgroundSave(false);
    EXPECT_EQ(SavedGapStart(metaPath), 50 * 1310720LL / 10);

    // A deferred save still waiting must not land over a later direct one.
    ASSERT_TRUE(meta.SaveStateDeferred(metaPath, StateWithGapFrom(7 * 1310720LL), dataPath));
    ASSERT_TRUE(meta.SaveState(metaPath, StateWithGapFrom(8 * 1310720LL), dataPath));
    meta.WaitForBackgroundSave(false);
    EXPECT_EQ(SavedGapStart(metaPath), 8 * 1310720LL);

    // The destructor writes a save that is still waiting.
    ASSERT_TRUE(meta.SaveStateDeferred(metaPath, StateWithGapFrom(9 * 1310720LL), dataPath));
  }
  EXPECT_EQ(SavedGapStart(metaPath), 9 * 1310720LL);
  EXPECT_FALSE(Exists(metaPath + ".mbk"));
}

TEST_F(TaskMetaDeferredSaveTest, NothingIsSavedWhenTheDataFileCannotBeSynced) {
  TempDir dir("metadefer-");
  const std::string metaPath = dir.Join("f.nrdt.nrmt");
  {
    CTaskMetaFile meta;
    // Queued, but the sync of the missing data file fails on the saver thread.
    EXPECT_TRUE(meta.SaveStateDeferred(metaPath, StateWithGapFrom(1310720), dir.Join("missing.nrdt")));
  }
  EXPECT_FALSE(Exists(metaPath));

  // With deferred saves off the same call reports the failure itself.
  SetDeferredMetaSaves(false);
  CTaskMetaFile meta;
  EXPECT_FALSE(meta.SaveStateDeferred(metaPath, StateWithGapFrom(1310720), dir.Join("missing.nrdt")));
  EXPECT_FALSE(Exists(metaPath));
}

}  // namespace
}  // namespace nrob
