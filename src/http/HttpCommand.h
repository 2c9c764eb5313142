#pragma once

// A complete HTTP request with a single result: GET one resource or POST one
// body, the response body collected in memory, and one completion posted to
// the main thread at the end of every run, whatever happened.
//
// How a run survives failures (each attempt ends in Done):
// 1. Same address: a libcurl error or a stall (3, 3002) is retried after the
//    500 ms retry delay, up to three attempts in all for a single candidate,
//    two when there are other candidates or resolved addresses to move to.
//    HTTP errors are never retried on the same address.
// 2. Next candidate URL: the candidates are tried in order, https ones first.
// 3. Own resolution: when the first URL names a host (not a literal IPv4
//    address), the DNS thread asks the public resolvers directly and the
//    resolved addresses are tried one by one with that URL, its host pinned
//    to the address ("host::addr:", HttpBase.h) while the Host header and the
//    TLS name stay the URL's; a redirect to https on that host reaches the
//    same address on its own port, one to another host resolves normally.
// 4. Final: the completion with the body (empty after a failure on the
//    resolution path) and the outcome (kind, code) of GetError().
// While the resolution runs the command stays listed, waiting, and is not
// released for another attempt until the answer has come (a silent resolver
// takes seconds): the answer then starts the address phase.
// A run whose next attempt cannot be queued (the command layer is gone) ends
// at once with the failure at hand, and so does a run still listed when the
// command layer shuts down (waiting for its retry, for its resolution's
// answer or for a slot; or in a transfer the stopped workshop dropped, which
// ends with (5, CURLE_FAILED_INIT)): every run has its one completion, and
// nothing of a run that has ended (a late Done) adds another.
//
// The form fields and header lines the caller set before Get or Post belong
// to that run: every attempt of it (retries, candidates, addresses, the
// restart after the resolution) sends them; the next Get or Post takes new
// ones.
//
// Activity: the start, the status line and every progress report of the
// transfer (bytes received or sent) renew the activity mark, so only 20 s
// without a byte ends an attempt as stalled (3, 3002).
//
// The body is kept in memory up to HttpCommandBodyLimit() bytes (a setting,
// 16 MiB by default); a longer answer ends the attempt with (3, 3004) and an
// empty body, not retried: the same answer would come again.
//
// The completion function and the user pointer are the requester's: the
// configuration fetch passes its handler with GET, the download log upload
// its own with POST (user pointer null). The requester keeps whatever the
// user pointer names alive until the completion has run.
//
// Error reports: with the report flag set (GET), retries and final failures
// go to the report hook (source 9003; level 1 for retries and candidate
// moves, 2 for the final failure). No collector is installed by default, so
// the hook does nothing until one is set.
//
// Runs on the command scheduler and workshop (HttpLayer.h), which must be up.
// Main thread only; the DNS thread's result comes back through
// CmdDnsResultCallback as a main-thread task.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "http/DNSThread.h"
#include "http/HttpBase.h"

namespace nrob {

class CHttpCommand : public CHttpBase {
 public:
  // Runs on the main thread with the requester's user pointer, the response
  // body (UTF-8 bytes) and the outcome; kind 0 is success.
  using CompletionFunction = void (*)(void* user, const std::string& body, int32_t kind, int32_t code);

  // Milliseconds without a start, a status line or a byte after which the
  // scheduler ends an attempt as stalled (3, 3002).
  static constexpr uint32_t kStallLimitMs = 20000;
  // Milliseconds Stop waits for an unfinished resolution.
  static constexpr uint32_t kDnsStopMs = 100;
  // The error reports' source.
  static constexpr int32_t kReportSource = 9003;

  CHttpCommand();
  ~CHttpCommand() override;

  // Appends the URL (when longer than two characters) to the candidates and
  // starts a run over them, https ones first. False while a run is under way
  // (an attempt in flight, a retry or an answer awaited), when there is no
  // candidate, or when the command layer is down.
  bool Get(const std::string& url, void* user, CompletionFunction completion);
  // The same with several candidate URLs, tried in order.
  bool Get(const std::vector<std::string>& urls, void* user, CompletionFunction completion);
  // POSTs `body`; no error reports; the completion's user pointer is null.
  bool Post(const std::string& url, const std::string& body, CompletionFunction completion);

  // The front candidate; else, while resolved addresses remain, the URL they
  // are tried with; else "".
  std::string GetUrl() override;
  // Pins the connection to the front resolved address once the candidates
  // are used up.
  bool Prepare() override;
  // A fresh transfer on the command workshop with a memory body (and the
  // POST body as its upload), then the base start. (0, 0) when started already.
  Outcome Start() override;
  // Stops the resolution (100 ms) and the transfer, and leaves the scheduler.
  bool Stop() override;
  // Never while the resolution's answer is awaited.
  bool IsRetryDue() override;
  // Ignored once the run has ended.
  void Done(int32_t kind, int32_t code) override;
  // Ends the run with the failure at hand (see above).
  void OnDetached() override;
  // A status line is activity; the status goes into the error record.
  void OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) override;
  // Bytes received or sent are activity.
  void OnProgress(int64_t count) override;
  // The resolution's answer: "a;b" addresses, "" when none.
  void OnDNSResult(const std::string& host, const std::string& addresses);

  const std::deque<std::string>& CandidateUrls() const { return candidates_; }
  const std::deque<std::string>& ResolvedAddresses() const { return addresses_; }
  const std::string& FirstUrl() const { return firstUrl_; }
  const std::string& ResolvableUrl() const { return resolvableUrl_; }
  bool IsReportEnabled() const { return report_; }
  // A run is under way (an attempt in flight, a retry or an answer awaited):
  // Get and Post refuse, and no completion of an earlier run is still to come
  // from this command once the current one has been posted.
  bool IsBusy() const { return IsStarted() || inRun_; }
  // Whether a resolution is under way (its answer is awaited).
  bool IsResolving() const { return resolving_; }
  // What a resolution's answer carries to find this command again: null once
  // the command is gone or has begun another resolution. Main thread.
  CWeakRef<void> ResultRef() { return CWeakRef<void>(this, liveToken_); }

 private:
  // Takes the form fields and header lines the caller set for the new run.
  void TakeRunLists();
  bool BeginRequest();
  // Back onto the command scheduler (a retry waits 500 ms there); false when
  // the command layer is down.
  bool Enqueue();
  // Queues the next attempt; when that cannot be done, ends the run with
  // (kind, code) instead.
  void EnqueueOrFinish(int32_t kind, int32_t code);
  void StartResolution(int32_t kind, int32_t code);
  void Finish(const std::string& body, int32_t kind, int32_t code);
  void Report(int32_t level, int32_t kind, int32_t code, const std::string& text);

  CompletionFunction completion_ = nullptr;
  void* user_ = nullptr;
  std::string postBody_;
  // The caller's form fields and header lines of the current run.
  std::vector<std::pair<std::string, std::string>> runFormFields_;
  std::vector<std::string> runHeaderLines_;
  bool report_ = false;
  std::deque<std::string> candidates_;
  std::string firstUrl_;
  std::string resolvableUrl_;
  std::deque<std::string> addresses_;
  bool addressListFlag_ = false;
  bool resolving_ = false;
  // From the start of a run until its completion is posted.
  bool inRun_ = false;
  std::unique_ptr<CDNSThread> dnsThread_;
  CLiveToken liveToken_;
};

// The result function the commands give their DNS thread (main thread). Logs
// the result and hands it to the command only while `user` (the command's
// ResultRef) is alive and the command scheduler still lists the command; any
// other result is dropped.
void CmdDnsResultCallback(int32_t code, const CWeakRef<void>& user, const std::string& host,
                          const std::string& addresses);

// Where the commands' error reports go: level, source, the failure's kind as
// the type, its code, and the text. Null (the default) sends none. Main thread.
using CommandErrorReportHook = void (*)(int32_t level, int32_t source, int32_t type, int32_t code,
                                        const std::string& text);
void SetCommandErrorReportHook(CommandErrorReportHook hook);

}  // namespace nrob
