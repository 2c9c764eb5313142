#include "log/DownloadLog.h"

#include <ctime>
#include <utility>

#include "core/ProtoValueJsonConvertor.h"
#include "http/HttpCommand.h"
#include "log/Log.h"
#include "util/LogEscape.h"
#include "util/Md5.h"
#include "util/StringUtils.h"
#include "util/SystemInfo.h"

namespace nrob {

namespace {

std::string StyledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

}  // namespace

DownloadLog& DownloadLog::Instance() {
  static DownloadLog log;
  return log;
}

DownloadLog::~DownloadLog() { Release(); }

bool DownloadLog::Init(const std::string& url, const std::string& version, const std::string& productTag) {
  if (signKey_.empty()) {
    NLOG_INFO("下载日志未启用：没有签名密钥");
    return false;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  records_ = std::make_unique<Json::Value>();
  uploadCommand_ = std::make_unique<CHttpCommand>();
  uploading_ = false;
  url_ = url;
  version_ = version;
  productTag_ = productTag;
  osName_ = GetOsDescription();
  macText_ = GetMacText();
  loginIp_ = GetLocalIp();
  return true;
}

void DownloadLog::AddRecord(const ProtoValue& record) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (url_.empty() || records_ == nullptr) return;
  Json::Value json;
  if (!ToJson(record, json) || (!json.isObject() && !json.isNull())) {
    NLOG_ERROR("下载日志记录不是对象，已丢弃");
    return;
  }
  json["upload_platform"] = "PC";
  json["product_id"] = productTag_;
  json["login_ip"] = loginIp_;
  json["mac"] = macText_;
  json["os"] = osName_;
  json["version"] = version_;
  json["id"] = recordId_;
  json["ftime"] = FormatTime(static_cast<int64_t>(time(nullptr)));
  records_->append(std::move(json));
  Upload();
}

bool DownloadLog::Upload() {
  if (uploadCommand_ == nullptr || uploading_) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (records_ == nullptr || records_->empty()) return false;
  const std::string data = StyledText(*records_);
  if (!data.empty()) {
    const std::string sign = Md5Hex(signKey_ + data);
    uploadCommand_->SetFormFields({{"sign", sign}, {"data", data}});
    if (uploadCommand_->Post(url_, "", &DownloadLog::OnUploadResult)) uploading_ = true;
    NLOG_INFO("发送网络日志统计 url:%s data:%s sign:%s", url_.c_str(), data.c_str(), sign.c_str());
  }
  // Posted or refused, these records are done with: a refused post (the
  // command busy or its layer gone) would be refused again.
  *records_ = Json::Value();
  return true;
}

void DownloadLog::OnUploadResult(void* /*user*/, const std::string& body, int32_t kind, int32_t code) {
  DownloadLog& log = Instance();
  NLOG_INFO("下载日志统计上传结果 %d:%d %s", kind, code, EscapeForLog(body).c_str());
  // The answer of a command released since (Release or a second Init) may
  // still come: it says nothing of the current command's post, which must
  // not be taken as answered while it is still under way.
  if (log.uploadCommand_ == nullptr || log.uploadCommand_->IsBusy()) return;
  log.uploading_ = false;
  // Records that came while this post was under way go now: left for the
  // next record, the last ones of a run would never be sent.
  log.Upload();
}

void DownloadLog::Release() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  records_.reset();
  uploadCommand_.reset();
  uploading_ = false;
}

}  // namespace nrob
