/*
 * Gathers facts about the machine: the OS name from os-release, the kernel's word width from
 * uname, a hardware address and an IPv4 address from getifaddrs, and the free space on a path's
 * file system. The choice of interface lives in functions that take a given ifaddrs list, so they
 * can run on any list; GetMacText and GetLocalIp only fetch and free the list around them.
 * GetMacText caches its first successful answer behind a mutex.
 */
#include "util/SystemInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>

#include "util/FileUtils.h"

namespace nrob {
namespace {

// One shell word as os-release writes it; false when a quote never closes.
bool ParseShellWord(const std::string& text, size_t at, std::string* word) {
  // Reading starts at `at`, just after the '=', and stops at the first unquoted space or tab; text
  // after that blank is not read.
  word->clear();
  size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t') break;
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word->append(text, i + 1, close - i - 1);
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;
        char d = text[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only these; before any other
        // character it stays.
        if (d == '\\' && i + 1 < text.size() &&
            std::string("$\"\\`").find(text[i + 1]) != std::string::npos) {
          word->push_back(text[i + 1]);
          i += 2;
        } else {
          word->push_back(d);
          ++i;
        }
      }
      ++i;
    } else if (c == '\\') {
      // An unquoted backslash keeps the next character literally. A backslash at the end of the
      // line is dropped, and i then passes the end, which ends the loop.
      if (i + 1 < text.size()) word->push_back(text[i + 1]);
      i += 2;
    } else {
      word->push_back(c);
      ++i;
    }
  }
  return true;
}

std::string ReadOsRelease() {
  // A few hundred bytes in practice; the limit only keeps a strange one small.
  constexpr size_t kLimit = 1 << 20;
  std::string text;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    // /usr/lib/os-release is read only when ReadSmallFile fails for /etc/os-release.
    if (ReadSmallFile(path, kLimit, &text)) return text;
  }
  return {};
}

struct Interface {
  unsigned index;
  std::string value;
};

bool UsableInterface(const ifaddrs* item) {
  return item->ifa_addr != nullptr && (item->ifa_flags & IFF_UP) != 0 &&
         (item->ifa_flags & IFF_LOOPBACK) == 0;
}

}  // namespace

std::string OsReleaseValue(const std::string& text, const std::string& key) {
  std::string result;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Dropping a trailing carriage return lets files with CRLF line ends match the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The key must start the line and be followed directly by '='. With key "NAME", the line
    // "PRETTY_NAME=x" fails the compare and "NAMES=x" fails the '=' check.
    if (line.compare(start, key.size(), key) != 0 || start + key.size() >= line.size() ||
        line[start + key.size()] != '=')
      continue;
    std::string value;
    // A failed parse keeps the value of an earlier line instead of clearing it.
    if (ParseShellWord(line, start + key.size() + 1, &value)) result = value;
  }
  return result;
}

bool IsMachine64Bit(const std::string& machine) {
  // Any name containing "64" (x86_64, aarch64, ppc64le) counts as 64-bit; s390x and alpha are
  // listed apart because their names lack it.
  return machine.find("64") != std::string::npos || machine == "s390x" || machine == "alpha";
}

std::string MacTextOfInterfaces(const ifaddrs* list) {
  const sockaddr_ll* best = nullptr;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (!UsableInterface(item) || item->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
    // A shorter address could not fill the six bytes printed below.
    if (link->sll_halen < 6) continue;
    bool allZero = true;
    for (int i = 0; i < 6; ++i) allZero = allZero && link->sll_addr[i] == 0;
    if (allZero) continue;
    // The lowest index wins whatever the list order; on a tie the entry seen first stays.
    if (best == nullptr || link->sll_ifindex < best->sll_ifindex) best = link;
  }
  if (best == nullptr) return {};
  char text[13];
  const unsigned char* a = best->sll_addr;
  snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

std::string LocalIpOfInterfaces(const ifaddrs* list) {
  // Address entries carry no interface index; the link entries of the same
  // list do.
  std::map<std::string, unsigned> indexes;
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (item->ifa_addr != nullptr && item->ifa_addr->sa_family == AF_PACKET && item->ifa_name != nullptr)
      indexes[item->ifa_name] =
          static_cast<unsigned>(reinterpret_cast<const sockaddr_ll*>(item->ifa_addr)->sll_ifindex);
  }
  bool found = false;
  Interface best{UINT_MAX, {}};
  for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
    if (!UsableInterface(item) || item->ifa_addr->sa_family != AF_INET || item->ifa_name == nullptr) continue;
    unsigned index = UINT_MAX;
    if (auto known = indexes.find(item->ifa_name); known != indexes.end()) {
      index = known->second;
    } else if (unsigned looked = if_nametoindex(item->ifa_name); looked != 0) {
      index = looked;
    }
    // The comparison is strict, so among addresses with the same index the first in list order is
    // kept.
    if (found && index >= best.index) continue;
    char text[INET_ADDRSTRLEN];
    const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
    // A failed conversion skips the entry without marking anything as found.
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    best = {index, text};
    found = true;
  }
  return best.value;
}

std::string GetOsName() { return OsReleaseValue(ReadOsRelease(), "PRETTY_NAME"); }

std::string GetOsDescription() {
  utsname names;
  // If uname fails, the pointer width of this build decides.
  bool wide = uname(&names) == 0 ? IsMachine64Bit(names.machine) : sizeof(void*) == 8;
  return GetOsName() + (wide ? " x64" : " x32");
}

std::string GetMacText() {
  static std::mutex lock;
  static bool known = false;
  static std::string text;
  std::lock_guard<std::mutex> guard(lock);
  // A failed getifaddrs leaves known false, so the next call tries again.
  if (known) return text;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  text = MacTextOfInterfaces(list);
  known = true;
  freeifaddrs(list);
  return text;
}

std::string GetLocalIp() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string address = LocalIpOfInterfaces(list);
  freeifaddrs(list);
  return address;
}

uint64_t GetDiskFreeBytes(const std::string& path) {
  if (path.empty() || path.front() != '/') return 0;
  std::string at = path;
  for (;;) {
    struct statvfs info;
    if (statvfs(at.c_str(), &info) == 0) return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    // Only a missing component or a component that is not a folder moves the search to the parent;
    // any other error, such as EACCES, gives 0.
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    // Steps up one component: for "/a/b/c/", last is the index of 'c' and slash the '/' before it,
    // so at becomes "/a/b"; "/a" becomes "/".
    size_t last = at.find_last_not_of('/');
    if (last == std::string::npos) return 0;  // the root itself failed
    size_t slash = at.rfind('/', last);
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

}  // namespace nrob
