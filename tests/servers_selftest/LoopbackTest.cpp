/*
 * Checks the loopback helpers the test servers rely on: WaitForPort against a listener of the
 * test's own, FreePort across the three loopback addresses, FaultBody's byte pattern, and
 * RunCommand's exit code, merged output and timeout.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"

namespace nrob::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A listening socket of the test's own on addr:port (0 = any); never accepts,
// the backlog takes the probes.
class Listener {
 public:
  // With port 0 the kernel picks the port, read back by getsockname; if any step fails, port_
  // stays 0, which the tests assert against.
  explicit Listener(const std::string& addr, uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &address.sin_addr);
    socklen_t len = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), len) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(WaitForPortTest, TrueAtOnceForAListenerAndFalseAfterItsTimeoutOtherwise) {
  Listener listener("127.0.0.2");
  ASSERT_NE(listener.port(), 0);
  EXPECT_TRUE(WaitForPort("127.0.0.2", listener.port(), 1000));
  // The same port on another address has nothing behind it.
  auto start = SteadyClock::now();
  EXPECT_FALSE(WaitForPort("127.0.0.3", listener.port(), 300));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 20000);  // bounded, with room for a loaded machine
  EXPECT_FALSE(WaitForPort("not-an-address", listener.port(), 100));
}

TEST(WaitForPortTest, SeesAListenerThatComesUpWhileWaiting) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  std::unique_ptr<Listener> late;
  // The listener appears 200 ms into a 30 s wait, so WaitForPort must keep probing; late is read
  // only after join.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    late = std::make_unique<Listener>("127.0.0.1", port);
  });
  bool seen = WaitForPort("127.0.0.1", port, 30000);
  opener.join();
  // If another process bound the freed port first, late->port() is 0 and the failure is reported
  // here, not as a WaitForPort failure.
  ASSERT_NE(late->port(), 0) << "another process took the port";
  EXPECT_TRUE(seen);
}

TEST(FreePortTest, PortCanBeBoundOnAllThreeAddresses) {
  uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  for (const char* addr : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    Listener listener(addr, port);
    EXPECT_EQ(listener.port(), port) << addr;
  }
}

TEST(FaultBodyTest, FollowsThePatternAcrossBlockBoundaries) {
  struct Row {
    uint64_t index;
    unsigned char byte;
  };
  // The rows expect byte i to be (i*131 + i/65536) % 251; e.g. index 65536 gives (8585216 + 1) %
  // 251 = 13.
  const Row rows[] = {
      {0, 0},
      {1, 131},
      {2, 262 % 251},
      {65535, (65535ull * 131) % 251},
      {65536, (65536ull * 131 + 1) % 251},
      {5ull << 32, ((5ull << 32) * 131 + (5ull << 16)) % 251},
  };
  for (const Row& row : rows) {
    std::string one = FaultBody(row.index, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(static_cast<unsigned char>(one[0]), row.byte) << "byte " << row.index;
  }
  // A slice is the same bytes wherever it is cut.
  std::string whole = FaultBody(65000, 2000);
  // Offset 536 of a slice starting at 65000 is index 65536, just past the boundary.
  EXPECT_EQ(whole.substr(536, 100), FaultBody(65536, 100));
  EXPECT_TRUE(FaultBody(7, 0).empty());
}

TEST(RunCommandTest, ExitCodeOutputAndTimeout) {
  std::string output;
  // stderr is merged into the output in the order it was written.
  EXPECT_EQ(RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}, &output), 3);
  EXPECT_EQ(output, "out\nerr\n");
  EXPECT_EQ(RunCommand({"no-such-program-nrob"}, nullptr), -1);
  auto start = SteadyClock::now();
  // The third argument is a timeout in ms; a run cut off by it returns -1, as does a program that
  // cannot start.
  EXPECT_EQ(RunCommand({"sleep", "30"}, nullptr, 200), -1);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace nrob::test
