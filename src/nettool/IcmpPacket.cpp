/*
 * Small helpers shared by the ICMP tools: unaligned field reads in memory order, address
 * formatting, the RFC 1071 checksum and the echo identifier.
 */
#include "nettool/IcmpPacket.h"

#include <arpa/inet.h>

#include <cstring>

#include "platform/Clock.h"

namespace nrob {

uint16_t ReadIcmpU16(const uint8_t* p) {
  uint16_t value;
  memcpy(&value, p, sizeof value);
  return value;
}

uint32_t ReadIcmpU32(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, sizeof value);
  return value;
}

std::string DottedAddress(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

uint16_t IcmpChecksum(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  // Words are summed in memory order; the one's-complement sum comes out in that same byte order,
  // so the result can be stored without swapping.
  for (; size > 1; size -= 2, bytes += 2) sum += ReadIcmpU16(bytes);
  if (size == 1) {
    // The odd byte is the first byte of a word padded with zero, in memory order.
    uint16_t last = 0;
    memcpy(&last, bytes, 1);
    sum += last;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t IcmpIdentifier() { return static_cast<uint16_t>(CurrentProcessId() & 0xFFFF); }

}  // namespace nrob
