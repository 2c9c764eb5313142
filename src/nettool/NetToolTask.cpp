/*
 * Runs each network tool once and reports its outcome to the main thread through PostResult, which
 * lets only the first result through. Execute wraps Run so that a Run that throws or posts nothing
 * still yields one failure result (-1, ""). The trace and the ping always post code 0; their Run
 * return value only reaches Execute's caller.
 */
#include "nettool/NetToolTask.h"

#include <exception>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "nettool/DnsQuery.h"
#include "nettool/NetSettings.h"
#include "nettool/Ping.h"
#include "nettool/TraceRoute.h"
#include "thread/MainThreadDispatcher.h"
#include "util/StringUtils.h"

namespace nrob {

CNetToolTask::CNetToolTask(std::string target, NetToolResultCallback resultCallback, void* userValue)
    : target_(std::move(target)), resultCallback_(resultCallback), userValue_(userValue) {}

void CNetToolTask::PostResult(int32_t code, const std::string& text) {
  if (posted_) {
    NLOG_ERROR("CNetToolTask: a second result for %s dropped", target_.c_str());
    return;
  }
  posted_ = true;
  PostToMainThread(resultCallback_, code, userValue_, target_, text);
}

bool CNetToolTask::Execute() {
  bool ok = false;
  try {
    ok = Run();
  } catch (const std::exception& e) {
    NLOG_ERROR("CNetToolTask: task for %s failed: %s", target_.c_str(), e.what());
  } catch (...) {
    NLOG_ERROR("CNetToolTask: task for %s failed: unknown exception", target_.c_str());
  }
  // Reached when Run threw before posting or returned without posting; the false return then
  // replaces whatever Run returned.
  if (!posted_) {
    try {
      PostResult(-1, std::string());
    } catch (const std::exception& e) {
      // Out of memory while copying the result: nothing more can be done.
      NLOG_ERROR("CNetToolTask: no result for %s: %s", target_.c_str(), e.what());
    }
    return false;
  }
  return ok;
}

CNSLookUpTask::CNSLookUpTask(std::string target, std::string servers, NetToolResultCallback resultCallback,
                             void* userValue)
    : CNetToolTask(std::move(target), resultCallback, userValue), servers_(std::move(servers)) {}

bool CNSLookUpTask::Run() {
  CDnsQuery query;
  // A caller-given list is split at ";"; an empty one falls back to the public resolvers, read
  // once here.
  const std::vector<std::string> servers = servers_.empty() ? PublicDnsServers() : SplitBySemicolon(servers_);
  std::vector<std::string> addresses;
  std::vector<std::string> aliases;
  bool answered = false;
  for (const std::string& server : servers) {
    uint32_t elapsedMs = 0;
    // Query replaces addresses on every call and empties it on failure, so after the loop it holds
    // only the answering server's addresses.
    if (query.Query(target(), server, elapsedMs, addresses, aliases)) {
      answered = true;
      break;
    }
    NLOG_INFO("CNSLookUpTask: no answer for %s from \"%s\" (%u ms)", target().c_str(), server.c_str(),
              elapsedMs);
  }
  if (!answered) {
    PostResult(-1, std::string());
    return false;
  }
  std::string text;
  for (const std::string& address : addresses) {
    if (!text.empty()) text += ';';
    text += address;
  }
  PostResult(0, text);
  return true;
}

bool CTraceRootTask::Run() {
  std::string text;
  std::vector<TraceHop> hops;
  const int result = TraceRoute(target(), text, hops);
  // Code 0 even when the trace fails; the failure shows only in Run's return value.
  PostResult(0, text);
  return result == 0;
}

bool CPingTask::Run() {
  CPing ping;
  std::string text;
  std::vector<EchoReply> replies;
  ping.Ping(target(), text, replies);
  PostResult(0, text);
  return ping.IsReady();
}

}  // namespace nrob
