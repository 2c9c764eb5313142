#pragma once

// One instance of the program at a time: an exclusive flock on a file named
// after the lock name, in $XDG_RUNTIME_DIR when that is an absolute path, else
// in /tmp ("nrob_install_20170309" -> "/run/user/1000/nrob_install_20170309.lock").
// The kernel drops the lock when its holder ends, however it ends, so a crashed
// instance never blocks the next one. The file itself stays: removing it would
// let two processes lock two different files of the same name.

#include <string>

namespace nrob {

class CSingleInstanceLock {
 public:
  CSingleInstanceLock() = default;
  ~CSingleInstanceLock();
  CSingleInstanceLock(const CSingleInstanceLock&) = delete;
  CSingleInstanceLock& operator=(const CSingleInstanceLock&) = delete;

  // True when this object now holds the lock `name`; false when another holder
  // (another process, or another object of this one) has it, or when the name
  // is not a plain file name or the file cannot be opened (logged). A lock
  // already held by this object is released first.
  bool Acquire(const std::string& name);
  void Release();
  bool IsHeld() const { return fd_ >= 0; }

  // The file of `name`; empty when `name` is empty, has "/" or a NUL, is "." or
  // "..", or is longer than 200 bytes.
  static std::string LockPath(const std::string& name);

 private:
  int fd_ = -1;
};

}  // namespace nrob
