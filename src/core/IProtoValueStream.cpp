/*
 * Decodes the binary value form: a tag byte, then its payload. Varints are little-endian 7-bit
 * groups, reals 8 little-endian bytes, binaries and strings a varint byte count then the bytes,
 * and lists and maps a varint count then nested values, up to kMaxProtoValueDepth levels. Every
 * length is checked against Remaining before bytes are taken, so cut data gives -1, 0 or a partial
 * container instead of reading past the end.
 */
#include "core/IProtoValueStream.h"

#include <bit>
#include <utility>

#include "core/ProtoValueCodec.h"

namespace nrob {

int64_t IProtoValueStream::ReadVarint(uint64_t& out) {
  size_t remaining = Remaining();
  if (remaining == 0) return 0;
  const uint8_t* bytes = Cursor();
  uint64_t value = 0;
  // Example: bytes 0xAC 0x02 give 44 | (2 << 7) = 300 and return 2.
  for (size_t i = 0; i < 10; ++i) {
    // A cut varint returns before Skip, so nothing is consumed.
    if (i >= remaining) return -1;
    uint8_t byte = bytes[i];
    // The tenth byte holds bit 63 alone: anything above it does not fit.
    if (i == 9 && byte > 1) return -1;
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      Skip(i + 1);
      out = value;
      return static_cast<int64_t>(i + 1);
    }
  }
  return -1;
}

bool IProtoValueStream::ReadUnits(std::u16string& out) {
  uint64_t byteCount = 0;
  // An odd count drops the last byte but still skips it: 5 bytes give 2 units and move the
  // position by 5.
  if (ReadVarint(byteCount) <= 0 || byteCount > Remaining()) return false;
  size_t units = static_cast<size_t>(byteCount / 2);
  const uint8_t* bytes = Cursor();
  out.resize(units);
  for (size_t i = 0; i < units; ++i) {
    // Each unit is stored low byte first.
    out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  Skip(static_cast<size_t>(byteCount));
  return true;
}

int64_t IProtoValueStream::ReadValue(ProtoValue& out) { return ReadValue(out, 0); }

int64_t IProtoValueStream::ReadValue(ProtoValue& out, int depth) {
  size_t start = Position();
  uint8_t tag = 0;
  // No tag byte left means the end of the data, reported as 0.
  if (Read(&tag, 1) <= 0) return 0;

  ProtoValue value;
  bool ok = true;
  switch (tag) {
    case ProtoValue::Null:
      break;
    case ProtoValue::Integer: {
      uint64_t bits = 0;
      ok = ReadVarint(bits) > 0;
      // No zigzag: the bits are reinterpreted, so ten bytes encoding 2^64-1 read as -1.
      if (ok) value = ProtoValue(static_cast<int64_t>(bits));
      break;
    }
    case ProtoValue::Real: {
      uint8_t bytes[8];
      // Read returns -1 when fewer than 8 bytes remain, which fails the value.
      ok = Read(bytes, sizeof bytes) == sizeof bytes;
      if (ok) {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        value = ProtoValue(std::bit_cast<double>(bits));
      }
      break;
    }
    case ProtoValue::Binary: {
      uint64_t count = 0;
      // The count is checked against the remaining bytes before the value is built from the
      // cursor.
      ok = ReadVarint(count) > 0 && count <= Remaining();
      if (ok) {
        value = ProtoValue(Cursor(), static_cast<size_t>(count));
        Skip(static_cast<size_t>(count));
      }
      break;
    }
    case ProtoValue::String: {
      std::u16string text;
      ok = ReadUnits(text);
      if (ok) value = ProtoValue(text);
      break;
    }
    case ProtoValue::List: {
      uint64_t count = 0;
      // Past the depth limit the list fails before its count is read.
      ok = depth < kMaxProtoValueDepth && ReadVarint(count) > 0;
      for (uint64_t i = 0; ok && i < count; ++i) {
        ProtoValue element;
        int64_t n = ReadValue(element, depth + 1);
        // An element's error stops the list; the elements read so far are handed over below.
        if (n < 0) {
          ok = false;
        } else if (n == 0) {
          // The data ended early: one Null stands for the missing rest.
          value.append(ProtoValue());
          break;
        } else {
          value.append(std::move(element));
        }
      }
      break;
    }
    case ProtoValue::Map: {
      uint64_t count = 0;
      ok = depth < kMaxProtoValueDepth && ReadVarint(count) > 0;
      for (uint64_t i = 0; ok && i < count; ++i) {
        // Without this check ReadUnits would fail at the end of the data and turn a short map into
        // an error.
        if (Remaining() == 0) break;  // ends before a key: keep the entries read
        std::u16string key;
        ok = ReadUnits(key);
        if (!ok) break;
        // A key is cut at its first NUL: u"ab\0c" becomes u"ab".
        if (size_t zero = key.find(u'\0'); zero != std::u16string::npos) key.resize(zero);
        ProtoValue element;
        int64_t n = ReadValue(element, depth + 1);
        if (n < 0) {
          ok = false;
        } else if (n == 0) {
          break;  // ends before the value: keep the entries read
        } else {
          value[std::u16string_view(key)] = std::move(element);
        }
      }
      break;
    }
    default:
      ok = false;
      break;
  }

  // An empty list or map leaves `out` as it was, and so does a failed scalar;
  // a list or map that failed part way hands over what it read.
  bool container = tag == ProtoValue::List || tag == ProtoValue::Map;
  if (!ok) {
    // isNull here means nothing was read, so a failed empty container leaves `out` unchanged.
    if (container && !value.isNull()) out = std::move(value);
    return -1;
  }
  if (!container || !value.isNull()) out = std::move(value);
  // The count includes the tag byte: the integer 300 consumes 3 bytes.
  return static_cast<int64_t>(Position() - start);
}

}  // namespace nrob
