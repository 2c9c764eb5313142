#pragma once

// Small in-process servers on 127.0.0.1 for answers the fault server does not
// make. Each runs its own thread, stopped and joined by its destructor.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace nrob::test {

// A listening TCP socket on 127.0.0.1 at a free port, written to `port`;
// with `receiveBuffer` > 0 its receive buffer is set first (a slow reader then
// holds the sender back sooner). -1 on failure, with a test failure added.
int ListenOnLoopback(uint16_t& port, int receiveBuffer = 0);

// Answers every connection with the same bytes once the request head is in,
// then closes.
class CannedReplyServer {
 public:
  explicit CannedReplyServer(std::string reply);
  ~CannedReplyServer();
  CannedReplyServer(const CannedReplyServer&) = delete;
  CannedReplyServer& operator=(const CannedReplyServer&) = delete;

  std::string Url(const std::string& path) const;
  int connections() const { return connections_; }

 private:
  void Serve();

  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace nrob::test
