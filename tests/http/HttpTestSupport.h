#pragma once

// Shared pieces of the transport tests: a fixture with the real main loop,
// dispatcher, curl workshop thread and scheduler; a request that records
// what reaches it; a file output stream; and a canned-reply server for
// header shapes the other servers cannot produce.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/FileEx.h"
#include "core/IBaseStream.h"
#include "core/OBaseStream.h"
#include "core/OBufferStream.h"
#include "http/CurlWorkshop.h"
#include "http/HttpBase.h"
#include "http/HttpMgr.h"
#include "platform/MessageLoop.h"

namespace nrob {
inline void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "(" << outcome.kind << ", " << outcome.code << ")";
}
}  // namespace nrob

namespace nrob::test {

// The main loop with the dispatcher on it, one started workshop (in the
// wait mode the test chooses) and a scheduler of limit 10.
class TransportFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the workshop; SetUp does it in the default mode.
  void StartWorkshop(CCurlWorkshop::WaitMode mode);
  void StopWorkshop();
  // Runs the loop until `done` holds (checked every 10 ms) or `timeoutMs`
  // pass, which fails the test. Returns done().
  bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = 60000);
  // Runs the loop for about `ms` milliseconds.
  void RunFor(uint32_t ms);

  CMessageLoop loop_;
  std::shared_ptr<CCurlWorkshop> workshop_;
  std::unique_ptr<CHttpMgr> mgr_;
};

// A request like the download peer and the command: a fresh transfer per
// start, the body into a stream of the test's choice; it records every
// notification and ends each attempt by stopping itself.
class TestRequest : public CHttpBase {
 public:
  TestRequest(CHttpMgr* mgr, CCurlWorkshop* workshop) : CHttpBase(mgr, workshop) {}
  ~TestRequest() override { Stop(); }

  Outcome Start() override;
  void MarkActive() override;
  void OnRemoved() override { ++removed; }
  void Done(int32_t kind, int32_t code) override;
  void OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) override;
  void OnProgress(int64_t count) override;

  // Set before the start.
  std::function<std::unique_ptr<OBaseStream>()> makeOutput = [] { return std::make_unique<OBufferStream>(); };
  std::unique_ptr<IBaseStream> nextInput;
  bool progress = false;
  bool resume = false;
  std::function<void()> onProgress;  // called after each progress report
  // What arrived.
  std::vector<Outcome> outcomes;   // one per Done, GetError applied to libcurl's code
  std::vector<int32_t> curlCodes;  // the raw libcurl code of each kind-5 Done
  std::vector<int32_t> statuses;
  ProtoValue lastHeaders;
  std::vector<ProtoValue> allHeaders;
  std::string body;  // the memory body at Done
  int started = 0;
  int removed = 0;
  int progressCalls = 0;
  int64_t progressBytes = 0;
  std::string connectedIp;
};

// Writes into a file; failures become error kind 1 with errno.
class FileOutStream : public OBaseStream {
 public:
  explicit FileOutStream(const std::string& path);
  int64_t Write(const void* data, size_t length) override;
  void Close() override;
  void Truncate() override;
  // Write calls so far.
  int writes = 0;

 private:
  CFileEx file_;
};

// Reads `size` bytes, then fails every read: an upload source that breaks.
class FailingInStream : public IBaseStream {
 public:
  explicit FailingInStream(uint64_t size) : size_(size) {}
  int64_t Read(void*, size_t) override { return -1; }
  uint64_t GetSize() override { return size_; }
  void Close() override {}

 private:
  uint64_t size_;
};

// A TCP server on 127.0.0.x that answers every connection with the same
// bytes once the request head has arrived, then closes. Its own thread;
// stopped and joined by the destructor.
class CannedServer {
 public:
  CannedServer(std::string reply, const std::string& address = "127.0.0.1");
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;

 private:
  void Serve();
  std::string reply_;
  std::string address_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends Serve
  uint16_t port_ = 0;
  std::thread thread_;
};

// Bytes [0, size) of a file written by MakePatternFile: byte i = (i * 7 + i / 4093) % 256.
std::string PatternBytes(uint64_t offset, uint64_t length);
// Writes such a file of `size` bytes; false on failure.
bool MakePatternFile(const std::string& path, uint64_t size);
// The whole file, "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace nrob::test
