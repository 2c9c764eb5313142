/*
 * Sends four ICMP echo requests to one IPv4 host and builds the ping text for people. Ping
 * resolves the target, then calls SendEcho once per echo; SendEcho builds the packet in packet_,
 * sends it and polls in slices until ReadReplies finds the reply with the current sequence or the
 * wait runs out. The send time carried in the packet and the reading at arrival both come from the
 * one MsClock, so their difference is the round trip.
 */
#include "nettool/Ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/Log.h"
#include "platform/Clock.h"
#include "util/StringUtils.h"

namespace nrob {

namespace {

constexpr size_t kReceiveSize = 256;

}  // namespace

CPing::CPing(SocketKind kind) : identifier_(IcmpIdentifier()) {
  // kRaw tries only the raw socket, kDatagram only the datagram one, kAuto the raw one first and
  // the datagram one if that is refused.
  if (kind != SocketKind::kDatagram) {
    socket_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket_ < 0) NLOG_INFO("CPing: raw ICMP socket refused (errno %d)", errno);
  }
  if (socket_ < 0 && kind != SocketKind::kRaw) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket_ >= 0) {
      datagram_ = true;
      int on = 1;
      // Asks for each datagram's TTL as a control message, since this socket hands over no IP
      // header.
      setsockopt(socket_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    } else {
      NLOG_ERROR("CPing: no ICMP socket (errno %d)", errno);
    }
  }
}

CPing::~CPing() {
  if (socket_ >= 0) close(socket_);
}

void CPing::SetTimes(uint32_t replyWaitMs, uint32_t pauseMs) {
  replyWaitMs_ = replyWaitMs;
  pauseMs_ = pauseMs;
}

void CPing::Ping(const std::string& target, std::string& text, std::vector<EchoReply>& replies) {
  text.clear();
  replies.clear();
  // Each run numbers its echoes from 1.
  sequence_ = 0;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  bool found = false;
  if (LooksLikeIpv4(target)) {
    found = inet_pton(AF_INET, target.c_str(), &address.sin_addr) == 1;
    if (found) text = FormatString("正在ping %s 具有32字节的数据。", target.c_str());
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (!target.empty() && getaddrinfo(target.c_str(), nullptr, &hints, &result) == 0 && result != nullptr) {
      // Takes the first IPv4 address the resolver returns.
      address.sin_addr = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
      found = true;
      text = FormatString("正在ping %s [%s] 具有32字节的数据。", target.c_str(),
                          DottedAddress(address.sin_addr).c_str());
    }
    if (result != nullptr) freeaddrinfo(result);
  }
  if (!found) {
    // Also a dotted text that is no address ("300.1.1.1"): nothing to send to.
    text = FormatString("Ping 请求找不到主机 %s。", target.c_str());
    return;
  }

  const std::string dotted = DottedAddress(address.sin_addr);
  EchoReply reply;
  for (int i = 0; i < kEchoCount; ++i) {
    if (SendEcho(address, reply)) {
      text +=
          FormatString("来自 %s 的回复：时间%d TTL。", dotted.c_str(), static_cast<int>(reply.roundTripMs));
    } else {
      text += "超时。";
    }
    replies.push_back(reply);
    // The pause follows every echo, the last too: with the default times four silent echoes take 4
    // × (2000 + 500) = 10000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
  }
}

bool CPing::SendEcho(const sockaddr_in& address, EchoReply& reply) {
  if (!IsReady()) return false;
  const uint32_t sendTime = clock_.Now();
  ++sequence_;
  // Zeroing first keeps the checksum field 0 while the checksum is computed, and leaves the
  // payload bytes 12..43 zero.
  memset(packet_, 0, sizeof packet_);
  packet_[0] = kIcmpEchoRequest;
  memcpy(packet_ + 4, &identifier_, 2);
  memcpy(packet_ + 6, &sequence_, 2);
  memcpy(packet_ + 8, &sendTime, 4);
  const uint16_t checksum = IcmpChecksum(packet_, sizeof packet_);
  memcpy(packet_ + 2, &checksum, 2);
  if (sendto(socket_, packet_, sizeof packet_, 0, reinterpret_cast<const sockaddr*>(&address),
             sizeof address) < 0) {
    NLOG_INFO("CPing: sendto failed (errno %d)", errno);
    return false;
  }
  for (;;) {
    // Unsigned subtraction keeps the wait right across a wrap of the counter.
    const uint32_t waited = clock_.Now() - sendTime;
    if (waited >= replyWaitMs_) return false;
    pollfd entry{socket_, POLLIN, 0};
    // The last slice is shortened, e.g. after 1950 ms of a 2000 ms wait it is 50 ms.
    const uint32_t slice = std::min<uint32_t>(100, replyWaitMs_ - waited);
    const int ready = poll(&entry, 1, static_cast<int>(slice));
    // An interrupted poll just goes round again.
    if (ready < 0 && errno != EINTR) {
      NLOG_ERROR("CPing: poll failed (errno %d)", errno);
      return false;
    }
    if (ready > 0 && ReadReplies(sequence_, reply)) return true;
  }
}

bool CPing::ReadReplies(uint16_t sequence, EchoReply& reply) {
  for (;;) {
    uint8_t buffer[kReceiveSize];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket_, &message, MSG_DONTWAIT);
    if (got < 0) return false;  // drained (EAGAIN) or an error the next poll shows again

    size_t header = 0;
    int ttl = 0;
    if (!datagram_) {
      if (got < 1) continue;
      // The IHL nibble counts 32-bit words, so 0x45 gives 5 × 4 = 20 bytes; a header under 20
      // bytes or longer than what was received is skipped.
      header = static_cast<size_t>(buffer[0] & 0x0F) * 4;
      if (header < 20 || static_cast<size_t>(got) < header) continue;
      // Byte 8 of the IPv4 header is the TTL.
      ttl = buffer[8];
    } else {
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      }
    }
    const uint8_t* icmp = buffer + header;
    const size_t length = static_cast<size_t>(got) - header;
    // The send time at 8..11 is needed for the round trip.
    if (length < 12 || icmp[0] != kIcmpEchoReply) continue;
    // A datagram socket only sees replies to the identifier the kernel chose for it.
    if (!datagram_ && ReadIcmpU16(icmp + 4) != identifier_) continue;
    // A late reply to an earlier echo is dropped here, and the loop reads on to the next datagram.
    if (ReadIcmpU16(icmp + 6) != sequence) continue;
    reply.sequence = sequence;
    // Now minus the send time the reply carries, unsigned, so a wrap between send and reply still
    // gives the right difference.
    reply.roundTripMs = clock_.Now() - ReadIcmpU32(icmp + 8);
    // A full 44-byte echo gives 32.
    reply.dataBytes = static_cast<int>(length) - 12;
    reply.ttl = ttl;
    return true;
  }
}

}  // namespace nrob
