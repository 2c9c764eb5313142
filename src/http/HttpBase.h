#pragma once

// The base of every HTTP request (the HTTP command, the download peer): what
// the request is (URL, query parameters, method, byte range, extra header
// lines, form fields, address overrides), the easy-handle options of its
// current transfer, its start and stop through the curl workshop, its part
// in scheduling, and the error record from which an attempt's outcome is read.
//
// Error record: a Map from a kind name ("sys", "user", "http", "curl", ...)
// to a Map with one entry "code" (Integer). GetError reads it in this order:
// "sys" with a non-zero code; "user" with a non-zero code; "http" with a code
// below 100 or 400 and above; "curl" with a non-zero code; else (0, 0).
//
// Address override: SetIP(ip, port) pins the URL's own host name to the
// address with the libcurl connect-to entry "host::ip:" (empty ports are
// wildcards: each request keeps its own port), so connections to that host go
// to the address while the host name is still sent (Host header, TLS name).
// A redirect inside the transfer to https on the same host therefore reaches
// the address on 443 under the host's TLS name, and a redirect to another
// host resolves that host normally. When `port` is not the URL's port, the
// entry "host:urlport:ip:port" comes first for the URL's own requests. A URL
// without a host name falls back to "::ip:port" (every connection).
//
// Main thread only. The transfer it owns is used by the workshop thread.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/ProtoValue.h"
#include "http/CurlBase.h"
#include "http/CurlHttp.h"
#include "http/Outcome.h"
#include "platform/ThreadChecker.h"
#include "thread/RefPtr.h"

namespace nrob {

class CHttpMgr;
class CCurlWorkshop;

class CHttpBase {
 public:
  enum Method : int32_t { kMethodGet = 1, kMethodPost = 2 };
  static constexpr uint32_t kRetryDelayMs = 500;
  static constexpr int32_t kDefaultRetryLimit = 2;
  static constexpr int32_t kDefaultConnectTimeoutSeconds = 5;
  static constexpr long kMaxRedirects = 5;
  static constexpr char kUserAgent[] = "HTTP-NROB-1.0";
  // Bytes libcurl receives into before each write callback.
  static constexpr long kReceiveBufferBytes = 256 * 1024;

  // Neither is owned; both may be null.
  CHttpBase(CHttpMgr* httpMgr, CCurlWorkshop* workshop);
  CHttpBase(const CHttpBase&) = delete;
  CHttpBase& operator=(const CHttpBase&) = delete;

  virtual std::string GetUrl();
  // Sets the address override, or only clears it when `ip` is empty.
  virtual void SetIP(const std::string& ip, uint32_t port);
  // True when more than 500 ms have passed since the retry mark (a mark in
  // the future counts as no time passed).
  virtual bool IsRetryDue();
  // Stops the request (Stop of this class: derived classes stop themselves first).
  virtual ~CHttpBase();
  // Configures the current transfer's easy handle. True.
  virtual bool Prepare();
  // (3, -1) when already started; otherwise counts the attempt, prepares the
  // transfer, hands it to the workshop and returns (0, 0). When the workshop
  // refuses the transfer (it is shut down), the request is not started and
  // the result is (5, CURLE_FAILED_INIT), which the scheduler ends with Done.
  // Derived classes create the transfer first.
  virtual Outcome Start();
  // Takes the transfer back from the workshop, releases it and leaves the
  // scheduler. True.
  virtual bool Stop();
  // Sets the last-activity tick to now.
  virtual void MarkActive();
  virtual void OnRemoved();
  // The end of one attempt.
  virtual void Done(int32_t kind, int32_t code) = 0;
  // A response block's status, headers and the address it came from. A 3xx
  // status sets the redirect flag and drops the address override, so a later
  // attempt of the redirected request connects by name.
  virtual void OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip);
  // Does nothing here or in any derived class.
  virtual void OnIdleHook();
  // Whether a start that failed with `outcome` found nothing left to do: the
  // scheduler then ends the request with (0, 0). False here.
  virtual bool IsNothingToDo(const Outcome& outcome) const;
  // Bytes received or sent (reported only when the transfer's progress flag is set).
  virtual void OnProgress(int64_t count);
  // The scheduler that listed this request is shutting down: it has unlisted
  // the request and cleared its scheduler, workshop (already stopped) and
  // running mark. Does nothing here.
  virtual void OnDetached();

  // The URL with the query parameters appended after "?" or "&" as needed.
  std::string GetFullUrl() const;
  Outcome GetError() const;
  // Clears the transfer's active flag, closes its streams, drops it.
  void ReleaseTransfer();
  // The range text for libcurl ("100-199", "100-"), "" for none.
  static std::string RangeText(uint64_t start, uint64_t end);

  // Plain setters and getters.
  void SetUrl(const std::string& url) { url_ = url; }
  const std::string& GetRawUrl() const { return url_; }
  void SetParams(const std::string& params) { params_ = params; }
  const std::string& GetParams() const { return params_; }
  void SetMethod(int32_t method) { method_ = method; }
  int32_t GetMethod() const { return method_; }
  void SetRange(uint64_t start, uint64_t end) {
    rangeStart_ = start;
    rangeEnd_ = end;
  }
  uint64_t GetRangeStart() const { return rangeStart_; }
  uint64_t GetRangeEnd() const { return rangeEnd_; }
  void SetPostSize(uint64_t size) { postSize_ = size; }
  uint64_t GetPostSize() const { return postSize_; }
  // Whole header lines, "Name: value".
  void AddHeaderLine(const std::string& line) { headerLines_.push_back(line); }
  void SetHeaderLines(std::vector<std::string> lines) { headerLines_ = std::move(lines); }
  const std::vector<std::string>& GetHeaderLines() const { return headerLines_; }
  void AddFormField(const std::string& name, const std::string& value) {
    formFields_.emplace_back(name, value);
  }
  void SetFormFields(std::vector<std::pair<std::string, std::string>> fields) {
    formFields_ = std::move(fields);
  }
  const std::vector<std::pair<std::string, std::string>>& GetFormFields() const { return formFields_; }
  const std::vector<std::string>& GetIpOverrides() const { return ipOverrides_; }
  void ClearIpOverrides() { ipOverrides_.clear(); }

  CRefPtr<CCurlBase> GetTransfer() const { return transfer_; }
  void SetTransfer(CRefPtr<CCurlBase> transfer) { transfer_ = std::move(transfer); }
  // The transfer as the HTTP transfer it always is; null when none.
  CCurlHttp* GetHttpTransfer() const { return dynamic_cast<CCurlHttp*>(transfer_.get()); }
  CHttpMgr* GetHttpMgr() const { return httpMgr_; }
  void SetHttpMgr(CHttpMgr* httpMgr) { httpMgr_ = httpMgr; }
  CCurlWorkshop* GetWorkshop() const { return workshop_; }
  void SetWorkshop(CCurlWorkshop* workshop) { workshop_ = workshop; }

  bool IsStarted() const { return started_; }
  uint32_t GetRequestId() const { return requestId_; }
  uint32_t GetAddTime() const { return addTime_; }
  void SetRequestId(uint32_t id, uint32_t addTime) {
    requestId_ = id;
    addTime_ = addTime;
  }
  int32_t GetAttempts() const { return attempts_; }
  void SetAttempts(int32_t attempts) { attempts_ = attempts; }
  bool IsRunningMarked() const { return runningMark_; }
  void SetRunningMark(bool mark) { runningMark_ = mark; }
  int32_t GetRetryLimit() const { return retryLimit_; }
  void SetRetryLimit(int32_t limit) { retryLimit_ = limit; }
  // Seconds.
  int32_t GetConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t seconds) { connectTimeout_ = seconds; }
  bool IsRetryWaiting() const { return retryWait_; }
  // Sets or clears the retry wait; setting it also puts the retry mark at now.
  void SetRetryWait(bool wait);
  uint32_t GetRetryMark() const { return retryMark_; }
  int32_t GetPriority() const { return priority_; }
  void SetPriority(int32_t priority) { priority_ = priority; }
  // Ticks of HttpTickCount; 0 = none.
  uint32_t GetLastActivity() const { return lastActivity_; }
  void SetLastActivity(uint32_t tick) { lastActivity_ = tick; }
  // Milliseconds; 0 = no stall limit.
  uint32_t GetStallLimit() const { return stallLimit_; }
  void SetStallLimit(uint32_t ms) { stallLimit_ = ms; }
  bool IsRedirected() const { return redirect_; }
  void SetRedirected(bool redirected) { redirect_ = redirected; }

  // The error record: sets "<kind name>" -> {"code": code}. Unknown kinds are ignored.
  void RecordError(int32_t kind, int64_t code);
  void ClearErrorRecord() { errorRecord_.clear(); }
  const ProtoValue& GetErrorRecord() const { return errorRecord_; }
  // GetError's precedence applied to any record.
  static Outcome ErrorFromRecord(const ProtoValue& record);

 protected:
  bool started_ = false;
  // The main thread; derived requests check their entry points against it too.
  CThreadChecker mainThread_;

 private:
  CRefPtr<CCurlBase> transfer_;
  CHttpMgr* httpMgr_;
  CCurlWorkshop* workshop_;
  std::vector<std::string> headerLines_;
  std::vector<std::string> ipOverrides_;
  std::vector<std::pair<std::string, std::string>> formFields_;
  std::string url_;
  std::string params_;
  uint32_t requestId_ = 0;
  uint32_t addTime_ = 0;
  int32_t method_ = kMethodGet;
  uint64_t rangeStart_ = 0;
  uint64_t rangeEnd_ = 0;
  uint64_t postSize_ = 0;
  int32_t attempts_ = 0;
  bool runningMark_ = false;
  ProtoValue errorRecord_;
  int32_t retryLimit_ = kDefaultRetryLimit;
  int32_t connectTimeout_ = kDefaultConnectTimeoutSeconds;
  bool retryWait_ = false;
  uint32_t retryMark_ = 0;
  int32_t priority_ = 0;
  uint32_t lastActivity_ = 0;
  uint32_t stallLimit_ = 0;
  bool redirect_ = false;
};

// The connect-to entries that pin `url`'s host to `ip` as described above
// (SetIP); a port of 0 keeps every request's own port. None for an empty ip.
std::vector<std::string> ConnectToEntries(const std::string& url, const std::string& ip, uint32_t port);

}  // namespace nrob
