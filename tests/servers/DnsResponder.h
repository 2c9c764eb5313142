#pragma once

// Our DNS responder for the tests (dns_server.py): UDP port 53 of one
// loopback address, answering each name as the test configures it and
// recording every query it receives.
//
// The responder is a child process of the test, started from the test's
// thread and stopped by its pid. Its stdin pipe is both its control channel
// and its lifetime: it exits when the pipe closes, so it never outlives the
// test process. Several test binaries may run at once: by default it takes a
// free random 127.53.x.y address. Binding port 53 needs root (or
// CAP_NET_BIND_SERVICE); tests skip with CanBindDnsPort()'s reason otherwise.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob::test {

// How the responder answers one name.
struct DnsBehaviour {
  enum class Kind {
    kAnswer,         // the records below
    kSilence,        // no datagram at all
    kGarbage,        // our id followed by bytes that are no DNS message
    kRcode,          // the answer, records included, with response code `rcode`
    kTruncated,      // the answer, records included, with the TC bit
    kWrongId,        // the answer with another id
    kWrongQuestion,  // the answer to another name ("other.<name>")
    kWrongPort,      // the answer, sent from another port of the address
    kWrongAddress,   // the answer, sent from port 53 of another loopback address
    kRaw,            // the bytes of `raw`, the query's id written over the first two
  };
  Kind kind = Kind::kAnswer;
  std::vector<std::string> addresses;  // A records in this order, owned by the last name of the chain
  std::vector<std::string> cnames;     // CNAME chain: the name -> cnames[0] -> cnames[1] ...
  bool compress = true;                // compression pointers for names written before (suffixes too)
  bool authoritative = false;          // AA bit
  int rcode = 2;                       // kRcode's response code (2 = SERVFAIL, 3 = NXDOMAIN)
  bool thenAnswer = false;             // after the datagram of `kind`, also send the right answer
  int delayMs = 0;                     // wait before answering
  std::string raw;                     // kRaw's bytes
};

// One query as received.
struct DnsQueryRecord {
  std::string name;  // dotted, as asked
  std::string from;  // "address:port" of the sender
  uint16_t id = 0;
  uint16_t type = 0;
};

class DnsResponder {
 public:
  DnsResponder() = default;
  ~DnsResponder();  // Stop()
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // True when this process may bind UDP port 53 on loopback; otherwise false
  // with the reason in *why (for GTEST_SKIP).
  static bool CanBindDnsPort(std::string* why);

  // Starts python3 dns_server.py on `address` (a 127.x.y.z address), or on a
  // free random 127.53.x.y when it is empty. False with error() set (and
  // printed to stderr) on failure; a responder already running is stopped
  // first. At start every name gets NXDOMAIN.
  bool Start(const std::string& address = "");
  // Closes the control pipe, SIGTERM to its pid, waitpid. Harmless when not running.
  void Stop();

  // How to answer `name` (any case) from now on / every name without a rule.
  // A failure fails the running test and returns false.
  bool Set(const std::string& name, const DnsBehaviour& behaviour);
  bool SetDefault(const DnsBehaviour& behaviour);
  // Every query so far, in arrival order. A failure fails the running test
  // and returns an empty list.
  std::vector<DnsQueryRecord> Queries();
  void ClearQueries();

  const std::string& address() const { return address_; }
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why);
  // Sends one control line and reads its reply line into *reply (JSON text).
  bool Control(const std::string& request, std::string* reply);
  bool ReadLine(int limitMs, std::string* line);

  std::string address_;
  std::string error_;
  std::string pending_;  // bytes read from the responder's stdout after the last line
  int pid_ = -1;
  int stdinFd_ = -1;   // write end of its stdin
  int stdoutFd_ = -1;  // read end of its stdout
};

}  // namespace nrob::test
