#pragma once

// The spare addresses a task's IP peers are pinned to: the caller's list and
// the random draw of the start peers.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace nrob {

// Splits "a;b;c" at ";" and sorts the pieces ascending. Empty pieces (a
// trailing ";", "a;;b") are dropped: a peer pinned to no address could only
// fail. "" gives no address.
std::vector<std::string> SplitSpareIps(const std::string& text);

// Up to `count` addresses of `spare`, drawn at random without putting one
// back, so no address is drawn twice (unless the list names it twice).
std::vector<std::string> DrawSpareAddresses(std::vector<std::string> spare, size_t count,
                                            std::mt19937& random);

}  // namespace nrob
