#pragma once

// What the ping and the route trace share about ICMP packets: the checksum,
// our identifier, reading fields as the peer echoes them back, and addresses
// as text.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nrob {

constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpTimeExceeded = 11;

// The Internet checksum (RFC 1071) of `size` bytes, ready to be stored as is.
uint16_t IcmpChecksum(const void* data, size_t size);
// Low 16 bits of the process id: the identifier of our echo requests.
uint16_t IcmpIdentifier();
// A field in memory order (no byte swap); `p` may be unaligned.
uint16_t ReadIcmpU16(const uint8_t* p);
uint32_t ReadIcmpU32(const uint8_t* p);
// "a.b.c.d".
std::string DottedAddress(const in_addr& address);

}  // namespace nrob
