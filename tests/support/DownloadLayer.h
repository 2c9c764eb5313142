#pragma once

// The download pair the engine runs on, for tests and test programs: the
// main-thread dispatcher on the test's loop, a download workshop thread and its
// scheduler, and the scheduler checks the application timer drives
// (CheckRetries every 500 ms, CheckStalls every 1000 ms).

#include <cstdint>
#include <memory>

#include "http/CurlWorkshop.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

// Thread timer ids of the scheduler checks; tests keep clear of them.
constexpr uint32_t kLayerRetryTimerId = 0x4C415931;
constexpr uint32_t kLayerStallTimerId = 0x4C415932;

// False when the workshop cannot start; what was made is then left for
// StopDownloadLayer.
inline bool StartDownloadLayer(CMessageLoop& loop, std::unique_ptr<CHttpMgr>& mgr,
                               std::shared_ptr<CCurlWorkshop>& workshop) {
  InitMainThreadDispatcher(&loop);
  mgr = std::make_unique<CHttpMgr>();
  workshop = std::make_shared<CCurlWorkshop>();
  if (!workshop->Init() || !workshop->Start()) return false;
  loop.SetTimer(
      kNoTarget, kLayerRetryTimerId, 500,
      [](TargetHandle, uint32_t, void* m) { static_cast<CHttpMgr*>(m)->CheckRetries(); }, mgr.get());
  loop.SetTimer(
      kNoTarget, kLayerStallTimerId, 1000,
      [](TargetHandle, uint32_t, void* m) { static_cast<CHttpMgr*>(m)->CheckStalls(); }, mgr.get());
  return true;
}

// Call after every request of the scheduler is gone or may be detached.
inline void StopDownloadLayer(CMessageLoop& loop, std::unique_ptr<CHttpMgr>& mgr,
                              std::shared_ptr<CCurlWorkshop>& workshop) {
  loop.KillTimer(kNoTarget, kLayerRetryTimerId);
  loop.KillTimer(kNoTarget, kLayerStallTimerId);
  if (workshop) {
    workshop->Stop(UINT32_MAX);
    workshop->UnInit();
    workshop.reset();
  }
  if (mgr) mgr->DetachAll();
  mgr.reset();
  ShutdownMainThreadDispatcher();
}

}  // namespace nrob
