#include "engine/NRDownloadFileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log/Log.h"

namespace nrob {

CNRDownloadFileIO::~CNRDownloadFileIO() { Close(); }

bool CNRDownloadFileIO::Open(const std::string& path, int64_t offset, int64_t endOffset) {
  Close();
  path_ = path;
  offset_ = offset;
  openOffset_ = offset;
  endOffset_ = endOffset;
  // A negative offset or an end before the offset would write outside the
  // block; refuse it as the system refuses a bad seek, before touching the file.
  if (offset < 0 || (endOffset != kNoEnd && endOffset < offset)) {
    NLOG_ERROR("CDownloadFileIO::open %s %d:%d", path.c_str(), 1, EINVAL);
    SetLastError(1, EINVAL);
    return false;
  }
  CFileExException error;
  const uint32_t flags = CFileEx::kAccessReadWrite | CFileEx::kShareReadWrite | CFileEx::kCreate |
                         CFileEx::kNoTruncate | CFileEx::kBinary;
  if (!file_.Open(path, flags, &error)) {
    NLOG_ERROR("[CDownloadFileIO]打开错误 %d:%d %s", 1, error.GetCode(), path.c_str());
    SetLastError(1, error.GetCode());
    return false;
  }
  return true;
}

int64_t CNRDownloadFileIO::Write(const void* data, size_t length) {
  if (!file_.IsOpen()) {
    SetLastError(3, kErrorNotOpen);
    return -1;
  }
  size_t allowed = length;
  bool pastEnd = false;
  if (endOffset_ != kNoEnd && static_cast<int64_t>(length) > endOffset_ - offset_) {
    allowed = static_cast<size_t>(endOffset_ - offset_);
    pastEnd = true;
  }
  const char* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < allowed) {
    ssize_t n = pwrite(file_.GetHandle(), bytes + done, allowed - done, offset_);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // No bytes taken without an error: report it as an I/O error rather
      // than loop forever.
      const int code = n < 0 ? errno : EIO;
      NLOG_ERROR("[CDownloadFileIO]打开错误 %d:%d", 1, code);
      SetLastError(1, code);
      return -1;
    }
    done += static_cast<size_t>(n);
    offset_ += n;
  }
  if (endOffset_ != kNoEnd && offset_ == endOffset_ && offset_ > openOffset_) {
    // The block is whole: start writing it to the device now, without
    // waiting, so the sync at stop or end finds little left to do. A failure
    // only means the sync does all the work.
    sync_file_range(file_.GetHandle(), openOffset_, offset_ - openOffset_, SYNC_FILE_RANGE_WRITE);
  }
  if (pastEnd) {
    NLOG_ERROR("[CDownloadFileIO] %zu bytes past the block end %lld refused %s", length - allowed,
               static_cast<long long>(endOffset_), path_.c_str());
    SetLastError(3, kErrorPastBlockEnd);
    return -1;
  }
  return static_cast<int64_t>(length);
}

void CNRDownloadFileIO::Close() {
  // A failed close of a file we only wrote with pwrite loses nothing the meta
  // file counts: the task syncs the data file before it saves the meta file.
  file_.Abort();
  SetLastError(0, 0);
}

}  // namespace nrob
