/*
 * Runs a one-thread HTTP stub on 127.0.0.1. The constructor listens on a free port and starts
 * Serve, which handles one connection at a time: it reads until the blank line that ends the
 * request head, sends the fixed reply and closes. The destructor sets stop_, then shuts down the
 * listening socket so that a blocked accept fails and Serve returns before the join.
 */
#include "servers/CannedReplyServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nrob::test {

int ListenOnLoopback(uint16_t& port, int receiveBuffer) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The buffer size is set before bind and listen, so accepted connections start with it.
  if (fd >= 0 && receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The zeroed port lets the kernel pick a free one, and getsockname reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

CannedReplyServer::CannedReplyServer(std::string reply) : reply_(std::move(reply)) {
  fd_ = ListenOnLoopback(port_);
  // No thread is started when listening failed; the destructor checks joinable.
  if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
}

CannedReplyServer::~CannedReplyServer() {
  stop_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes accept
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string CannedReplyServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedReplyServer::Serve() {
  while (!stop_) {
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    ++connections_;
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      // A client that closes or fails early still gets the reply.
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    (void)!send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(client);
  }
}

}  // namespace nrob::test
