#include "engine/HttpDownloadPeer.h"

#include <curl/curl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/ProtoValueJsonConvertor.h"
#include "engine/NRDownloadFileIO.h"
#include "http/CurlHttp.h"
#include "http/CurlWorkshop.h"
#include "http/HttpClock.h"
#include "http/HttpMgr.h"
#include "log/Log.h"
#include "thread/MainThreadDispatcher.h"
#include "util/Encoding.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

char LowerAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char>(c - u'A' + 'a') : static_cast<char>(c);
}

// The value of header `name` (ASCII, lower case), matched without regard to
// case: servers differ in how they write it. "" when absent.
std::string HeaderValue(const ProtoValue& headers, std::string_view name) {
  if (headers.type() != ProtoValue::Map) return "";
  for (const auto& [key, value] : headers.map()) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) same = key[i] < 0x80 && LowerAscii(key[i]) == name[i];
    if (same && value.type() == ProtoValue::String) return value.string();
  }
  return "";
}

// A Location made absolute against the URL it answered: a relative one
// would otherwise become the next attempt's whole URL.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  if (location.empty() || location.find("://") != std::string::npos) return location;
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return location;
  size_t pathStart = base.find_first_of("/?#", scheme + 3);
  std::string origin = base.substr(0, pathStart);
  if (location.rfind("//", 0) == 0) return base.substr(0, scheme + 1) + location;
  if (location.front() == '/') return origin + location;
  std::string path = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  size_t slash = path.rfind('/');
  return origin + path.substr(0, slash == std::string::npos ? 0 : slash + 1) + location;
}

}  // namespace

CHttpDownloadPeer::CHttpDownloadPeer(CHttpMgr* httpMgr, CCurlWorkshop* workshop, const std::string& url,
                                     const std::string& dataPath, const std::string& infoJson, bool ipPeer)
    : CDownloadPeer(dataPath), CHttpBase(httpMgr, workshop), ipPeer_(ipPeer) {
  SetUrl(url);
  SetStallLimit(kStallLimitMs);
  if (!infoJson.empty() && !ParseJson(infoJson, reportFields_)) {
    NLOG_WARN("CHttpDownloadFile: the task's info JSON is not valid; no report fields  url:%s",
              EscapeForLog(url).c_str());
    reportFields_.clear();
  }
}

CHttpDownloadPeer::~CHttpDownloadPeer() { CHttpDownloadPeer::Stop(); }

std::string CHttpDownloadPeer::GetHost() { return UrlHost(GetRawUrl()); }

std::string CHttpDownloadPeer::GetName() {
  if (!isCdn_ && !IsRedirected() && !serverIp_.empty()) return serverIp_;
  return GetHost();
}

void CHttpDownloadPeer::SetIP(const std::string& ip, uint32_t port) {
  serverIp_ = ip;
  CHttpBase::SetIP(ip, port);
}

bool CHttpDownloadPeer::StartRange(Block* block) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (firstStartTick_ == 0) {
    uint32_t now = HttpTickCount();
    firstStartTick_ = now != 0 ? now : 1;
  }
  if (IsStarted() || block == nullptr) return false;
  block_ = block;
  announcedLength_ = 0;
  busy_ = true;
  CHttpMgr* mgr = GetHttpMgr();
  if (mgr == nullptr) return false;
  // The scheduler may start, and even end, the attempt inside AddRequest;
  // an end reached here is reported later (see Finish), once the task has
  // listed the block.
  inStartRange_ = true;
  mgr->AddRequest(this);
  inStartRange_ = false;
  return true;
}

bool CHttpDownloadPeer::Stop() {
  NROB_CHECK_ON_THREAD(mainThread_);
  block_ = nullptr;
  announcedLength_ = 0;
  // A completion not yet reported is void now.
  alive_.Revoke();
  // The request's Stop leaves the scheduler and forgets it; the peer keeps
  // it so the next block can be queued.
  CHttpMgr* mgr = GetHttpMgr();
  CHttpBase::Stop();
  SetHttpMgr(mgr);
  SetRetryWait(false);
  return true;
}

Outcome CHttpDownloadPeer::Start() {
  if (IsStarted()) return {};
  if (block_ == nullptr) {
    NLOG_INFO("CHttpDownloadFile::Start() url:%s BLOCK==NULL", EscapeForLog(GetRawUrl()).c_str());
    return {kOutcomeUser, kCodeNoBlock};
  }
  ReleaseTransfer();
  const int64_t start = block_->start;
  const int64_t end = block_->end;
  const uint32_t received = block_->received;
  const auto length = static_cast<uint32_t>(end - start + 1);
  if (length != 0 && received > length) {
    NLOG_ERROR("%s已经完成大小(%u)超过预期(%u)大小  ", dataPath_.c_str(), received, length);
    return {kOutcomeUser, kCodeNothingToDo};
  }
  if (length != 0 && received == length) {
    NLOG_INFO("文件大小等于预计大小，下载已完成 %s pos:%u", dataPath_.c_str(), length);
    return {kOutcomeUser, kCodeNothingToDo};
  }
  if (GetWorkshop() == nullptr) return {kOutcomeCurl, CURLE_FAILED_INIT};

  const int64_t from = start + static_cast<int64_t>(received);
  auto writer = std::make_unique<CNRDownloadFileIO>();
  if (!writer->Open(dataPath_, from, end + 1)) {
    Outcome failed{writer->GetLastErrorKind(), writer->GetLastErrorCode()};
    if (failed.kind == kOutcomeOk) failed = {kOutcomeSys, EIO};
    writer->Close();
    return failed;
  }
  CRefPtr<CCurlHttp> transfer = GetWorkshop()->CreateTransfer(GetHttpMgr());
  transfer->SetProgressEnabled(true);
  transfer->SetOutputStream(std::move(writer));
  NLOG_INFO("CHttpDownloadFile::Start() url:%s", EscapeForLog(GetRawUrl()).c_str());

  const bool ranged = from != 0 || end != 0;
  transfer->SetResume(ranged);
  // The transport writes no range for a single byte ("s-s"): that one goes
  // as a header line, or the server would send the whole file.
  if (!ranged || !RangeText(static_cast<uint64_t>(from), static_cast<uint64_t>(end)).empty()) {
    SetRange(static_cast<uint64_t>(from), static_cast<uint64_t>(end));
  } else {
    SetRange(0, 0);
    AddHeaderLine(FormatString("Range: bytes=%" PRId64 "-%" PRId64, from, end));
  }
  SetTransfer(transfer);
  return CHttpBase::Start();
}

bool CHttpDownloadPeer::IsNothingToDo(const Outcome& outcome) const {
  return outcome == Outcome{kOutcomeUser, kCodeNothingToDo};
}

void CHttpDownloadPeer::OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) {
  // The block's own address: the transfer may have followed a redirect since.
  if (serverIp_.empty() && !ip.empty()) {
    serverIp_ = ip;
    ProtoValue payload = EventPayload();
    payload["server_ip"] = ip;
    Fire(kPeerEventServerIpKnown, 0, 0, payload);
  }
  if (status < 300 || status > 399) {
    MarkActive();
    RecordError(kOutcomeHttp, status);
    CCurlHttp* http = GetHttpTransfer();
    if (status == 200 && http != nullptr && http->GetResume()) {
      NLOG_INFO("不支持断点续传 url:%s", EscapeForLog(GetRawUrl()).c_str());
      Done(kOutcomeHttp, kCodeRangeIgnored);
      return;
    }
    if (status == 206 && block_ != nullptr && !RangeMatches(HeaderValue(headers, "content-range"))) {
      NLOG_ERROR("返回范围不一致 预期:%" PRId64 "-%" PRId64 " 实际:%s url:%s ip:%s",
                 block_->start + static_cast<int64_t>(block_->received), block_->end,
                 EscapeForLog(HeaderValue(headers, "content-range")).c_str(),
                 EscapeForLog(GetRawUrl()).c_str(), serverIp_.c_str());
      Done(kOutcomeUser, kCodeLengthMismatch);
      return;
    }
    // -1 when not a decimal count: then it is not checked (libcurl rejects such a response itself).
    int64_t announced = StrictDecimalCount(HeaderValue(headers, "content-length"));
    if (announced > 0 && block_ != nullptr) {
      announcedLength_ = announced;
      int64_t needed = block_->end - block_->start + 1 - static_cast<int64_t>(block_->received);
      if (needed != 0 && needed != announced) {
        NLOG_ERROR("长度不一致 预期值:%d 实际值:%" PRId64 " url:%s ip:%s", static_cast<int32_t>(needed),
                   announced, EscapeForLog(GetRawUrl()).c_str(), serverIp_.c_str());
        Done(kOutcomeUser, kCodeLengthMismatch);
      }
    }
    return;
  }
  // A redirect: the transfer follows it by itself; here it is only noted.
  std::string location = ResolveLocation(GetRawUrl(), HeaderValue(headers, "location"));
  NLOG_INFO("重定向中...  url:%s", EscapeForLog(GetRawUrl()).c_str());
  ProtoValue payload = EventPayload();
  payload["log_name"] = GetName();
  payload["location"] = location;
  Fire(kPeerEventRedirected, 0, 0, payload);
  redirectUrl_ = location;
  ClearIpOverrides();
  serverIp_.clear();
  SetRedirected(true);
  if (ipPeer_) {
    // The pinned address would also serve the redirect target: start over
    // by name at the Location instead.
    ipPeer_ = false;
    Done(kOutcomeUser, kCodeIpRedirected);
    return;
  }
  if (!redirectUrl_.empty()) SetUrl(redirectUrl_);
  redirectUrl_.clear();
}

bool CHttpDownloadPeer::RangeMatches(const std::string& contentRange) const {
  // "bytes first-last/total": a range that starts or ends elsewhere would put
  // another part of the file at the block's offset, and another total means
  // the server's file changed under the download (its bytes would mix two
  // versions). Missing or unreadable: the length check alone decides; a total
  // of "*" says nothing.
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (std::sscanf(contentRange.c_str(), "bytes %llu-%llu", &first, &last) != 2) return true;
  auto from = static_cast<unsigned long long>(block_->start) + block_->received;
  if (first != from || last != static_cast<unsigned long long>(block_->end)) return false;
  size_t slash = contentRange.find('/');
  if (fileSize_ <= 0 || slash == std::string::npos) return true;
  int64_t total = StrictDecimalCount(std::string_view(contentRange).substr(slash + 1));
  return total < 0 || total == fileSize_;
}

void CHttpDownloadPeer::OnProgress(int64_t count) {
  MarkActive();
  if (count <= 0) return;
  if (block_ != nullptr) block_->received += static_cast<uint32_t>(count);
  speed_.AddBytes(static_cast<uint32_t>(count));
}

void CHttpDownloadPeer::RecordWriterError() {
  CCurlHttp* http = GetHttpTransfer();
  OBaseStream* writer = http != nullptr ? http->GetOutputStream() : nullptr;
  if (writer != nullptr && writer->GetLastErrorKind() != kOutcomeOk) {
    RecordError(writer->GetLastErrorKind(), writer->GetLastErrorCode());
  }
}

void CHttpDownloadPeer::Done(int32_t kind, int32_t code) {
  NROB_CHECK_ON_THREAD(mainThread_);
  CCurlHttp* http = GetHttpTransfer();
  std::string ip = http != nullptr ? http->GetConnectedIp() : "";
  NLOG_INFO("CHttpDownloadFile::Done() begin type:%d code:%d  url:%s ip:%s", kind, code,
            EscapeForLog(GetRawUrl()).c_str(), ip.c_str());
  // A write that failed ends the transfer with libcurl's write error; the
  // writer's own error says why, and is read before Stop closes it.
  if (kind == kOutcomeCurl) RecordWriterError();
  CHttpMgr* mgr = GetHttpMgr();
  CHttpBase::Stop();
  SetHttpMgr(mgr);
  if (kind == kOutcomeCurl) {
    RecordError(kOutcomeCurl, code);
    Outcome outcome = GetError();
    kind = outcome.kind;
    code = outcome.code;
  }
  ClearErrorRecord();
  if (kind == kOutcomeOk && block_ != nullptr &&
      static_cast<int64_t>(block_->received) < block_->end - block_->start + 1) {
    // A body without a length ends where the server closed: short of the
    // block it is a cut transfer, not a finished block.
    NLOG_ERROR("CHttpDownloadFile::Done() 数据不完整 received:%u url:%s", block_->received,
               EscapeForLog(GetRawUrl()).c_str());
    kind = kOutcomeCurl;
    code = CURLE_PARTIAL_FILE;
  }

  bool retryable = (kind == kOutcomeCurl && code != 0) ||
                   (kind == kOutcomeUser && (code == kUserCodeStalled || code == kCodeIpRedirected));
  if (retryable && GetAttempts() <= GetRetryLimit() && mgr != nullptr && block_ != nullptr) {
    NLOG_INFO("CHttpDownloadFile::Done() 重试.... type:%d code:%d  url:%s ip:%s", kind, code,
              EscapeForLog(GetRawUrl()).c_str(), ip.c_str());
    ProtoValue payload = EventPayload();
    payload["et"] = kind;
    payload["ec"] = code;
    payload["times"] = GetAttempts();
    Fire(kPeerEventRetrying, 0, 0, payload);
    if (code == kCodeIpRedirected && kind == kOutcomeUser) {
      if (!redirectUrl_.empty()) SetUrl(redirectUrl_);
      redirectUrl_.clear();
    }
    // The block, busy and received stay: the next attempt resumes at
    // block.start + received once the retry delay is over.
    SetRetryWait(true);
    mgr->AddRequest(this);
    return;
  }

  if (kind != kOutcomeOk) {
    NLOG_ERROR("CHttpDownloadFile::Done() type:%d code:%d  url:%s ip:%s", kind, code,
               EscapeForLog(GetRawUrl()).c_str(), ip.c_str());
    if (isCdn_ && sink_ != nullptr) {
      ProtoValue record =
          reportFields_.type() == ProtoValue::Map ? reportFields_ : ProtoValue(ProtoValue::Map);
      record["opt_result"] = 4;
      record["stats_rel"]["msg"] = FormatString("url:%s;\n", GetRawUrl().c_str());
      sink_->OnStatsRecord(UrlHost(GetRawUrl()), record);
    }
  }
  Finish(kind, code);
}

void CHttpDownloadPeer::Finish(int32_t kind, int32_t code) {
  if (!inStartRange_) {
    busy_ = false;
    Fire(kPeerEventRangeCompleted, kind, code, EventPayload());  // may delete this peer
    return;
  }
  // Ended inside StartRange: the task has not listed the block yet. Report
  // it from the main loop, unless the peer is stopped or gone by then.
  CWeakRef<CHttpDownloadPeer> alive(this, alive_);
  PostToMainThread(std::function<void()>([alive, kind, code] {
    CHttpDownloadPeer* peer = alive.Get();
    if (peer == nullptr) return;
    peer->busy_ = false;
    peer->Fire(kPeerEventRangeCompleted, kind, code, peer->EventPayload());
  }));
}

}  // namespace nrob
