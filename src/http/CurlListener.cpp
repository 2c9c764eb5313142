/*
 * Carries each workshop-thread notification to the main thread. Each Post function wraps the
 * transfer in a CRefPtr and queues the matching Deliver function with its arguments. The queued
 * reference keeps the transfer alive until the task runs. The Deliver function then reaches the
 * listener through the transfer's weak reference and calls the matching On operation.
 */
#include "http/CurlListener.h"

#include "http/CurlBase.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

namespace {

// Main thread. The listener of `transfer` when it still exists, else null.
CurlListener* ListenerOf(const CRefPtr<CCurlBase>& transfer) { return transfer->GetListener(); }

// When the listener was destroyed after posting, the lookup yields null and the notification is
// dropped.
void DeliverDone(const CRefPtr<CCurlBase>& transfer, int32_t code) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnDone(transfer.get(), code);
}
void DeliverRecvProgress(const CRefPtr<CCurlBase>& transfer, uint64_t count) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnRecvProgress(transfer.get(), count);
}
void DeliverSendProgress(const CRefPtr<CCurlBase>& transfer, uint64_t count) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnSendProgress(transfer.get(), count);
}
void DeliverHeader(const CRefPtr<CCurlBase>& transfer, int32_t status, const ProtoValue& headers,
                   const std::string& ip) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnHeader(transfer.get(), status, headers, ip);
}
void DeliverRemoved(const CRefPtr<CCurlBase>& transfer) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnRemoved(transfer.get());
}
void DeliverStarted(const CRefPtr<CCurlBase>& transfer) {
  if (CurlListener* listener = ListenerOf(transfer)) listener->OnStarted(transfer.get());
}

}  // namespace

void PostTransferDone(CCurlBase* transfer, int32_t code) {
  // The reference is taken here on the posting thread, before the task is queued, so the transfer
  // cannot be freed before delivery.
  PostToMainThread(&DeliverDone, CRefPtr<CCurlBase>(transfer), code);
}
void PostTransferRecvProgress(CCurlBase* transfer, uint64_t count) {
  PostToMainThread(&DeliverRecvProgress, CRefPtr<CCurlBase>(transfer), count);
}
void PostTransferSendProgress(CCurlBase* transfer, uint64_t count) {
  PostToMainThread(&DeliverSendProgress, CRefPtr<CCurlBase>(transfer), count);
}
void PostTransferHeader(CCurlBase* transfer, int32_t status, const ProtoValue& headers,
                        const std::string& ip) {
  PostToMainThread(&DeliverHeader, CRefPtr<CCurlBase>(transfer), status, headers, ip);
}
void PostTransferRemoved(CCurlBase* transfer) {
  PostToMainThread(&DeliverRemoved, CRefPtr<CCurlBase>(transfer));
}
void PostTransferStarted(CCurlBase* transfer) {
  PostToMainThread(&DeliverStarted, CRefPtr<CCurlBase>(transfer));
}

}  // namespace nrob
