#pragma once

// Real servers on loopback for the transport and engine tests, started and
// stopped by the tests themselves: Debian's nginx serving a folder (with range
// support and an optional TLS listener), our own fault server
// (fault_server.py), whose behaviour each request chooses by its query, and
// our own receiver for the download log upload (log_receiver.py), which checks
// each signed post and records it.
//
// Every server is a child process of the test. It is started from the test's
// own thread, stopped by its own pid (SIGTERM, SIGKILL after a grace period)
// and never outlives the test process: nginx gets SIGTERM when the thread that
// started it exits, the fault server and the log receiver exit when their
// stdin pipe closes. Only 127.0.0.x addresses are ever used. Every wait has a
// limit.
//
// The fault server's file: byte i of every path is (i * 131 + i / 65536) % 251,
// whatever the path, for the file size chosen by "size=N" (default 1 MiB).
// FaultBody() gives the same bytes so tests can verify what they received.
// Query parameters choose the behaviour and combine freely (details at the
// top of fault_server.py): size=N, ignore_range=1, status=C, redirect=C&to=U,
// stall_after=N, headers_then_nothing=1, close_after=N, length=N|none,
// chunked=1, rate=R (bytes/s), delay_first=D (ms), bad_status=1,
// bad_header=1, many_headers=N, lower_headers=1, fail_first=N. A bad parameter
// value gets 400.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace nrob::test {

// True once addr:port accepts a TCP connection; polls every 10 ms up to timeoutMs.
bool WaitForPort(const std::string& addr, uint16_t port, int timeoutMs = 10000);
// A TCP port that is free on all of 127.0.0.1..3 right now (bind to port 0 and
// read it back). Another process may take it before the caller binds it; the
// servers here retry with a new port when that happens. 0 on failure.
uint16_t FreePort();

// Bytes [offset, offset + length) of the fault server's file.
std::string FaultBody(uint64_t offset, uint64_t length);

// `text` as a query value: letters, digits and "-._" stay, every other byte
// becomes "%XX" (for the fault server's "to=" of a redirect).
std::string QueryEncode(const std::string& text);

// The answer to one raw exchange over a fresh TCP connection.
struct RawReply {
  bool connected = false;  // the connection was made and the request sent
  bool closed = false;     // the peer closed (EOF or reset); false = stopped by a time limit
  std::string bytes;       // everything received, headers and body as sent
  int firstByteMs = -1;    // milliseconds from sending the request to the first byte; -1 = none
  // The part of `bytes` before / after the first blank line ("" when absent).
  std::string Head() const;
  std::string Body() const;
};
// Sends `request` verbatim to addr:port and reads until the peer closes, no
// byte arrives for idleMs, or totalMs pass. For faults a client library would
// hide: malformed status lines, stalls, early closes.
RawReply RawExchange(const std::string& addr, uint16_t port, const std::string& request, int idleMs = 20000,
                     int totalMs = 60000);

class NginxServer {
 public:
  struct Options {
    std::string root;  // folder served (range requests supported); required
    std::vector<std::string> addresses = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    // Also listen with TLS (HTTP/2 offered, HTTP/1.1 allowed) on httpsPort() with a
    // certificate from a fresh test CA.
    bool https = false;
    // The TLS port; 0 = a free one. A fixed one: 443 for a redirect to an
    // https URL that names no port.
    uint16_t httpsPort = 0;
    std::string hostName = "dl.nrob.test";  // the certificate's name (SAN DNS) and server_name
    // The http port; 0 = a free one. A fixed one (80) for URLs that name no
    // port, in a network namespace of the test's own.
    uint16_t httpPort = 0;
    // nginx directives added to the server block (locations, returns).
    std::string extraConfig{};
  };
  NginxServer() = default;
  ~NginxServer();  // Stop()
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes the config (and with https the CA and server certificate) into a
  // fresh temp folder, runs nginx in the foreground as a child and waits for
  // every listener. False with error() set (and printed to stderr) on failure;
  // a server already running is stopped first.
  bool Start(const Options& options);
  // SIGTERM to its pid (then SIGKILL after 5 s), waitpid, remove the temp folder.
  // Harmless when not running.
  void Stop();
  uint16_t port() const { return port_; }            // http port (same on every address)
  uint16_t httpsPort() const { return httpsPort_; }  // 0 without https
  // PEM of the test CA that signed the server certificate ("" without https).
  const std::string& caFile() const { return caFile_; }
  // "http://127.0.0.1:<port>/<path>"; a leading '/' in path is not doubled.
  std::string Url(const std::string& path, const std::string& address = "127.0.0.1") const;
  // "https://<hostName>:<httpsPort>/<path>"; the name resolves nowhere, so
  // clients pin it to one of the addresses.
  std::string HttpsUrl(const std::string& path) const;
  int pid() const { return pid_; }
  // The access log text, one line per request:
  // <server addr> <remote addr> "<request line>" range="<Range>" host="<Host>" <status> <body bytes>
  std::string AccessLog() const;
  // Why the last Start failed ("" after a success).
  const std::string& error() const { return error_; }

 private:
  bool StartOnce(const Options& options, bool* retryWithNewPorts);
  bool MakeCertificates(const Options& options);
  bool Fail(const std::string& why);

  std::string dir_;  // temp folder with config, logs, certificates; "" when stopped
  std::string caFile_;
  std::string hostName_;
  std::string error_;
  int pid_ = -1;
  uint16_t port_ = 0;
  uint16_t httpsPort_ = 0;
};

struct RecordedRequest {
  std::string method, path, query;  // path without the query; query without "?"; neither percent-decoded
  std::string range, host;          // the Range and Host header values ("" when absent)
  std::map<std::string, std::string> headers;  // names lower-cased; repeated names joined with ", "
  std::string body;                            // raw request body (multipart forms included; de-chunked)
  std::string localAddress;                    // the 127.0.0.x address the connection arrived on
};

class FaultServer {
 public:
  FaultServer() = default;
  ~FaultServer();  // Stop()
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // python3 tests/servers/fault_server.py, listening on `address`; the server
  // picks a free port and reports it on stdout. False with error() set (and
  // printed to stderr) on failure; a server already running is stopped first.
  bool Start(const std::string& address = "127.0.0.1");
  // Or on several addresses at once (one listening socket per address, same port).
  bool Start(const std::vector<std::string>& addresses);
  // Start({"127.0.0.1", "127.0.0.2"}) would otherwise be ambiguous: two
  // string literals also make a std::string from an iterator pair.
  bool Start(std::initializer_list<std::string> addresses) {
    return Start(std::vector<std::string>(addresses));
  }
  void Stop();  // SIGTERM to its pid, waitpid; harmless when not running
  uint16_t port() const { return port_; }
  // "http://<address>:<port>/<pathAndQuery>"; a leading '/' is not doubled.
  std::string Url(const std::string& pathAndQuery, const std::string& address = "127.0.0.1") const;
  // Every request so far, in arrival order (a request is recorded once its
  // body is read, before its answer starts). A failure to fetch the recording
  // fails the running test and returns an empty list.
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  int pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why);

  std::vector<std::string> addresses_;
  std::string error_;
  int pid_ = -1;
  int stdinFd_ = -1;  // write end of the server's stdin; closing it makes the server exit
  uint16_t port_ = 0;
};

// One post the log receiver judged (see log_receiver.py for every rule).
struct ReceivedPost {
  std::string method;                          // "POST"; anything else was rejected as "not a POST"
  std::string path;                            // as sent, query included
  std::vector<std::string> fields;             // the form's part names in order ({} when not a form)
  std::string sign;                            // the "sign" value as sent
  std::string expectedSign;                    // MD5 hex (lower case) of key + data; "" without both fields
  std::string data;                            // the "data" value, UTF-8 (invalid bytes became U+FFFD)
  bool signOk = false;                         // sign == expectedSign, byte for byte
  bool dataIsArray = false;                    // data is JSON with an array at the top
  bool accepted = false;                       // signOk && dataIsArray (and a well-formed form)
  std::string reason;                          // why it was rejected; "" when accepted
  bool closed = false;                         // closed without an answer (Mode::closeFirst)
  int status = 0;                              // the status answered; 0 when closed
  std::map<std::string, std::string> headers;  // names lower-cased; repeated names joined with ", "
  int64_t timeMs = 0;                          // arrival, milliseconds after the receiver started
};

// The receiver for the download log upload: a multipart/form-data POST of
// "sign" (MD5 hex of key + data) and "data" (a UTF-8 JSON array). A post
// whose sign verifies and whose data is a JSON array gets 200
// {"code":0,"msg":"ok"}; any other gets 400 {"code":400,"msg":"<reason>"}.
// Every path but the receiver's control paths (/__mode, /__posts, /__clear)
// takes posts. Connections stay open between posts unless the client closes.
class LogReceiver {
 public:
  LogReceiver() = default;
  ~LogReceiver();  // Stop()
  LogReceiver(const LogReceiver&) = delete;
  LogReceiver& operator=(const LogReceiver&) = delete;

  // python3 tests/servers/log_receiver.py checking signs with `key`, listening
  // on address:port (0 = a free port). False with error() set (and printed to
  // stderr) on failure; a receiver already running is stopped first.
  bool Start(const std::string& key, const std::string& address = "127.0.0.1", uint16_t port = 0);
  void Stop();  // closes its stdin, SIGTERM to its pid, waitpid; harmless when not running
  uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // "http://<address>:<port><path>"; a missing leading '/' is added.
  std::string Url(const std::string& path = "/api/ob/data/rece_download_data") const;

  // How the receiver answers the posts that follow.
  struct Mode {
    int delayMs = 0;     // wait this long after reading a post before answering (or closing)
    int status = 0;      // 200-599: answer it with the body "error <status>" instead; 0 = the verdict
    int closeFirst = 0;  // close the next N posts' connections without an answer (they are recorded)
  };
  // Replaces the whole mode. False (and the running test fails) when the receiver refused it.
  bool SetMode(const Mode& mode);
  // Every post so far, in arrival order (recorded once its body is read, before
  // its answer). A failure to fetch the recording fails the running test and
  // returns an empty list.
  std::vector<ReceivedPost> Posts() const;
  void ClearPosts();  // the mode stays
  const std::string& error() const { return error_; }

 private:
  bool Fail(const std::string& why);

  std::string address_;
  std::string error_;
  int pid_ = -1;
  int stdinFd_ = -1;  // write end of the receiver's stdin; closing it makes the receiver exit
  uint16_t port_ = 0;
};

}  // namespace nrob::test
