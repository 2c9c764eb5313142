#pragma once

// The services the updater and the download log run on, as the application
// starts them: the main-thread dispatcher on the test's loop, the command
// layer, the engine, and the schedulers' checks the application timer drives
// (CheckRetries every 500 ms, CheckStalls every 1000 ms). Stopped in the
// application's order.

#include <gtest/gtest.h>

#include <cstdint>

#include "engine/DownloadModule.h"
#include "http/HttpLayer.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

// Thread timer ids of the checks; tests keep clear of them.
constexpr uint32_t kServicesRetryTimerId = 0x55504431;
constexpr uint32_t kServicesStallTimerId = 0x55504432;

// False (with a test failure) when a layer cannot start; Stop undoes what was made.
inline bool StartEngineServices(CMessageLoop& loop) {
  InitMainThreadDispatcher(&loop);
  if (!InitHttpCommandLayer() || !DownloadInit()) {
    ADD_FAILURE() << "the command layer or the engine could not start";
    return false;
  }
  loop.SetTimer(kNoTarget, kServicesRetryTimerId, 500, [](TargetHandle, uint32_t, void*) {
    for (CHttpMgr* mgr : {CommandHttpMgr(), DownloadHttpMgr()}) {
      if (mgr != nullptr) mgr->CheckRetries();
    }
  });
  loop.SetTimer(kNoTarget, kServicesStallTimerId, 1000, [](TargetHandle, uint32_t, void*) {
    for (CHttpMgr* mgr : {CommandHttpMgr(), DownloadHttpMgr()}) {
      if (mgr != nullptr) mgr->CheckStalls();
    }
  });
  return true;
}

inline void StopEngineServices(CMessageLoop& loop) {
  loop.KillTimer(kNoTarget, kServicesRetryTimerId);
  loop.KillTimer(kNoTarget, kServicesStallTimerId);
  UnInitHttpCommandLayer();
  DownloadUninit();
  ShutdownMainThreadDispatcher();
}

}  // namespace nrob
