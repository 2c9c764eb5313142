#pragma once

// The binary form of a ProtoValue, as the task meta file stores it. All
// numbers little-endian; a varint is an unsigned 64-bit value in 7-bit groups,
// least significant first, every byte but the last with 0x80 set (at most 10;
// a tenth byte holds bit 63 alone, so one above 1 is malformed).
//
//   00 Null
//   01 Integer  varint of the value as unsigned 64-bit (negative: 10 bytes, no zig-zag)
//   02 Real     8 bytes, IEEE 754 double
//   03 Binary   varint byte count, the bytes
//   04 String   varint byte count (2 per UTF-16 unit), the units, no terminator
//   05 List     varint element count, the elements in index order
//   06 Map      varint entry count, per entry in key order: varint byte count of
//               the key, its UTF-16 units, then the value
//
// Reading is bounded by the data: a count larger than what remains fails and
// nothing is read past the end. A list that meets the end of the data gets one
// Null element there and ends (a corrupt count cannot make it grow without
// bound); a map that meets the end before an entry ends with the entries read.
// An empty list or map reads back as Null. An odd string byte is dropped, and a
// key ends at its first zero unit.

#include <string>
#include <string_view>

#include "core/ProtoValue.h"

namespace nrob {

// Lists and maps nest at most this deep, both ways: deeper data fails to decode
// (-1) instead of exhausting the stack, and deeper values fail to encode, so
// that everything written can be read back.
constexpr int kMaxProtoValueDepth = 512;

// Replaces `bytes` with the binary form of `value`; false (bytes unchanged)
// when the value cannot be written.
bool EncodeProtoValue(const ProtoValue& value, std::string& bytes);

// Reads one value from the start of `bytes` into `value`; true when a value
// was read. Bytes after the value are ignored. On failure `value` may hold the
// elements read before the fault.
bool DecodeProtoValue(std::string_view bytes, ProtoValue& value);

}  // namespace nrob
