#pragma once

// The download log: one JSON record per finished download, posted with the
// client's identity to the log server.
//
// Records wait in an array until they are posted; at most one post is in
// flight, and records that arrive meanwhile go out together in the next post,
// made as soon as the one in flight has its answer. A post is a multipart
// form of two fields, in this order:
//   "sign"  32 lower-case hex digits: MD5 of the signing key immediately
//           followed by the bytes of "data" exactly as posted
//   "data"  the JSON array of the pending records (styled writer, UTF-8)
// Each record is the caller's report fields plus, in this order (a caller's
// key of the same name is overwritten): "upload_platform" "PC",
// "product_id", "login_ip", "mac", "os", "version", "id" (an integer, 0) and
// "ftime" (local time "2017-03-09 14:05:33").
//
// The records of a post are gone once it is made, whatever its answer: the
// log is best effort and nothing is retried but by the command itself.
//
// The signing key is a secret shared with the log server: it is never logged
// and never shown. An empty key (or a missing Init) means no download log.
//
// Main thread only (the command's completion arrives there); the lock keeps
// the pending array whole should a record ever come from elsewhere.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/ProtoValue.h"

namespace nrob {

class CHttpCommand;

class DownloadLog {
 public:
  // The process-wide log, made on first use, destroyed at exit.
  static DownloadLog& Instance();

  DownloadLog() = default;
  ~DownloadLog();  // Release()
  DownloadLog(const DownloadLog&) = delete;
  DownloadLog& operator=(const DownloadLog&) = delete;

  // The key the posts are signed with (16 ASCII characters; "" = none). Set
  // before Init; the settings check its form.
  void SetSignKey(std::string key) { signKey_ = std::move(key); }
  // Makes the pending array and the upload command and takes the identity:
  // the endpoint, the client version text, the product tag, and the
  // machine's OS description, MAC text and local IPv4 address. True. Without
  // a signing key nothing is made and false is returned: no record is kept.
  bool Init(const std::string& url, const std::string& version, const std::string& productTag);
  // Adds the identity to a copy of `record` (a Map of report fields) and
  // posts the pending records unless a post is in flight. Nothing before
  // Init or after Release.
  void AddRecord(const ProtoValue& record);
  // Frees the pending records and the upload command (a post in flight is
  // stopped; its answer never comes). The application calls it first when it
  // stops, while the command layer is still up.
  void Release();

  bool IsUploading() const { return uploading_; }
  const std::string& Url() const { return url_; }

 private:
  // Posts the pending array and empties it. False when nothing was posted
  // (no command, a post in flight: the records stay; none pending).
  bool Upload();
  static void OnUploadResult(void* user, const std::string& body, int32_t kind, int32_t code);

  std::unique_ptr<Json::Value> records_;
  std::unique_ptr<CHttpCommand> uploadCommand_;
  std::string url_;
  std::string version_;
  std::string productTag_;
  std::string osName_;
  std::string macText_;
  std::string loginIp_;
  int32_t recordId_ = 0;
  std::string signKey_;
  bool uploading_ = false;
  std::recursive_mutex lock_;
};

}  // namespace nrob
