#pragma once

// Resolves one host name at a time on a worker thread by asking name servers
// directly over UDP (CDnsQuery) instead of the system's resolver, which may
// be broken or hijacked. Without a resolver of its own it asks the public
// resolvers (PublicDnsServers()) in their order and stops at the first that
// answers with addresses. The result goes to the main thread as the result
// function with (0, user, host, "a;b;c") — addresses in answer order — or
// (-1, user, host, "") when nobody answered. A stopped resolution reports
// nothing.
//
// Each Resolve runs on a worker of its own that holds a copy of its inputs
// (host, resolver, user, result function) and its own stop flag, and nothing
// else of this object. A worker that misses its stop time-out is detached and
// finishes its query on its own, shared-owned state (see CSimpleThread): it
// never reads what a later Resolve writes and never reports, so a new
// resolution can start at once beside it.
//
// The user is a weak reference (LiveToken.h): the result function gets it
// back and checks it before it touches the object.
//
// Threads: Resolve, SetResolver and Stop on the owner's (main) thread; the
// query on the worker; the result function on the main thread.

#include <cstdint>
#include <memory>
#include <string>

#include "thread/LiveToken.h"
#include "thread/SimpleThread.h"

namespace nrob {

class CDNSThread {
 public:
  // Runs on the main thread; `user` is handed back untouched, to be checked
  // (user.Get()) before it is followed.
  using ResultFunction = void (*)(int32_t code, const CWeakRef<void>& user, const std::string& host,
                                  const std::string& addresses);

  // Milliseconds a new Resolve waits for an unfinished one to stop.
  static constexpr uint32_t kRestartStopMs = 500;
  // Milliseconds the destructor waits.
  static constexpr uint32_t kDestroyStopMs = 100;
  static constexpr size_t kMinHostLength = 3;

  explicit CDNSThread(ResultFunction resultFunction) : resultFunction_(resultFunction) {}
  // Stop(100).
  ~CDNSThread();
  CDNSThread(const CDNSThread&) = delete;
  CDNSThread& operator=(const CDNSThread&) = delete;

  // False (nothing started) for a null user or a host shorter than three
  // characters. Otherwise stops an unfinished resolution (up to 500 ms; it
  // then reports nothing, even when it outlives the wait) and starts a new
  // worker for this one; returns whether it started.
  bool Resolve(const std::string& host, const CWeakRef<void>& user);
  // One name server to ask instead of the public resolvers; "" = the public
  // resolvers. Takes effect at the next Resolve.
  void SetResolver(const std::string& resolver) { resolver_ = resolver; }
  // Stops the current resolution: it reports nothing from now on. Waits up to
  // `timeoutMs` for its worker, then leaves it to finish on its own. True.
  bool Stop(uint32_t timeoutMs);
  // Whether the current resolution's worker is still to be joined or detached.
  bool HasThread() const;

 private:
  class CWorker;

  ResultFunction resultFunction_;
  std::string resolver_;
  std::shared_ptr<CWorker> worker_;  // the current resolution's; null before the first
  // Revoked by Stop: results of the runs before are dropped on arrival.
  CLiveToken runToken_;
};

}  // namespace nrob
