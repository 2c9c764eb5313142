/*
 * Sends one A query over a UDP socket made at construction and waits for the answer. Query builds
 * the packet, drains stale datagrams and sends it, then polls in 100 ms slices while no more than
 * 1500 ms have passed. It hands each datagram from the asked server to ParseDnsAnswer and returns
 * on the first accepted or refused answer. The id is the low 16 bits of the process id, so every
 * query made by one object carries the same id.
 */
#include "nettool/DnsQuery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "nettool/DnsAnswer.h"
#include "nettool/MsClock.h"
#include "platform/Clock.h"
#include "platform/ThreadUtils.h"

namespace nrob {

namespace {

const uint16_t kDnsPort = 53;
const uint32_t kWaitMs = 1500;
const uint32_t kTimedOutMs = kWaitMs + 1;
const int kSliceMs = 100;

// All queries share one clock, and only differences between its readings are used.
MsClock& DnsClock() {
  static MsClock clock;
  return clock;
}

}  // namespace

CDnsQuery::CDnsQuery() : id_(static_cast<uint16_t>(CurrentProcessId() & 0xFFFF)) {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) NLOG_ERROR("dns query: no UDP socket: %s", ErrnoText(errno).c_str());
}

CDnsQuery::~CDnsQuery() {
  if (socket_ >= 0) close(socket_);
}

bool CDnsQuery::IsReady() const { return socket_ >= 0; }

bool CDnsQuery::Query(const std::string& name, const std::string& server, uint32_t& elapsedMs,
                      std::vector<std::string>& addresses, std::vector<std::string>& aliases) {
  elapsedMs = 0;
  addresses.clear();
  aliases.clear();
  if (!IsReady()) return false;
  std::string packet;
  if (!BuildDnsQuery(name, id_, packet)) {
    NLOG_WARN("dns query: cannot ask for \"%s\" (empty, a label over 63 bytes or over 255 bytes)",
              name.c_str());
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kDnsPort);
  if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
    NLOG_WARN("dns query: \"%s\" is not an IPv4 address", server.c_str());
    return false;
  }

  uint8_t buffer[kDnsMaxAnswerBytes];
  // A late answer to an earlier query must not be read as this one's.
  while (recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0) {
  }

  MsClock& clock = DnsClock();
  uint32_t sentAt = clock.Now();
  if (sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) !=
      static_cast<ssize_t>(packet.size())) {
    NLOG_WARN("dns query: send to %s failed: %s", server.c_str(), ErrnoText(errno).c_str());
    return false;
  }

  // The difference is unsigned, so it stays correct even if the 32-bit count wraps between
  // readings.
  while (clock.Now() - sentAt <= kWaitMs) {
    pollfd pfd{socket_, POLLIN, 0};
    int ready = poll(&pfd, 1, kSliceMs);
    // On EINTR the loop continues and starts another slice; any other poll error ends the wait as
    // a timeout.
    if (ready < 0 && errno != EINTR) {
      NLOG_WARN("dns query: poll failed: %s", ErrnoText(errno).c_str());
      break;
    }
    if (ready <= 0) continue;
    // Reads every queued datagram without blocking until recvfrom fails, so several that arrive in
    // one slice are all examined.
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof(from);
      // MSG_TRUNC: the datagram's real length, so an over-long one is seen as such.
      ssize_t got = recvfrom(socket_, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (got < 0) break;
      // With MSG_TRUNC, a 2000-byte datagram reports 2000 although only 1024 bytes were copied, so
      // it is skipped here.
      if (static_cast<size_t>(got) > sizeof(buffer)) continue;  // longer than any answer to us
      // Only the server we asked may answer.
      if (from.sin_family != AF_INET || from.sin_addr.s_addr != to.sin_addr.s_addr ||
          from.sin_port != to.sin_port) {
        continue;
      }
      std::string why;
      DnsAnswerStatus status =
          ParseDnsAnswer(buffer, static_cast<size_t>(got), id_, name, addresses, aliases, &why);
      // A foreign or stale datagram keeps the wait going, and ParseDnsAnswer has already emptied
      // both lists for it.
      if (status == DnsAnswerStatus::kIgnored) continue;
      elapsedMs = clock.Now() - sentAt;
      if (status == DnsAnswerStatus::kRefused) {
        NLOG_WARN("dns query: answer from %s for \"%s\" refused: %s", server.c_str(), name.c_str(),
                  why.c_str());
        return false;
      }
      return true;
    }
  }
  elapsedMs = kTimedOutMs;
  return false;
}

}  // namespace nrob
