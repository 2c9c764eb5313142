#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace nrob {

// A fresh folder "/tmp/<prefix>XXXXXX" that is removed with everything in it
// when the object goes. The removal walks the tree without following links, so
// a link a test planted inside is removed, never what it points to. A folder
// whose permissions a test took away must be given them back first.
class TempDir {
 public:
  // A failure to make the folder fails the test and leaves path() empty.
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp(" << pattern << "): " << strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path without a trailing slash.
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Children come before their folder (FTW_DEPTH); one entry that cannot be
  // removed does not stop the rest.
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }

  std::string path_;
};

}  // namespace nrob
