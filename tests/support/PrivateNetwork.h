#pragma once

// A network namespace of the test process's own, with only its loopback
// interface up: servers in it may take fixed ports (80, 443, 53) that the
// machine's own services or a parallel test would otherwise hold, and no
// packet leaves it. Only the thread that enters it, and the threads and
// children it starts afterwards, are inside: enter it before the first
// thread starts (at load time, see NROB_PRIVATE_NETWORK_AT_LOAD).
//
// Needs root (CAP_SYS_ADMIN); without it the tests that need the namespace
// skip with the reason.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nrob::test {

struct PrivateNetwork {
  bool entered = false;
  std::string why;  // why not, when not entered
};

inline PrivateNetwork EnterPrivateNetwork() {
  PrivateNetwork result;
  if (unshare(CLONE_NEWNET) != 0) {
    result.why = std::string("cannot make a network namespace (needs root): ") + strerror(errno);
    return result;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.why = std::string("socket: ") + strerror(errno);
    return result;
  }
  ifreq request{};
  strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) result.why = std::string("cannot bring up lo: ") + strerror(errno);
  close(fd);
  result.entered = up;
  return result;
}

}  // namespace nrob::test

// The namespace the whole test binary runs in, entered while the program
// loads (before main and before any thread).
#define NROB_PRIVATE_NETWORK_AT_LOAD(name) \
  const ::nrob::test::PrivateNetwork name = ::nrob::test::EnterPrivateNetwork()
