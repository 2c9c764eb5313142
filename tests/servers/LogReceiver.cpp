// The fixture side of log_receiver.py: starts it, learns its port from the
// first line it prints, sets its mode and reads its recording over HTTP.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>

#include "servers/ScriptServer.h"
#include "servers/TestServers.h"

namespace nrob::test {

// Destruction stops the receiver's child process.
LogReceiver::~LogReceiver() { Stop(); }

bool LogReceiver::Fail(const std::string& why) {
  error_ = why;
  fprintf(stderr, "LogReceiver: %s\n", why.c_str());
  return false;
}

// The address and a non-empty key are checked before spawning. The requested port goes to the
// script as given, and the port it actually reports comes back into port_ through
// StartScriptServer.
bool LogReceiver::Start(const std::string& key, const std::string& address, uint16_t port) {
  Stop();
  error_.clear();
  if (!IsLoopback(address)) return Fail("not a loopback address: \"" + address + "\"");
  if (key.empty()) return Fail("no key to check signs with");
  std::vector<std::string> argv = {NROB_PYTHON3, NROB_LOG_RECEIVER_PY, "--watch-stdin", "--address", address,
                                   "--port",     std::to_string(port), "--key",         key};
  std::string why;
  if (!StartScriptServer(argv, {address}, &pid_, &stdinFd_, &port_, &why)) return Fail(why);
  // address_ is set only after a successful start, so Url and the control requests use it only
  // while pid_ is positive.
  address_ = address;
  return true;
}

void LogReceiver::Stop() {
  StopScriptServer(&pid_, &stdinFd_);
  port_ = 0;
  address_.clear();
}

std::string LogReceiver::Url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + (path.starts_with('/') ? "" : "/") + path;
}

// Sends the mode as compact JSON in a POST to /__mode. Any status other than HTTP/1.1 200 fails
// the test, and the full raw reply is logged.
bool LogReceiver::SetMode(const Mode& mode) {
  if (pid_ <= 0) {
    ADD_FAILURE() << "LogReceiver::SetMode: the receiver is not running";
    return false;
  }
  Json::Value request(Json::objectValue);
  request["delay_ms"] = mode.delayMs;
  request["status"] = mode.status;
  request["close_first"] = mode.closeFirst;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  RawReply reply = ControlRequest(address_, port_, "POST", "/__mode", Json::writeString(writer, request));
  if (!reply.Head().starts_with("HTTP/1.1 200 ")) {
    ADD_FAILURE() << "LogReceiver::SetMode: refused: " << reply.bytes;
    return false;
  }
  return true;
}

std::vector<ReceivedPost> LogReceiver::Posts() const {
  std::vector<ReceivedPost> posts;
  if (pid_ <= 0) {
    ADD_FAILURE() << "LogReceiver::Posts: the receiver is not running";
    return posts;
  }
  Json::Value root;
  std::string errors;
  // The posts recording must be a JSON array; otherwise the test fails and an empty list is
  // returned.
  if (!JsonReply(ControlRequest(address_, port_, "GET", "/__posts"), &root, &errors) || !root.isArray()) {
    ADD_FAILURE() << "LogReceiver::Posts: bad recording: " << errors;
    return posts;
  }
  for (const Json::Value& item : root) {
    // Non-object entries are skipped.
    if (!item.isObject()) continue;
    ReceivedPost post;
    post.method = item["method"].asString();
    post.path = BytesFromJson(item["path"]);
    // Field names are kept in the order the recording lists them.
    for (const Json::Value& name : item["fields"]) post.fields.push_back(name.asString());
    post.sign = BytesFromJson(item["sign"]);
    post.expectedSign = item["expected_sign"].asString();
    post.data = item["data"].asString();  // real text, not bytes as code points
    post.signOk = item["sign_ok"].asBool();
    post.dataIsArray = item["data_is_array"].asBool();
    post.accepted = item["accepted"].asBool();
    post.reason = item["reason"].asString();
    post.closed = item["closed"].asBool();
    post.status = item["status"].asInt();
    // Read as 64 bits so that a large millisecond value is not truncated.
    post.timeMs = item["time_ms"].asInt64();
    const Json::Value& headers = item["headers"];
    for (const std::string& name : headers.getMemberNames()) {
      post.headers[BytesFromJson(Json::Value(name))] = BytesFromJson(headers[name]);
    }
    posts.push_back(std::move(post));
  }
  return posts;
}

void LogReceiver::ClearPosts() {
  if (pid_ <= 0) {
    ADD_FAILURE() << "LogReceiver::ClearPosts: the receiver is not running";
    return;
  }
  RawReply reply = ControlRequest(address_, port_, "POST", "/__clear");
  if (!reply.Head().starts_with("HTTP/1.1 200 ")) {
    // A refusal is reported with the whole raw reply, head and body.
    ADD_FAILURE() << "LogReceiver::ClearPosts: the receiver did not clear: " << reply.bytes;
  }
}

}  // namespace nrob::test
