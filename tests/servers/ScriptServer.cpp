/*
 * Starts one of the Python test servers as a piped child, reads its port from the first line it
 * prints, and checks that each requested address accepts on that port. On any failure the child is
 * stopped, so nothing is left running. Control requests use a fresh connection with Connection:
 * close, so a finished reply is a closed one, which JsonReply requires. BytesFromJson turns the
 * two-byte UTF-8 form of code points 0x80-0xFF back into single bytes.
 */
#include "servers/ScriptServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "servers/ChildProcess.h"

namespace nrob::test {

bool IsLoopback(const std::string& address) {
  in_addr parsed;
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

bool StartScriptServer(const std::vector<std::string>& argv, const std::vector<std::string>& addresses,
                       int* pid, int* stdinFd, uint16_t* port, std::string* error) {
  *port = 0;
  int stdoutFd = -1;
  *pid = SpawnPiped(argv, stdinFd, &stdoutFd);
  if (*pid < 0) {
    *error = "cannot start " + argv[0] + ": " + strerror(errno);
    *stdinFd = -1;
    return false;
  }
  std::string pending;
  std::string line;
  // Only the first line is read, and stdout is closed right after, so later output of the server
  // is not read here.
  bool gotLine = ReadChildLine(stdoutFd, kScriptReadyLimitMs, &pending, &line);
  close(stdoutFd);
  char* end = nullptr;
  unsigned long reported = gotLine ? strtoul(line.c_str(), &end, 10) : 0;
  // The whole line must be a decimal port: "8080x" fails on *end, an empty line fails on end ==
  // line start, and 0 or anything above 65535 is refused. end stays null when no line came, but
  // gotLine is tested first.
  if (!gotLine || end == line.c_str() || *end != '\0' || reported == 0 || reported > 65535) {
    StopScriptServer(pid, stdinFd);
    *error = "the server did not report its port (got \"" + line + "\"); its stderr is above";
    return false;
  }
  for (const std::string& address : addresses) {
    if (!WaitForPort(address, static_cast<uint16_t>(reported), kScriptReadyLimitMs)) {
      StopScriptServer(pid, stdinFd);
      *error = "nothing accepts on " + address + ":" + std::to_string(reported);
      return false;
    }
  }
  *port = static_cast<uint16_t>(reported);
  return true;
}

void StopScriptServer(int* pid, int* stdinFd) {
  if (*stdinFd >= 0) close(*stdinFd);
  *stdinFd = -1;
  if (*pid > 0) StopChild(*pid, 5000);
  *pid = -1;
}

RawReply ControlRequest(const std::string& address, uint16_t port, const std::string& method,
                        const std::string& target, const std::string& body) {
  return RawExchange(address, port,
                     method + " " + target + " HTTP/1.1\r\nHost: " + address + ":" + std::to_string(port) +
                         "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body,
                     kScriptControlLimitMs, kScriptControlLimitMs);
}

bool JsonReply(const RawReply& reply, Json::Value* root, std::string* errors) {
  if (!reply.closed || !reply.Head().starts_with("HTTP/1.1 200 ")) {
    *errors = "no whole answer: \"" + reply.Head() + "\"";
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string body = reply.Body();
  return reader->parse(body.data(), body.data() + body.size(), root, errors);
}

std::string BytesFromJson(const Json::Value& value) {
  std::string text = value.isString() ? value.asString() : "";
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // Rebuilds the byte from the two low bits of the lead byte and the six low bits of the next
      // one: C3 A9 gives (3 << 6) | 0x29 = 0xE9, and C2 80 gives 0x80. A lead byte at the very
      // end, or any other byte, is copied unchanged.
      bytes += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
      ++i;
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

}  // namespace nrob::test
