#include "http/DNSThread.h"

#include <vector>

#include "log/Log.h"
#include "nettool/DnsQuery.h"
#include "nettool/NetSettings.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

bool CDNSThread::Resolve(const std::string& host, void* user) {
  if (user == nullptr || host.size() < kMinHostLength) return false;
  Stop(kRestartStopMs);
  user_ = user;
  host_ = host;
  return Start();
}

void CDNSThread::Run() {
  CDnsQuery query;
  std::vector<std::string> servers;
  if (!resolver_.empty()) {
    servers.push_back(resolver_);
  } else {
    servers = PublicDnsServers();
  }
  std::vector<std::string> addresses;
  for (const std::string& server : servers) {
    if (IsStopping()) break;
    uint32_t elapsedMs = 0;
    std::vector<std::string> aliases;
    if (query.Query(host_, server, elapsedMs, addresses, aliases) && !addresses.empty()) break;
    addresses.clear();
  }
  if (IsStopping()) return;
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ';';
    joined += address;
  }
  if (resultFunction_ == nullptr) return;
  PostToMainThread(resultFunction_, joined.empty() ? -1 : 0, user_, host_, joined);
}

}  // namespace nrob
