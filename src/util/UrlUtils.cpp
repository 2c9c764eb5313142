#include "util/UrlUtils.h"

#include "util/StringUtils.h"

namespace nrob {
namespace {

// The host and port part: without scheme, user information, path, query or
// fragment.
std::string_view HostAndPort(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::string UrlHost(std::string_view url) {
  std::string_view rest = HostAndPort(url);
  size_t end = 0;
  while (end < rest.size() && IsHostChar(rest[end])) ++end;
  return std::string(rest.substr(0, end));
}

int UrlPort(std::string_view url) {
  const int fallback = IsHttpsUrl(url) ? 443 : 80;
  std::string_view rest = HostAndPort(url);
  // The colons inside an IPv6 literal are not the port's.
  size_t from = 0;
  if (!rest.empty() && rest.front() == '[') {
    from = rest.find(']');
    if (from == std::string_view::npos) return fallback;
  }
  size_t colon = rest.find(':', from);
  if (colon == std::string_view::npos) return fallback;
  std::string_view digits = rest.substr(colon + 1);
  // Only leading digits count: TextToInt32 alone would also skip white space
  // and accept a sign.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  int port = TextToInt32(digits);
  return port == 0 ? fallback : port;
}

bool IsHttpsUrl(std::string_view url) { return url.size() > 5 && url.starts_with("https"); }

bool IsHttpOrHttpsUrl(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

}  // namespace nrob
