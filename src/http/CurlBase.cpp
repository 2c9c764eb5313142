/*
 * Owns one libcurl easy handle through an atomic pointer and turns libcurl's static callbacks into
 * calls of the virtual On* operations. Each callback takes a reference to the transfer and runs
 * its work under the stream lock, and only while the active flag is set. Any exception becomes the
 * callback's failure value. Received bytes build up in unreportedRecv_ and are posted once 10 ms
 * have passed. Upload growth is posted from the transfer-info callback, using libcurl's own
 * running total.
 */
#include "http/CurlBase.h"

#include <exception>

#include "http/CurlListener.h"
#include "http/CurlWorkshop.h"
#include "http/HttpSettings.h"
#include "log/Log.h"
#include "platform/Clock.h"

namespace nrob {

namespace {

// Exceptions must not cross into libcurl: a stream may throw (the file
// wrapper does), and what escapes a callback's work fails that callback.
template <typename Work>
size_t Guarded(const char* name, size_t failure, Work&& work) {
  // The failure value is what makes libcurl stop: 0 (fewer bytes than given) for header and body,
  // CURL_READFUNC_ABORT for the upload.
  try {
    return work();
  } catch (const std::exception& e) {
    NLOG_ERROR("CCurlBase::%s exception: %s", name, e.what());
  } catch (...) {
    NLOG_ERROR("CCurlBase::%s exception: unknown type", name);
  }
  return failure;
}

}  // namespace

CCurlBase::CCurlBase(CCurlWorkshop* workshop, CurlListener* listener)
    : listener_(listener != nullptr ? listener->WeakRef() : CWeakRef<CurlListener>()), workshop_(workshop) {}

CCurlBase::~CCurlBase() { CleanupEasyHandle(); }

bool CCurlBase::CreateEasyHandle() {
  // An existing handle is kept, so calling this twice never creates a second one.
  if (GetEasyHandle() != nullptr) return true;
  if (!EnsureCurlGlobalInit()) return false;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    NLOG_ERROR("CCurlBase::CreateEasyHandle curl_easy_init failed");
    return false;
  }
  // Release store, paired with the acquire in GetEasyHandle, so a thread that reads the pointer
  // also sees the initialised handle.
  easy_.store(easy, std::memory_order_release);
  return true;
}

void CCurlBase::CleanupEasyHandle() {
  // The exchange leaves null behind, so a second cleanup, or a later take by the workshop, finds
  // nothing and the handle is freed once.
  if (CURL* easy = TakeEasyHandle()) curl_easy_cleanup(easy);
}

void CCurlBase::CloseStreams() {
  std::lock_guard lock(streamMutex_);
  DoCloseStreams();
}

void CCurlBase::FlushRecvProgress() {
  if (unreportedRecv_ <= 0 || !IsProgressEnabled()) return;
  uint64_t count = static_cast<uint64_t>(unreportedRecv_);
  // Cleared before posting so no byte is reported twice: 4096 pending bytes give one report of
  // 4096, and the same 4096 go to the speed center.
  unreportedRecv_ = 0;
  lastReportTick_ = GetTickCount32();
  PostTransferRecvProgress(this, count);
  if (workshop_ != nullptr) workshop_->GetSpeedCenter().AddDownloadSize(static_cast<int64_t>(count));
}

size_t CCurlBase::HeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CCurlBase*>(user);
  if (transfer == nullptr) return 0;
  // Keeps the transfer alive for the whole callback, even if the main thread drops its last
  // reference meanwhile.
  CRefPtr<CCurlBase> hold(transfer);
  return Guarded("HeaderCallback", 0, [&]() -> size_t {
    std::lock_guard lock(transfer->streamMutex_);
    if (!transfer->IsActive()) return 0;
    return transfer->OnRecieveHeader(data, size * count);
  });
}

size_t CCurlBase::WriteCallback(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CCurlBase*>(user);
  if (transfer == nullptr) return 0;
  CRefPtr<CCurlBase> hold(transfer);
  size_t written = Guarded("WriteCallback", 0, [&]() -> size_t {
    std::lock_guard lock(transfer->streamMutex_);
    if (!transfer->IsActive()) return 0;
    return transfer->OnRecieveBody(data, size * count);
  });
  // The unsigned tick difference still measures elapsed time when the 32-bit tick wraps. With the
  // last report at 100, a tick of 111 gives 11 > 10 and flushes, while 110 gives exactly 10 and
  // waits.
  transfer->unreportedRecv_ += static_cast<int64_t>(written);
  if (transfer->IsProgressEnabled() && GetTickCount32() - transfer->lastReportTick_ > kRecvProgressPeriodMs) {
    transfer->FlushRecvProgress();
  }
  return written;
}

int CCurlBase::XferInfoCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<CCurlBase*>(user);
  if (transfer == nullptr || !transfer->IsProgressEnabled()) return 0;
  const uint32_t now = GetTickCount32();
  if (transfer->unreportedRecv_ > 0 && now - transfer->lastReportTick_ > kRecvProgressPeriodMs) {
    transfer->FlushRecvProgress();
  }
  // A form is read by libcurl itself, past ReadCallback: its upload shows
  // only here. Each report renews the request's activity.
  if (uploaded > transfer->reportedSent_ && now - transfer->lastSendReportTick_ > kSendProgressPeriodMs) {
    // With 1000 bytes already reported and libcurl's total at 5000, more than 100 ms after the
    // last report, 4000 is posted and 5000 becomes the new mark.
    const auto count = static_cast<uint64_t>(uploaded - transfer->reportedSent_);
    transfer->reportedSent_ = uploaded;
    transfer->lastSendReportTick_ = now;
    PostTransferSendProgress(transfer, count);
  }
  return 0;
}

size_t CCurlBase::ReadCallback(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CCurlBase*>(user);
  // Nobody wants this upload any more: abort rather than send any body.
  if (transfer == nullptr) return CURL_READFUNC_ABORT;
  CRefPtr<CCurlBase> hold(transfer);
  size_t sent = Guarded("ReadCallback", CURL_READFUNC_ABORT, [&]() -> size_t {
    std::lock_guard lock(transfer->streamMutex_);
    if (!transfer->IsActive()) return CURL_READFUNC_ABORT;
    return transfer->OnSendBody(buffer, size * count);
  });
  // The upload is reported from XferInfoCallback, by libcurl's own count.
  return sent;
}

}  // namespace nrob
