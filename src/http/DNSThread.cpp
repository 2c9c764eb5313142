#include "http/DNSThread.h"

#include <utility>
#include <vector>

#include "log/Log.h"
#include "nettool/DnsQuery.h"
#include "nettool/NetSettings.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob {

namespace {

// Main thread. A result of a resolution that was stopped (or whose owner is
// gone) after its worker posted it is dropped here.
void Deliver(CDNSThread::ResultFunction resultFunction, const CWeakRef<CDNSThread>& run, int32_t code,
             const CWeakRef<void>& user, const std::string& host, const std::string& addresses) {
  if (run.Get() == nullptr) return;
  resultFunction(code, user, host, addresses);
}

}  // namespace

// One resolution. Its inputs are fixed at construction and only read by the
// worker; the object is shared by the owner and the worker (CSimpleThread),
// so a detached worker keeps it alive until its query is over.
class CDNSThread::CWorker : public CSimpleThread {
 public:
  CWorker(ResultFunction resultFunction, CWeakRef<CDNSThread> run, std::string host, std::string resolver,
          CWeakRef<void> user)
      : resultFunction_(resultFunction),
        run_(std::move(run)),
        host_(std::move(host)),
        resolver_(std::move(resolver)),
        user_(std::move(user)) {}

 protected:
  void Run() override {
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
    PostToMainThread(&Deliver, resultFunction_, run_, joined.empty() ? -1 : 0, user_, host_, joined);
  }

 private:
  const ResultFunction resultFunction_;
  const CWeakRef<CDNSThread> run_;  // void once the owner stops this run
  const std::string host_;
  const std::string resolver_;
  const CWeakRef<void> user_;
};

CDNSThread::~CDNSThread() { Stop(kDestroyStopMs); }

bool CDNSThread::Resolve(const std::string& host, const CWeakRef<void>& user) {
  if (user.Address() == nullptr || host.size() < kMinHostLength) return false;
  Stop(kRestartStopMs);
  worker_ = std::make_shared<CWorker>(resultFunction_, CWeakRef<CDNSThread>(this, runToken_), host, resolver_,
                                      user);
  return worker_->Start();
}

bool CDNSThread::HasThread() const { return worker_ != nullptr && worker_->HasThread(); }

bool CDNSThread::Stop(uint32_t timeoutMs) {
  // Also voids a result the worker posted just before its stop flag was set.
  runToken_.Revoke();
  if (worker_ != nullptr) worker_->Stop(timeoutMs);
  return true;
}

}  // namespace nrob
