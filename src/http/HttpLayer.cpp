/*
 * Builds and tears down two independent transport pairs, one for commands and one for downloads,
 * each a curl workshop plus a request scheduler held in file-scope globals. Init starts the
 * workshop before it creates the scheduler. UnInit stops and releases the workshop first, then
 * detaches every listed request and drops the scheduler, so the accessors return null afterwards.
 */
#include "http/HttpLayer.h"

#include <memory>

#include "log/Log.h"

namespace nrob {

namespace {

// Waits for the worker as long as it takes: libcurl calls return within its
// own time-outs, and UnInit must not run while the worker uses the handles.
constexpr uint32_t kStopWithoutLimitMs = UINT32_MAX;

struct TransportPair {
  std::shared_ptr<CCurlWorkshop> workshop;
  std::unique_ptr<CHttpMgr> httpMgr;
};

TransportPair g_command;
TransportPair g_download;

bool InitPair(TransportPair& pair) {
  // A workshop kept from an earlier call is reused; a failed start releases it, so the next Init
  // builds a fresh one.
  if (!pair.workshop) pair.workshop = std::make_shared<CCurlWorkshop>();
  if (!pair.workshop->Init() || !pair.workshop->Start()) {
    NLOG_ERROR("InitHttpLayer: the curl workshop could not start");
    pair.workshop->Stop(kStopWithoutLimitMs);
    pair.workshop->UnInit();
    pair.workshop.reset();
    return false;
  }
  if (!pair.httpMgr) pair.httpMgr = std::make_unique<CHttpMgr>(CHttpMgr::kDefaultLimit);
  return true;
}

bool UnInitPair(TransportPair& pair) {
  if (pair.workshop) {
    pair.workshop->Stop(kStopWithoutLimitMs);
    pair.workshop->UnInit();
    pair.workshop.reset();
  }
  // The workshop is already gone here, so a command still listed ends its run in OnDetached with
  // the failure at hand.
  if (pair.httpMgr) {
    pair.httpMgr->DetachAll();
    pair.httpMgr.reset();
  }
  return true;
}

}  // namespace

bool InitHttpCommandLayer() { return InitPair(g_command); }
bool UnInitHttpCommandLayer() { return UnInitPair(g_command); }
CCurlWorkshop* CommandWorkshop() { return g_command.workshop.get(); }
CHttpMgr* CommandHttpMgr() { return g_command.httpMgr.get(); }

bool InitHttpDownloadLayer() { return InitPair(g_download); }
bool UnInitHttpDownloadLayer() { return UnInitPair(g_download); }
CCurlWorkshop* DownloadWorkshop() { return g_download.workshop.get(); }
CHttpMgr* DownloadHttpMgr() { return g_download.httpMgr.get(); }

}  // namespace nrob
