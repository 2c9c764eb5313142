/*
 * Checks CRefPtr's reference counting on a CRefThreadSafeBase object whose destructor bumps a
 * shared counter, so each deletion is counted. Copies add a reference, a move hands one over,
 * assigning null or calling Reset drops one, and a derived pointer converts to a base one. Four
 * threads copying and moving their own copies still delete the object exactly once.
 */
#include "thread/RefPtr.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "thread/RefThreadSafeBase.h"

namespace nrob {
namespace {

struct Counted : CRefThreadSafeBase<Counted> {
  explicit Counted(std::atomic<int>* counter) : deaths(counter) {}
  ~Counted() override { ++*deaths; }
  std::atomic<int>* deaths;
};

struct Derived : Counted {
  using Counted::Counted;
};

TEST(RefPtrTest, CopiesMovesAndConversionsKeepTheCountRight) {
  std::atomic<int> deaths{0};
  CRefPtr<Counted> a(new Counted(&deaths));
  EXPECT_EQ(a->RefCount(), 1);
  {
    CRefPtr<Counted> b = a;
    EXPECT_EQ(a->RefCount(), 2);
    CRefPtr<Counted> c = std::move(b);
    EXPECT_FALSE(b);
    // The move hands b's reference to c, so the count stays at 2 and b turns null.
    EXPECT_EQ(a->RefCount(), 2);
    c = c;  // self-assignment keeps the reference
    EXPECT_EQ(a->RefCount(), 2);
    c = nullptr;
    EXPECT_EQ(a->RefCount(), 1);
  }
  CRefPtr<Counted> base = CRefPtr<Derived>(new Derived(&deaths));  // derived to base
  EXPECT_EQ(base->RefCount(), 1);
  base = a;  // releases the Derived: its last reference
  EXPECT_EQ(deaths, 1);
  // base now shares a's object: 1 + 1 = 2.
  EXPECT_EQ(a->RefCount(), 2);
  base.Reset();
  a.Reset();
  // The last two references go, deleting the first Counted: deaths goes from 1 to 2.
  EXPECT_EQ(deaths, 2);
}

TEST(RefPtrTest, ReferencesTakenAndDroppedOnManyThreadsDeleteOnce) {
  std::atomic<int> deaths{0};
  CRefPtr<Counted> shared(new Counted(&deaths));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 20000; ++i) {
        CRefPtr<Counted> local = copy;
        CRefPtr<Counted> moved = std::move(local);
      }
    });
  }
  shared.Reset();  // the threads' copies now keep it alive; the last one deletes it
  for (auto& thread : threads) thread.join();
  // However the threads interleave, only the final release deletes it.
  EXPECT_EQ(deaths, 1);
}

}  // namespace
}  // namespace nrob
