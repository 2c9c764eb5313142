#include "platform/SingleInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"
#include "platform/ThreadUtils.h"

namespace nrob {

namespace {

// The platform layer sits below the loggers: failures go to stderr directly.
void Report(const char* what, const std::string& path, int error) {
  fprintf(stderr, "[ERRO][pid:%d]CSingleInstanceLock %s %s errno:%d %s\n", CurrentProcessId(), what,
          path.c_str(), error, ErrnoText(error).c_str());
}

}  // namespace

CSingleInstanceLock::~CSingleInstanceLock() { Release(); }

std::string CSingleInstanceLock::LockPath(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
      name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return {};
  }
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  std::string folder = (runtime != nullptr && runtime[0] == '/') ? runtime : "/tmp";
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + "/" + name + ".lock";
}

bool CSingleInstanceLock::Acquire(const std::string& name) {
  Release();
  std::string path = LockPath(name);
  if (path.empty()) {
    Report("refuses the name", name, EINVAL);
    return false;
  }
  // O_NOFOLLOW: in a shared /tmp a planted symbolic link must not make us
  // create or lock some other file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    Report("cannot open", path, errno);
    return false;
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    close(fd);
    if (error != EWOULDBLOCK) Report("cannot lock", path, error);
    return false;
  }
  fd_ = fd;
  return true;
}

void CSingleInstanceLock::Release() {
  if (fd_ < 0) return;
  // Closing the only descriptor of the open file drops the lock.
  close(fd_);
  fd_ = -1;
}

}  // namespace nrob
