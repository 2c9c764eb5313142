#pragma once

#include <cstddef>
#include <cstdint>

namespace nrob {

// Where bytes flow out: response bodies, the download file, encoded values.
// A failing stream records an error kind (the kinds of a request's error
// record: 1 system error, 3 our own code, ...) and code, both 0 at first.
class OBaseStream {
 public:
  virtual ~OBaseStream() = default;
  // Returns `length` when everything was written, a negative number on failure.
  virtual int64_t Write(const void* data, size_t length) = 0;
  // Releases the stream's resources.
  virtual void Close() = 0;
  // Starts the output again from its first byte.
  virtual void Truncate() = 0;

  int32_t GetLastErrorCode() const { return lastErrorCode_; }
  int32_t GetLastErrorKind() const { return lastErrorKind_; }
  void SetLastError(int32_t kind, int32_t code) {
    lastErrorKind_ = kind;
    lastErrorCode_ = code;
  }

 protected:
  int32_t lastErrorCode_ = 0;
  int32_t lastErrorKind_ = 0;
};

}  // namespace nrob
