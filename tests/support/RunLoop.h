#pragma once

// Runs a message loop in a test until a condition holds, checking it every
// 10 ms, with a limit so a bug fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/MessageLoop.h"

namespace nrob {

// Thread timer ids the helpers use; tests keep clear of them.
constexpr uint32_t kRunLoopCheckTimerId = 0x52554E31;
constexpr uint32_t kRunLoopLimitTimerId = 0x52554E32;

// True when `done` holds, at once or within `timeoutMs` of running `loop`;
// otherwise a test failure and false.
inline bool RunLoopUntil(CMessageLoop& loop, const std::function<bool()>& done, uint32_t timeoutMs = 60000) {
  if (done()) return true;
  struct Context {
    CMessageLoop* loop;
    const std::function<bool()>* done;
  } context{&loop, &done};
  loop.SetTimer(
      kNoTarget, kRunLoopCheckTimerId, 10,
      [](TargetHandle, uint32_t, void* c) {
        auto* ctx = static_cast<Context*>(c);
        if ((*ctx->done)()) ctx->loop->Quit(0);
      },
      &context);
  loop.SetTimer(
      kNoTarget, kRunLoopLimitTimerId, timeoutMs,
      [](TargetHandle, uint32_t, void* c) { static_cast<Context*>(c)->loop->Quit(-1); }, &context);
  loop.Run();
  loop.KillTimer(kNoTarget, kRunLoopCheckTimerId);
  loop.KillTimer(kNoTarget, kRunLoopLimitTimerId);
  bool result = done();
  if (!result) ADD_FAILURE() << "the condition did not hold within " << timeoutMs << " ms";
  return result;
}

// Runs `loop` for `ms` milliseconds.
inline void RunLoopFor(CMessageLoop& loop, uint32_t ms) {
  loop.SetTimer(
      kNoTarget, kRunLoopLimitTimerId, ms,
      [](TargetHandle, uint32_t, void* l) { static_cast<CMessageLoop*>(l)->Quit(0); }, &loop);
  loop.Run();
  loop.KillTimer(kNoTarget, kRunLoopLimitTimerId);
}

}  // namespace nrob
