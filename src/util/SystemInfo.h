#pragma once

// What the download log and the install-folder checks say about the machine.
// Every function returns "" or 0 on failure and logs nothing. Thread: any.

#include <cstdint>
#include <string>

struct ifaddrs;

namespace nrob {

// PRETTY_NAME of /etc/os-release, else of /usr/lib/os-release ("Debian
// GNU/Linux 12 (bookworm)"); "" when neither file names one.
std::string GetOsName();

// GetOsName() followed by " x64" on a 64-bit machine and " x32" otherwise.
// The width is the machine's (its kernel's), not this build's: a 32-bit build
// on a 64-bit machine says " x64", and so does a native 64-bit build, which is
// the point of the suffix.
std::string GetOsDescription();

// Twelve lower-case hexadecimal digits: the hardware address of the up,
// non-loopback interface with the lowest index whose address has at least six
// bytes and is not all zero; "" when none qualifies. Kept for the life of the
// process after the first call that could list the interfaces, also when it
// found none.
std::string GetMacText();

// Dotted text of the first IPv4 address of an up, non-loopback interface,
// interfaces taken by lowest index; "" when there is none. The host name is
// not resolved: a look-up can hang on a bad network, and many systems map the
// host name to a loopback address.
std::string GetLocalIp();

// Bytes available to the caller on the file system of `path`, or of its
// nearest existing ancestor when the path does not exist yet; 0 on failure and
// for a path that is empty or not absolute.
uint64_t GetDiskFreeBytes(const std::string& path);

// The value of `key` in os-release text: the last assignment wins; the value
// may be quoted with '' or "" and use backslash escapes as the shell does, and
// ends at the first unquoted blank. An assignment whose quote never closes is
// ignored. "" when the key is absent.
std::string OsReleaseValue(const std::string& text, const std::string& key);

// Whether a kernel machine name (uname -m) is a 64-bit architecture.
bool IsMachine64Bit(const std::string& machine);

// The choices of GetMacText and GetLocalIp over an interface list such as
// getifaddrs gives.
std::string MacTextOfInterfaces(const ifaddrs* list);
std::string LocalIpOfInterfaces(const ifaddrs* list);

}  // namespace nrob
