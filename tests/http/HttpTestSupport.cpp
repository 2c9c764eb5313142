/*
 * Implements the shared transport-test pieces. The fixture installs the dispatcher on its loop,
 * then creates the scheduler and a started curl workshop, and tears them down in reverse.
 * TestRequest builds a fresh transfer from its workshop on each start, records headers, progress
 * and the body, and stops itself in Done. FileOutStream turns CFileEx exceptions into error kind
 * 1. CannedServer answers each connection on its own poll-driven thread. The pattern helpers write
 * and rebuild files whose bytes depend only on their absolute offset.
 */
#include "http/HttpTestSupport.h"
#include "support/RunLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/CurlHttp.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob::test {

namespace {}  // namespace

// The dispatcher is set up first; the scheduler and workshop come after it on the same loop.
void TransportFixture::SetUp() {
  InitMainThreadDispatcher(&loop_);
  mgr_ = std::make_unique<CHttpMgr>();
  StartWorkshop(CCurlWorkshop::WaitMode::kPollWait);
}

// Any running workshop is stopped first, so a test can restart in another wait mode. A failed
// ASSERT returns only from this helper.
void TransportFixture::StartWorkshop(CCurlWorkshop::WaitMode mode) {
  StopWorkshop();
  workshop_ = std::make_shared<CCurlWorkshop>();
  workshop_->SetWaitMode(mode);
  ASSERT_TRUE(workshop_->Init());
  ASSERT_TRUE(workshop_->Start());
}

void TransportFixture::StopWorkshop() {
  if (!workshop_) return;
  workshop_->Stop(UINT32_MAX);
  workshop_->UnInit();
  workshop_.reset();
}

// The workshop is stopped before the scheduler detaches its remaining requests and is destroyed.
// The dispatcher is shut down last, the reverse of SetUp.
void TransportFixture::TearDown() {
  StopWorkshop();
  if (mgr_) mgr_->DetachAll();
  mgr_.reset();
  ShutdownMainThreadDispatcher();
}

bool TransportFixture::RunUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  return RunLoopUntil(loop_, done, timeoutMs);
}

void TransportFixture::RunFor(uint32_t ms) { RunLoopFor(loop_, ms); }

// Releasing the previous transfer gives each attempt a new one. nextInput is moved, so it feeds
// only the next start. Without a workshop only the base start runs.
Outcome TestRequest::Start() {
  if (IsStarted()) return {};
  ReleaseTransfer();
  if (GetWorkshop() != nullptr) {
    CRefPtr<CCurlHttp> transfer = GetWorkshop()->CreateTransfer(GetHttpMgr());
    transfer->SetOutputStream(makeOutput());
    if (nextInput) transfer->SetInputStream(std::move(nextInput));
    transfer->SetProgressEnabled(progress);
    transfer->SetResume(resume);
    SetTransfer(transfer);
  }
  return CHttpBase::Start();
}

void TestRequest::MarkActive() {
  ++started;
  CHttpBase::MarkActive();
}

// Any status outside 300..399, 200 and 206 included, is recorded as an HTTP-kind error. Done reads
// it back through GetError only when the attempt ends with a libcurl code.
void TestRequest::OnHttpCode(int32_t status, const ProtoValue& headers, const std::string& ip) {
  CHttpBase::OnHttpCode(status, headers, ip);
  statuses.push_back(status);
  lastHeaders = headers;
  allHeaders.push_back(headers);
  CHttpBase::MarkActive();  // a status line is activity, not a start
  if (status < 300 || status > 399) RecordError(kOutcomeHttp, status);
}

// Progress counts as activity for the stall clock. onProgress runs after the counters are updated.
void TestRequest::OnProgress(int64_t count) {
  ++progressCalls;
  progressBytes += count;
  CHttpBase::MarkActive();
  if (onProgress) onProgress();
}

// The body is captured only from an OBufferStream, so a file output leaves body empty. The
// transfer is read here, before the Stop at the end.
void TestRequest::Done(int32_t kind, int32_t code) {
  if (CCurlHttp* http = GetHttpTransfer()) {
    if (auto* memory = dynamic_cast<OBufferStream*>(http->GetOutputStream())) body = memory->View();
    connectedIp = http->GetConnectedIp();
  }
  Outcome outcome{kind, code};
  if (kind == kOutcomeCurl) {
    curlCodes.push_back(code);
    RecordError(kind, code);
    outcome = GetError();
  }
  // Clearing the record stops the next attempt from inheriting this attempt's error.
  ClearErrorRecord();
  outcomes.push_back(outcome);
  Stop();
}

// An open failure is kept as error kind 1 with the exception's code.
FileOutStream::FileOutStream(const std::string& path) {
  CFileExException error(0, "");
  if (!file_.Open(path, CFileEx::kAccessWrite | CFileEx::kCreate, &error)) SetLastError(1, error.GetCode());
}

// Returns the full length on success and -1 once CFileEx throws.
int64_t FileOutStream::Write(const void* data, size_t length) {
  ++writes;
  try {
    file_.Write(data, length);
  } catch (const CFileExException& e) {
    SetLastError(1, e.GetCode());
    return -1;
  }
  return static_cast<int64_t>(length);
}

void FileOutStream::Close() {
  try {
    file_.Close();
  } catch (const CFileExException& e) {
    SetLastError(1, e.GetCode());
  }
}

void FileOutStream::Truncate() {
  try {
    file_.SetLength(0);
  } catch (const CFileExException& e) {
    SetLastError(1, e.GetCode());
  }
}

// The zeroed port makes bind pick a free port, which getsockname then reads. If setup fails, the
// test is marked failed, no thread starts and the port stays 0.
CannedServer::CannedServer(std::string reply, const std::string& address)
    : reply_(std::move(reply)), address_(address) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (listenFd_ < 0 || wakeFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 16) != 0) {
    ADD_FAILURE() << "CannedServer: " << strerror(errno);
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread(&CannedServer::Serve, this);
}

// Writing to the eventfd wakes Serve's poll so it returns. It is joined before the descriptors it
// polls are closed.
CannedServer::~CannedServer() {
  if (wakeFd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string CannedServer::Url(const std::string& path) const {
  return "http://" + address_ + ":" + std::to_string(port_) + path;
}

// The loop ends only when the wake fd is readable or poll fails with something other than EINTR.
// Per client it reads until a blank line, 64 KiB or 5 s of silence, then sends the reply anyway.
// MSG_NOSIGNAL avoids SIGPIPE if the client has left.
void CannedServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Read the request head (bounded), then answer and close.
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd one = {client, POLLIN, 0};
      if (poll(&one, 1, 5000) <= 0) break;
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    size_t sent = 0;
    while (sent < reply_.size()) {
      ssize_t put = send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    shutdown(client, SHUT_WR);
    close(client);
  }
}

// The byte depends only on its absolute offset, so pieces built at any offset join into the same
// file. Example: at 4093, 4093*7 + 1 = 28652, and 28652 % 256 = 236.
std::string PatternBytes(uint64_t offset, uint64_t length) {
  std::string bytes(length, '\0');
  for (uint64_t i = 0; i < length; ++i) {
    uint64_t at = offset + i;
    bytes[i] = static_cast<char>((at * 7 + at / 4093) % 256);
  }
  return bytes;
}

// Writes in 1 MiB pieces. It fails on a short write or a failed fclose; the file is closed in both
// cases.
bool MakePatternFile(const std::string& path, uint64_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  constexpr uint64_t kPiece = 1 << 20;
  bool ok = true;
  for (uint64_t offset = 0; offset < size && ok; offset += kPiece) {
    std::string piece = PatternBytes(offset, std::min(kPiece, size - offset));
    ok = fwrite(piece.data(), 1, piece.size(), file) == piece.size();
  }
  return fclose(file) == 0 && ok;
}

// A read error just ends the loop, so a partial file can come back.
std::string ReadWholeFile(const std::string& path) {
  std::string data;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) return data;
  char buffer[1 << 16];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
  fclose(file);
  return data;
}

}  // namespace nrob::test
