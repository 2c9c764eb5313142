#include "http/CurlHttp.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "http/CurlListener.h"
#include "log/Log.h"
#include "util/Encoding.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

bool IsErrorStatus(int32_t status) { return status < 100 || status > 399; }

// Statuses after which the next response block brings a new status line.
bool ExpectsAnotherBlock(int32_t status) {
  return status == CCurlHttp::kNoStatus || (status >= 100 && status <= 199) ||
         (status >= 300 && status <= 399);
}

}  // namespace

CCurlHttp::CCurlHttp(CCurlWorkshop* workshop, CurlListener* listener) : CCurlBase(workshop, listener) {}

CCurlHttp::~CCurlHttp() {
  {
    std::lock_guard lock(streamMutex_);
    DoCloseStreams();
    output_.reset();
    input_.reset();
  }
  headers_.clear();
  // The easy handle may still point at the lists: clean it up before them.
  CleanupEasyHandle();
  FreeLists();
}

void CCurlHttp::ResetForPrepare() {
  uploadSize_ = 0;
  uploaded_ = 0;
  status_.store(kNoStatus, std::memory_order_release);
  headers_.clear();
  blockStart_ = true;
  blockIp_.clear();
  FreeLists();
}

void CCurlHttp::FreeLists() {
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  curl_slist_free_all(connectToList_);
  connectToList_ = nullptr;
  curl_mime_free(mime_);
  mime_ = nullptr;
}

void CCurlHttp::SetHeaderList(curl_slist* list) {
  curl_slist_free_all(headerList_);
  headerList_ = list;
}

void CCurlHttp::SetConnectToList(curl_slist* list) {
  curl_slist_free_all(connectToList_);
  connectToList_ = list;
}

void CCurlHttp::SetMime(curl_mime* mime) {
  curl_mime_free(mime_);
  mime_ = mime;
}

void CCurlHttp::SetOutputStream(std::unique_ptr<OBaseStream> stream) {
  std::lock_guard lock(streamMutex_);
  output_ = std::move(stream);
}

void CCurlHttp::SetInputStream(std::unique_ptr<IBaseStream> stream) {
  std::lock_guard lock(streamMutex_);
  input_ = std::move(stream);
}

std::string CCurlHttp::GetConnectedIp() const {
  std::lock_guard lock(ipMutex_);
  return connectedIp_;
}

void CCurlHttp::DoCloseStreams() {
  if (output_) output_->Close();
  if (input_) input_->Close();
}

size_t CCurlHttp::OnRecieveHeader(const char* data, size_t length) {
  if (blockStart_) {
    // A new response block (the first, or the one after a redirect or an
    // interim answer): the headers of the one before do not apply to it.
    blockStart_ = false;
    headers_.clear();
  }
  int32_t status = status_.load(std::memory_order_relaxed);
  if (ExpectsAnotherBlock(status)) {
    long code = 0;
    CURLcode result = curl_easy_getinfo(GetEasyHandle(), CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int32_t>(std::clamp<long>(code, INT32_MIN, INT32_MAX));
    status_.store(status, std::memory_order_release);
    char* ip = nullptr;
    if (curl_easy_getinfo(GetEasyHandle(), CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) {
      blockIp_ = ip;
      std::lock_guard lock(ipMutex_);
      connectedIp_ = ip;
    }
    if (result != CURLE_OK || IsErrorStatus(status)) {
      NLOG_ERROR("CCurlHttp::OnRecieveHeader HTTP error code:%d httpcode:%d ", static_cast<int>(result),
                 status);
    }
    if (status == 200 && resume_ && output_) {
      NLOG_INFO("httpcode==200 不支持断点续传，清空文件");
      output_->Truncate();
    }
  }

  if (IsErrorStatus(status)) {
    PostTransferHeader(this, status, ProtoValue(), blockIp_);
    return length;
  }

  std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    blockStart_ = true;
    PostTransferHeader(this, status, headers_, blockIp_);
    return length;
  }

  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon >= 1) {
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    TrimSpace(name);
    TrimSpace(value);
    // Header bytes are in the system code page (UTF-8 here); invalid
    // sequences become U+FFFD rather than failing the transfer.
    headers_[std::u16string_view(AnsiToWide(name))] = ProtoValue(AnsiToWide(value));
  }
  return length;
}

size_t CCurlHttp::OnRecieveBody(const char* data, size_t length) {
  int32_t status = status_.load(std::memory_order_relaxed);
  if (IsErrorStatus(status)) {
    std::string shown =
        EscapeForLog(WideToUtf8(AnsiToWide(std::string_view(data, std::min(length, kLoggedErrorBodyBytes)))));
    NLOG_ERROR("CCurlHttp::OnRecieveBody HTTP error  httpcode:%d %s", status, shown.c_str());
    return 0;
  }
  if (!output_) return 0;
  int64_t written = output_->Write(data, length);
  if (written >= 0) return static_cast<size_t>(written);
  NLOG_ERROR("CCurlHttp::OnRecieveBody  Write file error %d", output_->GetLastErrorCode());
  return 0;
}

size_t CCurlHttp::OnSendBody(char* buffer, size_t capacity) {
  if (!input_ || uploadSize_ == 0 || uploaded_ >= uploadSize_) return 0;
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(capacity, uploadSize_ - uploaded_));
  errno = 0;
  int64_t got = input_->Read(buffer, wanted);
  if (got > 0) {
    uploaded_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  NLOG_ERROR("CCurlHttp::OnSendBody  Read file error %d", errno);
  // The announced size can no longer be sent: abort instead of ending the
  // body short, which would leave the server waiting for the rest.
  return CURL_READFUNC_ABORT;
}

}  // namespace nrob
