#pragma once

// A check that an object is used on one thread only: the main-thread-only
// classes and entry points hold a CThreadChecker and start every
// main-thread-only call with NROB_CHECK_ON_THREAD(checker_), so a worker that
// touches their state fails at once, naming the call and both threads,
// instead of corrupting state that nothing locks.
//
// Contract:
// - A checker is bound to the thread that constructs it. DetachFromThread
//   unbinds it; the next check then binds it to the thread that makes it (an
//   object built on one thread and handed to another before its first use, or
//   a process-wide object whose first user may be any thread).
// - CalledOnValidThread may be called from any thread: the binding is atomic.
// - Copies and moves are not allowed: a copy would carry a binding made for
//   another object.
// - Thread ids are the kernel's (gettid), as `ps -L` and debuggers show them.
//
// NROB_CHECK_ON_THREAD is on when NROB_THREAD_CHECKS is defined (the build
// sets it for Debug and the sanitizer builds) or NDEBUG is not; off, it
// compiles to nothing and its argument is not evaluated. A failed check writes
// one line to stderr,
//   "Thread check failed: <function> (<file>:<line>) called on thread <tid>, bound to thread <tid>"
// and aborts the process.

#include <sys/types.h>
#include <atomic>

#if !defined(NROB_THREAD_CHECKS) && !defined(NDEBUG)
#define NROB_THREAD_CHECKS 1
#endif

namespace nrob {

class CThreadChecker {
 public:
  CThreadChecker();
  CThreadChecker(const CThreadChecker&) = delete;
  CThreadChecker& operator=(const CThreadChecker&) = delete;

  // True on the bound thread; binds an unbound checker to the caller.
  bool CalledOnValidThread() const;
  // The next check binds the checker to whichever thread makes it.
  void DetachFromThread() { bound_.store(0, std::memory_order_release); }
  // The bound thread's id; 0 while unbound.
  pid_t BoundThread() const { return bound_.load(std::memory_order_acquire); }

 private:
  mutable std::atomic<pid_t> bound_;
};

// Writes the failure line and aborts. `function` and `file` are the failed
// call's; `file` is shortened to its name.
[[noreturn]] void ThreadCheckFailed(const CThreadChecker& checker, const char* function, const char* file,
                                    int line);

// Whether NROB_CHECK_ON_THREAD checks anything in this build.
constexpr bool kThreadChecksOn =
#if defined(NROB_THREAD_CHECKS)
    true;
#else
    false;
#endif

}  // namespace nrob

#if defined(NROB_THREAD_CHECKS)
#define NROB_CHECK_ON_THREAD(checker)                                     \
  do {                                                                    \
    if (!(checker).CalledOnValidThread())                                 \
      ::nrob::ThreadCheckFailed((checker), __func__, __FILE__, __LINE__); \
  } while (false)
#else
#define NROB_CHECK_ON_THREAD(checker) \
  do {                                \
  } while (false)
#endif
