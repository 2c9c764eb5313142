#include "nettool/Ping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "nettool/NetNamespace.h"

namespace nrob {
namespace {

using test::NetNamespace;

// The header, then one "来自 <address> 的回复：时间N TTL。" per echo: how many
// replies the text holds after `header`, or -1 when anything else is in it.
int ReplyLines(const std::string& text, const std::string& header, const std::string& address) {
  if (text.compare(0, header.size(), header) != 0) return -1;
  const std::regex reply("来自 " + std::regex_replace(address, std::regex("\\."), "\\.") +
                         " 的回复：时间[0-9]+ TTL。");
  std::string rest = text.substr(header.size());
  int count = 0;
  std::smatch match;
  while (std::regex_search(rest, match, reply, std::regex_constants::match_continuous)) {
    ++count;
    rest = match.suffix();
  }
  return rest.empty() ? count : -1;
}

TEST(IcmpChecksumTest, MatchesTheWorkedExampleAndPadsAnOddByte) {
  // The example of RFC 1071 section 3: the one's complement sum of these
  // words is 0xddf2 in memory order, so the checksum bytes are 0x22 0x0d.
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t sum = IcmpChecksum(words, sizeof words);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&sum);
  EXPECT_EQ(bytes[0], 0x22);
  EXPECT_EQ(bytes[1], 0x0d);
  // An odd last byte counts as the first byte of a zero-padded word.
  const uint8_t odd[] = {0x00, 0x01, 0xf2};
  const uint8_t padded[] = {0x00, 0x01, 0xf2, 0x00};
  EXPECT_EQ(IcmpChecksum(odd, sizeof odd), IcmpChecksum(padded, sizeof padded));
}

// The raw socket (tests run as root) and the datagram socket the ping falls
// back to without raw rights; the latter inside a namespace of our own, the
// only place where ping_group_range may be opened for root without touching
// the host.
TEST(PingTest, LoopbackAnswersFourEchoesOnEitherSocket) {
  struct Case {
    CPing::SocketKind kind;
    std::string target;
    std::string header;
  };
  const std::vector<Case> cases = {
      {CPing::SocketKind::kRaw, "127.0.0.1", "正在ping 127.0.0.1 具有32字节的数据。"},
      {CPing::SocketKind::kRaw, "localhost", "正在ping localhost [127.0.0.1] 具有32字节的数据。"},
      {CPing::SocketKind::kDatagram, "127.0.0.1", "正在ping 127.0.0.1 具有32字节的数据。"},
  };
  NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Sysctl("net/ipv4/ping_group_range", "0 0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.kind == CPing::SocketKind::kRaw ? " raw" : " datagram"));
    std::string text;
    std::vector<EchoReply> replies;
    bool ready = false;
    bool datagram = false;
    auto run = [&] {
      CPing ping(c.kind);
      ready = ping.IsReady();
      datagram = ping.IsDatagram();
      ping.Ping(c.target, text, replies);
    };
    if (c.kind == CPing::SocketKind::kDatagram) {
      ns.Call(run);
    } else {
      run();
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(datagram, c.kind == CPing::SocketKind::kDatagram);
    EXPECT_EQ(ReplyLines(text, c.header, "127.0.0.1"), 4) << text;
    ASSERT_EQ(replies.size(), 4u);
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].sequence, i + 1);
      EXPECT_EQ(replies[i].dataBytes, 32);
      EXPECT_EQ(replies[i].ttl, 64);  // the loopback's default TTL, read from the header or IP_RECVTTL
      EXPECT_LT(replies[i].roundTripMs, 1000u);
    }
  }
}

// Names that resolve to nothing and dotted texts that are no address give the
// one "not found" line and send nothing. Inside an empty namespace no lookup
// can leave the machine or wait for a name server.
TEST(PingTest, UnknownHostGivesOnlyTheNotFoundLine) {
  NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  for (const std::string target : {"nothing.invalid", "300.1.2.3", "1.2.3.4.5"}) {
    std::string text = "old text";
    std::vector<EchoReply> replies(2);
    ns.Call([&] {
      CPing ping;
      ping.Ping(target, text, replies);
    });
    EXPECT_EQ(text, "Ping 请求找不到主机 " + target + "。");
    EXPECT_TRUE(replies.empty()) << target;
  }
}

// Echoes that get no answer (a neighbour on a link that never answers) and
// echoes that cannot be sent (an unreachable route) both read "超时。" and keep
// the previous reply's values, here none.
TEST(PingTest, UnansweredAndUnsendableEchoesTimeOut) {
  NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  const char* ip = "/usr/sbin/ip";
  ASSERT_TRUE(ns.Command({ip, "link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
  ASSERT_TRUE(ns.Command({ip, "addr", "add", "198.51.100.1/24", "dev", "v0"}));
  ASSERT_TRUE(ns.Command({ip, "link", "set", "v0", "up"}));
  ASSERT_TRUE(ns.Command({ip, "link", "set", "v1", "up"}));
  ASSERT_TRUE(ns.Command({ip, "route", "add", "unreachable", "203.0.113.0/24"}));
  for (const std::string target : {"198.51.100.7", "203.0.113.7"}) {
    std::string text;
    std::vector<EchoReply> replies;
    ns.Call([&] {
      CPing ping;
      ping.SetTimes(150, 0);
      ping.Ping(target, text, replies);
    });
    EXPECT_EQ(text, "正在ping " + target + " 具有32字节的数据。超时。超时。超时。超时。");
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].sequence, 0);
  }
}

}  // namespace
}  // namespace nrob
