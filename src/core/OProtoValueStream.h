#pragma once

#include <cstdint>
#include <string>

#include "core/OBufferStream.h"
#include "core/ProtoValue.h"

namespace nrob {

// Writes ProtoValues in the binary form (see ProtoValueCodec.h).
class OProtoValueStream : public OBufferStream {
 public:
  // Returns the number of bytes written (1..10), or -1.
  int64_t WriteVarint(uint64_t value);
  // Returns the number of bytes written, or -1 for a tag outside 0..6, nesting
  // deeper than kMaxProtoValueDepth or a failed write; a failure may leave part
  // of the value in the buffer.
  int64_t WriteValue(const ProtoValue& value);

 private:
  int64_t WriteValue(const ProtoValue& value, int depth);
  // Varint byte count, then the code units little-endian.
  int64_t WriteUnits(const std::u16string& text);
};

}  // namespace nrob
