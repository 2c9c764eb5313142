// Runs the real nrdl binary against nginx and the fault server on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"
#include "support/TempDir.h"
#include "util/Md5.h"

namespace nrob {
namespace {

constexpr int64_t kBlock = 1310720;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// One nrdl process; stdout and stderr go to files in `dir`.
class Tool {
 public:
  Tool(const TempDir& dir, const std::vector<std::string>& args)
      : outPath_(dir.Join("nrdl.out")), errPath_(dir.Join("nrdl.err")) {
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {NROB_NRDL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test::SpawnOptions options;
    options.stdoutFd = out;
    options.stderrFd = err;
    pid_ = test::SpawnChild(argv, options);
    close(out);
    close(err);
    EXPECT_GT(pid_, 0) << "cannot start " << NROB_NRDL_BINARY;
  }
  ~Tool() {
    if (pid_ > 0) test::StopChild(pid_, 1000);
  }

  int pid() const { return pid_; }

  // Waits for the exit; a tool still running after `timeoutMs` is killed and fails the test.
  Result Wait(int timeoutMs = 60000) {
    Result r;
    int status = 0;
    for (int waited = 0; pid_ > 0 && !test::ChildExited(pid_, &status); waited += 10) {
      if (waited > timeoutMs) {
        ADD_FAILURE() << "nrdl did not end within " << timeoutMs << " ms";
        status = test::StopChild(pid_, 1000);
        break;
      }
      usleep(10000);
    }
    pid_ = -1;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath_);
    r.err = ReadFile(errPath_);
    return r;
  }

 private:
  std::string outPath_;
  std::string errPath_;
  int pid_ = -1;
};

Result RunTool(const TempDir& dir, const std::vector<std::string>& args, int timeoutMs = 60000) {
  return Tool(dir, args).Wait(timeoutMs);
}

std::string RandomBytes(size_t size) {
  std::mt19937_64 random(20261215);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

// A file that ends inside its last block, fetched from all three addresses,
// must arrive byte for byte, pass its digest check and leave no partial files.
TEST(DownloadToolTest, DownloadsFromThreeSourcesAndChecksTheDigest) {
  TempDir dir("nrdl-ok-");
  TempDir www("nrdl-www-");
  const std::string content = RandomBytes(static_cast<size_t>(5 * kBlock + 12345));
  WriteFile(www.Join("pkg.bin"), content);
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = www.path()})) << nginx.error();
  const std::string output = dir.Join("pkg.bin");

  Result r = RunTool(dir, {nginx.Url("pkg.bin"), output, "--size", std::to_string(content.size()), "--md5",
                           Md5Hex(content), "--spare", "127.0.0.2;127.0.0.3", "--loop-stats"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(output) == content) << "downloaded file differs";
  EXPECT_FALSE(Exists(output + ".nrdt"));
  EXPECT_FALSE(Exists(output + ".nrdt.nrmt"));
  EXPECT_NE(r.out.find("loop-stats longest_gap_ms="), std::string::npos) << r.out;
  // All three addresses served blocks.
  std::string log = nginx.AccessLog();
  for (const char* address : {"127.0.0.1 ", "127.0.0.2 ", "127.0.0.3 "}) {
    EXPECT_NE(log.find(std::string("\n") + address), std::string::npos) << address << "\n" << log;
  }

  // A size that is not the server's is refused before anything is written.
  const std::string wrong = dir.Join("wrong.bin");
  for (size_t size : {content.size() - 1, content.size() + kBlock}) {
    r = RunTool(dir, {nginx.Url("pkg.bin"), wrong, "--size", std::to_string(size)});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the server's file has " + std::to_string(content.size()) + " bytes"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Exists(wrong + ".nrdt"));
  }

  // The same download checked against another digest: reported, not "saved".
  const std::string other = dir.Join("other.bin");
  r = RunTool(dir, {nginx.Url("pkg.bin"), other, "--size", std::to_string(content.size()), "--md5",
                    std::string(32, '0')});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_NE(r.err.find("MD5 mismatch"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("saved"), std::string::npos) << r.err;
}

// SIGTERM or SIGINT in the middle keeps the partial download; a run with
// another size is refused without touching it; the same command then
// finishes the file and asks only for what was missing.
struct ResumeCase {
  int signal;
  int exitCode;
};
class DownloadToolResumeTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(DownloadToolResumeTest, TerminatedRunResumesWhereItStopped) {
  TempDir dir("nrdl-resume-");
  test::FaultServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  const int64_t size = 3 * kBlock;
  const std::string body = test::FaultBody(0, static_cast<uint64_t>(size));
  const std::string url = server.Url("pkg.bin?size=" + std::to_string(size) + "&rate=1500000");
  const std::string output = dir.Join("pkg.bin");
  const std::string meta = output + ".nrdt.nrmt";
  std::vector<std::string> args = {url, output, "--size", std::to_string(size), "--md5", Md5Hex(body)};

  {
    Tool tool(dir, args);
    // The first finished block writes the meta file; stop in the next one.
    for (int waited = 0; !Exists(meta) && waited < 20000; waited += 10) usleep(10000);
    ASSERT_TRUE(Exists(meta)) << "no meta file after 20 s";
    usleep(300000);
    ASSERT_EQ(kill(tool.pid(), GetParam().signal), 0);
    Result r = tool.Wait(20000);
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(output));
  ASSERT_TRUE(Exists(output + ".nrdt"));
  const std::string savedMeta = ReadFile(meta);
  ASSERT_FALSE(savedMeta.empty());

  Result wrong = RunTool(dir, {url, output, "--size", std::to_string(size + 1), "--md5", Md5Hex(body)});
  EXPECT_EQ(wrong.exitCode, 1) << wrong.err;
  EXPECT_NE(wrong.err.find("--size"), std::string::npos) << wrong.err;
  EXPECT_EQ(ReadFile(meta), savedMeta) << "a refused run changed the meta file";

  server.ClearRequests();
  Result r = RunTool(dir, args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(output) == body) << "resumed file differs";
  EXPECT_FALSE(Exists(meta));
  std::vector<test::RecordedRequest> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    // "bytes=0-0" is the tool's one-byte question for the file's size.
    if (request.range == "bytes=0-0") continue;
    EXPECT_NE(request.range.rfind("bytes=0-", 0), 0u) << "the resumed run fetched the first block again";
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, DownloadToolResumeTest,
                         ::testing::Values(ResumeCase{SIGTERM, 143}, ResumeCase{SIGINT, 130}),
                         [](const auto& testInfo) {
                           return testInfo.param.signal == SIGTERM ? "Term" : "Int";
                         });

// A missing file ends with the engine's outcome, not with success.
TEST(DownloadToolTest, MissingFileExitsWithTheOutcome) {
  TempDir dir("nrdl-404-");
  TempDir www("nrdl-www-");
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = www.path()})) << nginx.error();
  const std::string output = dir.Join("absent.bin");
  Result r = RunTool(dir, {nginx.Url("absent.bin"), output, "--size", "1000"}, 60000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("failed: kind 3 code 809"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(output));
}

TEST(DownloadToolTest, BadCommandLinesExitWithUsage) {
  TempDir dir("nrdl-usage-");
  const std::string out = dir.Join("f");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"http://127.0.0.1/f", out},                                          // no --size
      {"http://127.0.0.1/f", out, "--size", "0"},                           // empty file
      {"http://127.0.0.1/f", out, "--size", "-5"},                          // negative
      {"http://127.0.0.1/f", out, "--size", "12x"},                         // not a number
      {"http://127.0.0.1/f", out, "--size"},                                // missing value
      {"ftp://127.0.0.1/f", out, "--size", "10"},                           // not http
      {"http://127.0.0.1/f", out, "--size", "10", "--md5", "abc"},          // short digest
      {"http://127.0.0.1/f", out, "--size", "10", "--frobnicate"},          // unknown option
      {"http://127.0.0.1/f", out, "extra", "--size", "10"},                 // three positionals
      {"http://127.0.0.1/f", "/nonexistent-dir/f", "--size", "10"},         // no such folder
      {"http://127.0.0.1/f", out, "--size", "10", "--cdn-min-speed", "5"},  // speed without CDN
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    Result r = RunTool(dir, args, 10000);
    EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("nrdl: "), std::string::npos) << shown << "\n" << r.err;
    // A folder that is missing is not a syntax error: the message alone says it.
    const bool syntax = args.size() < 2 || args[1].rfind("/nonexistent", 0) != 0;
    EXPECT_EQ(r.err.find("Usage: nrdl") != std::string::npos, syntax) << shown << "\n" << r.err;
  }
  EXPECT_FALSE(Exists(out + ".nrdt"));
}

}  // namespace
}  // namespace nrob
