/*
 * Implements the growable output buffer. Write checks the length, asks Reserve for room and copies
 * the bytes in at Tail, then moves the length on with Advance. Close and Truncate free the
 * storage, and a later Reserve starts again from kCapacityAfterClose.
 */
#include "core/OBufferStream.h"

#include <cstring>
#include <limits>

namespace nrob {

OBufferStream::OBufferStream()
    : buffer_(new uint8_t[kInitialCapacity]), capacity_(kInitialCapacity), length_(0) {}

OBufferStream::~OBufferStream() = default;

bool OBufferStream::Reserve(size_t extra) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // This check rejects requests whose sum with the current length and the spare would wrap size_t.
  if (extra > kMax - length_ - kSpare) return false;
  size_t needed = length_ + extra + kSpare;
  if (capacity_ >= needed) return true;
  // After Close the capacity is 0, and doubling 0 never grows it. For example, length 65530 plus
  // 10 extra needs 65550, which is more than 65535, so the capacity doubles to 131070.
  size_t capacity = capacity_ == 0 ? kCapacityAfterClose : capacity_;
  while (capacity < needed) {
    if (capacity > kMax / 2) return false;
    capacity *= 2;
  }
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (length_ > 0) std::memcpy(grown.get(), buffer_.get(), length_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
  return true;
}

int64_t OBufferStream::Write(const void* data, size_t length) {
  // A count above the int64_t maximum could not be returned, so it fails the same way an overflow
  // does.
  if (length > static_cast<size_t>(std::numeric_limits<int64_t>::max()) || !Reserve(length)) {
    SetLastError(3, 2);
    return -1;
  }
  if (length > 0) std::memcpy(Tail(), data, length);
  Advance(length);
  return static_cast<int64_t>(length);
}

void OBufferStream::Close() {
  buffer_.reset();
  capacity_ = 0;
  length_ = 0;
}

void OBufferStream::Truncate() { Close(); }

}  // namespace nrob
