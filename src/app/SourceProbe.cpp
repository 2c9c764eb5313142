#include "app/SourceProbe.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/DownloadTask.h"
#include "engine/HttpDownloadPeer.h"
#include "http/HttpBase.h"
#include "http/HttpSettings.h"
#include "platform/ThreadUtils.h"
#include "util/LogEscape.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

// Longer header blocks than this end the question: no real answer to it has them.
constexpr size_t kHeaderLimit = 64 * 1024;

// The reason phrases of the statuses a download meets most.
const char* StatusText(int32_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

std::string CurlWords(int32_t code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "name not resolved";
    case CURLE_COULDNT_CONNECT:
      return "cannot connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "TLS certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "TLS handshake failed";
    case CURLE_PARTIAL_FILE:
      return "connection closed before the announced length";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "malformed answer from server";
    case CURLE_TOO_MANY_REDIRECTS:
      return "too many redirects";
    default:
      return curl_easy_strerror(static_cast<CURLcode>(code));
  }
}

// One source's question while it runs.
// How much longer the other sources are waited for once one has answered well.
constexpr std::chrono::milliseconds kGraceAfterFirstAnswer{2000};

struct Probe {
  CURL* easy = nullptr;
  curl_slist* pins = nullptr;
  std::string headers;  // every header block received, redirects included
  size_t bodyBytes = 0;
  CURLcode result = CURLE_OK;
  bool done = false;
  ~Probe() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(pins);
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* probe = static_cast<Probe*>(user);
  if (probe->headers.size() + size * count > kHeaderLimit) return 0;
  probe->headers.append(data, size * count);
  return size * count;
}

// More than the one byte asked for: the answer is known already (a whole
// file, an error page); stop before it is all read.
size_t OnBody(char*, size_t size, size_t count, void* user) {
  auto* probe = static_cast<Probe*>(user);
  probe->bodyBytes += size * count;
  return probe->bodyBytes > 1 ? 0 : size * count;
}

// The header lines of the last response block (after redirects), each
// trimmed; the status line first. Empty when that block never ended.
std::vector<std::string> LastHeaderBlock(const std::string& headers) {
  std::vector<std::string> lines;
  bool ended = false;
  for (const std::string& raw : SplitText(headers, "\n")) {
    std::string line = raw;
    TrimSpace(line);
    if (line.rfind("HTTP/", 0) == 0) {
      lines.clear();
      ended = false;
    }
    if (line.empty()) {
      ended = !lines.empty();
      continue;
    }
    lines.push_back(line);
  }
  if (!ended) lines.clear();
  return lines;
}

std::string HeaderValue(const std::vector<std::string>& lines, const std::string& lowerName, bool* present) {
  *present = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (ToLowerCopy(lines[i]).rfind(lowerName + ":", 0) != 0) continue;
    *present = true;
    std::string value = lines[i].substr(lowerName.size() + 1);
    TrimSpace(value);
    return value;
  }
  return "";
}

// Judges a final answer that arrived whole. False when there is none.
bool JudgeAnswer(const Probe& probe, long status, ProbeResult& result) {
  const std::vector<std::string> lines = LastHeaderBlock(probe.headers);
  if (status < 200 || lines.empty()) return false;
  if (status == 206) {
    bool hasLength = false;
    bool hasRange = false;
    const std::string length = HeaderValue(lines, "content-length", &hasLength);
    const std::string range = HeaderValue(lines, "content-range", &hasRange);
    const std::string prefix = "bytes 0-0/";
    if ((hasLength && length != "1") || range.rfind(prefix, 0) != 0) {
      result.kind = kOutcomeUser;
      result.code = CHttpDownloadPeer::kCodeLengthMismatch;
      return true;
    }
    const std::string total = range.substr(prefix.size());
    if (total == "*") {
      result.kind = kOutcomeUser;
      result.code = kProbeCodeNoSize;
      return true;
    }
    const int64_t size = StrictDecimalCount(total);
    if (size <= 0) {
      result.kind = kOutcomeUser;
      result.code = CHttpDownloadPeer::kCodeLengthMismatch;
      return true;
    }
    result.ok = true;
    result.size = size;
    return true;
  }
  result.kind = kOutcomeHttp;
  if (status == 200) {
    result.code = CHttpDownloadPeer::kCodeRangeIgnored;
    return true;
  }
  result.code = static_cast<int32_t>(status);
  if (StatusText(result.code) == nullptr) {
    // "HTTP/1.1 599 Some words": the server's own words, made safe to print.
    const std::string& statusLine = lines.front();
    size_t codeAt = statusLine.find(' ');
    size_t reasonAt = codeAt == std::string::npos ? std::string::npos : statusLine.find(' ', codeAt + 1);
    if (reasonAt != std::string::npos) result.serverReason = EscapeForLog(statusLine.substr(reasonAt + 1));
    if (result.serverReason.size() > 80) result.serverReason = result.serverReason.substr(0, 80) + "...";
  }
  return true;
}

void Prepare(Probe& probe, const ProbeTarget& target, const std::string& caBundle) {
  CURL* easy = probe.easy;
  curl_easy_setopt(easy, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &probe);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &probe);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, CHttpBase::kUserAgent);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!caBundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str());
  if (!target.pinAddress.empty()) {
    // As the engine pins a spare address: only this URL's host goes there.
    for (const std::string& entry : ConnectToEntries(target.url, target.pinAddress, 0)) {
      probe.pins = curl_slist_append(probe.pins, entry.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, probe.pins);
  }
}

// What a source is called when nothing answered: the name that did not
// resolve, or the host (the pinned address) and port that were tried.
void NameTarget(const ProbeTarget& target, int32_t curlCode, ProbeResult& result) {
  std::string host = EscapeForLog(target.pinAddress.empty() ? UrlHost(target.url) : target.pinAddress);
  if (curlCode == CURLE_COULDNT_RESOLVE_HOST) {
    result.tried = host;
  } else {
    result.tried =
        FormatString("%s:%d", host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(),
                     UrlPort(target.url));
  }
}

void Judge(const Probe& probe, const ProbeTarget& target, ProbeResult& result) {
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(probe.easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl_easy_getinfo(probe.easy, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
    result.where = std::strchr(ip, ':') != nullptr ? FormatString("[%s]:%ld", ip, port)
                                                   : FormatString("%s:%ld", ip, port);
  }
  long status = 0;
  curl_easy_getinfo(probe.easy, CURLINFO_RESPONSE_CODE, &status);
  // A redirect that could not be followed (too many, another scheme, a host
  // that cannot be reached): the failure is the following, not the 3xx.
  const bool redirectFailed = status >= 300 && status < 400 && probe.result != CURLE_OK;
  if (redirectFailed) {
    // Curl gives the target it would have followed; one it refused to follow
    // (another scheme) only the answer's own Location names.
    char* location = nullptr;
    bool present = false;
    std::string next =
        curl_easy_getinfo(probe.easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr
            ? std::string(location)
            : HeaderValue(LastHeaderBlock(probe.headers), "location", &present);
    result.redirectedTo = next.empty() ? "an unnamed target" : EscapeForLog(next);
    if (result.redirectedTo.size() > 200) result.redirectedTo = result.redirectedTo.substr(0, 200) + "...";
  } else if (JudgeAnswer(probe, status, result)) {
    // A whole answer with a body cut short of its one byte is no answer.
    if (!result.ok || probe.result == CURLE_OK) return;
    result.ok = false;
    result.size = -1;
  }
  result.kind = kOutcomeCurl;
  result.code = probe.result != CURLE_OK ? static_cast<int32_t>(probe.result)
                                         : static_cast<int32_t>(CURLE_WEIRD_SERVER_REPLY);
  long osErrno = 0;
  curl_easy_getinfo(probe.easy, CURLINFO_OS_ERRNO, &osErrno);
  result.refused = probe.result == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED;
  NameTarget(target, result.code, result);
}

}  // namespace

std::string OutcomeWords(int32_t kind, int32_t code) {
  switch (kind) {
    case kOutcomeOk:
      return "no error";
    case kOutcomeSys:
    case kOutcomeCrt:
      return FormatString("%s (errno %d)", ErrnoText(code).c_str(), code);
    case kOutcomeHttp: {
      if (code == CHttpDownloadPeer::kCodeRangeIgnored) return "server ignores ranges";
      const char* text = StatusText(code);
      return text != nullptr ? FormatString("HTTP %d %s", code, text) : FormatString("HTTP %d", code);
    }
    case kOutcomeCurl:
      return CurlWords(code);
    case kOutcomeUser:
      switch (code) {
        case kUserCodeStalled:
          return FormatString("no data for %u s", CHttpDownloadPeer::kStallLimitMs / 1000);
        case CHttpDownloadPeer::kCodeIpRedirected:
          return "redirected away from its pinned address";
        case CHttpDownloadPeer::kCodeLengthMismatch:
          return "server announces a wrong length";
        case CHttpDownloadPeer::kCodeNoBlock:
          return "started without a block";
        case 2001:
          return "data arrived after the data file was closed";
        case kProbeCodeNoSize:
          return "server states no size";
        case CDownloadTask::kCodeNoPeer:
          return "every source failed";
        case CDownloadTask::kCodeCreateFailed:
          return "the data file cannot be made at full length";
        case CDownloadTask::kCodeBadSize:
          return "no usable size";
        default:
          return FormatString("error %d", code);
      }
    default:
      return FormatString("error kind %d code %d", kind, code);
  }
}

std::vector<ProbeResult> ProbeSources(const std::vector<ProbeTarget>& targets) {
  std::vector<ProbeResult> results(targets.size());
  std::vector<std::unique_ptr<Probe>> probes;
  CURLM* multi = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? curl_multi_init() : nullptr;
  const std::string caBundle = HttpCaBundle();
  for (const ProbeTarget& target : targets) {
    auto probe = std::make_unique<Probe>();
    probe->easy = multi != nullptr ? curl_easy_init() : nullptr;
    if (probe->easy != nullptr) {
      Prepare(*probe, target, caBundle);
      if (curl_multi_add_handle(multi, probe->easy) != CURLM_OK) {
        curl_easy_cleanup(probe->easy);
        probe->easy = nullptr;
      }
    }
    if (probe->easy == nullptr) {
      probe->result = CURLE_FAILED_INIT;
      probe->done = true;
    }
    probes.push_back(std::move(probe));
  }
  // Once one source has answered well, the others get a little longer and no
  // more: a mirror that never answers must not hold the download back.
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> graceEnd;
  int running = multi != nullptr ? 1 : 0;
  while (running > 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      for (size_t i = 0; i < probes.size(); ++i) {
        Probe& probe = *probes[i];
        if (probe.easy != message->easy_handle) continue;
        probe.result = message->data.result;
        probe.done = true;
        ProbeResult judged;
        Judge(probe, targets[i], judged);
        if (judged.ok && !graceEnd) graceEnd = Clock::now() + kGraceAfterFirstAnswer;
      }
    }
    int waitMs = 1000;
    if (graceEnd) {
      auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - Clock::now()).count();
      if (remaining <= 0) break;
      waitMs = static_cast<int>(std::min<long long>(waitMs, remaining));
    }
    if (running > 0 && curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) break;
  }
  // What is still under way when the others are done is as good as timed out.
  for (auto& probe : probes) {
    if (!probe->done && probe->easy != nullptr && graceEnd) {
      probe->result = CURLE_OPERATION_TIMEDOUT;
      probe->done = true;
    }
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    Probe& probe = *probes[i];
    if (!probe.done) probe.result = CURLE_FAILED_INIT;
    if (probe.easy == nullptr) {
      results[i].kind = kOutcomeCurl;
      results[i].code = static_cast<int32_t>(probe.result);
      NameTarget(targets[i], results[i].code, results[i]);
      continue;
    }
    Judge(probe, targets[i], results[i]);
    curl_multi_remove_handle(multi, probe.easy);
  }
  probes.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
  return results;
}

std::string ProbeWords(const ProbeResult& result) {
  if (!result.redirectedTo.empty()) {
    // Where the redirect led is the news; a scheme curl will not follow is
    // no malformed answer.
    const std::string words = result.kind == kOutcomeCurl && result.code == CURLE_UNSUPPORTED_PROTOCOL
                                  ? std::string("redirected to a scheme other than http or https")
                                  : OutcomeWords(result.kind, result.code);
    return words + " (redirected to " + result.redirectedTo +
           (result.where.empty() ? "" : " from " + result.where) + ")";
  }
  const bool malformed = result.kind == kOutcomeCurl && (result.code == CURLE_WEIRD_SERVER_REPLY ||
                                                         result.code == CURLE_UNSUPPORTED_PROTOCOL);
  if (malformed && !result.where.empty()) return "malformed answer from " + result.where;
  std::string words = result.kind == kOutcomeCurl && result.refused ? std::string("connection refused")
                                                                    : OutcomeWords(result.kind, result.code);
  if (!result.serverReason.empty()) words += " " + result.serverReason;
  // The server said or sent something: it is where the answer came from.
  const bool answered = result.kind != kOutcomeCurl || result.code == CURLE_PARTIAL_FILE;
  if (answered && !result.where.empty()) return words + " from " + result.where;
  return words + " (" + (result.where.empty() ? result.tried : result.where) + ")";
}

}  // namespace nrob
