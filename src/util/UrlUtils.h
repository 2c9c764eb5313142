#pragma once

// URL pieces the HTTP layer needs to pin connections and choose ports. Only
// the authority (between "://" and the first "/", "?" or "#") is looked at, so
// a ":" or "@" in a path or query never passes for a port or a user name.

#include <algorithm>
#include <string>
#include <string_view>

namespace nrob {

// The host name: after "://" (when present) and any "user:password@", the
// longest leading run of ASCII letters, digits, "." and "-". An IPv6 literal
// in brackets gives "".
std::string UrlHost(std::string_view url);

// The port after the host's ":" when it starts with decimal digits (read as
// TextToInt32 reads them); otherwise, or when that reads 0, 443 for an https
// URL and 80 for any other. The value is not checked against 65535.
int UrlPort(std::string_view url);

// Longer than five characters and beginning with "https" (case-sensitive).
bool IsHttpsUrl(std::string_view url);

// Beginning with "http://" or "https://" (case-sensitive).
bool IsHttpOrHttpsUrl(std::string_view text);

// Moves the https URLs of `urls` before the others, each group keeping its
// order. Works on any container of strings with bidirectional iterators.
template <class Container>
void HttpsFirst(Container& urls) {
  std::stable_partition(urls.begin(), urls.end(), [](const std::string& url) { return IsHttpsUrl(url); });
}

}  // namespace nrob
