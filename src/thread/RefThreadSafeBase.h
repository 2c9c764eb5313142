#pragma once

#include <atomic>
#include <cstdint>

namespace nrob {

// Intrusive reference count for objects that cross threads (main-thread tasks,
// transfers). The count starts at 0: the first CRefPtr takes the first
// reference. AddRef and Release may run on any thread; the Release that brings
// the count to 0 deletes the object through its virtual destructor, on the
// thread that made it.
template <typename T>
class CRefThreadSafeBase {
 public:
  CRefThreadSafeBase() = default;
  virtual ~CRefThreadSafeBase() = default;
  CRefThreadSafeBase(const CRefThreadSafeBase&) = delete;
  CRefThreadSafeBase& operator=(const CRefThreadSafeBase&) = delete;

  // Both return the count after the change.
  int32_t AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t Release() {
    // acq_rel: every use of the object by other holders happens before its deletion.
    int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  // A snapshot, for tests and diagnostics.
  int32_t RefCount() const { return refs_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> refs_{0};
};

}  // namespace nrob
