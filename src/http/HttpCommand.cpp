#include "http/HttpCommand.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/IBufferStream.h"
#include "core/OBufferStream.h"
#include "http/CurlWorkshop.h"
#include "http/HttpLayer.h"
#include "http/HttpMgr.h"
#include "http/HttpSettings.h"
#include "log/Log.h"
#include "thread/MainThreadDispatcher.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

// Shortest text a resolved IPv4 address can have ("1.2.3.4").
constexpr size_t kMinAddressLength = 7;

CommandErrorReportHook g_reportHook = nullptr;

// The memory body of a command's attempt, refusing to grow past the limit:
// a longer answer fails the write (libcurl ends with its write error) and
// records (3, 3004), which the command reports.
class CappedBodyStream : public OBufferStream {
 public:
  explicit CappedBodyStream(uint64_t limit) : limit_(limit) {}
  int64_t Write(const void* data, size_t length) override {
    if (length > limit_ || Length() > limit_ - length) {
      SetLastError(kOutcomeUser, kUserCodeBodyTooLarge);
      return -1;
    }
    return OBufferStream::Write(data, length);
  }

 private:
  uint64_t limit_;
};

// The id printed with a result: the low 32 bits of the pointer.
unsigned PointerId(const void* user) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)); }

}  // namespace

CHttpCommand::CHttpCommand()
    : CHttpBase(nullptr, nullptr), dnsThread_(std::make_unique<CDNSThread>(&CmdDnsResultCallback)) {
  SetStallLimit(kStallLimitMs);
}

CHttpCommand::~CHttpCommand() {
  dnsThread_->Stop(kDnsStopMs);
  CHttpCommand::Stop();
}

bool CHttpCommand::Get(const std::string& url, void* user, CompletionFunction completion) {
  return Get(std::vector<std::string>{url}, user, completion);
}

bool CHttpCommand::Get(const std::vector<std::string>& urls, void* user, CompletionFunction completion) {
  NROB_CHECK_ON_THREAD(mainThread_);
  // A run waiting for a retry or an answer is not in flight, but it is not
  // over either: joining it would give its one completion to two callers.
  if (IsBusy()) return false;
  for (const std::string& url : urls) {
    if (url.size() > 2) candidates_.push_back(url);
  }
  if (candidates_.empty()) return false;
  user_ = user;
  report_ = true;
  completion_ = completion;
  TakeRunLists();
  // A command that posted before fetches now.
  SetMethod(kMethodGet);
  postBody_.clear();
  SetPostSize(0);
  HttpsFirst(candidates_);
  return BeginRequest();
}

bool CHttpCommand::Post(const std::string& url, const std::string& body, CompletionFunction completion) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (IsBusy()) return false;
  if (url.size() > 2) candidates_.push_back(url);
  if (candidates_.empty()) return false;
  postBody_ = body;
  SetPostSize(body.size());
  SetMethod(kMethodPost);
  report_ = false;
  completion_ = completion;
  user_ = nullptr;
  TakeRunLists();
  HttpsFirst(candidates_);
  return BeginRequest();
}

void CHttpCommand::TakeRunLists() {
  runFormFields_ = GetFormFields();
  runHeaderLines_ = GetHeaderLines();
  SetFormFields({});
  SetHeaderLines({});
}

bool CHttpCommand::BeginRequest() {
  resolvableUrl_ = candidates_.front();
  firstUrl_ = resolvableUrl_;
  addressListFlag_ = false;
  // Nothing of an earlier, cancelled run carries over.
  addresses_.clear();
  resolving_ = false;
  SetAttempts(0);
  ClearErrorRecord();
  if (LooksLikeIpv4(UrlHost(resolvableUrl_))) resolvableUrl_.clear();
  // Set first: the first attempt may end the run inside Enqueue.
  inRun_ = true;
  if (Enqueue()) return true;
  inRun_ = false;
  return false;
}

bool CHttpCommand::Enqueue() {
  CHttpMgr* commandMgr = CommandHttpMgr();
  if (commandMgr == nullptr) {
    NLOG_ERROR("CHttpCommand::Enqueue() the command layer is not running url:%s",
               EscapeForLog(GetUrl()).c_str());
    return false;
  }
  if (GetHttpMgr() != nullptr && GetHttpMgr() != commandMgr) {
    // Listed by another scheduler: it must not start this command as well.
    GetHttpMgr()->RemoveRequest(this);
  }
  SetHttpMgr(commandMgr);
  commandMgr->AddRequest(this);
  return true;
}

std::string CHttpCommand::GetUrl() {
  if (!candidates_.empty()) return candidates_.front();
  if (!addresses_.empty()) return resolvableUrl_;
  return {};
}

Outcome CHttpCommand::Start() {
  if (IsStarted()) return {};
  // Until here the record keeps the failure that led to this attempt.
  ClearErrorRecord();
  ReleaseTransfer();
  CCurlWorkshop* workshop = CommandWorkshop();
  if (workshop == nullptr) return {kOutcomeCurl, CURLE_FAILED_INIT};
  SetWorkshop(workshop);
  CRefPtr<CCurlHttp> transfer = workshop->CreateTransfer(GetHttpMgr());
  // Progress reports are the activity that tells a slow body from a stall.
  transfer->SetProgressEnabled(true);
  transfer->SetOutputStream(std::make_unique<CappedBodyStream>(HttpCommandBodyLimit()));
  if (GetMethod() == kMethodPost && !postBody_.empty()) {
    transfer->SetInputStream(std::make_unique<IBufferStream>(postBody_.data(), postBody_.size(), true));
  }
  SetTransfer(transfer);
  SetUrl(GetUrl());
  // The run's form and header lines, for this attempt (Stop empties them).
  SetFormFields(runFormFields_);
  SetHeaderLines(runHeaderLines_);
  return CHttpBase::Start();
}

bool CHttpCommand::Prepare() {
  if (candidates_.empty() && !resolvableUrl_.empty() && !addresses_.empty()) {
    NLOG_INFO("CHttpCommand setip %s %s", EscapeForLog(resolvableUrl_).c_str(),
              EscapeForLog(addresses_.front()).c_str());
    SetIP(addresses_.front(), static_cast<uint32_t>(UrlPort(resolvableUrl_)));
  } else {
    // A pin belongs to the address phase only, never to a later run.
    SetIP("", 0);
  }
  return CHttpBase::Prepare();
}

bool CHttpCommand::Stop() {
  NROB_CHECK_ON_THREAD(mainThread_);
  resolving_ = false;
  dnsThread_->Stop(kDnsStopMs);
  return CHttpBase::Stop();
}

bool CHttpCommand::IsRetryDue() { return !resolving_ && CHttpBase::IsRetryDue(); }

void CHttpCommand::OnDetached() {
  if (!inRun_) return;
  Outcome outcome = GetError();
  // A transfer under way was dropped with the workshop. (A resolving command
  // is still marked started by the attempt that failed before it.)
  bool inTransfer = IsStarted() && !resolving_;
  if (inTransfer || outcome.kind == kOutcomeOk) outcome = {kOutcomeCurl, CURLE_FAILED_INIT};
  NLOG_ERROR(
      "CHttpCommand::OnDetached() 最终失败, the command layer is shutting down type:%d code:%d  url:%s ",
      outcome.kind, outcome.code, EscapeForLog(GetUrl()).c_str());
  Stop();
  SetRetryWait(false);
  candidates_.clear();
  addresses_.clear();
  addressListFlag_ = false;
  SetAttempts(0);
  Finish({}, outcome.kind, outcome.code);
}

void CHttpCommand::OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) {
  CHttpBase::OnHttpCode(status, headers, ip);
  CHttpBase::MarkActive();
  RecordError(kOutcomeHttp, status);
}

void CHttpCommand::OnProgress(int64_t) { CHttpBase::MarkActive(); }

void CHttpCommand::Done(int32_t kind, int32_t code) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (!inRun_) {
    NLOG_INFO("CHttpCommand::Done() the run has ended, ignored type:%d code:%d  url:%s ", kind, code,
              EscapeForLog(GetUrl()).c_str());
    return;
  }
  CCurlHttp* transfer = GetHttpTransfer();
  std::string ip = transfer != nullptr ? transfer->GetConnectedIp() : std::string();
  std::string body;
  if (kind == kOutcomeCurl) {
    RecordError(kOutcomeCurl, code);
    // The transfer has ended: its streams are the main thread's again.
    OBaseStream* output = transfer != nullptr ? transfer->GetOutputStream() : nullptr;
    if (output != nullptr) {
      if (output->GetLastErrorKind() != kOutcomeOk)
        RecordError(output->GetLastErrorKind(), output->GetLastErrorCode());
      if (auto* memory = dynamic_cast<OBufferStream*>(output)) body.assign(memory->View());
    }
    Outcome outcome = GetError();
    kind = outcome.kind;
    code = outcome.code;
    if (kind == kOutcomeCurl && code == CURLE_PEER_FAILED_VERIFICATION)
      NLOG_INFO("ssl 验证失败:%s", EscapeForLog(GetUrl()).c_str());
    if (kind == kOutcomeUser && code == kUserCodeBodyTooLarge) {
      NLOG_ERROR("CHttpCommand: the answer is longer than the body limit of %llu bytes url:%s",
                 static_cast<unsigned long long>(HttpCommandBodyLimit()), EscapeForLog(GetUrl()).c_str());
      body.clear();
    }
  } else if (kind != kOutcomeOk) {
    // A stall ends a transfer that is still running: its body is not read.
    // The record keeps the failure for a resolution that may follow.
    RecordError(kind, code);
  }
  std::string url = GetUrl();
  // For log lines: the URL and the address come from outside.
  std::string shownUrl = EscapeForLog(url);
  std::string shownIp = EscapeForLog(ip);

  bool retryable = (kind == kOutcomeCurl && code != 0) || (kind == kOutcomeUser && code == kUserCodeStalled);
  bool httpError = kind == kOutcomeHttp && code != 0;

  int32_t limit = (candidates_.size() >= 2 || !addresses_.empty()) ? 1 : GetRetryLimit();
  if (GetAttempts() <= limit && retryable) {
    Stop();
    Report(1, kind, code,
           FormatString("CHttpCommand::Done() 失败重试....url:%s ip:%s", url.c_str(), ip.c_str()));
    NLOG_ERROR("CHttpCommand::Done() 重试.... type:%d code:%d  url:%s ", kind, code, shownUrl.c_str());
    SetRetryWait(true);
    EnqueueOrFinish(kind, code);
    return;
  }

  if (candidates_.size() >= 2 && (retryable || httpError)) {
    Stop();
    SetAttempts(0);
    candidates_.pop_front();
    const std::string& next = candidates_.front();
    NLOG_INFO("CHttpCommand::Done() type:%d code:%d  url:%s ip:%s 连接失败，尝试使用备用地址:%s", kind, code,
              shownUrl.c_str(), shownIp.c_str(), EscapeForLog(next).c_str());
    Report(1, kind, code,
           FormatString("CHttpCommand::Done() url:%s ip:%s 连接失败，尝试使用备用地址:%s", url.c_str(),
                        ip.c_str(), next.c_str()));
    SetRetryWait(true);
    EnqueueOrFinish(kind, code);
    return;
  }

  if (addressListFlag_ && !addresses_.empty()) addresses_.pop_front();

  if (!resolvableUrl_.empty()) {
    if (!addresses_.empty() && (retryable || httpError)) {
      Stop();
      SetAttempts(0);
      SetRetryWait(true);
      candidates_.clear();
      NLOG_INFO("CHttpCommand::Done() 重试ip列表.... type:%d code:%d  url:%s", kind, code,
                EscapeForLog(resolvableUrl_).c_str());
      addressListFlag_ = true;
      EnqueueOrFinish(kind, code);
      return;
    }
    if (!addressListFlag_ && (retryable || httpError)) {
      StartResolution(kind, code);
      return;
    }
  }

  Stop();
  if (kind != kOutcomeOk) {
    NLOG_ERROR("CHttpCommand::Done() type:%d code:%d  url:%s ", kind, code, shownUrl.c_str());
    Report(2, kind, code,
           FormatString("CHttpCommand::Done() 最终失败.... url:%s ip:%s", url.c_str(), ip.c_str()));
  }
  candidates_.clear();
  addresses_.clear();
  SetAttempts(0);
  Finish(body, kind, code);
}

void CHttpCommand::StartResolution(int32_t kind, int32_t code) {
  SetAttempts(0);
  NLOG_INFO("CHttpDownloadFileFile::Done() 开始重试DNS解析.... type:%d code:%d  url:%s ", kind, code,
            EscapeForLog(resolvableUrl_).c_str());
  SetRetryWait(true);
  // The command stays listed (so that its answer is accepted) while the
  // resolution runs; that wait is no stalled transfer.
  SetLastActivity(0);
  resolving_ = true;
  std::string host = UrlHost(resolvableUrl_);
  // An answer to an earlier resolution of this command is void from now on.
  liveToken_.Revoke();
  if (!dnsThread_->Resolve(host, ResultRef())) OnDNSResult(host, "");
}

void CHttpCommand::OnDNSResult(const std::string& host, const std::string& addresses) {
  NROB_CHECK_ON_THREAD(mainThread_);
  Outcome outcome = GetError();
  if (!resolving_) {
    // Nothing waits for this answer: a run that already ended or moved on
    // has had (or will have) its own completion.
    NLOG_INFO("CHttpCommand::OnDNSResult() 状态不对，忽略 type:%d code:%d  url:%s ", outcome.kind,
              outcome.code, EscapeForLog(resolvableUrl_).c_str());
    return;
  }
  Stop();
  candidates_.clear();
  addresses_.clear();
  for (std::string& piece : SplitBySemicolon(addresses)) {
    if (piece.size() >= kMinAddressLength) addresses_.push_back(std::move(piece));
  }
  if (!host.empty() && !addresses_.empty()) {
    SetAttempts(0);
    SetRetryWait(true);
    NLOG_INFO("CHttpDownloadFile::Done() 重试DNS解析到的ip列表.... type:%d code:%d  url:%s ", outcome.kind,
              outcome.code, EscapeForLog(resolvableUrl_).c_str());
    addressListFlag_ = true;
    EnqueueOrFinish(outcome.kind, outcome.code);
    return;
  }
  NLOG_INFO("CHttpCommand::OnDNSResult() 解析DNS失败 type:%d code:%d  url:%s ", outcome.kind, outcome.code,
            EscapeForLog(resolvableUrl_).c_str());
  addresses_.clear();
  SetAttempts(0);
  Finish({}, outcome.kind, outcome.code);
}

void CHttpCommand::EnqueueOrFinish(int32_t kind, int32_t code) {
  if (Enqueue()) return;
  NLOG_ERROR("CHttpCommand::Done() 最终失败, the next attempt cannot be queued type:%d code:%d  url:%s ",
             kind, code, EscapeForLog(GetUrl()).c_str());
  SetRetryWait(false);
  candidates_.clear();
  addresses_.clear();
  addressListFlag_ = false;
  SetAttempts(0);
  Finish({}, kind, code);
}

void CHttpCommand::Finish(const std::string& body, int32_t kind, int32_t code) {
  inRun_ = false;
  if (completion_ == nullptr) return;
  PostToMainThread(completion_, user_, body, kind, code);
}

void CHttpCommand::Report(int32_t level, int32_t kind, int32_t code, const std::string& text) {
  if (!report_ || g_reportHook == nullptr) return;
  g_reportHook(level, kReportSource, kind, code, text);
}

void CmdDnsResultCallback(int32_t code, const CWeakRef<void>& user, const std::string& host,
                          const std::string& addresses) {
  if (code == 0 && !addresses.empty()) {
    NLOG_INFO("cmd_dns_result_callback 解析成功 code:%d, domain:%s, ip_list:%s, id:0x%x", code,
              EscapeForLog(host).c_str(), EscapeForLog(addresses).c_str(), PointerId(user.Address()));
  } else {
    NLOG_INFO("cmd_dns_result_callback 失败 code:%d, domain:%s ,id:0x%x", code, EscapeForLog(host).c_str(),
              PointerId(user.Address()));
  }
  // The reference was made from a CHttpCommand (ResultRef).
  auto* command = static_cast<CHttpCommand*>(user.Get());
  CHttpMgr* commandMgr = CommandHttpMgr();
  if (command == nullptr || commandMgr == nullptr || !commandMgr->IsKnownRequest(command)) return;
  command->OnDNSResult(host, addresses);
}

void SetCommandErrorReportHook(CommandErrorReportHook hook) { g_reportHook = hook; }

}  // namespace nrob
