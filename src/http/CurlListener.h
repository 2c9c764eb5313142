#pragma once

// What a transfer tells its scheduler. Every operation runs on the main
// thread, delivered by a main-thread task that holds a reference to the
// transfer, so the transfer outlives a request that already dropped it.
//
// A transfer holds a weak reference to its listener (LiveToken.h): a
// notification still queued when its listener is destroyed is dropped, never
// delivered to freed memory.

#include <cstdint>
#include <string>

#include "core/ProtoValue.h"
#include "thread/LiveToken.h"
#include "thread/RefPtr.h"

namespace nrob {

class CCurlBase;

class CurlListener {
 public:
  CurlListener() = default;
  virtual ~CurlListener() = default;
  CurlListener(const CurlListener&) = delete;
  CurlListener& operator=(const CurlListener&) = delete;

  // What a transfer keeps of its listener. Main thread.
  CWeakRef<CurlListener> WeakRef() { return CWeakRef<CurlListener>(this, liveToken_); }

  // The transfer ended; `code` is libcurl's CURLcode (0 = success).
  virtual void OnDone(CCurlBase* transfer, int32_t code) = 0;
  // Bytes received since the previous report.
  virtual void OnRecvProgress(CCurlBase* transfer, uint64_t count) = 0;
  // Bytes of the latest upload piece.
  virtual void OnSendProgress(CCurlBase* transfer, uint64_t count) = 0;
  // The HTTP status, a copy of the header map (Null for an error status) and
  // the address libcurl was connected to when that response block began
  // ("" when it could not say).
  virtual void OnHeader(CCurlBase* transfer, int32_t status, const ProtoValue& headers,
                        const std::string& ip) = 0;
  // The transfer was taken out after a cancel.
  virtual void OnRemoved(CCurlBase* transfer) = 0;
  // The transfer was added to libcurl.
  virtual void OnStarted(CCurlBase* transfer) = 0;

 private:
  CLiveToken liveToken_;
};

// Posting from the workshop thread; each delivers to the transfer's listener
// on the main thread. Any thread.
void PostTransferDone(CCurlBase* transfer, int32_t code);
void PostTransferRecvProgress(CCurlBase* transfer, uint64_t count);
void PostTransferSendProgress(CCurlBase* transfer, uint64_t count);
void PostTransferHeader(CCurlBase* transfer, int32_t status, const ProtoValue& headers,
                        const std::string& ip);
void PostTransferRemoved(CCurlBase* transfer);
void PostTransferStarted(CCurlBase* transfer);

}  // namespace nrob
