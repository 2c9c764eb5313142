#pragma once

// A worker that resolves one host name by asking name servers directly over
// UDP (CDnsQuery) instead of the system's resolver, which may be broken or
// hijacked. Without a resolver of its own it asks the public resolvers
// (PublicDnsServers()) in their order and stops at the first that answers
// with addresses. The result goes to the main thread as the result function
// with (0, user, host, "a;b;c") — addresses in answer order — or
// (-1, user, host, "") when nobody answered. A stopped resolution reports
// nothing.
//
// Ownership: shared_ptr-owned (CSimpleThread). The host, resolver, user and
// result function are written before Start and only read by the worker.
//
// Threads: Resolve and Stop on the owner's (main) thread; Run on the worker.

#include <cstdint>
#include <string>

#include "thread/SimpleThread.h"

namespace nrob {

class CDNSThread : public CSimpleThread {
 public:
  // Runs on the main thread; `user` is handed back untouched.
  using ResultFunction = void (*)(int32_t code, void* user, const std::string& host,
                                  const std::string& addresses);

  // Milliseconds a new Resolve waits for an unfinished one to stop.
  static constexpr uint32_t kRestartStopMs = 500;
  static constexpr size_t kMinHostLength = 3;

  explicit CDNSThread(ResultFunction resultFunction) : resultFunction_(resultFunction) {}

  // False (nothing started) for a null user or a host shorter than three
  // characters. Otherwise stops an unfinished resolution (up to 500 ms; it
  // then reports nothing), stores the request and starts the worker; returns
  // whether it started. An unfinished one that outlives the 500 ms keeps this
  // object's worker (a query waits up to 1.5 s), so the start is refused:
  // the caller resolves with a fresh object instead.
  bool Resolve(const std::string& host, void* user);
  // One name server to ask instead of the public resolvers; "" = the public
  // resolvers. Takes effect at the next Resolve.
  void SetResolver(const std::string& resolver) { resolver_ = resolver; }

 protected:
  void Run() override;

 private:
  ResultFunction resultFunction_;
  void* user_ = nullptr;
  std::string host_;
  std::string resolver_;
};

}  // namespace nrob
