#pragma once

// The one way a result finds out whether the object it was meant for still
// exists. The object owns a CLiveToken for its whole life; whatever may
// arrive after the object is gone (a posted main-thread task, a worker's
// answer, an event raised during a call that may delete the object) carries
// a CWeakRef made from that token instead of a bare pointer. On the owner's
// thread the ref yields the object while its token lives and has not been
// revoked since the ref was made, and null afterwards, so a late result is
// dropped and never dereferenced. A new object that happens to be allocated
// at the address of a destroyed one has a token of its own: refs to the old
// one stay null.
//
// Contract:
// - The token is created, revoked and destroyed on the owner's thread (the
//   main thread for every user in this program); refs are checked (Get,
//   IsAlive) on that thread only, so that the answer cannot change between
//   the check and the use. The token's thread is the one that makes it;
//   Revoke, the token's end and a Get that finds the object alive check it
//   (platform/ThreadChecker.h).
// - Refs may be copied, stored and destroyed on any thread: a worker carries
//   one inside the result it posts, without ever reading it.
// - Revoke voids every ref made so far while the owner lives on (a request
//   that stops voids the results of its earlier runs); refs made afterwards
//   are valid until the next Revoke or the token's end.
// - A default-made ref is never alive.

#include <memory>

#include "platform/ThreadChecker.h"

namespace nrob {

class CLiveToken {
 public:
  CLiveToken() = default;
  ~CLiveToken() { NROB_CHECK_ON_THREAD(*flag_); }
  // An owner's token identifies that owner: a copy would outlive it.
  CLiveToken(const CLiveToken&) = delete;
  CLiveToken& operator=(const CLiveToken&) = delete;

  // Voids every ref made from this token so far.
  void Revoke() {
    NROB_CHECK_ON_THREAD(*flag_);
    flag_ = std::make_shared<CThreadChecker>();
  }

 private:
  template <typename T>
  friend class CWeakRef;

  // Alive while this pointer holds it; refs keep only weak pointers to it.
  // It also holds the owner's thread, so that a ref can check its caller.
  std::shared_ptr<CThreadChecker> flag_ = std::make_shared<CThreadChecker>();
};

template <typename T>
class CWeakRef {
 public:
  CWeakRef() = default;
  // `object` is the owner of `token` (or a part of it that lives as long).
  CWeakRef(T* object, const CLiveToken& token) : object_(object), flag_(token.flag_) {}

  // The object, or null when its token is gone or was revoked since. Owner's thread.
  T* Get() const {
#if defined(NROB_THREAD_CHECKS)
    const std::shared_ptr<CThreadChecker> flag = flag_.lock();
    if (!flag) return nullptr;
    NROB_CHECK_ON_THREAD(*flag);
    return object_;
#else
    return flag_.expired() ? nullptr : object_;
#endif
  }
  bool IsAlive() const { return Get() != nullptr; }
  // The address the ref was made for, never to be dereferenced: for logs and
  // for matching an identity number that names the object.
  const void* Address() const { return object_; }

 private:
  T* object_ = nullptr;
  std::weak_ptr<CThreadChecker> flag_;
};

}  // namespace nrob
