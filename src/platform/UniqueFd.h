#pragma once

// A file descriptor closed on every way out of a scope.

#include <unistd.h>

#include <cerrno>

namespace nrob {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Closes now; errno of a failed close, 0 otherwise.
  int CloseNow() {
    int rc = fd_ >= 0 ? close(fd_) : 0;
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace nrob
