/*
 * Traces the route to an IPv4 target by sending ICMP echo requests over one raw socket, with the
 * IP time-to-live raised from 1 to 30. The target is first resolved, either parsed as a dotted
 * address or looked up with getaddrinfo. For each hop, one request is sent and the socket is read
 * until a matching answer comes or the 3-second wait runs out. AnswerIds pulls the identifier and
 * sequence from an echo reply, or from the request quoted inside a time-exceeded answer. Each
 * answer adds a line to `text` and a TraceHop to `hops`; the trace stops early when the answer
 * comes from the target itself.
 */
#include "nettool/TraceRoute.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "nettool/IcmpPacket.h"
#include "platform/Clock.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

constexpr int kMaxHops = 30;
constexpr uint32_t kReceiveTimeoutMs = 3000;
constexpr size_t kPacketSize = 40;
constexpr size_t kReceiveSize = 1024;

// Identifier and sequence of the request an answer refers to; false when the
// datagram is no answer to an echo request or is cut short.
bool AnswerIds(const uint8_t* data, size_t size, uint16_t& identifier, uint16_t& sequence) {
  // 20 bytes is the smallest IPv4 header; the header length is then read from the low nibble of
  // its first byte, e.g. 0x45 gives 5 * 4 = 20.
  if (size < 20) return false;
  const size_t header = static_cast<size_t>(data[0] & 0x0F) * 4;
  // The ICMP type, code, checksum, identifier and sequence take 8 bytes, so anything shorter
  // cannot hold the identifier and sequence.
  if (header < 20 || size < header + 8) return false;
  const uint8_t* icmp = data + header;
  if (icmp[0] == kIcmpEchoReply) {
    identifier = ReadIcmpU16(icmp + 4);
    sequence = ReadIcmpU16(icmp + 6);
    return true;
  }
  if (icmp[0] != kIcmpTimeExceeded) return false;
  // Our request, quoted after the inner IP header.
  const uint8_t* inner = icmp + 8;
  // What follows the 8-byte time-exceeded header is the quoted IP header of our request and at
  // least the first 8 bytes of its ICMP part; both are checked for length just like the outer
  // datagram.
  const size_t innerSize = size - header - 8;
  if (innerSize < 20) return false;
  const size_t innerHeader = static_cast<size_t>(inner[0] & 0x0F) * 4;
  if (innerHeader < 20 || innerSize < innerHeader + 8) return false;
  const uint8_t* quoted = inner + innerHeader;
  if (quoted[0] != kIcmpEchoRequest) return false;
  identifier = ReadIcmpU16(quoted + 4);
  sequence = ReadIcmpU16(quoted + 6);
  return true;
}

// Closes the descriptor it was given when it goes out of scope, so each return path of TraceRoute
// closes the socket; copying is deleted so the descriptor is closed only once.
class SocketCloser {
 public:
  explicit SocketCloser(int fd) : fd_(fd) {}
  ~SocketCloser() {
    if (fd_ >= 0) close(fd_);
  }
  SocketCloser(const SocketCloser&) = delete;
  SocketCloser& operator=(const SocketCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

int TraceRoute(const std::string& target, std::string& text, std::vector<TraceHop>& hops) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The dotted text is used as it stands only when it also parses as an address; in that case no
  // lookup is made.
  if (LooksLikeIpv4(target) && inet_pton(AF_INET, target.c_str(), &address.sin_addr) == 1) {
    text += FormatString("通过最多 30 个跃点跟踪到 %s 的路由。", target.c_str());
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // A dotted text that is no address ("300.1.1.1") is not looked up either.
    const bool found = !target.empty() && !LooksLikeIpv4(target) &&
                       getaddrinfo(target.c_str(), nullptr, &hints, &result) == 0 && result != nullptr;
    // With AF_INET in the hints, ai_addr points to a sockaddr_in, so only its address is kept.
    if (found) address.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
    if (result != nullptr) freeaddrinfo(result);
    if (!found) {
      text += FormatString("无法解析目标系统名称 %s 。", target.c_str());
      return -1;
    }
    text += FormatString("通过最多 30 个跃点跟踪到 %s [%s] 的路由。", target.c_str(),
                         DottedAddress(address.sin_addr).c_str());
  }
  const std::string dotted = DottedAddress(address.sin_addr);

  const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    NLOG_ERROR("TraceRoute: raw ICMP socket refused (errno %d)", errno);
    return -1;
  }
  SocketCloser closer(fd);

  // One identifier for the whole trace, so the hops differ only by sequence.
  const uint16_t identifier = IcmpIdentifier();
  for (int ttl = 1; ttl <= kMaxHops; ++ttl) {
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
      NLOG_ERROR("TraceRoute: IP_TTL %d failed (errno %d)", ttl, errno);
      return -1;
    }
    // The sequence is the hop index counted from 0 (TTL 1 sends 0), stored in network byte order.
    const uint16_t sequence = htons(static_cast<uint16_t>(ttl - 1));
    uint8_t packet[kPacketSize];
    // Fills the 32-byte payload with 0x45; the first 8 bytes are then overwritten with the ICMP
    // header.
    memset(packet, 0x45, sizeof packet);
    packet[0] = kIcmpEchoRequest;
    packet[1] = 0;
    // The checksum field must be zero while the checksum over the whole 40 bytes is computed, and
    // the result is written into it afterwards.
    memset(packet + 2, 0, 2);
    memcpy(packet + 4, &identifier, 2);
    memcpy(packet + 6, &sequence, 2);
    const uint16_t checksum = IcmpChecksum(packet, sizeof packet);
    memcpy(packet + 2, &checksum, 2);

    const uint32_t sentTick = GetTickCount32();
    if (sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) <
        0) {
      const int error = errno;
      // No route to the host or its network: the trace ends here, as it ran.
      if (error == EHOSTUNREACH || error == ENETUNREACH) {
        text += FormatString("无法访问目标系统名称 %s 。", dotted.c_str());
        return 0;
      }
      NLOG_ERROR("TraceRoute: sendto failed (errno %d)", error);
      return -1;
    }

    // Answers to others (every ICMP datagram of the host reaches a raw socket)
    // are skipped, but the hop's wait is counted from the send, so a steady
    // stream of them cannot hold the trace forever.
    bool answered = false;
    for (;;) {
      // Unsigned subtraction keeps the elapsed time right across the 32-bit tick wrap.
      const uint32_t waited = GetTickCount32() - sentTick;
      if (waited >= kReceiveTimeoutMs) break;
      pollfd entry{fd, POLLIN, 0};
      // poll gets only what is left of the hop's 3 s, e.g. 3000 - 1200 = 1800 ms after 1.2 s of
      // unrelated datagrams.
      const int ready = poll(&entry, 1, static_cast<int>(kReceiveTimeoutMs - waited));
      if (ready < 0) {
        if (errno == EINTR) continue;
        NLOG_ERROR("TraceRoute: poll failed (errno %d)", errno);
        return -1;
      }
      if (ready == 0) break;
      uint8_t buffer[kReceiveSize];
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      // MSG_DONTWAIT: if the datagram that woke poll is already gone, the read returns EAGAIN and
      // the loop polls again instead of blocking.
      const ssize_t got =
          recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        NLOG_ERROR("TraceRoute: recvfrom failed (errno %d)", errno);
        return -1;
      }
      uint16_t answerId = 0;
      uint16_t answerSequence = 0;
      if (!AnswerIds(buffer, static_cast<size_t>(got), answerId, answerSequence)) continue;
      if (answerId != identifier || answerSequence != sequence) continue;

      in_addr source;
      // Bytes 12-15 of the outer IP header are its source address: the router or the target that
      // answered.
      memcpy(&source, buffer + 12, sizeof source);
      TraceHop hop;
      hop.sequence = sequence;
      hop.tripTimeMs = GetTickCount32() - sentTick;
      hop.address = DottedAddress(source);
      text += FormatString("TTL:%d,TripTime:%d,ip:%s。", ttl, static_cast<int>(hop.tripTimeMs),
                           hop.address.c_str());
      hops.push_back(hop);
      answered = true;
      // An answer from the target ends the trace; an answer from a router in between moves on to
      // the next TTL.
      if (source.s_addr == address.sin_addr.s_addr) {
        text += "跟踪完成。";
        return 0;
      }
      break;
    }
    // No matching answer within the wait: a timeout marker is appended and the next TTL is tried.
    if (!answered) text += "超时。";
  }
  text += "跟踪完成。";
  return 0;
}

}  // namespace nrob
