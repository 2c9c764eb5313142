#pragma once

// The spare list of a task and the random draw of its start peers. An entry
// is either an address the task URL's host is pinned to (an IP peer) or, when
// it starts with "http://" or "https://", a mirror: the same file at another
// URL, fetched by that URL's own host name.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace nrob {

// Splits "a;b;c" at ";" and sorts the pieces ascending. Empty pieces (a
// trailing ";", "a;;b") are dropped: a peer pinned to no address could only
// fail. "" gives no address.
std::vector<std::string> SplitSpareIps(const std::string& text);

// True for a mirror entry of the spare list.
bool IsMirrorEntry(const std::string& entry);

// Up to `count` entries of `spare`, drawn at random without putting one
// back, so no entry is drawn twice (unless the list names it twice).
std::vector<std::string> DrawSpareAddresses(std::vector<std::string> spare, size_t count,
                                            std::mt19937& random);

}  // namespace nrob
