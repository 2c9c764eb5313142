// Loopback helpers shared by the server fixtures: port probes, the fault
// server's file pattern and a raw HTTP exchange.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/UniqueFd.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds since `since` on the steady clock, truncated to int.
int ElapsedMs(SteadyClock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count());
}

// Zeroes the address, then fills it. Returns false when `addr` is not a dotted IPv4 address.
bool MakeAddress(const std::string& addr, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, addr.c_str(), &out->sin_addr) == 1;
}

// A non-blocking connect finished within waitMs. The socket stays non-blocking.
bool ConnectWithin(int fd, const sockaddr_in& address, int waitMs) {
  // On loopback the connect can complete at once, returning 0 without going through poll.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd pfd{fd, POLLOUT, 0};
  // A poll result of 0 (timeout) or -1 (error, EINTR included) counts as not connected.
  if (poll(&pfd, 1, waitMs) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability alone also signals a failed connect, so SO_ERROR decides whether it succeeded.
  return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// True when a listening socket may take addr:port (SO_REUSEADDR, as servers set it).
bool CanBind(const std::string& addr, uint16_t port, uint16_t* boundPort) {
  sockaddr_in address;
  if (!MakeAddress(addr, port, &address)) return false;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  // With port 0 the kernel picks a port, and getsockname reads back which one.
  if (boundPort != nullptr) {
    socklen_t len = sizeof address;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0) return false;
    *boundPort = ntohs(address.sin_port);
  }
  // The socket closes when fd goes out of scope, so the port is probed but not held.
  return true;
}

}  // namespace

// Retries until the deadline. Each attempt needs a fresh socket. The poll wait is at least 1 ms,
// so timeoutMs 0 still makes exactly one attempt and then returns false.
bool WaitForPort(const std::string& addr, uint16_t port, int timeoutMs) {
  sockaddr_in address;
  if (!MakeAddress(addr, port, &address)) return false;
  auto start = SteadyClock::now();
  for (;;) {
    int left = timeoutMs - ElapsedMs(start);
    {
      UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (fd.get() >= 0 && ConnectWithin(fd.get(), address, std::max(left, 1))) return true;
    }
    left = timeoutMs - ElapsedMs(start);
    if (left <= 0) return false;
    // Sleeps at most 10 ms and never past the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
  }
}

uint16_t FreePort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint16_t port = 0;
    if (!CanBind("127.0.0.1", 0, &port)) return 0;
    if (CanBind("127.0.0.2", port, nullptr) && CanBind("127.0.0.3", port, nullptr)) return port;
  }
  return 0;
}

// Keeps letters, digits, '-', '.' and '_' and writes every other byte as %XX in uppercase hex. For
// example, space becomes "%20" and '/' becomes "%2F". hex[4] holds '%', two digits and the
// terminator.
std::string QueryEncode(const std::string& text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Each byte depends only on its absolute offset i, so any range can be rebuilt on its own. For
// example, i = 1 gives 131, i = 2 gives 262 % 251 = 11, and i = 65536 gives (8585216 + 1) % 251 =
// 13.
std::string FaultBody(uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  for (uint64_t k = 0; k < length; ++k) {
    uint64_t i = offset + k;
    bytes[k] = static_cast<char>((i * 131 + i / 65536) % 251);
  }
  return bytes;
}

// Everything before the first blank line, or all of the bytes when there is none.
std::string RawReply::Head() const {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? bytes : bytes.substr(0, end);
}

// Everything after the four separator bytes, or empty when there is no separator.
std::string RawReply::Body() const {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string::npos ? "" : bytes.substr(end + 4);
}

// Connect may take up to totalMs. A separate totalMs budget for sending and reading starts after
// the connect.
RawReply RawExchange(const std::string& addr, uint16_t port, const std::string& request, int idleMs,
                     int totalMs) {
  RawReply reply;
  sockaddr_in address;
  if (!MakeAddress(addr, port, &address)) return reply;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !ConnectWithin(fd.get(), address, totalMs)) return reply;
  auto start = SteadyClock::now();
  size_t sent = 0;
  while (sent < request.size()) {
    int left = totalMs - ElapsedMs(start);
    pollfd pfd{fd.get(), POLLOUT, 0};
    // Running out of time while sending returns with connected still false.
    if (left <= 0 || poll(&pfd, 1, left) != 1) return reply;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return reply;
    sent += static_cast<size_t>(n);
  }
  // Set only once the whole request has been sent.
  reply.connected = true;
  auto sentAt = SteadyClock::now();
  for (;;) {
    int left = totalMs - ElapsedMs(start);
    if (left <= 0) break;
    pollfd pfd{fd.get(), POLLIN, 0};
    // Reading ends after an idle gap of idleMs, at the overall deadline, or when the peer closes.
    // firstByteMs is measured from the end of sending.
    int ready = poll(&pfd, 1, std::min(left, idleMs));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // idle or out of time: the connection is still open
    char buffer[65536];
    ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A zero-length read (orderly close) or a read error both mark the connection as closed.
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    if (reply.firstByteMs < 0) reply.firstByteMs = ElapsedMs(sentAt);
    reply.bytes.append(buffer, static_cast<size_t>(n));
  }
  return reply;
}

}  // namespace nrob::test
