#pragma once

// Whole files as byte strings, for tests that write fixtures and read back
// what the code under test wrote.

#include <fstream>
#include <iterator>
#include <string>

namespace nrob {

// "" when the file cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace nrob
