/*
 * Splits the ';'-separated spare list and draws start peers from it at random.
 */
#include "engine/StartPeers.h"

#include <algorithm>

#include "util/UrlUtils.h"

namespace nrob {

std::vector<std::string> SplitSpareIps(const std::string& text) {
  std::vector<std::string> addresses;
  size_t begin = 0;
  // The <= lets the piece after the last ';' be read: "a;" gives just "a", and "" ends after one
  // pass with nothing.
  while (begin <= text.size()) {
    size_t end = text.find(';', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) addresses.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

bool IsMirrorEntry(const std::string& entry) { return IsHttpOrHttpsUrl(entry); }

std::vector<std::string> DrawSpareAddresses(std::vector<std::string> spare, size_t count,
                                            std::mt19937& random) {
  std::vector<std::string> drawn;
  // Each pass makes a uniform pick among the entries left and erases it. Example: 3 entries with
  // count 5 give all 3 in random order. The caller's list is untouched, since `spare` is taken by
  // value.
  while (drawn.size() < count && !spare.empty()) {
    std::uniform_int_distribution<size_t> pick(0, spare.size() - 1);
    size_t i = pick(random);
    drawn.push_back(std::move(spare[i]));
    spare.erase(spare.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return drawn;
}

}  // namespace nrob
