#pragma once

// The output stream through which one block attempt writes a response body
// into the task's data file. Every write goes to an explicit offset (pwrite),
// so several writers of one task share the data file, each at its own block,
// without sharing a file position.
//
// Thread: Open runs on the main thread before the transfer starts; Write runs
// on the download workshop thread while the transfer runs; Close runs on
// whichever thread stops the transfer once the workshop no longer uses it.
// One writer is never used by two threads at once.
//
// When a write reaches the block's end, the bytes written since Open are
// handed to the device's write-back at once (not waited for), so that the
// task's sync at stop and at the end overlaps the download instead of
// following it.
//
// Errors are kept as the stream's (kind, code):
//   (1, errno)  the data file could not be opened or written
//   (3, 2001)   a write after Close, or before a successful Open
//   (3, 2009)   the body ran past the block's last byte (the server sent
//               more than the block needs); the bytes up to the end were
//               written, nothing beyond it

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/FileEx.h"
#include "core/OBaseStream.h"

namespace nrob {

class CNRDownloadFileIO : public OBaseStream {
 public:
  // Error codes of kind 3 set by this stream.
  static constexpr int32_t kErrorNotOpen = 2001;
  static constexpr int32_t kErrorPastBlockEnd = 2009;
  // `endOffset` value for "no end": writes may extend the file freely.
  static constexpr int64_t kNoEnd = -1;

  CNRDownloadFileIO() = default;
  ~CNRDownloadFileIO() override;
  CNRDownloadFileIO(const CNRDownloadFileIO&) = delete;
  CNRDownloadFileIO& operator=(const CNRDownloadFileIO&) = delete;

  // Opens `path` (UTF-8) for reading and writing, creating it when missing and
  // never truncating it; the first write lands at `offset` (bytes from the
  // start of the file, the block's start + bytes already received). Writes stop
  // at `endOffset`, one past the block's last byte (block.end + 1), or never
  // when it is kNoEnd. An offset beyond the current end of the file is allowed:
  // the write extends the file from there. On failure returns false with the
  // error kept as (1, errno); the peer then calls Close.
  bool Open(const std::string& path, int64_t offset, int64_t endOffset = kNoEnd);

  // Writes the whole piece at the current offset and moves past it. Returns
  // `length`, or -1 with the error kept (see the table above).
  int64_t Write(const void* data, size_t length) override;
  // Closes the file when open and clears the error; a second call does nothing.
  void Close() override;
  // Does nothing: a download file is never cut back. A server that ignores the
  // range is caught by the peer from the status line.
  void Truncate() override {}

  // The offset the next write goes to (bytes from the start of the file).
  int64_t GetOffset() const { return offset_; }
  const std::string& GetPath() const { return path_; }

 private:
  std::string path_;
  CFileEx file_;
  int64_t offset_ = 0;
  int64_t openOffset_ = 0;  // where this attempt's writes began
  int64_t endOffset_ = kNoEnd;
};

}  // namespace nrob
