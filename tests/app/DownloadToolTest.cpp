// Runs the real nrdl binary against nginx and the fault server on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/TaskMetaFile.h"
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
  int ms = -1;  // from the start of the process to its exit
};

// One nrdl process; stdout and stderr go to files in `dir`. `prefix` runs it
// under another program (`unshare -n`).
class Tool {
 public:
  Tool(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
      : outPath_(dir.Join("nrdl.out")), errPath_(dir.Join("nrdl.err")) {
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = prefix;
    argv.push_back(NROB_NRDL_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    start_ = std::chrono::steady_clock::now();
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
    r.ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count());
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(outPath_);
    r.err = ReadFile(errPath_);
    return r;
  }

 private:
  std::string outPath_;
  std::string errPath_;
  int pid_ = -1;
  std::chrono::steady_clock::time_point start_;
};

Result RunTool(const TempDir& dir, const std::vector<std::string>& args, int timeoutMs = 60000) {
  return Tool(dir, args).Wait(timeoutMs);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
// finishes the file and asks only for what was missing. From the fault
// server with --size, and without --size from nginx on three addresses: the
// URL with two spare addresses, or the URL with two mirror URLs.
enum class Sources { kFaultServer, kNginxSpares, kNginxMirrors };
struct ResumeCase {
  int signal;
  int exitCode;
  Sources sources;
};
class DownloadToolResumeTest : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(DownloadToolResumeTest, TerminatedRunResumesWhereItStopped) {
  const ResumeCase& param = GetParam();
  TempDir dir("nrdl-resume-");
  TempDir www("nrdl-www-");
  test::FaultServer server;
  test::NginxServer nginx;
  int64_t size = 3 * kBlock;
  std::string body;
  std::vector<std::string> args;
  const std::string output = dir.Join("pkg.bin");
  if (param.sources == Sources::kFaultServer) {
    ASSERT_TRUE(server.Start()) << server.error();
    body = test::FaultBody(0, static_cast<uint64_t>(size));
    args = {server.Url("pkg.bin?size=" + std::to_string(size) + "&rate=1500000"),
            output,
            "--size",
            std::to_string(size),
            "--md5",
            Md5Hex(body)};
  } else {
    size = 64 * 1024 * 1024;
    body = RandomBytes(static_cast<size_t>(size));
    WriteFile(www.Join("pkg.bin"), body);
    // Slow enough that the signal comes in the middle.
    ASSERT_TRUE(nginx.Start({.root = www.path(), .extraConfig = "limit_rate 6m;\nsendfile_max_chunk 64k;\n"}))
        << nginx.error();
    args = {nginx.Url("pkg.bin")};
    if (param.sources == Sources::kNginxMirrors) {
      args.insert(args.end(), {nginx.Url("pkg.bin", "127.0.0.2"), nginx.Url("pkg.bin", "127.0.0.3")});
    } else {
      args.insert(args.end(), {"--spare", "127.0.0.2;127.0.0.3"});
    }
    args.insert(args.end(), {output, "--md5", Md5Hex(body)});
  }
  const std::string meta = output + ".nrdt.nrmt";

  {
    Tool tool(dir, args);
    // The first finished block writes the meta file; stop in the next one.
    for (int waited = 0; !Exists(meta) && waited < 20000; waited += 10) usleep(10000);
    ASSERT_TRUE(Exists(meta)) << "no meta file after 20 s";
    usleep(300000);
    ASSERT_EQ(kill(tool.pid(), param.signal), 0);
    Result r = tool.Wait(20000);
    EXPECT_EQ(r.exitCode, param.exitCode) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(output));
  ASSERT_TRUE(Exists(output + ".nrdt"));
  const std::string savedMeta = ReadFile(meta);
  ASSERT_FALSE(savedMeta.empty());

  std::vector<std::string> wrongArgs = args;
  if (param.sources == Sources::kFaultServer) {
    wrongArgs[3] = std::to_string(size + 1);
  } else {
    wrongArgs.insert(wrongArgs.end(), {"--size", std::to_string(size + 1)});
  }
  Result wrong = RunTool(dir, wrongArgs);
  EXPECT_EQ(wrong.exitCode, 1) << wrong.err;
  EXPECT_NE(wrong.err.find("--size"), std::string::npos) << wrong.err;
  EXPECT_EQ(ReadFile(meta), savedMeta) << "a refused run changed the meta file";

  if (param.sources == Sources::kFaultServer) server.ClearRequests();
  const size_t logBefore = param.sources == Sources::kFaultServer ? 0 : nginx.AccessLog().size();
  Result r = RunTool(dir, args, 120000);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(ReadFile(output) == body) << "resumed file differs";
  EXPECT_FALSE(Exists(meta));
  // "bytes=0-0" is the tool's one-byte question for the file's size.
  std::vector<std::string> ranges;
  if (param.sources == Sources::kFaultServer) {
    for (const auto& request : server.Requests()) ranges.push_back(request.range);
  } else {
    const std::string log = nginx.AccessLog();
    // Every address served blocks, in one run or the other.
    for (const char* address : {"127.0.0.1 ", "127.0.0.2 ", "127.0.0.3 "}) {
      EXPECT_NE(("\n" + log).find(std::string("\n") + address), std::string::npos) << address << "\n" << log;
    }
    std::regex range("range=\"(bytes=[^\"]*)\"");
    const std::string resumed = log.substr(logBefore);
    for (std::sregex_iterator it(resumed.begin(), resumed.end(), range), none; it != none; ++it) {
      ranges.push_back((*it)[1]);
    }
  }
  ASSERT_FALSE(ranges.empty());
  for (const std::string& requested : ranges) {
    if (requested == "bytes=0-0") continue;
    EXPECT_NE(requested.rfind("bytes=0-", 0), 0u) << "the resumed run fetched the first block again";
  }
}

std::string ResumeCaseName(const ResumeCase& param) {
  const char* sources = param.sources == Sources::kFaultServer   ? "FaultServer"
                        : param.sources == Sources::kNginxSpares ? "NginxSpares"
                                                                 : "NginxMirrors";
  return std::string(param.signal == SIGTERM ? "Term" : "Int") + sources;
}

INSTANTIATE_TEST_SUITE_P(Signals, DownloadToolResumeTest,
                         ::testing::Values(ResumeCase{SIGTERM, 143, Sources::kFaultServer},
                                           ResumeCase{SIGINT, 130, Sources::kFaultServer},
                                           ResumeCase{SIGINT, 130, Sources::kNginxSpares},
                                           ResumeCase{SIGINT, 130, Sources::kNginxMirrors}),
                         [](const auto& testInfo) { return ResumeCaseName(testInfo.param); });

// A source that cannot serve the file is found by the one-byte question
// before anything is written: with no other source the tool ends at once,
// names the reason in words for each source and leaves an existing OUTPUT as
// it was.
TEST(DownloadToolTest, SourcesThatCannotServeEndAtOnceWithTheReasonInWords) {
  TempDir dir("nrdl-probe-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  const std::string at = "127.0.0.1:" + std::to_string(fault.port());
  const uint16_t closed = test::FreePort();
  ASSERT_NE(closed, 0);
  TempDir www("nrdl-www-");
  WriteFile(www.Join("f.bin"), "0123456789");
  test::NginxServer tls;
  ASSERT_TRUE(tls.Start({.root = www.path(), .addresses = {"127.0.0.1"}, .https = true})) << tls.error();
  struct Row {
    std::string name;
    std::vector<std::string> sources;  // the URL (and what else names sources)
    std::vector<std::string> words;    // each in stderr
    bool privateNetwork = false;       // run under `unshare -n`: no name service at all
  };
  // Six redirects, one more than the tool follows.
  std::string chain = fault.Url("f.bin");
  for (int i = 0; i < 6; ++i) chain = fault.Url("f.bin?redirect=302&to=" + test::QueryEncode(chain));
  const std::vector<Row> rows = {
      {"404", {fault.Url("f.bin?status=404")}, {"HTTP 404 Not Found from " + at}},
      {"500", {fault.Url("f.bin?status=500")}, {"HTTP 500 Internal Server Error from " + at}},
      {"ignored range", {fault.Url("f.bin?ignore_range=1")}, {"server ignores ranges from " + at}},
      {"wrong length", {fault.Url("f.bin?length=5")}, {"server announces a wrong length from " + at}},
      {"no length", {fault.Url("f.bin?length=0")}, {"server announces a wrong length from " + at}},
      {"bad status", {fault.Url("f.bin?bad_status=1")}, {"malformed answer from " + at}},
      // A redirect that cannot be followed is named as such, not as its 302.
      {"redirect loop",
       {chain},
       {"too many redirects (redirected to http://127.0.0.1:", " from " + at + ")"}},
      {"redirect to ftp",
       {fault.Url("f.bin?redirect=302&to=" + test::QueryEncode("ftp://127.0.0.1/f.bin"))},
       {"redirected to a scheme other than http or https (redirected to ftp://127.0.0.1/f.bin from " + at +
        ")"}},
      // The tool is not given the test CA.
      {"untrusted TLS",
       {"https://127.0.0.1:" + std::to_string(tls.httpsPort()) + "/f.bin"},
       {"TLS certificate not trusted (127.0.0.1:" + std::to_string(tls.httpsPort()) + ")"}},
      {"refused",
       {"http://127.0.0.1:" + std::to_string(closed) + "/f.bin"},
       {"connection refused (127.0.0.1:" + std::to_string(closed) + ")"}},
      {"unresolvable",
       {"http://nosuch.nrob.invalid/f.bin"},
       {"name not resolved (nosuch.nrob.invalid)"},
       true},
      // Every source fails: one line each.
      {"404 and a refused spare",
       {fault.Url("f.bin?status=404"), "--spare", "127.0.0.2"},
       {"HTTP 404 Not Found from " + at, "spare address 127.0.0.2: connection refused"}},
  };
  const std::string output = dir.Join("keep.bin");
  const std::string kept = "an earlier file that must stay as it is\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(output, kept);
    std::vector<std::string> args = row.sources;
    args.push_back(output);
    Result r =
        Tool(dir, args,
             row.privateNetwork ? std::vector<std::string>{"unshare", "-n"} : std::vector<std::string>{})
            .Wait(20000);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_LT(r.ms, 2000) << r.err;
    for (const std::string& words : row.words) EXPECT_TRUE(Contains(r.err, words)) << words << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, "not started, nothing changed")) << r.err;
    EXPECT_EQ(ReadFile(output), kept);
    EXPECT_FALSE(Exists(output + ".nrdt"));
    EXPECT_FALSE(Exists(output + ".nrdt.nrmt"));
  }
}

// Some sources fail the question: they are skipped with the reason and the
// others download the file. Sources that answer with different sizes are
// refused by name.
TEST(DownloadToolTest, FailingMirrorsAndSparesAreSkippedAndSizesMustAgree) {
  TempDir dir("nrdl-skip-");
  TempDir www("nrdl-www-");
  const std::string content = RandomBytes(static_cast<size_t>(4 * kBlock + 99));
  WriteFile(www.Join("pkg.bin"), content);
  WriteFile(www.Join("other.bin"), content.substr(1));
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = www.path(), .addresses = {"127.0.0.1", "127.0.0.2"}})) << nginx.error();
  const std::string port = std::to_string(nginx.port());
  const std::string absent = nginx.Url("absent.bin", "127.0.0.2");
  const std::string output = dir.Join("pkg.bin");

  // The mirror has no such file, nothing listens at the spare address.
  Result r = RunTool(dir, {nginx.Url("pkg.bin"), absent, output, "--spare", "127.0.0.3"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "nrdl: skipping " + absent + ": HTTP 404 Not Found from 127.0.0.2:" + port))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "nrdl: skipping spare address 127.0.0.3: connection refused")) << r.err;
  EXPECT_TRUE(ReadFile(output) == content) << "downloaded file differs";
  // Only the size question went to the mirror.
  EXPECT_FALSE(Contains(nginx.AccessLog(), "range=\"bytes=0-1310719\" host=\"127.0.0.2"))
      << nginx.AccessLog();

  const std::string other = nginx.Url("other.bin", "127.0.0.2");
  const std::string disagreeing = dir.Join("disagree.bin");
  r = RunTool(dir, {nginx.Url("pkg.bin"), other, disagreeing});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "the sources disagree on the file's size")) << r.err;
  EXPECT_TRUE(Contains(r.err, nginx.Url("pkg.bin") + " states " + std::to_string(content.size()) + " bytes"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, other + " states " + std::to_string(content.size() - 1) + " bytes")) << r.err;
  EXPECT_FALSE(Exists(disagreeing + ".nrdt"));
}

// A download that fails after the question names each source's last failure.
TEST(DownloadToolTest, FailedDownloadNamesEachSourcesLastFailure) {
  TempDir dir("nrdl-fail-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  const std::string output = dir.Join("cut.bin");
  // One byte is served whole; every block is cut short.
  const std::string url = fault.Url("f.bin?size=3000000&close_after=100000");
  Result r = RunTool(dir, {url, output}, 60000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "nrdl: failed: no source is left")) << r.err;
  EXPECT_TRUE(Contains(r.err, "nrdl:   " + url + ": connection closed before the announced length")) << r.err;
  EXPECT_FALSE(Exists(output));
  EXPECT_TRUE(Exists(output + ".nrdt.nrmt")) << "the partial download was not kept";
}

// Where the file goes (-o, -d, OUTPUT, the URL's name), the version, and the
// progress lines that --quiet leaves out.
TEST(DownloadToolTest, OutputOptionsVersionAndQuiet) {
  TempDir dir("nrdl-out-");
  TempDir elsewhere("nrdl-abs-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  const std::string url = fault.Url("dl/pkg.bin?size=1000");
  const std::string body = test::FaultBody(0, 1000);
  struct Row {
    std::vector<std::string> args;
    std::string path;
  };
  const std::vector<Row> rows = {
      {{url, "-d", dir.path()}, dir.Join("pkg.bin")},
      {{url, "--dir", dir.path(), "-o", "a.bin"}, dir.Join("a.bin")},
      {{"-d", dir.path(), url, "b.bin"}, dir.Join("b.bin")},
      {{url, "--output", dir.Join("c.bin")}, dir.Join("c.bin")},
      {{url, "-d", dir.path(), "-o", elsewhere.Join("d.bin")}, elsewhere.Join("d.bin")},
      {{url, dir.Join("e.bin"), "--size", "1000"}, dir.Join("e.bin")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result r = RunTool(dir, row.args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadFile(row.path), body);
    EXPECT_TRUE(Contains(r.err, "nrdl: saved " + row.path + " (1000 bytes)")) << r.err;
  }

  Result version = RunTool(dir, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "nrdl 1.0.2\n");

  // About two seconds of download: progress lines without --quiet, none with it.
  const std::string slow = fault.Url("slow.bin?size=1500000&rate=700000");
  const std::regex progress(
      R"(nrdl: +\d+% [0-9.]+ [KMG]?B / 1\.43 MB  [0-9.]+ [KMG]?B/s  (\d+:\d\d|--:--) left  1 source\n)");
  Result loud = RunTool(dir, {slow, dir.Join("loud.bin")});
  EXPECT_EQ(loud.exitCode, 0) << loud.err;
  EXPECT_TRUE(std::regex_search(loud.err, progress)) << loud.err;
  Result quiet = RunTool(dir, {slow, dir.Join("quiet.bin"), "--quiet"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_FALSE(Contains(quiet.err, "%")) << quiet.err;
  EXPECT_TRUE(Contains(quiet.err, "nrdl: saved")) << quiet.err;
}

TEST(DownloadToolTest, BadCommandLinesExitWithUsage) {
  TempDir dir("nrdl-usage-");
  const std::string out = dir.Join("f");
  const std::string url = "http://127.0.0.1/f";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {out},                                       // no URL
      {url, out, "--size", "0"},                   // empty file
      {url, out, "--size", "-5"},                  // negative
      {url, out, "--size", "12x"},                 // not a number
      {url, out, "--size"},                        // missing value
      {"ftp://127.0.0.1/f", out, "--size", "10"},  // not http
      {url, out, "--size", "10", "--md5", "abc"},  // short digest
      {url, out, "--size", "10", "--frobnicate"},  // unknown option
      {url, out, "extra", "--size", "10"},         // two OUTPUTs
      {url, out, "-o", out},                       // OUTPUT and -o
      {url, "-o"},                                 // -o without a value
      {url, "-d", ""},                             // empty folder
      {url, "-o", dir.Join("dir/")},               // names a folder
      {"http://127.0.0.1/dir/"},                   // no name in the URL
      {"http://127.0.0.1/dir/?name=f"},            // ... nor before the query
      {"http://127.0.0.1"},                        // no path at all
      {url, "http://127.0.0.2/f", "http://127.0.0.3/f", "http://127.0.0.4/f", out},  // four sources
      {url, "http://127.0.0.2/f", out, "--spare", "127.0.0.3;127.0.0.4"},            // four sources
      {url, out, "--spare", "127.0.0.2;http://127.0.0.3/f"},                         // a URL among the spares
      {url, "http://127.0.0.2/f;x", out},                                            // ";" in a mirror
      {url, "/nonexistent-dir/f", "--size", "10"},                                   // no such folder
      {url, out, "--size", "10", "--cdn-min-speed", "5"},                            // speed without CDN
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    Result r = RunTool(dir, args, 10000);
    EXPECT_EQ(r.exitCode, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find("nrdl: "), std::string::npos) << shown << "\n" << r.err;
    // A folder that is missing is not a syntax error: the message alone says it.
    const bool syntax = args.size() < 2 || args[1].rfind("/nonexistent-dir", 0) != 0;
    EXPECT_EQ(r.err.find("Usage: nrdl") != std::string::npos, syntax) << shown << "\n" << r.err;
  }
  EXPECT_FALSE(Exists(out + ".nrdt"));

  Result many = RunTool(dir, {url, "http://127.0.0.2/f", out, "--spare", "127.0.0.3;127.0.0.4"});
  EXPECT_TRUE(
      Contains(many.err, "too many sources: the URL, 1 mirror and 2 spare addresses make 4; at most 3"))
      << many.err;
  Result noName = RunTool(dir, {"http://127.0.0.1/dir/?name=f"});
  EXPECT_TRUE(Contains(noName.err, "the URL names no file")) << noName.err;
}

// OUTPUT that names an existing folder (by -o or as OUTPUT) is refused before
// anything is fetched: the final move onto a folder can only fail, and it
// would fail only after the whole file was downloaded.
TEST(DownloadToolTest, OutputThatIsAnExistingFolderIsRefusedBeforeTheDownload) {
  TempDir dir("nrdl-outdir-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  const std::string folder = dir.Join("existing");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string url = fault.Url("pkg.bin?size=3000000");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {url, "-o", folder}, {url, folder}, {url, "-d", dir.path(), "-o", "existing"}}) {
    SCOPED_TRACE(args.back());
    fault.ClearRequests();
    Result r = RunTool(dir, args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Contains(r.err, "folder")) << r.err;
    EXPECT_FALSE(Exists(folder + ".nrdt")) << "a download into " << folder << ".nrdt was started";
    size_t blocks = 0;
    for (const auto& request : fault.Requests())
      if (request.range != "bytes=0-0") ++blocks;
    EXPECT_EQ(blocks, 0u) << "blocks were fetched for an OUTPUT that can never be written";
    unlink((folder + ".nrdt").c_str());
    unlink((folder + ".nrdt.nrmt").c_str());
  }
  // Nor a pipe: checking it against --md5 would wait for a writer forever.
  const std::string pipe = dir.Join("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
  Result r = RunTool(dir, {url, pipe, "--md5", std::string(32, '0')}, 20000);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(Contains(r.err, "is not a regular file")) << r.err;
}

// A server whose file changes size between the size question and the blocks
// (a new version published in the middle) states another total in its
// Content-Range. The blocks of the new version must not be written into the
// old one's file and handed over as a finished download.
TEST(DownloadToolTest, ContentRangeTotalThatChangesInTheMiddleIsNotSaved) {
  TempDir dir("nrdl-grow-");
  TempDir www("nrdl-www-");
  const std::string first = RandomBytes(static_cast<size_t>(12 * kBlock));
  std::string second = first;
  for (auto& b : second) b = static_cast<char>(~b);
  second += "a longer new version";
  WriteFile(www.Join("pkg.bin"), first);
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({.root = www.path(), .extraConfig = "limit_rate 2m;\nsendfile_max_chunk 64k;\n"}))
      << nginx.error();
  const std::string output = dir.Join("pkg.bin");
  Tool tool(dir, {nginx.Url("pkg.bin"), output, "--quiet"});
  const std::string meta = output + ".nrdt.nrmt";
  for (int waited = 0; !Exists(meta) && waited < 20000; waited += 10) usleep(10000);
  ASSERT_TRUE(Exists(meta)) << "no meta file after 20 s";
  // The new version replaces the old one the way a publisher swaps files.
  WriteFile(www.Join("pkg.new"), second);
  ASSERT_EQ(rename(www.Join("pkg.new").c_str(), www.Join("pkg.bin").c_str()), 0);
  Result r = tool.Wait(120000);
  const std::string saved = ReadFile(output);
  if (r.exitCode == 0) {
    EXPECT_TRUE(saved == first) << "a file of two versions was reported as saved:\n" << r.err;
  } else {
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(Exists(output) && saved != first) << "a file of two versions was left as OUTPUT";
  }
}

// A mirror that never answers the size question must not hold back a
// download that the URL can serve at once: the other questions need not be
// waited for up to their 15 s limit before the first block is asked for.
TEST(DownloadToolTest, MirrorThatNeverAnswersDoesNotHoldBackTheDownload) {
  TempDir dir("nrdl-hang-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start({"127.0.0.1", "127.0.0.2"})) << fault.error();
  const std::string output = dir.Join("pkg.bin");
  Result r = RunTool(dir, {fault.Url("pkg.bin?size=1000"),
                           fault.Url("pkg.bin?size=1000&delay_first=60000", "127.0.0.2"), output, "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(output), test::FaultBody(0, 1000));
  EXPECT_LT(r.ms, 8000) << r.err;
}

// An OUTPUT already there with the file's size but other bytes (an older
// version of the same size) is not the downloaded file: the tool may fetch
// the file or say that it kept what was there, but not report it as saved.
TEST(DownloadToolTest, ExistingOutputOfTheSameSizeIsNotReportedAsSaved) {
  TempDir dir("nrdl-exists-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  const std::string output = dir.Join("pkg.bin");
  WriteFile(output, std::string(1000, 'x'));
  Result r = RunTool(dir, {fault.Url("pkg.bin?size=1000"), output, "--quiet"});
  if (Contains(r.err, "nrdl: saved")) {
    EXPECT_TRUE(ReadFile(output) == test::FaultBody(0, 1000)) << "reported as saved, but not downloaded:\n"
                                                              << r.err;
  }

  // A meta file left beside it (its data file removed) changes nothing,
  // unless it records a download that had every byte: then OUTPUT is that
  // download, moved before the run could remove its meta file.
  struct Case {
    const char* name;
    RangeList gaps;
    std::string bytes;
    bool saved;
  };
  for (const Case& c : {Case{"partial", {{0, 999}}, std::string(1000, 'x'), false},
                        Case{"moved", {}, test::FaultBody(0, 1000), true}}) {
    SCOPED_TRACE(c.name);
    WriteFile(output, c.bytes);
    TaskMetaState state;
    state.fs = 1000;
    state.gaps = c.gaps;
    CTaskMetaFile meta;
    ASSERT_TRUE(meta.SaveState(output + ".nrdt.nrmt", state, ""));
    r = RunTool(dir, {fault.Url("pkg.bin?size=1000"), output, "--quiet"});
    EXPECT_EQ(r.exitCode, c.saved ? 0 : 1) << r.err;
    EXPECT_EQ(Contains(r.err, "nrdl: saved"), c.saved) << r.err;
    EXPECT_TRUE(ReadFile(output) == c.bytes);
    unlink((output + ".nrdt.nrmt").c_str());
  }
}

// The URL and a mirror on one address (another path, or another port) are
// two sources: a failed download names the last failure of each of them.
TEST(DownloadToolTest, FailedDownloadNamesEachSourceOnTheSameAddress) {
  TempDir dir("nrdl-sameaddr-");
  test::FaultServer fault;
  ASSERT_TRUE(fault.Start()) << fault.error();
  Result r = RunTool(dir,
                     {fault.Url("a.bin?size=3000000&close_after=100000"),
                      fault.Url("b.bin?size=3000000&close_after=50000"), dir.Join("two.bin"), "--quiet"},
                     60000);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  size_t named = 0;
  for (size_t at = r.err.find("nrdl:   "); at != std::string::npos; at = r.err.find("nrdl:   ", at + 1))
    ++named;
  EXPECT_EQ(named, 2u) << "one line for each of the two sources:\n" << r.err;
}

}  // namespace
}  // namespace nrob
