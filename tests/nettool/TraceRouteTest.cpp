#include "nettool/TraceRoute.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "nettool/NetNamespace.h"

namespace nrob {
namespace {

using test::NetNamespace;

constexpr const char* kIp = "/usr/sbin/ip";

// "TTL:1,TripTime:0,ip:127.0.0.1。" with the trip time replaced by "T".
std::string MaskTripTimes(const std::string& text) {
  return std::regex_replace(text, std::regex("TripTime:[0-9]+,"), "TripTime:T,");
}

TEST(TraceRouteTest, LoopbackIsReachedAtTheFirstHop) {
  std::string text = "before.";
  std::vector<TraceHop> hops;
  EXPECT_EQ(TraceRoute("127.0.0.1", text, hops), 0);
  EXPECT_EQ(MaskTripTimes(text),
            "before.通过最多 30 个跃点跟踪到 127.0.0.1 的路由。TTL:1,TripTime:T,ip:127.0.0.1。跟踪完成。");
  ASSERT_EQ(hops.size(), 1u);
  EXPECT_EQ(hops[0].address, "127.0.0.1");
  EXPECT_EQ(hops[0].sequence, 0);

  text.clear();
  hops.clear();
  EXPECT_EQ(TraceRoute("localhost", text, hops), 0);
  EXPECT_EQ(
      MaskTripTimes(text),
      "通过最多 30 个跃点跟踪到 localhost [127.0.0.1] 的路由。TTL:1,TripTime:T,ip:127.0.0.1。跟踪完成。");
}

// Inside an empty namespace: no name server can be reached, and the only
// routes are the ones the case adds.
TEST(TraceRouteTest, UnresolvableAndUnreachableTargetsEndEarly) {
  NetNamespace ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Command({kIp, "route", "add", "unreachable", "198.51.100.0/24"}));
  struct Case {
    std::string target;
    int result;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing.invalid", -1, "无法解析目标系统名称 nothing.invalid 。"},
      {"300.1.2.3", -1, "无法解析目标系统名称 300.1.2.3 。"},
      // An unreachable route (EHOSTUNREACH) and no route at all (ENETUNREACH).
      {"198.51.100.7", 0,
       "通过最多 30 个跃点跟踪到 198.51.100.7 的路由。无法访问目标系统名称 198.51.100.7 。"},
      {"203.0.113.7", 0, "通过最多 30 个跃点跟踪到 203.0.113.7 的路由。无法访问目标系统名称 203.0.113.7 。"},
  };
  for (const Case& c : cases) {
    std::string text;
    std::vector<TraceHop> hops;
    int result = 99;
    ns.Call([&] { result = TraceRoute(c.target, text, hops); });
    EXPECT_EQ(result, c.result) << c.target;
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(hops.empty()) << c.target;
  }
}

// client - r1 - r2 - target, each its own namespace joined by veth pairs, the
// routers forwarding. The trace sees r1 and r2 answer with time exceeded and
// the target with the echo reply. With r2 kept from sending ICMP errors of its
// own (a rule drops what it originates towards the client), hop two times out
// while the target still answers through it.
class TraceRouteHopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* ns : {&client_, &r1_, &r2_, &target_}) ASSERT_TRUE(ns->ok());
    ASSERT_TRUE(client_.Command(
        {kIp, "link", "add", "c0", "type", "veth", "peer", "name", "r1a", "netns", r1_.Id()}));
    ASSERT_TRUE(
        r1_.Command({kIp, "link", "add", "r1b", "type", "veth", "peer", "name", "r2a", "netns", r2_.Id()}));
    ASSERT_TRUE(r2_.Command(
        {kIp, "link", "add", "r2b", "type", "veth", "peer", "name", "t0", "netns", target_.Id()}));
    Address(client_, "c0", "10.91.1.2/24");
    Address(r1_, "r1a", "10.91.1.1/24");
    Address(r1_, "r1b", "10.91.2.1/24");
    Address(r2_, "r2a", "10.91.2.2/24");
    Address(r2_, "r2b", "10.91.3.1/24");
    Address(target_, "t0", "10.91.3.2/24");
    ASSERT_TRUE(client_.Command({kIp, "route", "add", "default", "via", "10.91.1.1"}));
    ASSERT_TRUE(r1_.Command({kIp, "route", "add", "10.91.3.0/24", "via", "10.91.2.2"}));
    ASSERT_TRUE(r2_.Command({kIp, "route", "add", "10.91.1.0/24", "via", "10.91.2.1"}));
    ASSERT_TRUE(target_.Command({kIp, "route", "add", "default", "via", "10.91.3.1"}));
    ASSERT_TRUE(r1_.Sysctl("net/ipv4/ip_forward", "1"));
    ASSERT_TRUE(r2_.Sysctl("net/ipv4/ip_forward", "1"));
  }

  void Address(NetNamespace& ns, const std::string& device, const std::string& address) {
    ASSERT_TRUE(ns.Command({kIp, "addr", "add", address, "dev", device}));
    ASSERT_TRUE(ns.Command({kIp, "link", "set", device, "up"}));
  }

  std::string Trace(std::vector<TraceHop>& hops) {
    std::string text;
    int result = 99;
    client_.Call([&] { result = TraceRoute("10.91.3.2", text, hops); });
    EXPECT_EQ(result, 0);
    return MaskTripTimes(text);
  }

  NetNamespace client_, r1_, r2_, target_;
};

TEST_F(TraceRouteHopsTest, ThirdHopIsTheTarget) {
  std::vector<TraceHop> hops;
  EXPECT_EQ(Trace(hops),
            "通过最多 30 个跃点跟踪到 10.91.3.2 的路由。"
            "TTL:1,TripTime:T,ip:10.91.1.1。TTL:2,TripTime:T,ip:10.91.2.2。TTL:3,TripTime:T,ip:10.91.3.2。"
            "跟踪完成。");
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[2].sequence, htons(2));
}

TEST_F(TraceRouteHopsTest, SilentSecondHopTimesOut) {
  ASSERT_TRUE(r2_.Command({kIp, "rule", "add", "iif", "lo", "to", "10.91.1.0/24", "blackhole"}));
  std::vector<TraceHop> hops;
  EXPECT_EQ(Trace(hops),
            "通过最多 30 个跃点跟踪到 10.91.3.2 的路由。"
            "TTL:1,TripTime:T,ip:10.91.1.1。超时。TTL:3,TripTime:T,ip:10.91.3.2。"
            "跟踪完成。");
  EXPECT_EQ(hops.size(), 2u);
}

}  // namespace
}  // namespace nrob
