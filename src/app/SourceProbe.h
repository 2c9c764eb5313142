#pragma once

// The question nrdl asks every source before anything is written: one byte,
// "Range: bytes=0-0", whose answer must be "206" with "Content-Length: 1" and
// "Content-Range: bytes 0-0/N"; N is the file's size. The sources are asked
// at once, each with the request the download engine would make of it (user
// agent, CA bundle setting, redirects to http and https only, a spare address
// pinned with connect-to "host::address:"), so what fails here would fail in
// the engine.
//
// Outcomes use the engine's (kind, code) pairs, so one function puts the
// probe's and the engine's failures into words.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// The probe's own outcome (kind 3): a 206 whose Content-Range total is "*".
// The engine cannot download a file of unknown size.
inline constexpr int32_t kProbeCodeNoSize = 2010;

// Words for an outcome as the engine's peers and tasks and the probe give it:
// "HTTP 404 Not Found", "server ignores ranges", "connection closed before
// the announced length", "every source failed", ... Curl's code 7 reads
// "cannot connect": only the probe knows when it was a refusal.
std::string OutcomeWords(int32_t kind, int32_t code);

struct ProbeTarget {
  std::string url;
  // "" = reached by the URL's host name; otherwise the address the URL's host
  // is pinned to, as the engine pins a spare-address source.
  std::string pinAddress;
};

struct ProbeResult {
  bool ok = false;
  int64_t size = -1;  // the total the server states; only when ok
  // Why not, when not ok.
  int32_t kind = 0;
  int32_t code = 0;
  bool refused = false;      // curl's 7 was a refused connection
  std::string serverReason;  // the status line's reason, escaped, for a status of no known words
  std::string where;         // "address:port" that answered or was connected to; "" when none
  // When nothing answered: "host:port" tried (the pinned address for a spare),
  // or the host alone when its name did not resolve.
  std::string tried;
  // A redirect that failed to be followed: its target, escaped ("" otherwise).
  std::string redirectedTo;
};

// Asks every target at once and waits for the answers (at most 5 s to
// connect and 15 s in all); once one target has answered well the others get
// 2 s more, then count as timed out. One result per target, in the same order.
std::vector<ProbeResult> ProbeSources(const std::vector<ProbeTarget>& targets);

// A failed result in words, naming where it came from: "HTTP 404 Not Found
// from 127.0.0.1:8080", "malformed answer from 127.0.0.1:8080", "connection
// refused (127.0.0.1:9)", "name not resolved (dl.example.test)".
std::string ProbeWords(const ProbeResult& result);

}  // namespace nrob
