// A task killed with SIGKILL at random moments resumes from its meta file on
// every restart, fetches again no more than the blocks it had in flight, and
// ends with the source's bytes.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/BlockMap.h"
#include "engine/DownloadTask.h"
#include "engine/TaskMetaFile.h"
#include "servers/TestServers.h"
#include "support/TempDir.h"
#include "util/FileUtils.h"

extern char** environ;

namespace nrob {
namespace {

using test::FaultBody;
using test::NginxServer;

constexpr int64_t kSize = 256LL * 1024 * 1024;
constexpr int64_t kChunk = 16LL * 1024 * 1024;  // pattern written and compared in pieces
constexpr int kRounds = 20;

bool WritePattern(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int64_t offset = 0; offset < kSize; offset += kChunk) {
    const std::string bytes = FaultBody(static_cast<uint64_t>(offset), kChunk);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return static_cast<bool>(out);
}

// Offset of the first byte that differs from the pattern, -1 when none does.
int64_t FirstDifference(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(kChunk, '\0');
  for (int64_t offset = 0; offset < kSize; offset += kChunk) {
    if (!in.read(bytes.data(), kChunk)) return offset;
    const std::string expected = FaultBody(static_cast<uint64_t>(offset), kChunk);
    if (bytes != expected) {
      size_t i = 0;
      while (bytes[i] == expected[i]) ++i;
      return offset + static_cast<int64_t>(i);
    }
  }
  return in.peek() == std::ifstream::traits_type::eof() ? -1 : kSize;
}

pid_t SpawnChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(error);
    return -1;
  }
  return pid;
}

// waitpid without blocking: true with `status` set once the child has ended.
bool Reaped(pid_t pid, int* status) { return waitpid(pid, status, WNOHANG) == pid; }

// Which meta file is there: the saver replaces it by renaming a new file over
// it, so every save gives a new inode. {0, 0} when there is none.
struct FileId {
  ino_t inode = 0;
  int64_t mtimeNs = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

FileId MetaId(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {info.st_ino, static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// One line of the access log that asked for a byte range of the test's file.
struct Request {
  int run = -1;  // from the "run=N" query each child's URL carries
  int64_t first = 0;
  int64_t last = 0;
  int status = 0;
  int64_t bodyBytes = 0;
};

// Lines look like:
// <server> <remote> "GET /pkg.bin?run=N HTTP/1.1" range="bytes=a-b" host="..." <status> <bytes>
std::vector<Request> ParseLog(const std::string& log, std::vector<std::string>* bad) {
  std::vector<Request> requests;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t eol = log.find('\n', pos);
    if (eol == std::string::npos) eol = log.size();
    const std::string line = log.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    Request request;
    long long first = 0, last = 0, bytes = 0;
    size_t runAt = line.find("run=");
    size_t rangeAt = line.find("range=\"bytes=");
    size_t tail = line.rfind('"');
    if (runAt == std::string::npos || rangeAt == std::string::npos || tail == std::string::npos ||
        std::sscanf(line.c_str() + runAt, "run=%d", &request.run) != 1 ||
        std::sscanf(line.c_str() + rangeAt, "range=\"bytes=%lld-%lld\"", &first, &last) != 2 ||
        std::sscanf(line.c_str() + tail + 1, " %d %lld", &request.status, &bytes) != 2) {
      bad->push_back(line);
      continue;
    }
    request.first = first;
    request.last = last;
    request.bodyBytes = bytes;
    requests.push_back(request);
  }
  return requests;
}

bool InsideGaps(const RangeList& gaps, int64_t first, int64_t last) {
  for (const Range& gap : gaps) {
    if (gap.start <= first && last <= gap.end) return true;
  }
  return false;
}

std::string DumpGaps(const RangeList& gaps) {
  std::string text;
  for (const Range& gap : gaps) text += std::to_string(gap.start) + "-" + std::to_string(gap.end) + " ";
  return text;
}

TEST(ResumeAfterKill, TwentyKillsThenTheFileIsWholeAndOnlyInFlightBlocksWereFetchedAgain) {
  TempDir root("nrob-resume-root-");
  TempDir work("nrob-resume-");
  ASSERT_TRUE(WritePattern(root.Join("pkg.bin")));
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({root.path()}));

  const std::string finalPath = work.Join("game.pkg");
  const std::string metaPath = finalPath + ".nrdt.nrmt";
  const unsigned seed = std::random_device{}();
  std::printf("kill delay seed: %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Loopback transfers are fast: a few tens of milliseconds per run keep the
  // file from being done before the last kill.
  std::uniform_int_distribution<int> delayMs(0, 25);

  auto childArgs = [&](int run) {
    return std::vector<std::string>{NROB_RESUME_CHILD, nginx.Url("pkg.bin?run=" + std::to_string(run)),
                                    "127.0.0.2;127.0.0.3", finalPath, std::to_string(kSize)};
  };
  // The gaps each run started from (saved by the run before), by run.
  std::map<int, RangeList> startGaps;
  auto noteStartGaps = [&](int run) {
    TaskMetaState state;
    CTaskMetaFile meta;
    if (PathExists(metaPath) && meta.LoadState(metaPath, state)) startGaps[run] = state.gaps;
  };

  int kills = 0;
  bool doneEarly = false;
  for (int run = 0; run < kRounds && !doneEarly; ++run) {
    noteStartGaps(run);
    pid_t pid = SpawnChild(childArgs(run));
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    // The kill comes a random moment after this run saved its first block, so
    // every run adds to the progress and every kill leaves a meta file.
    const FileId before = MetaId(metaPath);
    for (int waited = 0; MetaId(metaPath) == before && waited < 120000; waited += 2) {
      if ((ended = Reaped(pid, &status))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      ASSERT_EQ(kill(pid, SIGKILL), 0);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    if (!PathExists(metaPath) && GetFileSize64(finalPath) == kSize) {
      // Finished before the kill (perhaps killed while shutting down):
      // nothing more to resume.
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << "run " << run << " status " << status;
      doneEarly = true;
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "run " << run << " status " << status;
    ++kills;
    ASSERT_TRUE(PathExists(metaPath)) << "no meta file after the kill of run " << run;
  }
  std::printf("%d kills%s\n", kills, doneEarly ? ", the file was done before the last one" : "");
  EXPECT_GE(kills, kRounds / 2) << "the file was done too soon for the kills to mean much";

  // The last run is left to finish.
  const int lastRun = kRounds;
  if (!doneEarly) {
    noteStartGaps(lastRun);
    pid_t pid = SpawnChild(childArgs(lastRun));
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    for (int waited = 0; !(ended = Reaped(pid, &status)) && waited < 300000; waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the last run did not finish within 300 s";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "last run status " << status;
  }

  EXPECT_EQ(GetFileSize64(finalPath), kSize);
  EXPECT_EQ(FirstDifference(finalPath), -1) << "the final file differs from the source";
  EXPECT_FALSE(PathExists(finalPath + ".nrdt"));
  EXPECT_FALSE(PathExists(metaPath));

  std::vector<std::string> bad;
  const std::vector<Request> requests = ParseLog(nginx.AccessLog(), &bad);
  EXPECT_TRUE(bad.empty()) << "unexpected log line: " << bad.front();
  int64_t sent = 0;
  std::map<int, int64_t> lowestFirst;
  for (const Request& request : requests) {
    // 499: a killed run's request that nginx saw closed before its headers went out.
    const bool killedRun = request.run < lastRun;
    EXPECT_TRUE(request.status == 206 || (killedRun && request.status == 499))
        << "run " << request.run << " status " << request.status;
    sent += request.bodyBytes;
    auto [it, added] = lowestFirst.emplace(request.run, request.first);
    if (!added) it->second = std::min(it->second, request.first);
    // Each restart asks only for bytes its meta file counted as missing.
    auto gaps = startGaps.find(request.run);
    if (gaps != startGaps.end()) {
      EXPECT_TRUE(InsideGaps(gaps->second, request.first, request.last))
          << "run " << request.run << " asked for " << request.first << "-" << request.last
          << " outside the saved gaps " << DumpGaps(gaps->second);
    }
  }
  // ...and starts where the saved progress ends, not at 0.
  for (const auto& [run, gaps] : startGaps) {
    if (gaps.empty() || lowestFirst.count(run) == 0) continue;
    EXPECT_EQ(lowestFirst[run], gaps.front().start) << "run " << run;
  }
  EXPECT_GE(startGaps.size(), static_cast<size_t>(kills)) << "a restart found no meta file to resume from";

  const int64_t again = sent - kSize;
  const int64_t limit = static_cast<int64_t>(kills) * CDownloadTask::kMaxPeers * CBlockMap::kHttpBlockSize;
  std::printf("bytes sent %" PRId64 ", fetched again %" PRId64 ", limit %" PRId64 "\n", sent, again, limit);
  EXPECT_GE(again, 0);
  EXPECT_LE(again, limit);
}

}  // namespace
}  // namespace nrob
