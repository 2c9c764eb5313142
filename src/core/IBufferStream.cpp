/*
 * Reads fixed-size pieces from an owned copy or from borrowed bytes, each read all or nothing.
 */
#include "core/IBufferStream.h"

#include <cstring>

namespace nrob {

// Null data gives an empty stream whatever `size` says, and an empty stream allocates nothing.
IBufferStream::IBufferStream(const void* data, size_t size, bool copy) : size_(data == nullptr ? 0 : size) {
  if (size_ == 0) return;
  if (copy) {
    owned_.reset(new uint8_t[size_]);
    std::memcpy(owned_.get(), data, size_);
    data_ = owned_.get();
  } else {
    data_ = static_cast<const uint8_t*>(data);
  }
}

IBufferStream::~IBufferStream() = default;

int64_t IBufferStream::Read(void* buffer, size_t length) {
  if (position_ >= size_) return 0;
  // Example: size 10, position 8, length 4 returns -1 and leaves the position at 8.
  if (length > size_ - position_) return -1;
  if (length > 0) std::memcpy(buffer, data_ + position_, length);
  position_ += length;
  return static_cast<int64_t>(length);
}

void IBufferStream::Close() {
  owned_.reset();
  data_ = nullptr;
  size_ = 0;
  position_ = 0;
}

}  // namespace nrob
