// Throughput and CPU cost of the curl workshop against `curl -o`.
//
// One 1 GiB file (sparse, so the source disk does not count) is served by
// nginx on loopback and downloaded into a file in the same temporary folder:
//   - by `curl -o` (spawned, its CPU time from the child's rusage);
//   - by a request on the workshop in each wait mode (curl_multi_poll with
//     wake-ups, and select with 5 ms waits and 1 ms idle sleeps), progress on
//     as for the download peers; CPU time is this process's rusage, which
//     includes the main loop that receives the notifications.
// Three interleaved rounds; the median run of each is shown. Then each wait mode's cost at rest (2 s with no
// transfer) and its start latency (AddTransfer to OnStarted, 200 small requests one after another).
//
// Prints one table; exit code 0 unless a run failed. Usage: bench_http [MiB]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/OBaseStream.h"
#include "http/CurlWorkshop.h"
#include "http/HttpBase.h"
#include "http/HttpMgr.h"
#include "log/TraceLogger.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "servers/ChildProcess.h"
#include "servers/TestServers.h"
#include "thread/MainThreadDispatcher.h"
#include "thread/NowSeconds.h"

namespace nrob {
namespace {

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

class FdOutStream : public OBaseStream {
 public:
  explicit FdOutStream(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
    if (fd_ < 0) SetLastError(1, errno);
  }
  ~FdOutStream() override { Close(); }
  int64_t Write(const void* data, size_t length) override {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
      ssize_t put = write(fd_, bytes + done, length - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        SetLastError(1, errno);
        return -1;
      }
      done += static_cast<size_t>(put);
    }
    return static_cast<int64_t>(length);
  }
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Truncate() override {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) SetLastError(1, errno);
  }

 private:
  int fd_;
};

// A download like a peer's: one transfer, body into a file, progress on.
class BenchRequest : public CHttpBase {
 public:
  BenchRequest(CHttpMgr* mgr, CCurlWorkshop* workshop, std::string path)
      : CHttpBase(mgr, workshop), path_(std::move(path)) {}
  ~BenchRequest() override { Stop(); }
  Outcome Start() override {
    if (IsStarted()) return {};
    ReleaseTransfer();
    CRefPtr<CCurlHttp> transfer = GetWorkshop()->CreateTransfer(GetHttpMgr());
    if (!path_.empty()) transfer->SetOutputStream(std::make_unique<FdOutStream>(path_));
    transfer->SetProgressEnabled(true);
    SetTransfer(transfer);
    return CHttpBase::Start();
  }
  void MarkActive() override {
    if (startedAt == 0) startedAt = NowSeconds();
    CHttpBase::MarkActive();
  }
  void OnProgress(int64_t count) override {
    received += count;
    ++reports;
  }
  void Done(int32_t kind, int32_t code) override {
    if (kind == kOutcomeCurl) {
      RecordError(kind, code);
      Outcome error = GetError();
      kind = error.kind;
      code = error.code;
    }
    ClearErrorRecord();
    outcome = {kind, code};
    finished = true;
    Stop();
    CMessageLoop::Instance().Quit(0);
  }
  std::string path_;
  int64_t received = 0;
  int reports = 0;
  double startedAt = 0;
  bool finished = false;
  Outcome outcome;
};

const char* ModeName(CCurlWorkshop::WaitMode mode) {
  return mode == CCurlWorkshop::WaitMode::kPollWait ? "workshop (poll + wakeup)" : "workshop (select 5 ms)";
}

struct Pair {
  std::shared_ptr<CCurlWorkshop> workshop;
  std::unique_ptr<CHttpMgr> mgr;
  explicit Pair(CCurlWorkshop::WaitMode mode)
      : workshop(std::make_shared<CCurlWorkshop>()), mgr(new CHttpMgr) {
    workshop->SetWaitMode(mode);
    workshop->Init();
    workshop->Start();
  }
  ~Pair() {
    workshop->Stop(UINT32_MAX);
    workshop->UnInit();
    mgr->DetachAll();
  }
};

void FailAfter(TargetHandle, uint32_t, void*) {
  fprintf(stderr, "bench: time limit reached\n");
  CMessageLoop::Instance().Quit(-1);
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
  int reports = 0;
};

Result RunWorkshop(CCurlWorkshop::WaitMode mode, const std::string& url, const std::string& out,
                   uint64_t size) {
  Pair pair(mode);
  BenchRequest request(pair.mgr.get(), pair.workshop.get(), out);
  request.SetUrl(url);
  CMessageLoop& loop = CMessageLoop::Instance();
  loop.SetTimer(kNoTarget, 1, 600000, &FailAfter);
  double cpu0 = SelfCpuSeconds();
  double t0 = NowSeconds();
  pair.mgr->AddRequest(&request);
  loop.Run();
  Result result;
  result.seconds = NowSeconds() - t0;
  result.cpu = SelfCpuSeconds() - cpu0;
  loop.KillTimer(kNoTarget, 1);
  result.ok =
      request.finished && request.outcome == Outcome{} && request.received == static_cast<int64_t>(size);
  result.reports = request.reports;
  unlink(out.c_str());
  return result;
}

Result RunCurl(const std::string& url, const std::string& out) {
  Result result;
  double t0 = NowSeconds();
  int pid = test::SpawnChild({"curl", "-s", "-f", "-o", out, url}, {});
  if (pid < 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = NowSeconds() - t0;
  result.cpu = CpuSeconds(usage);
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  unlink(out.c_str());
  return result;
}

constexpr int kRounds = 3;

// The run of median time; not ok when any run failed.
Result Median(std::vector<Result> runs) {
  bool ok = std::all_of(runs.begin(), runs.end(), [](const Result& r) { return r.ok; });
  std::sort(runs.begin(), runs.end(), [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
  Result median = runs[runs.size() / 2];
  median.ok = ok;
  return median;
}

struct Idle {
  double cpu = 0;
  uint64_t turns = 0;
};

Idle MeasureIdle(CCurlWorkshop::WaitMode mode) {
  Pair pair(mode);
  usleep(100000);
  double cpu0 = SelfCpuSeconds();
  uint64_t turns0 = pair.workshop->Turns();
  usleep(2000000);
  return {SelfCpuSeconds() - cpu0, pair.workshop->Turns() - turns0};
}

// Mean milliseconds from AddRequest to the transfer's OnStarted.
double MeasureStartLatency(CCurlWorkshop::WaitMode mode, const std::string& url) {
  Pair pair(mode);
  CMessageLoop& loop = CMessageLoop::Instance();
  constexpr int kStarts = 200;
  double total = 0;
  for (int i = 0; i < kStarts; ++i) {
    BenchRequest request(pair.mgr.get(), pair.workshop.get(), "/dev/null");
    request.SetUrl(url);
    usleep(2000);  // let the worker settle into its wait
    double t0 = NowSeconds();
    pair.mgr->AddRequest(&request);
    loop.SetTimer(kNoTarget, 1, 30000, &FailAfter);
    loop.Run();
    loop.KillTimer(kNoTarget, 1);
    total += (request.startedAt - t0) * 1000;
  }
  return total / kStarts;
}

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) {
  using namespace nrob;
  // The scheduler logs every scan; keep the table readable.
  TraceLogger::Instance().SetEnabled(false);
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1024;
  if (mib == 0) mib = 1024;
  uint64_t size = mib << 20;
  double gib = static_cast<double>(size) / (1 << 30);

  char folder[] = "/tmp/nrob-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  std::string dir = folder;
  std::string source = dir + "/big.bin";
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  close(fd);
  {
    FILE* small = fopen((dir + "/small.bin").c_str(), "wb");
    if (small == nullptr) return 1;
    fputs("small", small);
    fclose(small);
  }

  test::NginxServer nginx;
  if (!nginx.Start({.root = dir})) {
    fprintf(stderr, "bench: nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  InitMainThreadDispatcher();
  std::string url = nginx.Url("big.bin");
  std::string out = dir + "/copy.bin";

  RunCurl(url, out);  // warms the page cache and the server
  // Interleaved rounds, the median of each: the machine's write-back of the
  // output file makes single runs noisy.
  std::vector<Result> curls, polls, selects;
  for (int round = 0; round < kRounds; ++round) {
    curls.push_back(RunCurl(url, out));
    polls.push_back(RunWorkshop(CCurlWorkshop::WaitMode::kPollWait, url, out, size));
    selects.push_back(RunWorkshop(CCurlWorkshop::WaitMode::kSelectWait, url, out, size));
  }
  Result curl = Median(curls);
  Result poll = Median(polls);
  Result select = Median(selects);
  Idle pollIdle = MeasureIdle(CCurlWorkshop::WaitMode::kPollWait);
  Idle selectIdle = MeasureIdle(CCurlWorkshop::WaitMode::kSelectWait);
  double pollStart = MeasureStartLatency(CCurlWorkshop::WaitMode::kPollWait, nginx.Url("small.bin"));
  double selectStart = MeasureStartLatency(CCurlWorkshop::WaitMode::kSelectWait, nginx.Url("small.bin"));

  ShutdownMainThreadDispatcher();
  nginx.Stop();
  unlink(source.c_str());
  unlink((dir + "/small.bin").c_str());
  rmdir(dir.c_str());

  printf("One %.2f GiB file from nginx on loopback into a file (median of %d runs)\n\n", gib, kRounds);
  printf("%-26s %10s %12s %14s %16s %10s\n", "downloader", "MiB/s", "CPU s/GiB", "speed vs curl",
         "CPU vs curl", "reports");
  auto row = [&](const char* name, const Result& r, bool reports) {
    if (!r.ok) {
      printf("%-26s FAILED\n", name);
      return;
    }
    double speed = static_cast<double>(mib) / r.seconds;
    double curlSpeed = static_cast<double>(mib) / curl.seconds;
    printf("%-26s %10.1f %12.3f %14.2f %16.2f", name, speed, r.cpu / gib, speed / curlSpeed,
           (r.cpu / gib) / (curl.cpu / gib));
    if (reports) printf(" %10d", r.reports);
    printf("\n");
  };
  row("curl -o", curl, false);
  row(ModeName(CCurlWorkshop::WaitMode::kPollWait), poll, true);
  row(ModeName(CCurlWorkshop::WaitMode::kSelectWait), select, true);
  printf("\nAt rest for 2 s, no transfer:\n");
  printf("%-26s %10.3f CPU s %10llu loop turns\n", ModeName(CCurlWorkshop::WaitMode::kPollWait), pollIdle.cpu,
         static_cast<unsigned long long>(pollIdle.turns));
  printf("%-26s %10.3f CPU s %10llu loop turns\n", ModeName(CCurlWorkshop::WaitMode::kSelectWait),
         selectIdle.cpu, static_cast<unsigned long long>(selectIdle.turns));
  printf("\nStart latency, AddRequest to OnStarted (mean of 200):\n");
  printf("%-26s %10.3f ms\n", ModeName(CCurlWorkshop::WaitMode::kPollWait), pollStart);
  printf("%-26s %10.3f ms\n", ModeName(CCurlWorkshop::WaitMode::kSelectWait), selectStart);
  return curl.ok && poll.ok && select.ok ? 0 : 1;
}
