#pragma once

// The DNS messages of CDnsQuery (RFC 1035): the A query we send and the
// reading of the answer, as pure functions on byte buffers.
//
// Names on the wire are length-prefixed labels (1 to 63 bytes each) ended by
// the zero root label, at most 255 bytes in all. To save space a name may end
// in a compression pointer instead: two bytes whose top two bits are set and
// whose low 14 bits are the offset of an earlier name in the message, which
// supplies the rest of the labels. Length bytes 64-191 (top bits 01 or 10)
// are not in use and make the message unreadable.
//
// An answer is untrusted input and every read is bounded by the datagram:
// - a label or pointer that leaves the message refuses the answer;
// - a pointer must point before the start of the name part that holds it;
//   a name of earlier occurrences can only go backwards, so pointers never
//   loop;
// - a CNAME target, decoded as text, holds at most 128 bytes, dots between
//   labels included; a longer one refuses the answer (owner names are only
//   walked, so an answer to a long name we asked is still read);
// - no name is over 255 bytes on the wire;
// - the answer count must fit the bytes after the question (11 bytes at
//   least per record), and every record's fixed part and data must lie inside
//   the datagram; an A record has exactly 4 data bytes and a CNAME target
//   lies inside its record's data.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// Largest datagram read as an answer; a longer one is not ours.
inline constexpr size_t kDnsMaxAnswerBytes = 1024;
// Longest alias (CNAME target) decoded as text, in bytes.
inline constexpr size_t kDnsMaxNameText = 128;

// `name` as wire labels closed by the root label. Empty labels are skipped.
// False (and `wire` empty) when no label is left, a label is over 63 bytes or
// the result would be over 255 bytes.
bool EncodeDnsName(const std::string& name, std::string& wire);

// The whole query: header (id, flags 0x0100, one question), the encoded
// name, type 1 (A), class 1 (IN). False when the name cannot be encoded.
bool BuildDnsQuery(const std::string& name, uint16_t id, std::string& packet);

enum class DnsAnswerStatus {
  kAccepted,  // our answer: `addresses` and `aliases` hold its records
  kIgnored,   // not an answer to our query (id, flags, question, no records): keep waiting
  kRefused,   // our answer, but its records cannot be read: the query fails
};

// Reads one datagram received after asking `questionName` with `id`.
// `addresses` ("%d.%d.%d.%d") and `aliases` are replaced with the A and CNAME
// records in answer order; both stay empty unless kAccepted. Other record
// types are skipped. `why`, when given, says what was wrong (not kAccepted).
DnsAnswerStatus ParseDnsAnswer(const uint8_t* data, size_t size, uint16_t id, const std::string& questionName,
                               std::vector<std::string>& addresses, std::vector<std::string>& aliases,
                               std::string* why = nullptr);

}  // namespace nrob
