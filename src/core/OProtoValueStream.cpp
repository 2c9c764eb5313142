/*
 * Serialises ProtoValues into the inherited buffer. WriteValue writes a one-byte type tag, then
 * the payload, and recurses into list and map elements with a depth count. It adds up the byte
 * counts that each step reports. Varints go straight into the spare space when at least 10 bytes
 * remain; otherwise they go through Write, which grows the buffer. Any negative step makes the
 * call return -1 and leaves the bytes already written in place.
 */
#include "core/OProtoValueStream.h"

#include <bit>
#include <cstring>

#include "core/ProtoValueCodec.h"

namespace nrob {

namespace {

// Emits 7 bits per byte, lowest group first, with 0x80 set on every byte but the last. `out` must
// have room for 10 bytes. For example, 300 gives 0xAC 0x02.
size_t EncodeVarint(uint64_t value, uint8_t* out) {
  size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<uint8_t>(value);
  return n;
}

}  // namespace

int64_t OProtoValueStream::WriteVarint(uint64_t value) {
  // Ten bytes is the longest varint, so this direct path cannot run past the buffer.
  if (Capacity() - Length() >= 10) {
    size_t n = EncodeVarint(value, Tail());
    Advance(n);
    return static_cast<int64_t>(n);
  }
  uint8_t bytes[10];
  size_t n = EncodeVarint(value, bytes);
  return Write(bytes, n) < 0 ? -1 : static_cast<int64_t>(n);
}

int64_t OProtoValueStream::WriteUnits(const std::u16string& text) {
  size_t byteCount = text.size() * 2;
  int64_t head = WriteVarint(byteCount);
  if (head < 0) return -1;
  // Reserve may reallocate, so Tail is taken only after it.
  if (!Reserve(byteCount)) return -1;
  uint8_t* out = Tail();
  if constexpr (std::endian::native == std::endian::little) {
    // UTF-16 units with a length in front, not a C string: no terminator.
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
    if (byteCount > 0) std::memcpy(out, text.data(), byteCount);
  } else {
    // On big-endian hosts each unit is split by hand so that the output is still low byte first.
    for (char16_t unit : text) {
      *out++ = static_cast<uint8_t>(unit & 0xFF);
      *out++ = static_cast<uint8_t>(unit >> 8);
    }
  }
  Advance(byteCount);
  return head + static_cast<int64_t>(byteCount);
}

int64_t OProtoValueStream::WriteValue(const ProtoValue& value) { return WriteValue(value, 0); }

int64_t OProtoValueStream::WriteValue(const ProtoValue& value, int depth) {
  ProtoValue::Type type = value.type();
  // A tag outside the enum fails before any byte is written.
  if (type < ProtoValue::Null || type > ProtoValue::Map) return -1;
  uint8_t tag = static_cast<uint8_t>(type);
  if (Write(&tag, 1) < 0) return -1;
  int64_t written = 1;
  auto add = [&written](int64_t n) {
    if (n < 0) return false;
    written += n;
    return true;
  };
  switch (type) {
    case ProtoValue::Null:
      break;
    case ProtoValue::Integer:
      // A negative integer is cast to unsigned, so it always takes 10 bytes.
      if (!add(WriteVarint(static_cast<uint64_t>(value.integer())))) return -1;
      break;
    case ProtoValue::Real: {
      uint64_t bits = std::bit_cast<uint64_t>(value.real());
      uint8_t bytes[8];
      // Writes the double's bit pattern low byte first, whatever the host byte order.
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
      if (!add(Write(bytes, sizeof bytes))) return -1;
      break;
    }
    case ProtoValue::Binary: {
      const std::string& bytes = value.binary();
      if (!add(WriteVarint(bytes.size())) || !add(Write(bytes.data(), bytes.size()))) return -1;
      break;
    }
    case ProtoValue::String:
      if (!add(WriteUnits(value.wstring()))) return -1;
      break;
    case ProtoValue::List:
      // Depth counts the enclosing lists and maps, with the top level at 0. The limit is checked
      // before the count is written.
      if (depth >= kMaxProtoValueDepth || !add(WriteVarint(value.size()))) return -1;
      for (const ProtoValue& element : value.list()) {
        if (!add(WriteValue(element, depth + 1))) return -1;
      }
      break;
    case ProtoValue::Map:
      if (depth >= kMaxProtoValueDepth || !add(WriteVarint(value.size()))) return -1;
      for (const auto& [key, element] : value.map()) {
        if (!add(WriteUnits(key)) || !add(WriteValue(element, depth + 1))) return -1;
      }
      break;
  }
  return written;
}

}  // namespace nrob
