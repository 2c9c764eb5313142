#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/IBaseStream.h"

namespace nrob {

// Reads a byte range from memory: either an owned copy or the caller's bytes
// (borrowed: the caller keeps them alive and unchanged while the stream reads).
class IBufferStream : public IBaseStream {
 public:
  IBufferStream(const void* data, size_t size, bool copy);
  ~IBufferStream() override;
  IBufferStream(const IBufferStream&) = delete;
  IBufferStream& operator=(const IBufferStream&) = delete;

  int64_t Read(void* buffer, size_t length) override;
  uint64_t GetSize() override { return size_; }
  // Frees owned bytes; pointer, size and position become 0.
  void Close() override;

  size_t Position() const { return position_; }
  size_t Remaining() const { return size_ - position_; }

 protected:
  // The unread bytes; valid until the next read or Close.
  const uint8_t* Cursor() const { return data_ + position_; }
  void Skip(size_t count) { position_ += count; }

 private:
  std::unique_ptr<uint8_t[]> owned_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace nrob
