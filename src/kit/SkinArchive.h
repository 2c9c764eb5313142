#pragma once

// The skin: a zip archive of the layouts and images, read from memory (the copy
// embedded in the program, or any other buffer). Names are looked up exactly as
// stored, e.g. "InstallPackages.xml".

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace nrob {

class CSkinArchive {
 public:
  // Reads every entry at once (the skin is small) so that later look-ups
  // need no zip state. False, with a log line, for data that is not a zip or
  // an entry that cannot be inflated.
  bool Open(std::span<const unsigned char> zipBytes);
  bool IsOpen() const { return open_; }
  // The entry's bytes, or nullopt when there is no such entry.
  std::optional<std::string> Read(const std::string& name) const;

  // The archive embedded at build time from skin/; opened on first use.
  static const CSkinArchive& Embedded();

 private:
  bool open_ = false;
  std::map<std::string, std::string> entries_;
};

// The bytes of the skin zip compiled into the program.
std::span<const unsigned char> EmbeddedSkinZip();

}  // namespace nrob
