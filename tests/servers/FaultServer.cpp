// The fixture side of fault_server.py: starts it, learns its port from the
// first line it prints, and reads its request recording over HTTP.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>

#include "servers/ScriptServer.h"
#include "servers/TestServers.h"

namespace nrob::test {

// Destruction stops the script server, so the child and its pipe never outlive the fixture.
FaultServer::~FaultServer() { Stop(); }

bool FaultServer::Fail(const std::string& why) {
  error_ = why;
  fprintf(stderr, "FaultServer: %s\n", why.c_str());
  return false;
}

// The single-address form wraps the address in a one-element list.
bool FaultServer::Start(const std::string& address) { return Start(std::vector<std::string>{address}); }

// Every address is validated before anything is spawned, so a single non-loopback entry means no
// process is started.
bool FaultServer::Start(const std::vector<std::string>& addresses) {
  Stop();
  error_.clear();
  if (addresses.empty()) return Fail("no address to listen on");
  for (const std::string& address : addresses) {
    if (!IsLoopback(address)) return Fail("not a loopback address: \"" + address + "\"");
  }
  std::vector<std::string> argv = {NROB_PYTHON3, NROB_FAULT_SERVER_PY, "--watch-stdin"};
  for (const std::string& address : addresses) {
    argv.push_back("--address");
    argv.push_back(address);
  }
  std::string why;
  // StartScriptServer fills pid_, stdinFd_ and port_. addresses_ is set only on success, so it is
  // non-empty whenever pid_ is positive.
  if (!StartScriptServer(argv, addresses, &pid_, &stdinFd_, &port_, &why)) return Fail(why);
  addresses_ = addresses;
  return true;
}

void FaultServer::Stop() {
  StopScriptServer(&pid_, &stdinFd_);
  port_ = 0;
  addresses_.clear();
}

std::string FaultServer::Url(const std::string& pathAndQuery, const std::string& address) const {
  return "http://" + address + ":" + std::to_string(port_) + (pathAndQuery.starts_with('/') ? "" : "/") +
         pathAndQuery;
}

std::vector<RecordedRequest> FaultServer::Requests() const {
  std::vector<RecordedRequest> requests;
  if (pid_ <= 0) {
    ADD_FAILURE() << "FaultServer::Requests: the server is not running";
    return requests;
  }
  Json::Value root;
  std::string errors;
  // The recording is fetched through the first listening address. Its reply must be a JSON array.
  if (!JsonReply(ControlRequest(addresses_[0], port_, "GET", "/__requests"), &root, &errors) ||
      !root.isArray()) {
    ADD_FAILURE() << "FaultServer::Requests: bad recording: " << errors;
    return requests;
  }
  for (const Json::Value& item : root) {
    // Array entries that are not objects are skipped rather than failing the test.
    if (!item.isObject()) continue;
    RecordedRequest request;
    request.method = BytesFromJson(item["method"]);
    request.path = BytesFromJson(item["path"]);
    request.query = BytesFromJson(item["query"]);
    request.range = BytesFromJson(item["range"]);
    request.host = BytesFromJson(item["host"]);
    request.body = BytesFromJson(item["body"]);
    request.localAddress = BytesFromJson(item["local_address"]);
    const Json::Value& headers = item["headers"];
    if (headers.isObject()) {
      for (const std::string& name : headers.getMemberNames()) {
        // Header names pass through BytesFromJson just as their values do.
        request.headers[BytesFromJson(Json::Value(name))] = BytesFromJson(headers[name]);
      }
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

void FaultServer::ClearRequests() {
  if (pid_ <= 0) {
    ADD_FAILURE() << "FaultServer::ClearRequests: the server is not running";
    return;
  }
  RawReply reply = ControlRequest(addresses_[0], port_, "POST", "/__clear");
  // Only the status line is checked: anything other than an HTTP/1.1 200 counts as not cleared.
  if (!reply.Head().starts_with("HTTP/1.1 200 ")) {
    ADD_FAILURE() << "FaultServer::ClearRequests: the server did not clear: " << reply.Head();
  }
}

}  // namespace nrob::test
