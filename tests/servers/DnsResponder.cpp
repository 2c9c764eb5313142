// The fixture side of dns_server.py: starts it, learns its address from its
// first line and talks to it over its stdin and stdout, one JSON line each way.

#include "servers/DnsResponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "servers/ChildProcess.h"

namespace nrob::test {
namespace {

// Upper bound on how long Control waits for the one reply line that answers each request.
const int kReadyLimitMs = 30000;  // Python starts in well under a second, but ASan runs share 2 cores
const int kControlLimitMs = 30000;

// Maps each Kind to the string that goes in the rule's "kind" field. The return after the switch
// is reached only for a value that is none of the listed enumerators.
const char* KindName(DnsBehaviour::Kind kind) {
  switch (kind) {
    case DnsBehaviour::Kind::kAnswer:
      return "answer";
    case DnsBehaviour::Kind::kSilence:
      return "silence";
    case DnsBehaviour::Kind::kGarbage:
      return "garbage";
    case DnsBehaviour::Kind::kRcode:
      return "rcode";
    case DnsBehaviour::Kind::kTruncated:
      return "truncated";
    case DnsBehaviour::Kind::kWrongId:
      return "wrong_id";
    case DnsBehaviour::Kind::kWrongQuestion:
      return "wrong_question";
    case DnsBehaviour::Kind::kWrongPort:
      return "wrong_port";
    case DnsBehaviour::Kind::kWrongAddress:
      return "wrong_address";
    case DnsBehaviour::Kind::kRaw:
      return "raw";
  }
  return "answer";
}

// Writes every field of the behaviour, including those the chosen kind ignores. `raw` goes as
// lowercase hex, two digits per byte with the high nibble first, so any byte, zero included,
// survives as JSON text. For example, byte 0xA5 gives c >> 4 = 10 → 'a' and c & 0x0F = 5 → '5', so
// "a5".
Json::Value RuleJson(const DnsBehaviour& behaviour) {
  Json::Value rule(Json::objectValue);
  rule["kind"] = KindName(behaviour.kind);
  rule["addresses"] = Json::Value(Json::arrayValue);
  for (const std::string& address : behaviour.addresses) rule["addresses"].append(address);
  rule["cnames"] = Json::Value(Json::arrayValue);
  for (const std::string& name : behaviour.cnames) rule["cnames"].append(name);
  rule["compress"] = behaviour.compress;
  rule["authoritative"] = behaviour.authoritative;
  rule["rcode"] = behaviour.rcode;
  rule["then_answer"] = behaviour.thenAnswer;
  rule["delay_ms"] = behaviour.delayMs;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char ch : behaviour.raw) {
    // Converts through unsigned char so that bytes above 0x7F index kHex with 0..15 rather than
    // with a sign-extended value.
    const auto c = static_cast<unsigned char>(ch);
    hex += kHex[c >> 4];
    hex += kHex[c & 0x0F];
  }
  rule["raw"] = hex;
  return rule;
}

// Empty indentation makes the writer emit compact JSON on a single line. The control channel is
// one line per message, so a line break inside a request would split it.
std::string OneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// True only when the text parses and its top level is an object, so later lookups such as
// root["ok"] work on an object. For a non-object reply, *errors stays empty.
bool ParseReply(const std::string& text, Json::Value* root, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), root, errors) && root->isObject();
}

}  // namespace

bool DnsResponder::CanBindDnsPort(std::string* why) {
  // SOCK_CLOEXEC keeps this probe socket from being inherited by a program a child process execs.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (why) *why = std::string("no UDP socket: ") + strerror(errno);
    return false;
  }
  // Any 127.x address will do: in use (EADDRINUSE) still means the port may
  // be bound. This one is outside the responder's random range.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(0x7F35FFFF);  // 127.53.255.255
  int result = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // Saved before close(), which may overwrite errno.
  int bindErrno = errno;
  close(fd);
  // Success or EADDRINUSE both show that the bind was permitted. Any other errno is reported as
  // the reason.
  if (result == 0 || bindErrno == EADDRINUSE) return true;
  if (why) {
    *why = std::string("cannot bind UDP port 53 on loopback (needs root or CAP_NET_BIND_SERVICE): ") +
           strerror(bindErrno);
  }
  return false;
}

DnsResponder::~DnsResponder() { Stop(); }

bool DnsResponder::Fail(const std::string& why) {
  error_ = why;
  fprintf(stderr, "DnsResponder: %s\n", why.c_str());
  return false;
}

bool DnsResponder::Start(const std::string& address) {
  // Stops any earlier child and closes its pipes first, then clears error_ so that a successful
  // start leaves no stale message.
  Stop();
  error_.clear();
  if (!address.empty()) {
    in_addr parsed;
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1 || (ntohl(parsed.s_addr) >> 24) != 127) {
      return Fail("not a loopback address: \"" + address + "\"");
    }
  }
  std::vector<std::string> argv = {NROB_PYTHON3, NROB_DNS_SERVER_PY};
  if (address.empty()) {
    argv.push_back("--random-address");
  } else {
    argv.push_back("--address");
    argv.push_back(address);
  }
  // SpawnPiped fills stdinFd_ and stdoutFd_. A negative pid means failure, and errno is captured
  // before Stop() can change it.
  pid_ = SpawnPiped(argv, &stdinFd_, &stdoutFd_);
  if (pid_ < 0) {
    int spawnErrno = errno;
    Stop();
    return Fail(std::string("cannot start ") + NROB_PYTHON3 + ": " + strerror(spawnErrno));
  }
  std::string line;
  // The first line must look like "ready <address>". On a timeout or a wrong first line, whatever
  // was read is quoted in the error.
  if (!ReadLine(kReadyLimitMs, &line) || !line.starts_with("ready ")) {
    Stop();
    return Fail("the responder did not start (said \"" + line + "\"); its stderr is above");
  }
  address_ = line.substr(6);
  return true;
}

void DnsResponder::Stop() {
  // Closes stdin before StopChild, because closing that pipe is what ends the responder. stdout is
  // closed only after the child has been stopped.
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) StopChild(pid_, 5000);
  pid_ = -1;
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
  // Drops buffered bytes so that leftovers from this run cannot prefix the first line of the next
  // Start.
  pending_.clear();
  address_.clear();
}

bool DnsResponder::ReadLine(int limitMs, std::string* line) {
  return ReadChildLine(stdoutFd_, limitMs, &pending_, line);
}

bool DnsResponder::Control(const std::string& request, std::string* reply) {
  // Every control call fails the running test when no responder is up, rather than writing to a
  // closed descriptor.
  if (pid_ <= 0 || stdinFd_ < 0) {
    ADD_FAILURE() << "DnsResponder: the responder is not running";
    return false;
  }
  // The newline ends the request. Callers pass single-line JSON, from OneLine or a literal, so the
  // request never splits.
  std::string line = request + "\n";
  size_t written = 0;
  // A pipe write may be partial, so the loop writes until the whole line is sent. EINTR retries; a
  // zero or failing write fails the test.
  while (written < line.size()) {
    ssize_t n = write(stdinFd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "DnsResponder: cannot write to the responder: " << strerror(errno);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // Each request is answered by exactly one reply line, read with the same pending_ buffer so
  // requests and replies stay paired.
  if (!ReadLine(kControlLimitMs, reply)) {
    ADD_FAILURE() << "DnsResponder: no reply to " << request;
    return false;
  }
  return true;
}

bool DnsResponder::Set(const std::string& name, const DnsBehaviour& behaviour) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "set";
  request["name"] = name;
  request["rule"] = RuleJson(behaviour);
  std::string reply;
  if (!Control(OneLine(request), &reply)) return false;
  Json::Value root;
  std::string errors;
  // A missing "ok" reads as false through asBool, so a reply without it is treated as a refusal.
  // jsoncpp's parse errors are appended to the failure message.
  if (!ParseReply(reply, &root, &errors) || !root["ok"].asBool()) {
    ADD_FAILURE() << "DnsResponder::Set(" << name << "): " << reply << errors;
    return false;
  }
  return true;
}

bool DnsResponder::SetDefault(const DnsBehaviour& behaviour) {
  Json::Value request(Json::objectValue);
  request["cmd"] = "default";
  request["rule"] = RuleJson(behaviour);
  std::string reply;
  if (!Control(OneLine(request), &reply)) return false;
  Json::Value root;
  std::string errors;
  if (!ParseReply(reply, &root, &errors) || !root["ok"].asBool()) {
    ADD_FAILURE() << "DnsResponder::SetDefault: " << reply << errors;
    return false;
  }
  return true;
}

std::vector<DnsQueryRecord> DnsResponder::Queries() {
  std::vector<DnsQueryRecord> queries;
  std::string reply;
  if (!Control("{\"cmd\":\"queries\"}", &reply)) return queries;
  Json::Value root;
  std::string errors;
  if (!ParseReply(reply, &root, &errors) || !root["ok"].asBool() || !root["queries"].isArray()) {
    ADD_FAILURE() << "DnsResponder::Queries: " << reply << errors;
    return queries;
  }
  for (const Json::Value& item : root["queries"]) {
    DnsQueryRecord record;
    record.name = item["name"].asString();
    record.from = item["from"].asString();
    // Narrowed to 16 bits, the width of a DNS id and of a query type.
    record.id = static_cast<uint16_t>(item["id"].asUInt());
    record.type = static_cast<uint16_t>(item["type"].asUInt());
    queries.push_back(std::move(record));
  }
  return queries;
}

void DnsResponder::ClearQueries() {
  std::string reply;
  if (!Control("{\"cmd\":\"clear\"}", &reply)) return;
  // Checks the raw reply text instead of parsing it, and accepts "ok": true written with or
  // without a space after the colon.
  if (reply.find("\"ok\": true") == std::string::npos && reply.find("\"ok\":true") == std::string::npos) {
    ADD_FAILURE() << "DnsResponder::ClearQueries: " << reply;
  }
}

}  // namespace nrob::test
