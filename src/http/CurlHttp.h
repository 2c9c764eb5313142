#pragma once

// The HTTP transfer: parses response headers into a ProtoValue map, writes
// the response body into an output stream and feeds an upload from an input
// stream.
//
// Status rules: the status is read from libcurl at the first header line of
// a response block, and again at the next block after an informational
// (1xx) or redirect (3xx) block. 700 = nothing read yet. A status outside
// 100..399 is an error status: every header line of it posts OnHeader with
// the status and a Null map, and the first body piece is logged and refused,
// so libcurl ends the transfer with a write error (23).
//
// The header map holds one String per "Name: value" line of the current
// response block (name and value trimmed; a later line replaces an earlier
// one of the same name; names keep their case). Each block starts with an
// empty map, so after a redirect or an interim answer the map holds the final
// answer's headers only, never a redirect's length or Location. The blank
// line that ends a block posts OnHeader with the status and a copy.
// Every OnHeader also carries the address libcurl was connected to when the
// block's status line came (CURLINFO_PRIMARY_IP, read on the workshop
// thread): by the time the main thread handles a redirect's answer the
// transfer may already be connected elsewhere.
//
// A refused error body is logged with its control characters escaped: it is
// the server's text and must not forge log lines.
//
// Threads: the On* operations run on the workshop thread under the stream
// lock. The owner configures the transfer (streams, resume flag, upload size)
// on the main thread before handing it over, and reads the streams only after
// the transfer's OnDone or OnRemoved.

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/IBaseStream.h"
#include "core/OBaseStream.h"
#include "core/ProtoValue.h"
#include "http/CurlBase.h"

namespace nrob {

class CCurlHttp : public CCurlBase {
 public:
  static constexpr int32_t kNoStatus = 700;
  // Bytes of a refused error body that are logged.
  static constexpr size_t kLoggedErrorBodyBytes = 1000;

  CCurlHttp(CCurlWorkshop* workshop, CurlListener* listener);
  ~CCurlHttp() override;

  size_t OnRecieveHeader(const char* data, size_t length) override;
  size_t OnRecieveBody(const char* data, size_t length) override;
  size_t OnSendBody(char* buffer, size_t capacity) override;

  // Before a new attempt on the same transfer (main thread, before the
  // hand-over): status 700, upload counters 0, header map Null, the libcurl
  // lists and the form freed. The easy handle must not have them set any more
  // (reset it first).
  void ResetForPrepare();

  // Main thread before the hand-over; the transfer owns the streams. Null clears.
  void SetOutputStream(std::unique_ptr<OBaseStream> stream);
  void SetInputStream(std::unique_ptr<IBaseStream> stream);
  // Read after OnDone / OnRemoved; null when none.
  OBaseStream* GetOutputStream() const { return output_.get(); }
  IBaseStream* GetInputStream() const { return input_.get(); }

  int32_t GetHttpCode() const { return status_.load(std::memory_order_acquire); }
  void SetResume(bool resume) { resume_ = resume; }
  bool GetResume() const { return resume_; }
  void SetUploadSize(uint64_t size) { uploadSize_ = size; }
  uint64_t GetUploadSize() const { return uploadSize_; }
  uint64_t GetUploaded() const { return uploaded_; }
  // The address libcurl connected to for the latest response block ("" until
  // the first status line). Any thread; the address of one given block comes
  // with its OnHeader.
  std::string GetConnectedIp() const;

  // The libcurl lists of the easy handle; the transfer frees them. Each call
  // replaces (and frees) the previous one.
  void SetHeaderList(curl_slist* list);
  void SetConnectToList(curl_slist* list);
  void SetMime(curl_mime* mime);

 protected:
  void DoCloseStreams() override;

 private:
  void FreeLists();

  ProtoValue headers_;      // workshop thread once handed over
  bool blockStart_ = true;  // the next header line begins a response block
  std::string blockIp_;     // the current block's address; workshop thread once handed over
  std::atomic<int32_t> status_{kNoStatus};
  uint64_t uploadSize_ = 0;
  uint64_t uploaded_ = 0;
  bool resume_ = false;
  mutable std::mutex ipMutex_;
  std::string connectedIp_;  // under ipMutex_
  std::unique_ptr<OBaseStream> output_;
  std::unique_ptr<IBaseStream> input_;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectToList_ = nullptr;
  curl_mime* mime_ = nullptr;
};

}  // namespace nrob
