#pragma once

// A thin wrapper over a POSIX file descriptor with a fixed set of open flags.
// Open reports failure by its result; every other I/O failure throws
// CFileExException with the errno value as code.
//
// Open flags (bits of one unsigned value):
//   0x0003 access: 0 read, 1 write, 2 read and write, 3 none (a path-only descriptor)
//   0x0070 sharing: accepted and ignored; descriptors never lock each other out here
//   0x0080 not inherited by children; descriptors are always opened close-on-exec,
//          since no child process of ours needs one
//   0x1000 create: with 0x2000 open or create; without it create or truncate
//   0x2000 do not truncate (only with 0x1000)
//   0x8000 binary; ignored
// Without 0x1000 the file must exist.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/FileExException.h"

namespace nrob {

class CFileEx {
 public:
  static constexpr uint32_t kAccessRead = 0x0000;
  static constexpr uint32_t kAccessWrite = 0x0001;
  static constexpr uint32_t kAccessReadWrite = 0x0002;
  static constexpr uint32_t kAccessNone = 0x0003;
  static constexpr uint32_t kAccessMask = 0x0003;
  static constexpr uint32_t kShareExclusive = 0x0010;
  static constexpr uint32_t kShareRead = 0x0020;
  static constexpr uint32_t kShareWrite = 0x0030;
  static constexpr uint32_t kShareReadWrite = 0x0040;
  static constexpr uint32_t kNoInherit = 0x0080;
  static constexpr uint32_t kCreate = 0x1000;
  static constexpr uint32_t kNoTruncate = 0x2000;
  static constexpr uint32_t kBinary = 0x8000;

  // Seek origins.
  static constexpr int kBegin = 0;
  static constexpr int kCurrent = 1;
  static constexpr int kEnd = 2;

  CFileEx() = default;
  // Closes an open file; a failing close is logged, never thrown from here.
  virtual ~CFileEx();
  CFileEx(const CFileEx&) = delete;
  CFileEx& operator=(const CFileEx&) = delete;

  virtual uint64_t GetPosition() const;
  // `name` is a UTF-8 path. On failure fills `error` (when given) with errno and
  // "INVALID_HANDLE_VALUE" and returns false; nothing is thrown. A directory is
  // refused with EISDIR. A file still open in this object is closed first.
  virtual bool Open(const std::string& name, uint32_t flags, CFileExException* error = nullptr);
  // Moves by `offset` from kBegin, kCurrent or kEnd; returns the new position.
  virtual uint64_t Seek(int64_t offset, int origin);
  // Cuts or extends the file to `length` bytes; the position is left at `length`.
  virtual void SetLength(uint64_t length);
  // Seeks to the end and returns that position; the position stays at the end.
  virtual uint64_t GetLength();
  // Reads up to `count` bytes at the position; fewer only at the end of the file.
  virtual size_t Read(void* buffer, size_t count);
  // Writes all `count` bytes at the position (short writes are continued).
  virtual void Write(const void* buffer, size_t count);
  // Closes, ignoring errors, and forgets the name.
  virtual void Abort();
  // Commits the file's data to the device (fsync); nothing when closed.
  virtual void Flush();
  // Closes and forgets the name; a second call does nothing. A failed close
  // throws after the state was cleared.
  virtual void Close();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& GetFileName() const { return name_; }
  // The descriptor, -1 when closed. Still owned by this object.
  int GetHandle() const { return fd_; }

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
};

// Throws CFileExException(code, message) located at the file wrapper's source.
[[noreturn]] void ThrowFileError(int32_t code, std::string message, int line);

}  // namespace nrob
