/*
 * Tests how the system-info helpers read os-release text, judge machine word width, choose a MAC
 * and local IPv4 address from an interface list, and measure free disk space. The pure functions
 * get hand-made input: InterfaceList builds an ifaddrs chain whose nodes point into its own
 * address deques. The Get functions are checked on the real machine only for shape and
 * consistency, and once inside an empty network namespace through the probe program.
 */
#include "util/SystemInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util/ProcessUtils.h"

namespace nrob {
namespace {

TEST(SystemInfoTest, OsReleaseValues) {
  struct Row {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"control: double quotes", "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes keep backslashes", "PRETTY_NAME='A \\\"b\\\" $c'\n", "A \\\"b\\\" $c"},
      {"escapes in double quotes", "PRETTY_NAME=\"say \\\"hi\\\" \\$HOME \\\\ \\`x\\`\"\n",
       "say \"hi\" $HOME \\ `x`"},
      {"other backslash in double quotes stays", "PRETTY_NAME=\"a\\nb\"\n", "a\\nb"},
      {"unquoted with escapes", "PRETTY_NAME=Arch\\ Linux\n", "Arch Linux"},
      {"unquoted ends at a blank", "PRETTY_NAME=Plain # comment\n", "Plain"},
      {"CRLF lines", "ID=x\r\nPRETTY_NAME=\"Crlf OS\"\r\n", "Crlf OS"},
      {"no newline at the end", "PRETTY_NAME=\"Last\"", "Last"},
      {"the last assignment wins", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "Two"},
      {"an open quote is ignored", "PRETTY_NAME=\"Good\"\nPRETTY_NAME=\"Broken\n", "Good"},
      {"comments and blanks", "# PRETTY_NAME=\"Commented\"\n\n  \nPRETTY_NAME=\"Real\"\n", "Real"},
      {"indented assignment", "  PRETTY_NAME=\"Indented\"\n", "Indented"},
      {"a longer key is another key", "PRETTY_NAME_X=\"No\"\nXPRETTY_NAME=\"No\"\n", ""},
      {"empty value", "PRETTY_NAME=\n", ""},
      {"Chinese", "PRETTY_NAME=\"深度 Linux 20\"\n", "深度 Linux 20"},
      {"missing", "NAME=Debian\n", ""},
      {"empty text", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OsReleaseValue(row.text, "PRETTY_NAME"), row.expected);
  }
}

TEST(SystemInfoTest, MachineWidth) {
  for (const char* wide :
       {"x86_64", "aarch64", "ppc64le", "ppc64", "s390x", "riscv64", "loongarch64", "mips64"}) {
    EXPECT_TRUE(IsMachine64Bit(wide)) << wide;
  }
  // armv8l and plain s390 must count as narrow, so a version number or a family name alone does
  // not make a machine wide.
  for (const char* narrow : {"i686", "i386", "armv7l", "armv8l", "s390", "mips", "ppc", ""}) {
    EXPECT_FALSE(IsMachine64Bit(narrow)) << narrow;
  }
}

TEST(SystemInfoTest, NameAndDescriptionOfThisMachine) {
  std::ifstream in("/etc/os-release");
  std::ostringstream text;
  text << in.rdbuf();
  // A name is only demanded when PRETTY_NAME starts a line, either at the start of the file or
  // after a newline, so a longer key like XPRETTY_NAME does not count.
  if (text.str().find("\nPRETTY_NAME=") != std::string::npos || text.str().rfind("PRETTY_NAME=", 0) == 0) {
    EXPECT_FALSE(GetOsName().empty());
  }
  utsname names;
  ASSERT_EQ(uname(&names), 0);
  std::string description = GetOsDescription();
  // The description must start with the name; the exact " x64" suffix is checked only on x86_64.
  EXPECT_EQ(description.rfind(GetOsName(), 0), 0u) << description;
  if (std::string(names.machine) == "x86_64") {
    EXPECT_EQ(description, GetOsName() + " x64");
  }
}

// A hand-made interface list as getifaddrs gives it: link entries carry the
// index and the hardware address, address entries only the name.
class InterfaceList {
 public:
  void Link(const char* name, unsigned flags, int index, std::vector<unsigned char> hardware) {
    sockaddr_ll& link = links_.emplace_back();
    link.sll_family = AF_PACKET;
    link.sll_ifindex = index;
    // sll_halen follows the vector size, so an empty vector gives a link with no hardware address,
    // as for tun0.
    link.sll_halen = static_cast<unsigned char>(hardware.size());
    if (!hardware.empty()) memcpy(link.sll_addr, hardware.data(), hardware.size());
    Add(name, flags, reinterpret_cast<sockaddr*>(&link));
  }
  void Ipv4(const char* name, unsigned flags, const char* address) {
    sockaddr_in& in = ipv4_.emplace_back();
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&in));
  }
  void Ipv6(const char* name, unsigned flags, const char* address) {
    sockaddr_in6& in = ipv6_.emplace_back();
    in.sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in.sin6_addr);
    Add(name, flags, reinterpret_cast<sockaddr*>(&in));
  }
  void NoAddress(const char* name, unsigned flags) { Add(name, flags, nullptr); }
  // Links the nodes in insertion order on every call, so entries added after an earlier head() are
  // included next time; the last node's ifa_next stays null from emplace_back's
  // value-initialization.
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
    return nodes_.empty() ? nullptr : &nodes_.front();
  }

 private:
  void Add(const char* name, unsigned flags, sockaddr* address) {
    ifaddrs& node = nodes_.emplace_back();
    node.ifa_name = const_cast<char*>(name);
    node.ifa_flags = flags;
    node.ifa_addr = address;
  }
  // deques: addresses stay put while the lists grow.
  std::deque<ifaddrs> nodes_;
  std::deque<sockaddr_ll> links_;
  std::deque<sockaddr_in> ipv4_;
  std::deque<sockaddr_in6> ipv6_;
};

TEST(SystemInfoTest, InterfaceChoice) {
  const unsigned up = IFF_UP | IFF_RUNNING;
  InterfaceList list;
  // The expected MAC requires that lo, down0, tun0, zero0 and short0 are passed over: they are
  // loopback, down, without hardware bytes, all zero, or only four bytes long. eth0 (index 6)
  // beats wlan0 (index 7) although it is listed later, and only the first six of its eight bytes
  // are printed.
  list.NoAddress("odd0", up);
  list.Link("lo", up | IFF_LOOPBACK, 1, {0, 0, 0, 0, 0, 0});
  list.Link("down0", 0, 2, {0x02, 0, 0, 0, 0, 0x02});
  list.Link("tun0", up | IFF_POINTOPOINT, 3, {});
  list.Link("zero0", up, 4, {0, 0, 0, 0, 0, 0});
  list.Link("short0", up, 5, {0xaa, 0xbb, 0xcc, 0xdd});
  list.Link("wlan0", up, 7, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  list.Link("eth0", up, 6, {0x02, 0x42, 0xac, 0x11, 0x00, 0x0f, 0x99, 0x99});
  list.Ipv4("lo", up | IFF_LOOPBACK, "127.0.0.1");
  list.Ipv4("down0", 0, "10.0.0.2");
  list.Ipv6("zero0", up, "fd00::1");
  list.Ipv4("wlan0", up, "192.168.1.7");
  list.Ipv4("eth0", up, "172.17.0.2");
  list.Ipv4("eth0", up, "172.17.0.3");
  // The lowest index with a usable address wins, not the first in the list.
  EXPECT_EQ(MacTextOfInterfaces(list.head()), "0242ac11000f");
  // The first IPv4 entry of eth0 wins over the second; address entries carry no index, so the
  // index has to come from the link entry of the same name.
  EXPECT_EQ(LocalIpOfInterfaces(list.head()), "172.17.0.2");

  // An up point-to-point interface has an IPv4 address but no hardware one.
  list.Ipv4("tun0", up | IFF_POINTOPOINT, "10.8.0.1");
  EXPECT_EQ(MacTextOfInterfaces(list.head()), "0242ac11000f");
  // tun0 (index 3) is now the lowest index with an IPv4 address and wins the IP while the MAC
  // stays with eth0; zero0 (index 4) has only IPv6 and is never chosen.
  EXPECT_EQ(LocalIpOfInterfaces(list.head()), "10.8.0.1");

  InterfaceList loopbackOnly;
  loopbackOnly.Link("lo", up | IFF_LOOPBACK, 1, {0, 0, 0, 0, 0, 0});
  loopbackOnly.Ipv4("lo", up | IFF_LOOPBACK, "127.0.0.1");
  EXPECT_EQ(MacTextOfInterfaces(loopbackOnly.head()), "");
  EXPECT_EQ(LocalIpOfInterfaces(loopbackOnly.head()), "");
  EXPECT_EQ(MacTextOfInterfaces(nullptr), "");
  EXPECT_EQ(LocalIpOfInterfaces(nullptr), "");
}

TEST(SystemInfoTest, AddressesOfThisMachine) {
  std::string mac = GetMacText();
  EXPECT_TRUE(mac.empty() || mac.find_first_not_of("0123456789abcdef") == std::string::npos) << mac;
  EXPECT_TRUE(mac.empty() || mac.size() == 12u) << mac;
  EXPECT_EQ(GetMacText(), mac);

  std::string ip = GetLocalIp();
  in_addr parsed;
  EXPECT_TRUE(ip.empty() || inet_pton(AF_INET, ip.c_str(), &parsed) == 1) << ip;
  // An empty result passes as well, since rfind then returns npos; a 127.x address must never be
  // reported.
  EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

// In a network namespace of its own the probe sees only a loopback interface
// that is down.
TEST(SystemInfoTest, AddressesInAnEmptyNetworkNamespace) {
  SpawnOptions options;
  options.argv = {NROB_UTIL_PROBE, "netns"};
  std::string output;
  int status = -1;
  ASSERT_EQ(RunAndCapture(options, 4096, &output, &status), 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the probe crashed: " << status;
  // The probe exits with 77 when it may not create the namespace, which turns this into a skip
  // rather than a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "unshare(CLONE_NEWNET) is not permitted here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output, "mac=\nip=\n");
}

TEST(SystemInfoTest, DiskFreeBytes) {
  for (const char* existing : {"/", "/tmp", "/tmp/does/not/exist/yet", "/tmp//does/not/", "/bin/sh/below"}) {
    // Paths that do not exist yet, contain a doubled slash or run through a regular file
    // (/bin/sh/below) must still report space, while empty and relative paths give 0.
    EXPECT_GT(GetDiskFreeBytes(existing), 0u) << existing;
  }
  for (const char* refused : {"", "tmp", "relative/path", "./x"}) {
    EXPECT_EQ(GetDiskFreeBytes(refused), 0u) << refused;
  }
}

}  // namespace
}  // namespace nrob
