#pragma once

// Main-thread tasks: reference-counted objects that a worker posts and the
// main thread runs once (see MainThreadDispatcher.h).

#include <tuple>
#include <utility>

#include "thread/RefThreadSafeBase.h"

namespace nrob {

class MainThreadTaskBase : public CRefThreadSafeBase<MainThreadTaskBase> {
 public:
  // Runs on the main thread. Must not throw: the dispatcher catches and logs
  // what escapes, but the task's work is then lost half done.
  virtual void Run() = 0;
  ~MainThreadTaskBase() override = default;
};

// A plain function and copies of its arguments, taken when the task is made:
// a CRefPtr copy holds a reference, strings and ProtoValues are deep copies.
// `Stored` are the types kept; `Function` takes them as it likes (by value or
// by const reference). The destructor releases what the copies hold.
template <typename Function, typename... Stored>
class MainThreadTaskN : public MainThreadTaskBase {
 public:
  template <typename... Args>
  explicit MainThreadTaskN(Function function, Args&&... args)
      : function_(function), args_(std::forward<Args>(args)...) {}

  void Run() override { std::apply(function_, args_); }

 private:
  Function function_;
  std::tuple<Stored...> args_;
};

// By pairs of (stored type, passed type).
template <typename T1, typename P1, typename T2, typename P2>
using MainThreadTask2 = MainThreadTaskN<void (*)(P1, P2), T1, T2>;
template <typename T1, typename P1, typename T2, typename P2, typename T3, typename P3>
using MainThreadTask3 = MainThreadTaskN<void (*)(P1, P2, P3), T1, T2, T3>;
template <typename T1, typename P1, typename T2, typename P2, typename T3, typename P3, typename T4,
          typename P4>
using MainThreadTask4 = MainThreadTaskN<void (*)(P1, P2, P3, P4), T1, T2, T3, T4>;

}  // namespace nrob
