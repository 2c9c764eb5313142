/*
 * Implements CFileEx with raw POSIX calls. Open maps the flag bits through OpenFlags and
 * OpenDescriptor and reports failure by its result; Seek, Read, Write, SetLength, Flush and Close
 * throw through ThrowFileError. fd_ of -1 is the closed state, and the object owns a descriptor
 * only after a successful Open. Interrupted calls (EINTR) are retried, except close. Read and
 * Write work at the descriptor's position, which GetLength and SetLength also move.
 */
#include "core/FileEx.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "log/Log.h"

namespace nrob {

// Most errors carry an empty message; write errors carry the file name.
void ThrowFileError(int32_t code, std::string message, int line) {
  CFileExException error(code, std::move(message));
  error.SetLocation(SourceName(__FILE__), line);
  throw error;
}

namespace {

// open(2) flags for the wrapper's flag bits; access "none" becomes a path-only
// descriptor (O_PATH), which can be queried but neither read nor written.
int OpenFlags(uint32_t flags) {
  // Close-on-exec is set whatever kNoInherit says; the sharing and binary bits are never read.
  int result = O_CLOEXEC;
  switch (flags & CFileEx::kAccessMask) {
    case CFileEx::kAccessRead:
      result |= O_RDONLY;
      break;
    case CFileEx::kAccessWrite:
      result |= O_WRONLY;
      break;
    case CFileEx::kAccessReadWrite:
      result |= O_RDWR;
      break;
    default:
      result |= O_PATH;
      break;
  }
  // Example: 0x1001 gives O_WRONLY|O_CREAT|O_TRUNC, while 0x3001 gives O_WRONLY|O_CREAT and keeps
  // an existing file's contents.
  if (flags & CFileEx::kCreate) {
    result |= O_CREAT;
    if (!(flags & CFileEx::kNoTruncate)) result |= O_TRUNC;
  }
  return result;
}

int OpenDescriptor(const std::string& name, uint32_t flags) {
  int openFlags = OpenFlags(flags);
  if ((openFlags & O_PATH) && (openFlags & O_CREAT)) {
    // O_PATH ignores O_CREAT and O_TRUNC: create (or truncate) first through a
    // write descriptor, then open the path-only one.
    int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC | (openFlags & (O_CREAT | O_TRUNC)), 0666);
    if (fd < 0) return -1;
    close(fd);
    openFlags &= ~(O_CREAT | O_TRUNC);
  }
  int fd;
  do {
    // The 0666 mode only matters when the file is created, and the process umask still narrows it.
    fd = open(name.c_str(), openFlags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  // A read-only open of a directory succeeds, so directories are refused here with EISDIR.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

}  // namespace

CFileEx::~CFileEx() {
  if (fd_ >= 0 && owned_) {
    // Close can throw, and an exception leaving a destructor would end the program.
    try {
      Close();
    } catch (const IException& e) {
      NLOG_ERROR("CFileEx close failed in destructor, code:%d", e.GetCode());
    }
  }
}

uint64_t CFileEx::GetPosition() const {
  off_t position = lseek(fd_, 0, SEEK_CUR);
  if (position < 0) ThrowFileError(errno, {}, __LINE__);
  return static_cast<uint64_t>(position);
}

bool CFileEx::Open(const std::string& name, uint32_t flags, CFileExException* error) {
  // The earlier descriptor is closed without checking the result; name_ is set even when this Open
  // then fails.
  if (fd_ >= 0 && owned_) close(fd_);
  fd_ = -1;
  owned_ = false;
  name_ = name;
  int fd = OpenDescriptor(name, flags);
  if (fd < 0) {
    // errno is saved at once, before anything else can change it.
    int code = errno;
    if (error != nullptr) {
      error->SetCode(code);
      error->SetMessage("INVALID_HANDLE_VALUE");
    }
    return false;
  }
  fd_ = fd;
  owned_ = true;
  return true;
}

uint64_t CFileEx::Seek(int64_t offset, int origin) {
  int whence = origin == kBegin ? SEEK_SET : origin == kCurrent ? SEEK_CUR : origin == kEnd ? SEEK_END : -1;
  // Any origin other than kBegin, kCurrent or kEnd fails with EINVAL.
  if (whence < 0) ThrowFileError(EINVAL, {}, __LINE__);
  off_t position = lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) ThrowFileError(errno, {}, __LINE__);
  return static_cast<uint64_t>(position);
}

void CFileEx::SetLength(uint64_t length) {
  // off_t is signed, so a length above INT64_MAX would turn negative.
  if (length > static_cast<uint64_t>(INT64_MAX)) ThrowFileError(EINVAL, {}, __LINE__);
  // The seek comes first; if ftruncate then fails, the position has still moved to `length`.
  Seek(static_cast<int64_t>(length), kBegin);
  int result;
  do {
    result = ftruncate(fd_, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) ThrowFileError(errno, {}, __LINE__);
}

uint64_t CFileEx::GetLength() { return Seek(0, kEnd); }

size_t CFileEx::Read(void* buffer, size_t count) {
  size_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = read(fd_, out + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, {}, __LINE__);
    }
    // Only the end of the file makes the result smaller than `count`.
    if (n == 0) break;  // end of file
    done += static_cast<size_t>(n);
  }
  return done;
}

void CFileEx::Write(const void* buffer, size_t count) {
  size_t done = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = write(fd_, in + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(errno, name_, __LINE__);
    }
    // The kernel took nothing and reported no error: the write cannot progress.
    if (n == 0) ThrowFileError(-12, name_, __LINE__);
    done += static_cast<size_t>(n);
  }
}

void CFileEx::Abort() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  owned_ = false;
  name_.clear();
}

void CFileEx::Flush() {
  if (fd_ < 0) return;
  // A path-only descriptor has no data to commit.
  int mode = fcntl(fd_, F_GETFL);
  // If fcntl itself fails, fsync still runs and reports the error.
  if (mode >= 0 && (mode & O_PATH)) return;
  int result;
  do {
    result = fsync(fd_);
  } while (result != 0 && errno == EINTR);
  if (result != 0) ThrowFileError(errno, {}, __LINE__);
}

void CFileEx::Close() {
  // Clearing state before close keeps the object closed even when close throws.
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  owned_ = false;
  name_.clear();
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  if (close(fd) != 0 && errno != EINTR) ThrowFileError(errno, {}, __LINE__);
}

}  // namespace nrob
