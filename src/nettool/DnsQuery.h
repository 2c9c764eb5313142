#pragma once

// One DNS question for the IPv4 addresses of a name, sent over UDP to port 53
// of a chosen name server and answered without the system's resolver.
//
// The query (RFC 1035): a 12-byte header with our id (the low 16 bits of the
// process id), flags 0x0100 (recursion desired) and one question; the name as
// length-prefixed labels (split at ".", empty labels skipped) closed by the
// zero root label, at most 255 bytes in all; type 1 (A), class 1 (IN).
//
// The wait: up to 1500 ms after sending, polled in slices of 100 ms. A
// datagram counts as the answer only when it comes from the server's address
// and port 53, carries our id, echoes our question and has flags that, with
// the authoritative-answer and recursion-available bits masked off (0xFB7F),
// read 0x8100 (a response, not truncated, no error), and holds at least one
// answer record. Anything else is ignored and the wait goes on, so an error,
// a truncated answer or an empty one ends as a time-out. Reading the answer
// records is ParseDnsAnswer (DnsAnswer.h).
//
// Threads: one object belongs to the thread that calls Query; several objects
// may run on several threads at once.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

class CDnsQuery {
 public:
  // Opens the UDP socket; IsReady() tells whether that worked.
  CDnsQuery();
  ~CDnsQuery();
  CDnsQuery(const CDnsQuery&) = delete;
  CDnsQuery& operator=(const CDnsQuery&) = delete;

  bool IsReady() const;

  // One A query for `name` to UDP port 53 of `server` (dotted IPv4). True when
  // the server answered (see above). `elapsedMs`: milliseconds waited, 1501 on
  // a time-out, 0 when nothing could be sent. `addresses` ("%d.%d.%d.%d", in
  // answer order) and `aliases` (the names of CNAME records, in answer order)
  // are replaced, and left empty on failure. An answer that holds only
  // aliases is still an answer. Refused at once (false): not ready, an empty
  // name, a label over 63 bytes, an encoded name over 255 bytes, a server that
  // is not a dotted IPv4 address, a send error.
  bool Query(const std::string& name, const std::string& server, uint32_t& elapsedMs,
             std::vector<std::string>& addresses, std::vector<std::string>& aliases);

 private:
  int socket_ = -1;
  uint16_t id_ = 0;
};

}  // namespace nrob
