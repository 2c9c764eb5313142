/*
 * Configures a request's libcurl easy handle from its fields and moves its transfer into and out
 * of the curl workshop. Start counts the attempt, runs Prepare, then AddTransfer; Stop runs
 * RemoveTransfer, releases the transfer, then leaves the manager. Prepare builds the header,
 * connect-to and form lists on every attempt and hands each to the HTTP transfer along with the
 * easy handle. ConnectToEntries turns an address override into connect-to lines, and
 * ErrorFromRecord reads an attempt's outcome back out of the error record by a fixed precedence.
 */
#include "http/HttpBase.h"

#include <curl/curl.h>

#include <cinttypes>

#include "http/CurlWorkshop.h"
#include "http/HttpClock.h"
#include "http/HttpMgr.h"
#include "http/HttpSettings.h"
#include "log/Log.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

// Only the web protocols, also after a redirect: a URL from a server or a
// configuration must never make the transfer read a local file or talk to
// another kind of service.
constexpr char kAllowedProtocols[] = "http,https";

// On an append failure the list built so far is kept and returned, because curl_slist_append
// leaves the old list intact when it returns null. An empty `lines` gives null.
curl_slist* BuildList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) {
      NLOG_ERROR("CHttpBase: curl_slist_append failed");
      break;
    }
    list = longer;
  }
  return list;
}

}  // namespace

CHttpBase::CHttpBase(CHttpMgr* httpMgr, CCurlWorkshop* workshop) : httpMgr_(httpMgr), workshop_(workshop) {}

CHttpBase::~CHttpBase() { CHttpBase::Stop(); }

std::string CHttpBase::GetUrl() { return url_; }

std::vector<std::string> ConnectToEntries(const std::string& url, const std::string& ip, uint32_t port) {
  std::vector<std::string> entries;
  if (ip.empty()) return entries;
  // An IPv6 literal needs its brackets in a connect-to entry.
  bool bare6 = ip.find(':') != std::string::npos && ip.front() != '[';
  std::string address = bare6 ? "[" + ip + "]" : ip;
  std::string host = UrlHost(url);
  if (host.empty()) {
    // An empty port keeps each request's own, as below.
    entries.push_back(port != 0 ? FormatString("::%s:%u", address.c_str(), port) : "::" + address + ":");
    return entries;
  }
  int urlPort = UrlPort(url);
  if (port != 0 && port != static_cast<uint32_t>(urlPort)) {
    entries.push_back(FormatString("%s:%d:%s:%u", host.c_str(), urlPort, address.c_str(), port));
  }
  entries.push_back(FormatString("%s::%s:", host.c_str(), address.c_str()));
  return entries;
}

void CHttpBase::SetIP(const std::string& ip, uint32_t port) {
  // The override is cleared first, so an empty ip leaves no override at all rather than the
  // previous one.
  ipOverrides_.clear();
  if (ip.empty()) return;
  std::string url = GetUrl();
  NLOG_INFO("设置ip%s--%s:%u", EscapeForLog(url).c_str(), EscapeForLog(ip).c_str(), port);
  ipOverrides_ = ConnectToEntries(url, ip, port);
}

bool CHttpBase::IsRetryDue() {
  // The unsigned difference survives tick wraparound. For example, with mark 0xFFFFFF00 and now
  // 0x100 the difference is 0x200 (512), which is more than 500, so a retry is due. A negative
  // value after the cast means the mark lies ahead and is treated as 0.
  auto passed = static_cast<int32_t>(HttpTickCount() - retryMark_);
  if (passed < 0) passed = 0;
  return static_cast<uint32_t>(passed) > kRetryDelayMs;
}

void CHttpBase::SetRetryWait(bool wait) {
  retryWait_ = wait;
  if (wait) retryMark_ = HttpTickCount();
}

std::string CHttpBase::RangeText(uint64_t start, uint64_t end) {
  // Examples: (100, 199) gives "100-199"; (100, 0) gives "100-"; (0, 0) and (200, 100) both give
  // "".
  if (end > start) return FormatString("%" PRIu64 "-%" PRIu64, start, end);
  if (start != 0 && end == 0) return FormatString("%" PRIu64 "-", start);
  return "";
}

std::string CHttpBase::GetFullUrl() const {
  std::string full = url_;
  if (params_.empty()) return full;
  // Examples with params "y=2": "a" becomes "a?y=2", "a?" becomes "a?y=2", and "a?x=1" becomes
  // "a?x=1&y=2".
  if (full.find('?') == std::string::npos) full += '?';
  if (full.back() != '?' && full.back() != '&') full += '&';
  full += params_;
  return full;
}

bool CHttpBase::Prepare() {
  // Without a transfer there is nothing to configure, and the result is still true.
  if (!transfer_) return true;
  CURL* easy = transfer_->GetEasyHandle();
  if (easy != nullptr) {
    // The reset drops every option a previous attempt set, so each attempt starts from libcurl's
    // defaults.
    curl_easy_reset(easy);
  } else if (transfer_->CreateEasyHandle()) {
    easy = transfer_->GetEasyHandle();
  } else {
    // Without a handle the workshop ends the transfer with CURLE_FAILED_INIT.
    return true;
  }
  CCurlHttp* http = GetHttpTransfer();
  if (http != nullptr) http->ResetForPrepare();

  // Each callback gets the transfer itself as its data pointer.
  CCurlBase* user = transfer_.get();
  std::string url = GetFullUrl();  // the system code page is UTF-8
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CCurlBase::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, user);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CCurlBase::WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, user);
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CCurlBase::ReadCallback);
  curl_easy_setopt(easy, CURLOPT_READDATA, user);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CCurlBase::XferInfoCallback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, user);
  // Without this, libcurl never calls the transfer-info callback.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  // Larger pieces per write callback: fewer callbacks, locks and writes per byte.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_));
  // Worker threads must not get signals from name resolution.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  // Verification is always on, also for an https target reached by a
  // redirect; a configured bundle only adds trusted certificates.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caBundle = HttpCaBundle();
  if (!caBundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str());

  // The body size is set only when the HTTP transfer has an input stream. A byte range is sent
  // only for methods other than POST.
  if (method_ == kMethodPost) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    if (http != nullptr && http->GetInputStream() != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postSize_));
      http->SetUploadSize(postSize_);
    }
  } else {
    std::string range = RangeText(rangeStart_, rangeEnd_);
    if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }

  // libcurl does not copy an slist, so each list must stay alive for as long as the handle uses
  // it.
  if (!headerLines_.empty()) {
    curl_slist* list = BuildList(headerLines_);
    if (http != nullptr) http->SetHeaderList(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  }
  if (!ipOverrides_.empty()) {
    curl_slist* list = BuildList(ipOverrides_);
    if (http != nullptr) http->SetConnectToList(list);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, list);
  }
  if (!formFields_.empty()) {
    curl_mime* mime = curl_mime_init(easy);
    for (const auto& [name, value] : formFields_) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    if (http != nullptr) http->SetMime(mime);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  }
  return true;
}

Outcome CHttpBase::Start() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (started_) return {kOutcomeUser, kUserCodeAlreadyStarted};
  // The attempt is counted before the workshop answers, so a refused start still counts.
  ++attempts_;
  started_ = true;
  Prepare();
  if (transfer_ && workshop_ != nullptr && !workshop_->AddTransfer(transfer_.get())) {
    // Nothing would ever end an attempt that no workshop runs.
    NLOG_ERROR("CHttpBase::Start() the curl workshop did not take the transfer url:%s",
               EscapeForLog(GetUrl()).c_str());
    // Clearing the flag lets a later Start try again.
    started_ = false;
    return {kOutcomeCurl, CURLE_FAILED_INIT};
  }
  return {};
}

bool CHttpBase::Stop() {
  NROB_CHECK_ON_THREAD(mainThread_);
  // Header lines and form fields are dropped on every Stop, so a restarted request sends them only
  // if they are set again.
  headerLines_.clear();
  formFields_.clear();
  if (started_) {
    started_ = false;
    if (workshop_ != nullptr && transfer_) workshop_->RemoveTransfer(transfer_.get());
    // 0 means no activity.
    lastActivity_ = 0;
  }
  if (transfer_) ReleaseTransfer();
  // The manager pointer is cleared only when the manager actually removed this request.
  if (httpMgr_ != nullptr && httpMgr_->RemoveRequest(this)) httpMgr_ = nullptr;
  return true;
}

void CHttpBase::MarkActive() {
  uint32_t now = HttpTickCount();
  // A tick of exactly 0 is stored as 1, so real activity never reads as none.
  lastActivity_ = now != 0 ? now : 1;  // 0 means "no activity"
}

void CHttpBase::OnRemoved() {}

void CHttpBase::OnHttpCode(int32_t status, const ProtoValue&, const std::string&) {
  // Only status codes 300 through 399 count as redirects.
  if (status < 300 || status > 399) return;
  redirect_ = true;
  if (!ipOverrides_.empty()) {
    ipOverrides_.clear();
    NLOG_INFO("取消指定ip");
  }
}

void CHttpBase::OnIdleHook() {}

bool CHttpBase::IsNothingToDo(const Outcome&) const { return false; }

void CHttpBase::OnProgress(int64_t) {}

void CHttpBase::OnDetached() {}

void CHttpBase::ReleaseTransfer() {
  if (!transfer_) return;
  transfer_->SetActive(false);
  transfer_->CloseStreams();
  transfer_.Reset();
}

void CHttpBase::RecordError(int32_t kind, int64_t code) {
  const char* name = OutcomeKindName(kind);
  // An empty name marks an unknown kind, which is not recorded.
  if (*name == '\0') return;
  errorRecord_[name]["code"] = code;
}

Outcome CHttpBase::GetError() const { return ErrorFromRecord(errorRecord_); }

Outcome CHttpBase::ErrorFromRecord(const ProtoValue& record) {
  // An entry counts as present only when it is a Map. A code that is not an Integer reads as 0.
  auto codeOf = [&record](int32_t kind, bool* present) -> int32_t {
    const ProtoValue& entry = record.get(OutcomeKindName(kind));
    *present = entry.type() == ProtoValue::Map;
    const ProtoValue& code = entry.get("code");
    return code.type() == ProtoValue::Integer ? static_cast<int32_t>(code.integer()) : 0;
  };
  bool present = false;
  if (int32_t code = codeOf(kOutcomeSys, &present); present && code != 0) return {kOutcomeSys, code};
  if (int32_t code = codeOf(kOutcomeUser, &present); present && code != 0) return {kOutcomeUser, code};
  // For "http", a code from 100 to 399 counts as success. A 200 is skipped and a 404 is returned,
  // and so is a present entry whose code is 0, since 0 is below 100.
  if (int32_t code = codeOf(kOutcomeHttp, &present); present && (code < 100 || code >= 400)) {
    return {kOutcomeHttp, code};
  }
  if (int32_t code = codeOf(kOutcomeCurl, &present); present && code != 0) return {kOutcomeCurl, code};
  return {};
}

}  // namespace nrob
