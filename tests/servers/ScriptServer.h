#pragma once

// What the fixtures of our own Python servers (fault_server.py,
// log_receiver.py) share: starting one and learning its port, their control
// requests over a fresh connection, and their JSON recordings. Internal to
// tests/servers; tests use the fixtures in TestServers.h.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "servers/TestServers.h"

namespace nrob::test {

// Python starts in well under a second, but sanitizer runs share 2 cores.
inline constexpr int kScriptReadyLimitMs = 30000;
inline constexpr int kScriptControlLimitMs = 30000;

// A 127.x.y.z IPv4 address in dotted form.
bool IsLoopback(const std::string& address);

// Spawns argv (python3, the script, its arguments; the script runs with
// --watch-stdin), reads the port from the first line the server prints and
// waits until every one of `addresses` accepts on it. Sets *pid, *stdinFd (the
// write end of the server's stdin: closing it makes the server exit) and
// *port. False with *error set and nothing left running on failure.
bool StartScriptServer(const std::vector<std::string>& argv, const std::vector<std::string>& addresses,
                       int* pid, int* stdinFd, uint16_t* port, std::string* error);
// Closes *stdinFd, SIGTERM to *pid (SIGKILL after 5 s), waitpid; both become
// -1. Harmless when not running.
void StopScriptServer(int* pid, int* stdinFd);

// "METHOD target" with `body` (Content-Length, Connection: close) to
// address:port over a fresh connection, waiting up to kScriptControlLimitMs.
RawReply ControlRequest(const std::string& address, uint16_t port, const std::string& method,
                        const std::string& target, const std::string& body = "");

// The reply's body parsed as JSON; false with *errors set when the reply is
// not a whole "200" answer or its body is not JSON.
bool JsonReply(const RawReply& reply, Json::Value* root, std::string* errors);

// The fault server's recording carries raw bytes as code points 0-255, which
// jsoncpp hands back as UTF-8. Undoes that: U+0080..U+00FF becomes the single
// byte again. "" for a value that is not a string.
std::string BytesFromJson(const Json::Value& value);

}  // namespace nrob::test
