#pragma once

#include <cstddef>
#include <cstdint>

namespace nrob {

// Where bytes flow in: upload bodies, values to decode.
class IBaseStream {
 public:
  virtual ~IBaseStream() = default;
  // Reads exactly `length` bytes and returns `length`; returns 0 at the end of
  // the data and -1, reading nothing, when fewer than `length` bytes remain.
  virtual int64_t Read(void* buffer, size_t length) = 0;
  // Total size in bytes.
  virtual uint64_t GetSize() = 0;
  // Releases the data.
  virtual void Close() = 0;
};

}  // namespace nrob
