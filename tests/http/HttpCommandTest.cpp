#include "http/HttpCommand.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClock.h"
#include "http/HttpLayer.h"
#include "http/HttpSettings.h"
#include "nettool/NetSettings.h"
#include "platform/MessageLoop.h"
#include "servers/CannedReplyServer.h"
#include "servers/DnsResponder.h"
#include "servers/TestServers.h"
#include "support/LogCapture.h"
#include "support/RunLoop.h"
#include "support/TempDir.h"
#include "thread/MainThreadDispatcher.h"

namespace nrob::test {
namespace {

// The request layer's clock, moved on by the tests.
std::atomic<uint32_t> g_now{100000};
uint32_t DrivenTick() { return g_now.load(); }

struct Completion {
  void* user;
  std::string body;
  int32_t kind;
  int32_t code;
};
std::vector<Completion>& Completions() {
  static std::vector<Completion> completions;
  return completions;
}
void RecordCompletion(void* user, const std::string& body, int32_t kind, int32_t code) {
  Completions().push_back({user, body, kind, code});
}

struct ReportLine {
  int32_t level, source, type, code;
  std::string text;
};
std::vector<ReportLine>& Reports() {
  static std::vector<ReportLine> reports;
  return reports;
}
void RecordReport(int32_t level, int32_t source, int32_t type, int32_t code, const std::string& text) {
  Reports().push_back({level, source, type, code, text});
}

// A command that notes every attempt: the driven time, the URL and its pin.
class RecordingCommand : public CHttpCommand {
 public:
  struct Attempt {
    uint32_t tick;
    std::string url;
    std::vector<std::string> pins;
  };
  Outcome Start() override {
    if (IsStarted()) return CHttpCommand::Start();
    Outcome outcome = CHttpCommand::Start();
    attempts.push_back({g_now.load(), GetUrl(), GetIpOverrides()});
    return outcome;
  }
  std::vector<Attempt> attempts;
};

constexpr uint32_t kDriveTimerId = 0x434D4431;

class HttpCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Completions().clear();
    Reports().clear();
    savedServers_ = PublicDnsServers();
    SetHttpTickClock(&DrivenTick);
    InitMainThreadDispatcher(&loop_);
    ASSERT_TRUE(InitHttpCommandLayer());
    SetCommandErrorReportHook(&RecordReport);
  }
  void TearDown() override {
    command_.reset();
    SetCommandErrorReportHook(nullptr);
    UnInitHttpCommandLayer();
    ShutdownMainThreadDispatcher();
    SetHttpTickClock(nullptr);
    SetPublicDnsServers(savedServers_);
    SetHttpCaBundle("");
    SetHttpCommandBodyLimit(kDefaultCommandBodyLimit);
  }

  // A DNS responder as the first public resolver; false (the test skips or
  // has failed) when it cannot run.
  bool StartResponder() {
    std::string why;
    if (!DnsResponder::CanBindDnsPort(&why)) {
      skipReason_ = why;
      return false;
    }
    if (!responder_.Start()) {
      ADD_FAILURE() << responder_.error();
      return false;
    }
    SetPublicDnsServers({responder_.address(), "127.0.0.1", "127.0.0.1", "127.0.0.1"});
    return true;
  }

  // Runs the loop until `done`, acting as the application's timer with the
  // driven clock: a command waiting for its retry gets 100 ms more each turn
  // and the retry check; with `stallAfterStatus`, an attempt whose status
  // line has arrived is aged past the stall limit and the stall check runs.
  // A DNS responder that never answers, for a resolver that stays silent.
  static void StartSilentResolver(DnsResponder& silent) {
    ASSERT_TRUE(silent.Start()) << silent.error();
    DnsBehaviour nothing;
    nothing.kind = DnsBehaviour::Kind::kSilence;
    ASSERT_TRUE(silent.SetDefault(nothing));
  }

  bool Drive(const std::function<bool()>& done, bool stallAfterStatus = false, uint32_t timeoutMs = 30000,
             RecordingCommand* command = nullptr) {
    struct Context {
      RecordingCommand* command;
      bool stall;
    } context{command != nullptr ? command : command_.get(), stallAfterStatus};
    loop_.SetTimer(
        kNoTarget, kDriveTimerId, 10,
        [](TargetHandle, uint32_t, void* c) {
          auto* ctx = static_cast<Context*>(c);
          CHttpMgr* mgr = CommandHttpMgr();
          if (mgr == nullptr) return;
          if (ctx->command->IsRetryWaiting()) {
            g_now += 100;
            mgr->CheckRetries();
          }
          if (ctx->stall && ctx->command->IsStarted() && ctx->command->GetLastActivity() != 0 &&
              ctx->command->GetErrorRecord().get("http").type() == ProtoValue::Map) {
            g_now += CHttpCommand::kStallLimitMs + 1;
            mgr->CheckStalls();
          }
        },
        &context);
    bool result = RunLoopUntil(loop_, done, timeoutMs);
    loop_.KillTimer(kNoTarget, kDriveTimerId);
    return result;
  }

  // Runs the loop until `done` while the driven clock ages 100 ms every 10 ms
  // and the scheduler's retry and stall checks run each turn: an attempt
  // whose activity is not renewed is ended as stalled within 2 s.
  bool DriveAging(const std::function<bool()>& done, uint32_t timeoutMs = 30000) {
    loop_.SetTimer(
        kNoTarget, kDriveTimerId, 10,
        [](TargetHandle, uint32_t, void*) {
          CHttpMgr* mgr = CommandHttpMgr();
          if (mgr == nullptr) return;
          g_now += 100;
          mgr->CheckStalls();
          mgr->CheckRetries();
        },
        nullptr);
    bool result = RunLoopUntil(loop_, done, timeoutMs);
    loop_.KillTimer(kNoTarget, kDriveTimerId);
    return result;
  }

  CMessageLoop loop_;
  std::vector<std::string> savedServers_;
  DnsResponder responder_;
  std::string skipReason_;
  std::unique_ptr<RecordingCommand> command_ = std::make_unique<RecordingCommand>();
  int user_ = 0;
};

#define START_RESPONDER_OR_SKIP()                            \
  do {                                                       \
    if (!StartResponder()) {                                 \
      if (!skipReason_.empty()) GTEST_SKIP() << skipReason_; \
      return;                                                \
    }                                                        \
  } while (0)

DnsBehaviour Answer(std::vector<std::string> addresses, int delayMs = 0) {
  DnsBehaviour behaviour;
  behaviour.addresses = std::move(addresses);
  behaviour.delayMs = delayMs;
  return behaviour;
}

TEST_F(HttpCommandTest, UnresolvableHostIsResolvedAndTheAddressesAreTriedInTurn) {
  START_RESPONDER_OR_SKIP();
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  // The first answer refuses connections; the second serves.
  ASSERT_TRUE(responder_.Set("update.test.invalid", Answer({"127.0.0.9", "127.0.0.2"})));
  std::string port = std::to_string(server.port());
  std::string url = "http://update.test.invalid:" + port + "/nrinstall.txt";

  LogCapture log;
  ASSERT_TRUE(command_->Get(url, &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
  RunLoopFor(loop_, 200);

  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].user, &user_);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].code, 0);
  EXPECT_TRUE(Completions()[0].body == FaultBody(0, 1 << 20)) << Completions()[0].body.size() << " bytes";

  const auto& attempts = command_->attempts;
  ASSERT_EQ(attempts.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].url, url) << i;
    EXPECT_TRUE(attempts[i].pins.empty()) << i;
    if (i > 0) {
      EXPECT_GE(attempts[i].tick - attempts[i - 1].tick, 500u) << i;
    }
  }
  // Two attempts per resolved address while another remains.
  const std::vector<std::string> refused{"update.test.invalid::127.0.0.9:"};
  const std::vector<std::string> serving{"update.test.invalid::127.0.0.2:"};
  EXPECT_EQ(attempts[3].pins, refused);
  EXPECT_EQ(attempts[4].pins, refused);
  EXPECT_EQ(attempts[5].pins, serving);
  EXPECT_EQ(attempts[5].url, url);

  std::vector<DnsQueryRecord> queries = responder_.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].name, "update.test.invalid");
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].host, "update.test.invalid:" + port);
  EXPECT_EQ(requests[0].path, "/nrinstall.txt");

  std::string text = log.Text();
  EXPECT_NE(text.find("CHttpDownloadFileFile::Done() 开始重试DNS解析.... type:5 code:6  url:" + url + " "),
            std::string::npos);
  EXPECT_NE(text.find("cmd_dns_result_callback 解析成功 code:0, domain:update.test.invalid, "
                      "ip_list:127.0.0.9;127.0.0.2, id:0x"),
            std::string::npos);
  EXPECT_NE(text.find("CHttpCommand setip " + url + " 127.0.0.2"), std::string::npos);
  EXPECT_NE(text.find("CHttpCommand::Done() 重试ip列表.... type:5 code:7  url:" + url), std::string::npos);

  // The next run of the same command connects by its own URL, unpinned.
  std::string next = server.Url("next.txt?size=5", "127.0.0.2");
  ASSERT_TRUE(command_->Get(next, &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return Completions().size() == 2; }));
  EXPECT_EQ(Completions()[1].body, FaultBody(0, 5));
  EXPECT_EQ(command_->attempts.back().url, next);
  EXPECT_TRUE(command_->attempts.back().pins.empty());
}

TEST_F(HttpCommandTest, PostSendsTheBodyAndALaterGetFetches) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  std::string body = "sign=abc&data=" + std::string(100000, 'x');
  ASSERT_TRUE(command_->Post(server.Url("log?size=3", "127.0.0.2"), body, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
  EXPECT_EQ(Completions()[0].user, nullptr);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 3));
  ASSERT_TRUE(command_->Get(server.Url("cfg?size=4", "127.0.0.2"), &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return Completions().size() == 2; }));
  EXPECT_EQ(Completions()[1].body, FaultBody(0, 4));

  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].body == body) << requests[0].body.size() << " bytes";
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpCommandTest, LiteralAddressEndsAfterThreeAttemptsWithoutResolution) {
  START_RESPONDER_OR_SKIP();
  // Nothing listens on this address and port.
  std::string url = "http://127.0.0.9:" + std::to_string(FreePort()) + "/nrinstall.txt";
  struct Row {
    const char* name;
    bool post;
    std::vector<int32_t> reportLevels;
  };
  const std::vector<Row> rows = {{"GET reports", false, {1, 1, 2}}, {"POST does not", true, {}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Completions().clear();
    Reports().clear();
    command_ = std::make_unique<RecordingCommand>();
    ASSERT_TRUE(row.post ? command_->Post(url, "payload", &RecordCompletion)
                         : command_->Get(url, &user_, &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    // The completion came straight after the third failure: no wait, no resolution.
    EXPECT_FALSE(command_->IsRetryWaiting());
    EXPECT_FALSE(command_->IsResolving());
    RunLoopFor(loop_, 200);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].user, row.post ? nullptr : &user_);
    EXPECT_EQ(Completions()[0].kind, 5);
    EXPECT_EQ(Completions()[0].code, 7);
    EXPECT_EQ(Completions()[0].body, "");
    EXPECT_EQ(command_->attempts.size(), 3u);
    std::vector<int32_t> levels;
    for (const ReportLine& report : Reports()) {
      levels.push_back(report.level);
      EXPECT_EQ(report.source, 9003);
      EXPECT_EQ(report.type, 5);
      EXPECT_EQ(report.code, 7);
    }
    EXPECT_EQ(levels, row.reportLevels);
    if (Reports().size() == 3) {
      EXPECT_EQ(Reports()[0].text, "CHttpCommand::Done() 失败重试....url:" + url + " ip:");
      EXPECT_EQ(Reports()[2].text, "CHttpCommand::Done() 最终失败.... url:" + url + " ip:");
    }
  }
  EXPECT_TRUE(responder_.Queries().empty());
}

TEST_F(HttpCommandTest, HttpErrorMovesToTheNextCandidateAtOnce) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  std::string missing = server.Url("first.txt?status=404&size=10", "127.0.0.2");
  std::string spare = server.Url("second.txt?size=10", "127.0.0.2");

  LogCapture log;
  ASSERT_TRUE(command_->Get(std::vector<std::string>{missing, spare}, &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
  RunLoopFor(loop_, 200);

  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 10));
  ASSERT_EQ(command_->attempts.size(), 2u);
  EXPECT_EQ(command_->attempts[0].url, missing);
  EXPECT_EQ(command_->attempts[1].url, spare);
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/first.txt");
  EXPECT_EQ(requests[1].path, "/second.txt");
  EXPECT_NE(log.Text().find("CHttpCommand::Done() type:4 code:404  url:" + missing +
                            " ip:127.0.0.2 连接失败，尝试使用备用地址:" + spare),
            std::string::npos);
  EXPECT_EQ(Reports().size(), 1u);
}

// A resolution that finds nothing ends the run with the failure that led to
// it: a 404 (never retried on the same address) or a stall (retried like a
// libcurl error, although the body was still arriving).
TEST_F(HttpCommandTest, EmptyResolutionEndsWithTheEarlierFailure) {
  START_RESPONDER_OR_SKIP();
  // The responder alone: nobody else is asked after its NXDOMAIN.
  SetPublicDnsServers({responder_.address()});
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.1")) << server.error();
  struct Row {
    const char* name;
    std::string query;
    bool stall;
    size_t attempts;
    int32_t kind, code;
  };
  const std::vector<Row> rows = {
      {"404", "status=404", false, 1, 4, 404},
      {"stall", "stall_after=1000", true, 3, 3, 3002},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Completions().clear();
    responder_.ClearQueries();
    command_ = std::make_unique<RecordingCommand>();
    // The system resolves localhost; the responder does not know it.
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/cfg.txt?" + row.query;
    LogCapture log;
    ASSERT_TRUE(command_->Get(url, &user_, &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }, row.stall));
    RunLoopFor(loop_, 200);

    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, row.kind);
    EXPECT_EQ(Completions()[0].code, row.code);
    EXPECT_EQ(Completions()[0].body, "");
    EXPECT_EQ(command_->attempts.size(), row.attempts);
    std::vector<DnsQueryRecord> queries = responder_.Queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].name, "localhost");
    EXPECT_NE(log.Text().find("CHttpCommand::OnDNSResult() 解析DNS失败 type:" + std::to_string(row.kind) +
                              " code:" + std::to_string(row.code) + "  url:" + url + " "),
              std::string::npos)
        << log.Text();
  }
}

TEST_F(HttpCommandTest, ResultsForGoneOrIdleCommandsAreDropped) {
  START_RESPONDER_OR_SKIP();
  // Deleted while its resolution waits for a slow answer: the answer is never
  // delivered, and a result naming it afterwards is not followed.
  ASSERT_TRUE(responder_.Set("slow.test.invalid", Answer({"127.0.0.2"}, 800)));
  ASSERT_TRUE(command_->Get("http://slow.test.invalid:9/x", &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([this] { return command_->IsResolving(); }));
  CWeakRef<void> gone = command_->ResultRef();
  command_.reset();
  CmdDnsResultCallback(0, gone, "slow.test.invalid", "127.0.0.2");
  RunLoopFor(loop_, 1200);

  // An idle command (not listed by the scheduler) ignores a result as well.
  command_ = std::make_unique<RecordingCommand>();
  CmdDnsResultCallback(0, command_->ResultRef(), "slow.test.invalid", "127.0.0.2");
  CmdDnsResultCallback(-1, command_->ResultRef(), "slow.test.invalid", "");
  RunLoopFor(loop_, 200);
  EXPECT_TRUE(command_->attempts.empty());
  EXPECT_TRUE(Completions().empty());
}

// A command whose first start is refused with an HTTP error, so that it
// begins to resolve its host inside Get, without a turn of the loop.
class ResolvingAtOnceCommand : public RecordingCommand {
 public:
  Outcome Start() override {
    if (refuseFirst_) {
      refuseFirst_ = false;
      return {kOutcomeHttp, 404};
    }
    return RecordingCommand::Start();
  }

 private:
  bool refuseFirst_ = true;
};

// Storage that holds one command after another at the same address.
struct CommandSlot {
  alignas(ResolvingAtOnceCommand) unsigned char bytes[sizeof(ResolvingAtOnceCommand)];
  ResolvingAtOnceCommand* command = nullptr;
  ResolvingAtOnceCommand* Make() {
    Destroy();
    command = new (bytes) ResolvingAtOnceCommand;
    return command;
  }
  void Destroy() {
    if (command != nullptr) command->~ResolvingAtOnceCommand();
    command = nullptr;
  }
  ~CommandSlot() { Destroy(); }
};

TEST_F(HttpCommandTest, NewCommandAtAFreedAddressDoesNotTakeTheOldAnswer) {
  START_RESPONDER_OR_SKIP();
  SetPublicDnsServers({responder_.address()});
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.3")) << server.error();
  const std::string port = std::to_string(server.port());
  ASSERT_TRUE(responder_.Set("old.test.invalid", Answer({"127.0.0.9"})));
  ASSERT_TRUE(responder_.Set("new.test.invalid", Answer({"127.0.0.3"}, 300)));

  auto slot = std::make_unique<CommandSlot>();
  ResolvingAtOnceCommand* first = slot->Make();
  ASSERT_TRUE(first->Get("http://old.test.invalid:" + port + "/old.txt", &user_, &RecordCompletion));
  ASSERT_TRUE(first->IsResolving());
  // The old answer is posted; the loop does not run, so it waits in the queue.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (PendingMainThreadTasks() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(PendingMainThreadTasks(), 0u) << "the old answer never came";

  int other = 0;
  ResolvingAtOnceCommand* second = slot->Make();
  ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
  LogCapture log;
  const std::string url = "http://new.test.invalid:" + port + "/new.txt?size=5";
  ASSERT_TRUE(second->Get(url, &other, &RecordCompletion));
  ASSERT_TRUE(second->IsResolving());
  // Until an answer is taken, without the retry check (it would release the
  // waiting command for another unpinned attempt).
  ASSERT_TRUE(RunLoopUntil(
      loop_, [&] { return !second->IsResolving(); }, 10000));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }, false, 30000, second));
  RunLoopFor(loop_, 200);

  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].user, &other);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].code, 0);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 5));
  const std::vector<std::string> pinned{"new.test.invalid::127.0.0.3:"};
  ASSERT_FALSE(second->attempts.empty());
  for (const auto& attempt : second->attempts) EXPECT_EQ(attempt.pins, pinned) << attempt.url;
  EXPECT_EQ(log.Text().find("CHttpCommand setip " + url + " 127.0.0.9"), std::string::npos) << log.Text();
  slot->Destroy();
}

// Attempts pinned to a resolved address follow redirects as a browser would:
// to https on the same host at the same address (port 443, the host's TLS
// name), and to another host by that host's own address.
TEST_F(HttpCommandTest, PinnedAttemptsFollowRedirectsToTheRightServer) {
  START_RESPONDER_OR_SKIP();
  const std::string pinned = "127.0.0.44";
  const std::string host = "update.test.invalid";
  ASSERT_TRUE(responder_.Set(host, Answer({pinned})));
  TempDir root("nrob-cmd-tls-");
  ASSERT_TRUE(std::ofstream(root.Join("cfg.txt"), std::ios::binary) << "[Install]\nVersion=7\n");
  NginxServer tls;
  ASSERT_TRUE(tls.Start(
      {.root = root.path(), .addresses = {pinned}, .https = true, .httpsPort = 443, .hostName = host}))
      << tls.error();
  SetHttpCaBundle(tls.caFile());
  FaultServer first;
  ASSERT_TRUE(first.Start(pinned)) << first.error();
  FaultServer other;
  ASSERT_TRUE(other.Start("127.0.0.45")) << other.error();
  std::string port = std::to_string(first.port());
  std::string elsewhere = other.Url("moved.txt?size=77", "127.0.0.45");

  struct Row {
    const char* name;
    std::string location;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"https on the same host", "https://" + host + "/cfg.txt", "[Install]\nVersion=7\n"},
      {"another host", elsewhere, FaultBody(0, 77)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Completions().clear();
    first.ClearRequests();
    other.ClearRequests();
    command_ = std::make_unique<RecordingCommand>();
    std::string url = "http://" + host + ":" + port + "/start?redirect=302&to=" + QueryEncode(row.location);
    ASSERT_TRUE(command_->Get(url, &user_, &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    RunLoopFor(loop_, 200);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, 0);
    EXPECT_EQ(Completions()[0].code, 0);
    EXPECT_EQ(Completions()[0].body, row.body);
    // Three attempts by the system's resolver, then one pinned to the address.
    ASSERT_EQ(command_->attempts.size(), 4u);
    EXPECT_FALSE(command_->attempts[3].pins.empty());
    // The pinned server saw the first request only.
    std::vector<RecordedRequest> seen = first.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/start");
    EXPECT_EQ(seen[0].host, host + ":" + port);
  }
  std::vector<RecordedRequest> moved = other.Requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].path, "/moved.txt");
  EXPECT_EQ(moved[0].localAddress, "127.0.0.45");
  // Served over HTTP/2 on the pinned address (nginx listens nowhere else).
  EXPECT_EQ(tls.AccessLog().rfind(pinned + " ", 0), 0u) << tls.AccessLog();
  EXPECT_NE(tls.AccessLog().find("\"GET /cfg.txt HTTP/2.0\""), std::string::npos) << tls.AccessLog();
}

// The form and the header lines of a POST go with every attempt of its run:
// a retry on the same address and the attempt after the command's own
// resolution send what the first attempt sent.
// A run waiting for its retry refuses a new request: the new URL would join
// the run's candidates and the first caller's completion would come with the
// second one's answer, or never.
TEST_F(HttpCommandTest, ANewRequestWhileARunWaitsIsRefused) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  ASSERT_TRUE(command_->Get(server.Url("first?size=4&fail_first=1", "127.0.0.2"), &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([this] { return command_->IsRetryWaiting(); }));
  int other = 0;
  EXPECT_FALSE(command_->Get(server.Url("second?size=9", "127.0.0.2"), &other, &RecordCompletion));
  EXPECT_FALSE(command_->Post(server.Url("third?size=9", "127.0.0.2"), "x", &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
  RunLoopFor(loop_, 200);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].user, &user_);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 4));
  for (const RecordedRequest& request : server.Requests()) EXPECT_EQ(request.path, "/first");
  // Once the run has ended the command takes the next request.
  Completions().clear();
  ASSERT_TRUE(command_->Get(server.Url("second?size=9", "127.0.0.2"), &other, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
  EXPECT_EQ(Completions()[0].user, &other);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 9));
}

TEST_F(HttpCommandTest, ARetriedPostKeepsItsFormAndHeaderLines) {
  START_RESPONDER_OR_SKIP();
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  ASSERT_TRUE(responder_.Set("log.test.invalid", Answer({"127.0.0.2"})));
  std::string port = std::to_string(server.port());
  struct Row {
    const char* name;
    std::string url;
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"same address", server.Url("log?size=3&fail_first=1", "127.0.0.2"), 2},
      {"after resolution", "http://log.test.invalid:" + port + "/log?size=3", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Completions().clear();
    server.ClearRequests();
    command_ = std::make_unique<RecordingCommand>();
    command_->AddFormField("sign", "c0ffee");
    command_->AddFormField("data", "{\"k\":1}");
    command_->AddHeaderLine("X-Log-Kind: download");
    ASSERT_TRUE(command_->Post(row.url, "", &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, 0);
    EXPECT_EQ(Completions()[0].body, FaultBody(0, 3));
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), row.requests);
    for (const RecordedRequest& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_NE(request.body.find("name=\"sign\"\r\n\r\nc0ffee\r\n"), std::string::npos) << request.body;
      EXPECT_NE(request.body.find("name=\"data\"\r\n\r\n{\"k\":1}\r\n"), std::string::npos) << request.body;
      EXPECT_EQ(request.headers.count("x-log-kind") ? request.headers.at("x-log-kind") : "", "download");
    }
    // The next run begins empty: nothing of this one is posted again.
    Completions().clear();
    server.ClearRequests();
    ASSERT_TRUE(command_->Post(server.Url("again?size=1", "127.0.0.2"), "plain", &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, "plain");
    EXPECT_EQ(requests[0].headers.count("x-log-kind"), 0u);
  }
}

// Only time without a byte is a stall: a body that takes longer than the
// stall limit while bytes keep coming arrives whole in one attempt.
TEST_F(HttpCommandTest, ASlowBodyThatKeepsComingIsNoStall) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  // About 3 s at this rate: 30 s of the driven clock, past the 20 s limit.
  std::string url = server.Url("slow?size=300000&rate=100000", "127.0.0.2");
  uint32_t begin = g_now.load();
  ASSERT_TRUE(command_->Get(url, &user_, &RecordCompletion));
  ASSERT_TRUE(DriveAging([] { return !Completions().empty(); }));
  EXPECT_GT(g_now.load() - begin, CHttpCommand::kStallLimitMs) << "the body did not outlast the stall limit";
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].code, 0);
  EXPECT_TRUE(Completions()[0].body == FaultBody(0, 300000)) << Completions()[0].body.size() << " bytes";
  EXPECT_EQ(command_->attempts.size(), 1u);
}

// A body longer than the limit ends the attempt with (3, 3004) and no body,
// without a retry: the same answer would come again.
TEST_F(HttpCommandTest, AnAnswerOverTheBodyLimitEndsWithItsOwnError) {
  SetHttpCommandBodyLimit(1000);
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  struct Row {
    uint64_t size;
    int32_t kind, code;
  };
  const std::vector<Row> rows = {{1000, 0, 0},
                                 {1001, kOutcomeUser, kUserCodeBodyTooLarge},
                                 {5000000, kOutcomeUser, kUserCodeBodyTooLarge}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    Completions().clear();
    command_ = std::make_unique<RecordingCommand>();
    LogCapture log;
    ASSERT_TRUE(command_->Get(server.Url("big?size=" + std::to_string(row.size), "127.0.0.2"), &user_,
                              &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    RunLoopFor(loop_, 100);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, row.kind);
    EXPECT_EQ(Completions()[0].code, row.code);
    EXPECT_TRUE(Completions()[0].body == (row.kind == 0 ? FaultBody(0, row.size) : ""))
        << Completions()[0].body.size() << " bytes";
    EXPECT_EQ(command_->attempts.size(), 1u);
    if (row.kind != 0) {
      EXPECT_NE(log.Text().find("CHttpCommand: the answer is longer than the body limit of 1000 bytes"),
                std::string::npos)
          << log.Text();
    }
  }
}

// A resolution slower than the retry delay (the first resolver stays
// silent) is waited for while the retry checks run: the command makes no
// other attempt meanwhile and asks once, then tries the answer. (Its first
// start is refused, so it resolves with no transfer of its own, as after a
// workshop that refuses transfers.)
TEST_F(HttpCommandTest, ASlowResolutionIsAwaitedBeforeTheNextAttempt) {
  START_RESPONDER_OR_SKIP();
  DnsResponder silent;
  ASSERT_NO_FATAL_FAILURE(StartSilentResolver(silent));
  SetPublicDnsServers({silent.address(), responder_.address()});
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  ASSERT_TRUE(responder_.Set("late.test.invalid", Answer({"127.0.0.2"})));
  std::string url = "http://late.test.invalid:" + std::to_string(server.port()) + "/cfg.txt?size=9";

  command_ = std::make_unique<ResolvingAtOnceCommand>();
  ASSERT_TRUE(command_->Get(url, &user_, &RecordCompletion));
  ASSERT_TRUE(command_->IsResolving());
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }, false, 20000));
  RunLoopFor(loop_, 200);

  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].kind, 0);
  EXPECT_EQ(Completions()[0].code, 0);
  EXPECT_EQ(Completions()[0].body, FaultBody(0, 9));
  // The one attempt after the refused start: the resolved address.
  const std::vector<std::string> pinned{"late.test.invalid::127.0.0.2:"};
  ASSERT_EQ(command_->attempts.size(), 1u);
  EXPECT_EQ(command_->attempts[0].pins, pinned);
  EXPECT_EQ(silent.Queries().size(), 1u);
  EXPECT_EQ(responder_.Queries().size(), 1u);
}

// A run still waiting when the command layer goes down (for its resolution's
// answer, for its retry, or in its transfer) ends with one failure.
TEST_F(HttpCommandTest, TheLayerGoingDownEndsAWaitingRunOnce) {
  START_RESPONDER_OR_SKIP();
  DnsResponder silent;
  ASSERT_NO_FATAL_FAILURE(StartSilentResolver(silent));
  SetPublicDnsServers({silent.address()});
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  const std::string port = std::to_string(server.port());
  struct Row {
    const char* name;
    std::string url;
    std::function<bool(RecordingCommand*)> waiting;
    bool drive;  // the retry checks run (three attempts come before a resolution)
    int32_t kind, code;
  };
  const std::vector<Row> rows = {
      {"resolving", "http://quiet.test.invalid:" + port + "/cfg.txt",
       [](RecordingCommand* c) { return c->IsResolving(); }, true, kOutcomeCurl, CURLE_COULDNT_RESOLVE_HOST},
      {"retry", "http://127.0.0.9:" + port + "/cfg.txt",
       [](RecordingCommand* c) { return c->IsRetryWaiting(); }, false, kOutcomeCurl, CURLE_COULDNT_CONNECT},
      {"transfer", server.Url("cfg.txt?stall_after=10", "127.0.0.2"),
       [](RecordingCommand* c) { return c->GetErrorRecord().get("http").type() == ProtoValue::Map; }, false,
       kOutcomeCurl, CURLE_FAILED_INIT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Completions().clear();
    if (CommandHttpMgr() == nullptr) {
      ASSERT_TRUE(InitHttpCommandLayer());
    }
    command_ = std::make_unique<RecordingCommand>();
    ASSERT_TRUE(command_->Get(row.url, &user_, &RecordCompletion));
    RecordingCommand* command = command_.get();
    if (row.drive) {
      ASSERT_TRUE(Drive([&] { return row.waiting(command); }, false, 10000));
    } else {
      // The loop alone: no retry check releases the command.
      ASSERT_TRUE(RunLoopUntil(
          loop_, [&] { return row.waiting(command); }, 10000));
    }
    UnInitHttpCommandLayer();
    // Longer than the silent resolver's wait.
    RunLoopFor(loop_, 2000);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].user, &user_);
    EXPECT_EQ(Completions()[0].kind, row.kind);
    EXPECT_EQ(Completions()[0].code, row.code);
    EXPECT_FALSE(command_->IsStarted());
    EXPECT_FALSE(command_->IsResolving());
  }
}

// Every run ends with exactly one completion, also when the command layer
// goes away before a retry can be queued, and when the workshop refuses the
// transfer.
TEST_F(HttpCommandTest, ARunWhoseLayerFailsStillCompletesOnce) {
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  // The status line arrives, then the body stops.
  ASSERT_TRUE(command_->Get(server.Url("cfg?stall_after=10", "127.0.0.2"), &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([this] { return command_->GetErrorRecord().get("http").type() == ProtoValue::Map; }));
  // The stall the scheduler reports; the layer goes before the retry starts.
  command_->Done(kOutcomeUser, kUserCodeStalled);
  ASSERT_TRUE(command_->IsRetryWaiting());
  UnInitHttpCommandLayer();
  // A late end of the attempt changes nothing.
  command_->Done(kOutcomeUser, kUserCodeStalled);
  RunLoopFor(loop_, 200);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].kind, kOutcomeUser);
  EXPECT_EQ(Completions()[0].code, kUserCodeStalled);

  // A layer whose workshop no longer takes transfers.
  ASSERT_TRUE(InitHttpCommandLayer());
  CommandWorkshop()->Stop(UINT32_MAX);
  CommandWorkshop()->UnInit();
  Completions().clear();
  command_ = std::make_unique<RecordingCommand>();
  ASSERT_TRUE(command_->Get(server.Url("cfg?size=5", "127.0.0.2"), &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([] { return !Completions().empty(); }, false, 10000));
  RunLoopFor(loop_, 200);
  ASSERT_EQ(Completions().size(), 1u);
  EXPECT_EQ(Completions()[0].kind, kOutcomeCurl);
  EXPECT_EQ(Completions()[0].code, CURLE_FAILED_INIT);
  EXPECT_EQ(command_->attempts.size(), 3u);
}

// A pinned attempt reaches the resolved address whatever the case of the
// host's spelling.
TEST_F(HttpCommandTest, PinnedAttemptsReachTheAddressWhateverTheCaseOfTheHost) {
  START_RESPONDER_OR_SKIP();
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  std::string port = std::to_string(server.port());
  for (std::string host : {"Update.Test.Invalid", "update.test.invalid"}) {
    SCOPED_TRACE(host);
    Completions().clear();
    ASSERT_TRUE(responder_.Set(host, Answer({"127.0.0.2"})));
    command_ = std::make_unique<RecordingCommand>();
    ASSERT_TRUE(command_->Get("http://" + host + ":" + port + "/cfg.txt?size=5", &user_, &RecordCompletion));
    ASSERT_TRUE(Drive([] { return !Completions().empty(); }));
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, 0);
    EXPECT_EQ(Completions()[0].code, 0);
    ASSERT_FALSE(command_->attempts.empty());
    EXPECT_EQ(command_->attempts.back().pins, (std::vector<std::string>{host + "::127.0.0.2:"}));
  }
}

// Every run ends with one completion, also when the command layer is shut
// down while an attempt is under way or while the resolution runs.
TEST_F(HttpCommandTest, ARunCutByTheLayerShutdownStillCompletesOnce) {
  START_RESPONDER_OR_SKIP();
  FaultServer server;
  ASSERT_TRUE(server.Start("127.0.0.2")) << server.error();
  ASSERT_TRUE(command_->Get(server.Url("cfg?stall_after=10", "127.0.0.2"), &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([this] { return command_->GetErrorRecord().get("http").type() == ProtoValue::Map; }));
  UnInitHttpCommandLayer();
  RunLoopFor(loop_, 1500);
  EXPECT_EQ(Completions().size(), 1u) << "a transfer cut by the shutdown";
  ASSERT_TRUE(InitHttpCommandLayer());

  Completions().clear();
  ASSERT_TRUE(responder_.Set("slow.test.invalid", Answer({"127.0.0.2"}, 800)));
  command_ = std::make_unique<RecordingCommand>();
  ASSERT_TRUE(command_->Get("http://slow.test.invalid:9/x", &user_, &RecordCompletion));
  ASSERT_TRUE(Drive([this] { return command_->IsResolving(); }));
  UnInitHttpCommandLayer();
  RunLoopFor(loop_, 1500);
  EXPECT_EQ(Completions().size(), 1u) << "a resolution cut by the shutdown";
  ASSERT_TRUE(InitHttpCommandLayer());
}

// Answers one POST: reads the whole request slowly (a few MB/s), then 200.
class SlowReader {
 public:
  SlowReader() {
    fd_ = test::ListenOnLoopback(port_, 65536);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        ++connections_;
        std::string got;
        size_t need = std::string::npos;
        char buffer[65536];
        while (!stop_) {
          ssize_t n = recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          got.append(buffer, static_cast<size_t>(n));
          size_t head = got.find("\r\n\r\n");
          if (need == std::string::npos && head != std::string::npos) {
            size_t at = got.find("Content-Length: ");
            if (at == std::string::npos) at = got.find("content-length: ");
            need = head + 4 + (at == std::string::npos ? 0 : std::stoul(got.substr(at + 16)));
          }
          if (need != std::string::npos && got.size() >= need) {
            const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        close(client);
      }
    });
  }
  ~SlowReader() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/log"; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Only time without a byte is a stall, for an upload as for a download: a
// form whose upload outlasts the stall limit while its bytes keep going out
// is sent whole in one attempt.
TEST_F(HttpCommandTest, ASlowFormUploadIsNoStall) {
  struct Row {
    const char* name;
    bool form;
  };
  for (const Row row : {Row{"plain body", false}, Row{"form", true}}) {
    SCOPED_TRACE(row.name);
    SlowReader server;
    Completions().clear();
    command_ = std::make_unique<RecordingCommand>();
    const std::string big(24u << 20, 'x');
    uint32_t begin = g_now.load();
    if (row.form) {
      command_->AddFormField("data", big);
      ASSERT_TRUE(command_->Post(server.Url(), "", &RecordCompletion));
    } else {
      ASSERT_TRUE(command_->Post(server.Url(), big, &RecordCompletion));
    }
    ASSERT_TRUE(DriveAging([] { return !Completions().empty(); }, 120000));
    EXPECT_GT(g_now.load() - begin, CHttpCommand::kStallLimitMs)
        << "the upload did not outlast the stall limit";
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].kind, 0);
    EXPECT_EQ(Completions()[0].code, 0);
    EXPECT_EQ(Completions()[0].body, "ok");
    EXPECT_EQ(command_->attempts.size(), 1u);
  }
}

}  // namespace
}  // namespace nrob::test
