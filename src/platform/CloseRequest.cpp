#include "platform/CloseRequest.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/ThreadUtils.h"

namespace nrob {

namespace {

// The one message the request target receives; wparam = source.
constexpr uint32_t kMsgCloseRequest = kMsgApp + 0x0C10;
// Written by Stop to end the reader; no signal has this number.
constexpr unsigned char kStopReader = 0xFF;

// The pipe from the signal handler to the reader thread. Made once and never
// closed: a handler still running on another thread while Stop restores the
// dispositions must not write into a descriptor that was closed and reused.
std::atomic<int> g_readFd{-1};
std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

// Runs in whatever thread took the signal: only async-signal-safe calls.
void OnStopSignal(int signal) {
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // The write end does not block: with the pipe full, requests are queued already.
  ssize_t written = write(g_writeFd.load(std::memory_order_relaxed), &byte, 1);
  (void)written;
  errno = savedErrno;
}

bool MakePipe() {
  if (g_writeFd.load() >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_readFd = fds[0];
  g_writeFd = fds[1];
  return true;
}

// Throws away what an earlier run left unread.
void DrainPipe() {
  unsigned char buffer[64];
  while (read(g_readFd.load(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

CCloseRequest& CCloseRequest::Instance() {
  // Never destroyed: a signal may come while the process exits.
  static CCloseRequest* instance = new CCloseRequest;
  return *instance;
}

bool CCloseRequest::Start(CloseRequestHandler handler) {
  if (started_) {
    handler_ = std::move(handler);
    return true;
  }
  if (!MakePipe()) return false;
  DrainPipe();
  target_ = CMessageLoop::Instance().CreateTarget(&TargetProc, this);
  handler_ = std::move(handler);
  started_ = true;
  try {
    reader_ = std::thread(&CCloseRequest::ReadSignals, this);
  } catch (const std::system_error& e) {
    Stop();
    errno = e.code().value();
    return false;
  }
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  action.sa_flags = SA_RESTART;
  // One handler at a time: a second signal waits until the first is written.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  caughtInt_ = sigaction(SIGINT, &action, &previousInt_) == 0;
  caughtTerm_ = caughtInt_ && sigaction(SIGTERM, &action, &previousTerm_) == 0;
  if (!caughtTerm_) {
    int error = errno;
    Stop();
    errno = error;
    return false;
  }
  return true;
}

void CCloseRequest::Stop() {
  if (!started_) return;
  started_ = false;
  // Signals first: from here on they no longer reach the pipe.
  if (caughtInt_) sigaction(SIGINT, &previousInt_, nullptr);
  if (caughtTerm_) sigaction(SIGTERM, &previousTerm_, nullptr);
  caughtInt_ = caughtTerm_ = false;
  if (reader_.joinable()) {
    const unsigned char stop = kStopReader;
    while (write(g_writeFd.load(), &stop, 1) < 0) {
      // A full pipe empties as the reader goes on.
      if (errno == EAGAIN) SleepMs(1);
    }
    reader_.join();
  }
  TargetHandle target = target_.exchange(kNoTarget);
  // Drops the requests posted but not handled yet.
  if (target != kNoTarget) CMessageLoop::Instance().DestroyTarget(target);
  handler_ = nullptr;
}

bool CCloseRequest::Request(int source) {
  TargetHandle target = target_.load();
  if (target == kNoTarget) return false;
  return CMessageLoop::Instance().PostMessage(target, kMsgCloseRequest, static_cast<uintptr_t>(source), 0);
}

intptr_t CCloseRequest::TargetProc(TargetHandle, uint32_t msg, uintptr_t wparam, intptr_t, void* self) {
  auto* requests = static_cast<CCloseRequest*>(self);
  if (msg != kMsgCloseRequest || !requests->handler_) return 0;
  // A copy: the handler may stop the requests or register another handler.
  CloseRequestHandler handler = requests->handler_;
  handler(static_cast<int>(wparam));
  return 0;
}

void CCloseRequest::ReadSignals() {
  SetCurrentThreadName("close signals");
  const int fd = g_readFd.load();
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, -1) < 0) continue;  // EINTR: this thread took a signal too
    unsigned char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) continue;  // EAGAIN: another wake-up took it
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == kStopReader) return;
      Request(buffer[i]);
    }
  }
}

}  // namespace nrob
