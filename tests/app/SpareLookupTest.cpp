/*
 * Runs a spare-address lookup end to end, with a local DnsResponder set as the operator resolver.
 * ApplyNetworkSettings copies Settings into the public DNS server list and the global spare table.
 * StartSpareAddressLookup then queries the test host, and its result is delivered through the
 * main-thread dispatcher, so the test runs a CMessageLoop until the success log line appears. The
 * public server list is saved first and restored at the end.
 */
#include "app/SpareLookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/SpareTable.h"
#include "nettool/NetSettings.h"
#include "platform/MessageLoop.h"
#include "servers/DnsResponder.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob::test {
namespace {

TEST(SpareLookupTest, StartUpAnswerSelectsTheSpareList) {
  std::string why;
  // Binding the DNS port can need privileges the test run lacks; in that case the test is skipped
  // and the reason is shown.
  if (!DnsResponder::CanBindDnsPort(&why)) GTEST_SKIP() << why;
  DnsResponder responder;
  ASSERT_TRUE(responder.Start()) << responder.error();

  std::vector<std::string> savedServers = PublicDnsServers();
  Settings settings = Settings::Defaults();
  settings.operatorResolvers = {responder.address()};
  settings.dnsTestHost = "probe.cdn.test";
  settings.spareDefault = {"198.51.100.1", "198.51.100.2"};
  settings.spareMap = {{"192.0.2.1", {}}, {"192.0.2.4", {"203.0.113.1", "203.0.113.2"}}};
  settings.publicResolvers = {"127.0.0.53"};
  ApplyNetworkSettings(settings);
  EXPECT_EQ(PublicDnsServers(), settings.publicResolvers);
  EXPECT_EQ(GetSpareTable().OperatorResolvers(), responder.address());
  // A marker with an empty list is stored with the default spare list, joined with ';'.
  EXPECT_EQ(GetSpareTable().NetworkMap().at("192.0.2.1"), "198.51.100.1;198.51.100.2");

  CMessageLoop loop;
  InitMainThreadDispatcher(&loop);
  struct Row {
    const char* name;
    std::vector<std::string> answer;
    std::string expected;
  };
  // An answer with two addresses falls back to the default list, even though one of them is a
  // marker.
  const std::vector<Row> rows = {
      {"one marker", {"192.0.2.4"}, "203.0.113.1;203.0.113.2"},
      {"marker of the default list", {"192.0.2.1"}, "198.51.100.1;198.51.100.2"},
      {"two addresses", {"192.0.2.4", "192.0.2.1"}, "198.51.100.1;198.51.100.2"},
      {"unknown address", {"192.0.2.99"}, "198.51.100.1;198.51.100.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reapplied for every row, so the table starts again from the same configuration.
    ApplyNetworkSettings(settings);
    DnsBehaviour answer;
    answer.addresses = row.answer;
    ASSERT_TRUE(responder.Set("probe.cdn.test", answer));
    LogCapture log;
    ASSERT_TRUE(StartSpareAddressLookup());
    ASSERT_TRUE(RunLoopUntil(
        loop, [&log] { return log.Text().find("OnSpareDNSResult 解析成功") != std::string::npos; }, 10000));
    EXPECT_EQ(GetSpareTable().CurrentSpareList(), row.expected);
  }
  ShutdownMainThreadDispatcher();
  SetPublicDnsServers(savedServers);
  ASSERT_FALSE(responder.Queries().empty());
  EXPECT_EQ(responder.Queries()[0].name, "probe.cdn.test");
}

}  // namespace
}  // namespace nrob::test
