// nrdl against aria2c and curl on one 1 GiB file served by nginx on
// 127.0.0.1-3.
//
// The file is sparse, so the source side costs no disk reads; every client
// writes a real file into one output folder beside it. Each round runs all
// clients, in an order that rotates from round to round:
//   - nrdl URL OUT --size N --spare "127.0.0.2;127.0.0.3" --loop-stats
//   - aria2c -x1 -s3 --file-allocation=falloc with the three addresses as mirrors
//   - curl -o OUT URL, one stream
// Before each run the previous output is removed, everything is synced and,
// when this process may, the page cache is dropped. Measured per run: wall
// time to the client's exit, wall time until the data is durable (exit, then
// sync(2)), CPU seconds (user + sys from wait4) and peak RSS of the child;
// nrdl also reports its longest main-loop gap. The table shows the median of
// the rounds for each client, then nrdl's targets, each met or not in this
// run: exit time <= 1.0x curl's, durable time <= 0.6x aria2's, longest loop
// gap < 10 ms, CPU per GiB <= aria2's, peak RSS < 40 MiB.
//
// Usage: bench_download NRDL_BINARY [MiB=1024] [ROUNDS=3] [WORK_FOLDER=/var/tmp]
// Exit code 0 unless a run failed or produced a file of the wrong size.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "servers/ChildProcess.h"
#include "servers/TestServers.h"

namespace nrob {
namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double exitSeconds = 0;
  double durableSeconds = 0;
  double cpuSeconds = 0;
  double rssMiB = 0;
  double loopGapMs = -1;  // nrdl only
  bool ok = false;
};

struct Client {
  std::string name;
  std::vector<Sample> samples;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool DropCaches() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, "3", 1) == 1;
  close(fd);
  return ok;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void RemoveOutputs(const std::string& out) {
  for (const char* suffix : {"", ".nrdt", ".nrdt.nrmt", ".nrdt.nrmt.mbk", ".aria2"}) {
    unlink((out + suffix).c_str());
  }
}

Sample RunClient(const std::vector<std::string>& argv, const std::string& out, int64_t size,
                 const std::string& logPath) {
  Sample sample;
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  test::SpawnOptions options;
  options.stdoutFd = log;
  options.stderrFd = log;
  Clock::time_point start = Clock::now();
  int pid = test::SpawnChild(argv, options);
  close(log);
  if (pid < 0) {
    fprintf(stderr, "cannot start %s: %s\n", argv[0].c_str(), strerror(errno));
    return sample;
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return sample;
  Clock::time_point exited = Clock::now();
  sync();
  Clock::time_point durable = Clock::now();
  sample.exitSeconds = Seconds(exited - start);
  sample.durableSeconds = Seconds(durable - start);
  sample.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  sample.rssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const int64_t got = FileSize(out);
  sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == size;
  if (!sample.ok) {
    fprintf(stderr, "%s failed: status %d, file %lld of %lld bytes; its output:\n%s\n", argv[0].c_str(),
            status, static_cast<long long>(got), static_cast<long long>(size), ReadText(logPath).c_str());
  }
  return sample;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: bench_download NRDL_BINARY [MiB=1024] [ROUNDS=3] [WORK_FOLDER=/var/tmp]\n");
    return 2;
  }
  const std::string nrdl = argv[1];
  const int64_t mib = argc > 2 ? atoll(argv[2]) : 1024;
  const int rounds = argc > 3 ? atoi(argv[3]) : 3;
  const std::string base = argc > 4 ? argv[4] : "/var/tmp";
  if (mib <= 0 || rounds <= 0) return 2;
  const int64_t size = mib * 1024 * 1024;

  std::string dir = base + "/nrob-bench-dl-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    fprintf(stderr, "mkdtemp %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  const std::string www = dir + "/www";
  const std::string outDir = dir + "/out";
  mkdir(www.c_str(), 0755);
  mkdir(outDir.c_str(), 0755);
  const std::string source = www + "/big.bin";
  int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return 1;
  close(fd);

  test::NginxServer nginx;
  if (!nginx.Start({.root = www})) return 1;
  const std::string out = outDir + "/big.bin";
  const std::string logPath = dir + "/client.log";
  std::vector<std::string> urls;
  for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    urls.push_back(nginx.Url("big.bin", address));

  std::vector<std::vector<std::string>> commands = {
      {nrdl, urls[0], out, "--size", std::to_string(size), "--spare", "127.0.0.2;127.0.0.3", "--loop-stats"},
      {"aria2c", "-x1", "-s3", "--file-allocation=falloc", "--allow-overwrite=true",
       "--auto-file-renaming=false", "--summary-interval=0", "--console-log-level=warn",
       "--download-result=hide", "-d", outDir, "-o", "big.bin", urls[0], urls[1], urls[2]},
      {"curl", "-s", "-f", "-o", out, urls[0]},
  };
  std::vector<Client> clients = {{"nrdl", {}}, {"aria2c -x1 -s3", {}}, {"curl -o", {}}};
  const size_t kNrdl = 0;
  const size_t kAria = 1;
  const size_t kCurl = 2;

  bool dropped = true;
  bool failed = false;
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < clients.size(); ++k) {
      size_t i = (k + static_cast<size_t>(round)) % clients.size();
      RemoveOutputs(out);
      dropped = DropCaches() && dropped;
      Sample sample = RunClient(commands[i], out, size, logPath);
      if (i == kNrdl) {
        std::string text = ReadText(logPath);
        size_t at = text.find("longest_gap_ms=");
        if (at != std::string::npos) sample.loopGapMs = atof(text.c_str() + at + strlen("longest_gap_ms="));
      }
      failed = failed || !sample.ok;
      fprintf(stderr, "round %d %-15s exit %.2f s durable %.2f s cpu %.2f s rss %.1f MiB%s\n", round + 1,
              clients[i].name.c_str(), sample.exitSeconds, sample.durableSeconds, sample.cpuSeconds,
              sample.rssMiB, sample.ok ? "" : " FAILED");
      clients[i].samples.push_back(sample);
    }
  }
  RemoveOutputs(out);
  nginx.Stop();
  unlink(source.c_str());
  unlink(logPath.c_str());
  rmdir(www.c_str());
  rmdir(outDir.c_str());
  rmdir(dir.c_str());

  struct Row {
    double exit, durable, cpuPerGiB, rss, gap;
  };
  std::vector<Row> rows;
  const double gib = static_cast<double>(size) / (1024.0 * 1024 * 1024);
  for (auto& client : clients) {
    std::vector<double> exits, durables, cpus, rsss, gaps;
    for (auto& s : client.samples) {
      exits.push_back(s.exitSeconds);
      durables.push_back(s.durableSeconds);
      cpus.push_back(s.cpuSeconds / gib);
      rsss.push_back(s.rssMiB);
      if (s.loopGapMs >= 0) gaps.push_back(s.loopGapMs);
    }
    rows.push_back(
        {Median(exits), Median(durables), Median(cpus), Median(rsss), gaps.empty() ? -1 : Median(gaps)});
  }

  printf("\n%lld MiB, %d rounds, medians; page cache %s between runs\n", static_cast<long long>(mib), rounds,
         dropped ? "dropped" : "NOT dropped (no permission)");
  printf("%-16s %9s %11s %14s %12s %9s %12s\n", "client", "exit s", "durable s", "durable MiB/s", "CPU s/GiB",
         "RSS MiB", "loop gap ms");
  for (size_t i = 0; i < clients.size(); ++i) {
    const Row& r = rows[i];
    char gap[32] = "-";
    if (r.gap >= 0) snprintf(gap, sizeof gap, "%.1f", r.gap);
    printf("%-16s %9.2f %11.2f %14.1f %12.2f %9.1f %12s\n", clients[i].name.c_str(), r.exit, r.durable,
           static_cast<double>(mib) / r.durable, r.cpuPerGiB, r.rss, gap);
  }
  const Row& n = rows[kNrdl];
  const Row& a = rows[kAria];
  const Row& c = rows[kCurl];
  bool allMet = true;
  auto target = [&allMet](const char* what, double value, const char* unit, const char* relation,
                          double bound) {
    const bool met =
        relation[0] == '<' ? (relation[1] == '=' ? value <= bound : value < bound) : value >= bound;
    allMet = allMet && met;
    printf("  %-34s %8.2f%s  (target %s %.2f%s)  %s\n", what, value, unit, relation, bound, unit,
           met ? "met" : "NOT MET");
  };
  printf("\nnrdl targets, this run:\n");
  target("exit time / curl's", n.exit / c.exit, "x", "<=", 1.0);
  target("durable time / aria2's", n.durable / a.durable, "x", "<=", 0.6);
  target("longest main-loop gap", n.gap, " ms", "<", 10.0);
  target("CPU per GiB / aria2's", n.cpuPerGiB / a.cpuPerGiB, "x", "<=", 1.0);
  target("peak RSS", n.rss, " MiB", "<", 40.0);
  printf("%s\n", allMet ? "all targets met" : "some targets NOT met");
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) { return nrob::Main(argc, argv); }
