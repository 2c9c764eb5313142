#pragma once

// Four ICMP echoes to one host, reported as a text for people.
//
// Echo request, 44 bytes, fields in host byte order as the peer echoes them back:
//   0 type 8 | 1 code 0 | 2-3 checksum (RFC 1071, over all 44 bytes with this
//   field 0) | 4-5 identifier (low 16 bits of the process id) | 6-7 sequence,
//   incremented before each echo | 8-11 send time on the ping's millisecond
//   counter | 12-43 zero.
// The round trip is the counter now minus the send time carried in the reply,
// so a late reply to this very echo still measures right.
//
// The socket: a raw ICMP socket (needs CAP_NET_RAW); when that is refused, an
// ICMP datagram socket (allowed by net.ipv4.ping_group_range). On the latter
// the kernel sets the identifier itself, only delivers replies to that
// identifier and gives no IP header; the reply's TTL comes from IP_RECVTTL.
//
// Threads: one object on one thread (the network tool thread); Ping blocks for
// about ten seconds at most with the default times.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nettool/IcmpPacket.h"
#include "nettool/MsClock.h"

struct sockaddr_in;

namespace nrob {

struct EchoReply {
  uint16_t sequence = 0;
  uint32_t roundTripMs = 0;
  int dataBytes = 0;  // reply length less the IP header, less 12
  int ttl = 0;        // of the reply's IP header; 0 when unknown
};

class CPing {
 public:
  enum class SocketKind { kAuto, kRaw, kDatagram };
  static constexpr size_t kPacketSize = 44;
  static constexpr int kEchoCount = 4;

  // kAuto: raw, else datagram. Not ready when no socket could be opened; every
  // echo then fails.
  explicit CPing(SocketKind kind = SocketKind::kAuto);
  ~CPing();
  CPing(const CPing&) = delete;
  CPing& operator=(const CPing&) = delete;

  bool IsReady() const { return socket_ >= 0; }
  // True when the datagram socket is in use.
  bool IsDatagram() const { return datagram_; }

  // Milliseconds to wait for each reply (2000) and to pause after each echo
  // (500), for tests of the failure paths.
  void SetTimes(uint32_t replyWaitMs, uint32_t pauseMs);

  // `target`: a dotted IPv4 address or a host name (resolved with getaddrinfo,
  // IPv4 only). `text` and `replies` are replaced. A failed echo adds "超时。"
  // and repeats the previous reply's values in `replies`.
  void Ping(const std::string& target, std::string& text, std::vector<EchoReply>& replies);

 private:
  bool SendEcho(const sockaddr_in& address, EchoReply& reply);
  // Reads every queued datagram; true when one is the reply to `sequence`.
  bool ReadReplies(uint16_t sequence, EchoReply& reply);

  int socket_ = -1;
  bool datagram_ = false;
  uint16_t identifier_ = 0;
  uint16_t sequence_ = 0;
  uint32_t replyWaitMs_ = 2000;
  uint32_t pauseMs_ = 500;
  uint8_t packet_[kPacketSize] = {};
  MsClock clock_;
};

}  // namespace nrob
