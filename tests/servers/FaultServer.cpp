// The fixture side of fault_server.py: starts it, learns its port from the
// first line it prints, and reads its request recording over HTTP.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

const int kReadyLimitMs = 30000;  // Python starts in well under a second, but ASan runs share 2 cores
const int kControlLimitMs = 30000;

bool IsLoopback(const std::string& address) {
  in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// The recording carries raw bytes as code points 0-255; jsoncpp hands them
// back as UTF-8. Undo that: U+0080..U+00FF becomes the single byte again.
std::string BytesFromJson(const Json::Value& value) {
  std::string text = value.isString() ? value.asString() : "";
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

// Reads one line (without its '\n') from fd within limitMs. False on end of
// file, error or time-out.
}  // namespace

FaultServer::~FaultServer() { Stop(); }

bool FaultServer::Fail(const std::string& why) {
  error_ = why;
  fprintf(stderr, "FaultServer: %s\n", why.c_str());
  return false;
}

bool FaultServer::Start(const std::string& address) { return Start(std::vector<std::string>{address}); }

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
  int stdoutFd = -1;
  pid_ = SpawnPiped(argv, &stdinFd_, &stdoutFd);
  if (pid_ < 0) {
    int spawnErrno = errno;
    Stop();
    return Fail(std::string("cannot start ") + NROB_PYTHON3 + ": " + strerror(spawnErrno));
  }

  std::string pending;
  std::string line;
  bool gotLine = ReadChildLine(stdoutFd, kReadyLimitMs, &pending, &line);
  close(stdoutFd);
  char* end = nullptr;
  unsigned long port = gotLine ? strtoul(line.c_str(), &end, 10) : 0;
  if (!gotLine || end == line.c_str() || *end != '\0' || port == 0 || port > 65535) {
    Stop();
    return Fail("the server did not report its port (got \"" + line + "\"); its stderr is above");
  }
  port_ = static_cast<uint16_t>(port);
  addresses_ = addresses;
  for (const std::string& address : addresses) {
    if (!WaitForPort(address, port_, kReadyLimitMs)) {
      Stop();
      return Fail("nothing accepts on " + address + ":" + std::to_string(port));
    }
  }
  return true;
}

void FaultServer::Stop() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) StopChild(pid_, 5000);
  pid_ = -1;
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
  RawReply reply =
      RawExchange(addresses_[0], port_,
                  "GET /__requests HTTP/1.1\r\nHost: " + addresses_[0] + "\r\nConnection: close\r\n\r\n",
                  kControlLimitMs, kControlLimitMs);
  if (!reply.closed || !reply.Head().starts_with("HTTP/1.1 200 ")) {
    ADD_FAILURE() << "FaultServer::Requests: no recording from the server: " << reply.Head();
    return requests;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  std::string body = reply.Body();
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isArray()) {
    ADD_FAILURE() << "FaultServer::Requests: bad recording: " << errors;
    return requests;
  }
  for (const Json::Value& item : root) {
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
  RawReply reply = RawExchange(addresses_[0], port_,
                               "POST /__clear HTTP/1.1\r\nHost: " + addresses_[0] +
                                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                               kControlLimitMs, kControlLimitMs);
  if (!reply.Head().starts_with("HTTP/1.1 200 ")) {
    ADD_FAILURE() << "FaultServer::ClearRequests: the server did not clear: " << reply.Head();
  }
}

}  // namespace nrob::test
