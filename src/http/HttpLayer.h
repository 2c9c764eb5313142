#pragma once

// The process's two transport pairs, each a curl workshop thread with its
// scheduler (limit 10): the command pair for HTTP commands and the download
// pair for the download engine's peers.
//
// Init: make the workshop if there is none, Init it, start its thread, make
// the scheduler. UnInit: stop the workshop's thread (no time limit), UnInit
// and destroy it; then detach every request the scheduler still knows (their
// scheduler and workshop pointers become null) and destroy the scheduler.
// Both return true (Init false only when libcurl or the thread cannot start).
//
// Main thread only; the dispatcher must run (InitMainThreadDispatcher) first.

#include "http/CurlWorkshop.h"
#include "http/HttpMgr.h"

namespace nrob {

bool InitHttpCommandLayer();
bool UnInitHttpCommandLayer();
// Null while the layer is not initialised.
CCurlWorkshop* CommandWorkshop();
CHttpMgr* CommandHttpMgr();

bool InitHttpDownloadLayer();
bool UnInitHttpDownloadLayer();
CCurlWorkshop* DownloadWorkshop();
CHttpMgr* DownloadHttpMgr();

}  // namespace nrob
