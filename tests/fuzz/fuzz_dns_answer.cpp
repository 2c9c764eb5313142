// Reads arbitrary bytes as the answer to an A query for www.example.test
// (the id is taken from the bytes themselves, so the reader gets past it).
// Whatever happens must stay inside the datagram, and the results must keep
// their promises: nothing unless accepted; dotted addresses; aliases of at
// most 128 bytes; no more records than the answer count.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nettool/DnsAnswer.h"

namespace {

bool IsDottedQuad(const std::string& text) {
  int parts = 0;
  int digits = 0;
  int value = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint16_t id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
  std::vector<std::string> addresses{"stale"};
  std::vector<std::string> aliases{"stale"};
  std::string why;
  nrob::DnsAnswerStatus status =
      nrob::ParseDnsAnswer(data, size, id, "www.example.test", addresses, aliases, &why);
  if (status != nrob::DnsAnswerStatus::kAccepted) {
    if (!addresses.empty() || !aliases.empty() || why.empty()) abort();
    return 0;
  }
  size_t answerCount = static_cast<size_t>((data[6] << 8) | data[7]);
  if (answerCount == 0 || addresses.size() + aliases.size() > answerCount) abort();
  for (const std::string& address : addresses) {
    if (!IsDottedQuad(address)) abort();
  }
  for (const std::string& alias : aliases) {
    if (alias.size() > nrob::kDnsMaxNameText) abort();
  }
  return 0;
}
