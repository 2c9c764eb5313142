#pragma once

// The HTTP download peer: a download source that is at the same time an
// HTTP request run by the download scheduler. One block attempt is one
// transfer that writes the range [block.start + received, block.end] into
// the data file through a CNRDownloadFileIO.
//
// Outcome of a block attempt (kind, code), and whether the peer retries it:
//   0, 0        the block is on disk                                   no
//   1, errno    the data file cannot be opened, positioned or written  no
//   3, -1       the request was started without a block                no
//   3, 2001     data arrived after the data file was closed            no
//   3, 2005     the block was complete already; the scheduler turns
//               it into 0, 0                                           no
//   3, 2009     "Content-Length" differs from the bytes the block still
//               needs, a 206's "Content-Range" names other bytes, or
//               the body ran past the block's end                      no
//   3, 3002     stalled: no data within the stall limit                yes
//   3, 3003     an IP peer was redirected; the retry uses the Location yes
//   4, status   an error status, or 2008: 200 answered to a range      no
//   5, curl     the transfer failed (code not 0)                       yes
// A transfer that ends cleanly before the block is whole (a body without a
// length, cut short) counts as libcurl's partial-file failure, not as a
// success. Retries are limited per peer life, not per block: the attempt
// counter is never reset, so a peer gets at most GetRetryLimit() retries.
// Every retry resumes at block.start + received.
//
// Main thread only; the transfer and the file writer are used by the
// workshop thread while the transfer runs.

#include <cstdint>
#include <memory>
#include <string>

#include "core/ProtoValue.h"
#include "engine/DownloadPeer.h"
#include "http/HttpBase.h"
#include "thread/LiveToken.h"

namespace nrob {

class CHttpDownloadPeer : public CDownloadPeer, public CHttpBase {
 public:
  // Milliseconds without data after which an attempt ends with (3, 3002).
  static constexpr uint32_t kStallLimitMs = 16000;
  // Codes of kind 3 (user) and 4 (http) this peer gives.
  static constexpr int32_t kCodeNoBlock = -1;
  static constexpr int32_t kCodeLengthMismatch = 2009;
  // The block was complete already (kind 3): the scheduler ends the attempt as a success.
  static constexpr int32_t kCodeNothingToDo = 2005;
  static constexpr int32_t kCodeRangeIgnored = 2008;
  static constexpr int32_t kCodeIpRedirected = 3003;

  // `httpMgr` and `workshop` (not owned; the task passes the engine's
  // download pair) run the transfers. `infoJson` is the task's report fields
  // (JSON text, may be empty). An IP peer is one made for a spare address;
  // the task pins it with SetIP.
  CHttpDownloadPeer(CHttpMgr* httpMgr, CCurlWorkshop* workshop, const std::string& url,
                    const std::string& dataPath, const std::string& infoJson, bool ipPeer);
  ~CHttpDownloadPeer() override;

  // CDownloadPeer
  bool StartRange(Block* block) override;
  bool Stop() override;
  std::string GetServerIp() override { return serverIp_; }
  std::string GetHost() override;
  std::string GetName() override;
  bool IsP2P() override { return false; }

  // Bytes in the whole file; when set (> 0), a 206 whose Content-Range states
  // another total fails the block with (3, kCodeLengthMismatch).
  void SetFileSize(int64_t size) { fileSize_ = size; }

  // CHttpBase
  void SetIP(const std::string& ip, uint32_t port) override;
  Outcome Start() override;
  // (3, kCodeNothingToDo).
  bool IsNothingToDo(const Outcome& outcome) const override;
  void Done(int32_t kind, int32_t code) override;
  // The first block's address is the source's ("源解析").
  void OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) override;
  void OnProgress(int64_t count) override;

  bool IsCdn() const { return isCdn_; }
  void SetCdn(bool cdn) { isCdn_ = cdn; }
  bool IsIpPeer() const { return ipPeer_; }
  int64_t GetAnnouncedLength() const { return announcedLength_; }
  // Tick of the first StartRange (HttpTickCount); 0 before it. The task
  // moves it forward each time it has counted the peer's time.
  uint32_t GetFirstStartTick() const { return firstStartTick_; }
  void SetFirstStartTick(uint32_t tick) { firstStartTick_ = tick; }
  const std::string& GetRedirectUrl() const { return redirectUrl_; }

 private:
  // The end of the block for this peer: clears busy and raises RangeCompleted.
  void Finish(int32_t kind, int32_t code);
  // True unless a 206's Content-Range names other bytes than the attempt asked for.
  bool RangeMatches(const std::string& contentRange) const;
  // Reads the writer's error into the error record before the transfer goes.
  void RecordWriterError();

  int64_t announcedLength_ = 0;
  bool isCdn_ = false;
  bool ipPeer_;
  ProtoValue reportFields_;
  std::string serverIp_;
  int64_t fileSize_ = 0;
  uint32_t firstStartTick_ = 0;
  std::string redirectUrl_;
  // Set while StartRange hands the request to the scheduler.
  bool inStartRange_ = false;
  // Revoked by Stop, so a completion posted before it is dropped; its end
  // with the peer drops one posted before the peer's deletion.
  CLiveToken alive_;
};

}  // namespace nrob
