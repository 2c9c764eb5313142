/*
 * Checks that a CWeakRef made from an owner's CLiveToken resolves to the owner only while that
 * token stands. Revoking the token or destroying the owner turns every earlier ref null, while a
 * ref made after a revocation resolves again. Refs are also copied across a thread, and compared
 * against a new owner built at the same address.
 */
#include "thread/LiveToken.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <thread>

namespace nrob::test {
namespace {

struct Owner {
  int value = 7;
  CLiveToken token;
  // Each ref pairs the owner's address with its token as the token is at the time of this call.
  CWeakRef<Owner> Ref() { return CWeakRef<Owner>(this, token); }
};

TEST(LiveTokenTest, RefFollowsItsOwnerAndItsRevocations) {
  auto owner = std::make_unique<Owner>();
  CWeakRef<Owner> ref = owner->Ref();
  EXPECT_EQ(ref.Get(), owner.get());

  owner->token.Revoke();
  EXPECT_EQ(ref.Get(), nullptr);  // made before the revocation
  CWeakRef<Owner> later = owner->Ref();
  EXPECT_EQ(later.Get(), owner.get());
  EXPECT_EQ(later.Address(), owner.get());

  owner.reset();
  EXPECT_EQ(later.Get(), nullptr);
  EXPECT_FALSE(CWeakRef<Owner>().IsAlive());
}

TEST(LiveTokenTest, NewOwnerAtTheOldAddressIsNotTheOldOne) {
  alignas(Owner) unsigned char storage[sizeof(Owner)];
  Owner* first = new (storage) Owner;
  CWeakRef<Owner> old = first->Ref();
  first->~Owner();
  Owner* second = new (storage) Owner;
  // The placement makes both owners share one address, so only the token can tell the old ref from
  // a new one.
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  EXPECT_EQ(old.Get(), nullptr);
  EXPECT_EQ(second->Ref().Get(), second);
  second->~Owner();
}

TEST(LiveTokenTest, RefsTravelThroughOtherThreads) {
  auto owner = std::make_unique<Owner>();
  CWeakRef<Owner> back;
  // A worker copies and hands back a ref without reading it.
  std::thread([&back, ref = owner->Ref()] { back = ref; }).join();
  EXPECT_EQ(back.Get(), owner.get());
  owner.reset();
  EXPECT_EQ(back.Get(), nullptr);
}

}  // namespace
}  // namespace nrob::test
