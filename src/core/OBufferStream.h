#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/OBaseStream.h"

namespace nrob {

// A growable in-memory output. Starts with 65535 bytes; when a write would
// leave fewer than 10 bytes spare the capacity doubles (0 becomes 524288) as
// often as needed.
class OBufferStream : public OBaseStream {
 public:
  static constexpr size_t kInitialCapacity = 65535;
  static constexpr size_t kCapacityAfterClose = 524288;
  static constexpr size_t kSpare = 10;

  OBufferStream();
  ~OBufferStream() override;

  // -1 (error kind 3, code 2) only when the size would overflow.
  int64_t Write(const void* data, size_t length) override;
  // Both free the buffer: capacity and length become 0.
  void Close() override;
  void Truncate() override;

  const uint8_t* Data() const { return buffer_.get(); }
  size_t Length() const { return length_; }
  size_t Capacity() const { return capacity_; }
  std::string_view View() const { return {reinterpret_cast<const char*>(buffer_.get()), length_}; }

 protected:
  // Grows the buffer so that `extra` more bytes plus the spare fit; false on overflow.
  bool Reserve(size_t extra);
  uint8_t* Tail() { return buffer_.get() + length_; }
  void Advance(size_t count) { length_ += count; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t length_ = 0;
};

}  // namespace nrob
