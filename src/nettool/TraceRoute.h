#pragma once

// Route trace: ICMP echo requests with the IP time-to-live raised hop by hop,
// reported as a text for people.
//
// Echo request, 40 bytes: 0 type 8 | 1 code 0 | 2-3 checksum (RFC 1071) |
// 4-5 identifier (low 16 bits of the process id, host order) | 6-7 sequence in
// network byte order, 0 for the first hop | 8-39 the byte 0x45.
// A hop answers with time exceeded (type 11), quoting our request after its
// own IP header; the target answers with an echo reply (type 0). Both are
// matched by identifier and sequence.
//
// Needs a raw ICMP socket (CAP_NET_RAW). Blocks: up to 3 s per hop, 30 hops.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

struct TraceHop {
  uint16_t sequence = 0;
  uint32_t tripTimeMs = 0;
  std::string address;  // dotted IPv4
};

// `target`: a dotted IPv4 address or a host name (getaddrinfo, IPv4 only).
// Appends to `text` and `hops`. 0 when the trace ran, also when it stopped
// early because the target is unreachable; -1 when the target cannot be
// resolved, no raw socket can be had, or sending or receiving failed.
int TraceRoute(const std::string& target, std::string& text, std::vector<TraceHop>& hops);

}  // namespace nrob
