#pragma once

#include <cstddef>
#include <string>

namespace nrob::test {

// How often `part` occurs in `text`, occurrences not overlapping.
inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace nrob::test
