#pragma once

#include <cstdint>
#include <string>

#include "core/IBufferStream.h"
#include "core/ProtoValue.h"

namespace nrob {

// Reads ProtoValues in the binary form (see ProtoValueCodec.h). Every read is
// bounded by the stream's bytes.
class IProtoValueStream : public IBufferStream {
 public:
  using IBufferStream::IBufferStream;

  // Returns the bytes consumed (1..10), 0 at the end of the data, -1 for a
  // varint cut short or one whose tenth byte is more than 1 (0x80 still set,
  // or bits beyond the 64th) (nothing consumed).
  int64_t ReadVarint(uint64_t& out);
  // Reads one value and assigns it to `out`. Returns the bytes consumed, 0 at
  // the end of the data, -1 on error. An empty list or map leaves `out` as it
  // was; after an error inside a list or map, `out` holds what was read before.
  int64_t ReadValue(ProtoValue& out);

 private:
  int64_t ReadValue(ProtoValue& out, int depth);
  // Reads a varint byte count and that many bytes as UTF-16 units (an odd last
  // byte is dropped); false when the count fails or exceeds the data.
  bool ReadUnits(std::u16string& out);
};

}  // namespace nrob
