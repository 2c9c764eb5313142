/*
 * Starts NginxServer over a folder holding a 300000-byte FaultBody file and fetches that file with
 * curl on each loopback address. The tests check whole and ranged downloads, the access log line
 * of each ranged request, the HTTPS certificate from the test CA, what Stop removes, and that bad
 * options make Start fail with an error. Curl returns the HTTP status, or curl's exit code and
 * message when curl itself failed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"
#include "support/TempDir.h"

namespace nrob::test {
namespace {

const char* const kAddresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
const size_t kFileSize = 300000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class NginxServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file holds FaultBody from index 0, so the range a-b must equal FaultBody(a, b - a + 1).
    std::ofstream(root_.Join("pkg.bin"), std::ios::binary) << FaultBody(0, kFileSize);
    options_.root = root_.path();
  }

  // Runs curl with `args`, the body going to a file; the HTTP status, or
  // "curl <exit code>: <message>" when curl failed.
  std::string Curl(std::vector<std::string> args, std::string* body) {
    std::string out = scratch_.Join("body");
    unlink(out.c_str());
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "60", "-o", out, "-w", "%{http_code}"});
    std::string output;
    int code = RunCommand(args, &output);
    *body = ReadFile(out);
    // e.g. a refused certificate gives "curl 60: ...", which the tests match as a prefix with
    // rfind(prefix, 0) == 0.
    return code == 0 ? output : "curl " + std::to_string(code) + ": " + output;
  }

  TempDir root_{"nrob-nginx-root-"};
  TempDir scratch_{"nrob-nginx-out-"};
  NginxServer::Options options_;
  NginxServer server_;
};

TEST_F(NginxServerTest, ServesTheFileWholeAndByRangeOnEveryAddress) {
  ASSERT_TRUE(server_.Start(options_)) << server_.error();
  // Without options_.https there is no HTTPS port and no CA file.
  EXPECT_EQ(server_.httpsPort(), 0);
  EXPECT_EQ(server_.caFile(), "");
  for (const char* address : kAddresses) {
    SCOPED_TRACE(address);
    std::string body;
    EXPECT_EQ(Curl({server_.Url("pkg.bin", address)}, &body), "200");
    EXPECT_TRUE(body == FaultBody(0, kFileSize)) << body.size() << " bytes";
    // Ranges are inclusive: 70000-70999 is 1000 bytes, answered with 206.
    EXPECT_EQ(Curl({"-r", "70000-70999", server_.Url("/pkg.bin", address)}, &body), "206");
    EXPECT_TRUE(body == FaultBody(70000, 1000)) << body.size() << " bytes";
  }
  std::string body;
  EXPECT_EQ(Curl({server_.Url("missing.bin")}, &body), "404");

  std::string log = server_.AccessLog();
  for (const char* address : kAddresses) {
    std::string line = std::string(address) +
                       " 127.0.0.1 \"GET /pkg.bin HTTP/1.1\" range=\"bytes=70000-70999\" host=\"" + address +
                       ":" + std::to_string(server_.port()) + "\" 206 1000";
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nnot in\n" << log;
  }
}

TEST_F(NginxServerTest, HttpsListenerUsesACertificateFromTheTestCa) {
  options_.https = true;
  ASSERT_TRUE(server_.Start(options_)) << server_.error();
  ASSERT_NE(server_.httpsPort(), 0);
  ASSERT_NE(server_.httpsPort(), server_.port());
  ASSERT_TRUE(ReadFile(server_.caFile()).starts_with("-----BEGIN CERTIFICATE-----"));
  std::string https = std::to_string(server_.httpsPort());
  // Nothing resolves dl.nrob.test; --resolve pins it to each address, so curl connects there but
  // still checks the certificate against that name.
  EXPECT_EQ(server_.HttpsUrl("/pkg.bin"), "https://dl.nrob.test:" + https + "/pkg.bin");

  std::string body;
  for (const char* address : kAddresses) {
    SCOPED_TRACE(address);
    std::string pin = "dl.nrob.test:" + https + ":" + address;
    EXPECT_EQ(
        Curl({"--cacert", server_.caFile(), "--resolve", pin, "-r", "5-104", server_.HttpsUrl("pkg.bin")},
             &body),
        "206");
    EXPECT_TRUE(body == FaultBody(5, 100));
    // The addresses are in the certificate too.
    EXPECT_EQ(Curl({"--cacert", server_.caFile(), "-r", "0-9",
                    "https://" + std::string(address) + ":" + https + "/pkg.bin"},
                   &body),
              "206");
  }
  // Verification is real: without the CA, or for another name, curl refuses (60: peer certificate).
  std::string pin = "dl.nrob.test:" + https + ":127.0.0.1";
  // Without --cacert, curl does not trust the test CA.
  EXPECT_EQ(Curl({"--resolve", pin, server_.HttpsUrl("pkg.bin")}, &body).rfind("curl 60:", 0), 0u);
  std::string other = "other.nrob.test:" + https + ":127.0.0.1";
  EXPECT_EQ(Curl({"--cacert", server_.caFile(), "--resolve", other,
                  "https://other.nrob.test:" + https + "/pkg.bin"},
                 &body)
                .rfind("curl 60:", 0),
            0u);
}

TEST_F(NginxServerTest, StopEndsTheProcessAndRemovesItsFolder) {
  options_.https = true;
  options_.addresses = {"127.0.0.2"};
  ASSERT_TRUE(server_.Start(options_)) << server_.error();
  EXPECT_FALSE(WaitForPort("127.0.0.1", server_.port(), 100));
  std::string ca = server_.caFile();
  uint16_t port = server_.port();
  ASSERT_GT(server_.pid(), 0);
  // After Stop, the pid is -1, the port is closed, the CA file is gone and the access log reads
  // empty.
  server_.Stop();
  EXPECT_EQ(server_.pid(), -1);
  EXPECT_FALSE(WaitForPort("127.0.0.2", port, 100));
  EXPECT_NE(access(ca.c_str(), F_OK), 0);
  EXPECT_EQ(server_.AccessLog(), "");
  server_.Stop();  // twice is harmless
}

TEST_F(NginxServerTest, BadOptionsFailWithAReason) {
  struct Row {
    const char* what;
    NginxServer::Options options;
  };
  std::vector<Row> rows;
  // Each row copies options_ and changes one thing; only the unchanged first row may start, and
  // every other row must fail with an error and no process.
  rows.push_back({"control row", options_});
  rows.push_back({"missing root", options_});
  rows.back().options.root = root_.Join("missing");
  rows.push_back({"root that would change the config", options_});
  rows.back().options.root = root_.path() + "\"; }";
  rows.push_back({"address off loopback", options_});
  rows.back().options.addresses = {"127.0.0.1", "192.0.2.1"};
  rows.push_back({"no address", options_});
  rows.back().options.addresses.clear();
  rows.push_back({"host name with a space", options_});
  rows.back().options.hostName = "dl nrob";
  for (const Row& row : rows) {
    bool control = &row == &rows.front();
    EXPECT_EQ(server_.Start(row.options), control) << row.what << ": " << server_.error();
    EXPECT_EQ(server_.error().empty(), control) << row.what;
    EXPECT_EQ(server_.pid() > 0, control) << row.what;
  }
}

}  // namespace
}  // namespace nrob::test
