// nrdl: downloads one file with the download engine, for people and for the
// benchmarks. It drives the engine only through its call interface and the
// main-thread loop, exactly as the installer does:
//
//   nrdl URL OUTPUT --size N [--md5 HEX] [--spare "ip;ip"]
//        [--cdn HOST [--cdn-min-speed B]]
//        [--loop-stats] [--verbose]
//
// A run that is interrupted leaves OUTPUT.nrdt and its meta file beside
// OUTPUT; the next run with the same arguments resumes from them (the engine
// does that by itself). SIGINT and SIGTERM cancel the task, which saves the
// meta file, and the tool exits with 130 or 143. Before it starts, the tool
// asks the server for one byte to learn the file's size and refuses a --size
// that differs, and it refuses a --size or --md5 that differ from the ones a
// partial download beside OUTPUT was started with.
//
// Exit codes: 0 the file is complete (and matches --md5 when given); 1 the
// download failed or was refused; 2 a bad command line; 3 the file does not
// match --md5; 130/143 interrupted.

#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/ServiceTimer.h"
#include "app/Settings.h"
#include "engine/DownloadModule.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpBase.h"
#include "http/HttpSettings.h"
#include "log/ConsoleLogger.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "log/TraceLogger.h"
#include "platform/CloseRequest.h"
#include "platform/MessageLoop.h"
#include "thread/MainThreadDispatcher.h"
#include "util/Md5.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDigest = 3;

// Thread timers of the tool; the engine and the service timer use their own ids.
constexpr uint32_t kLoopProbeTimerId = 7101;
constexpr uint32_t kLoopProbePeriodMs = 100;

void PrintUsage(FILE* out) {
  fprintf(out,
          "Usage: nrdl URL OUTPUT --size N [--md5 HEX] [--spare \"ip;ip\"]\n"
          "            [--cdn HOST [--cdn-min-speed B]]\n"
          "            [--loop-stats] [--verbose]\n"
          "\n"
          "Downloads URL into OUTPUT with the download engine: up to three sources at once\n"
          "(the URL's host and up to two spare addresses), resumed from OUTPUT.nrdt and its\n"
          "meta file when an earlier run was interrupted.\n"
          "  --size N            the file's size in bytes (required)\n"
          "  --md5 HEX           check the finished file against this MD5 digest\n"
          "  --spare \"ip;ip\"     spare server addresses for the URL's host\n"
          "  --cdn HOST          external CDN host used when the sources stay slow\n"
          "  --cdn-min-speed B   bytes per second below which the CDN is added (default 0)\n"
          "  --loop-stats        print the longest main-loop gap and the time to completion\n"
          "  --verbose           engine log lines on stderr\n"
          "\n"
          "Exit codes: 0 done, 1 download failed, 2 bad command line, 3 MD5 mismatch,\n"
          "130/143 interrupted (run again to resume).\n"
          "Environment: NROB_SETTINGS names an INI file with log and CA bundle settings.\n");
}

struct Options {
  std::string url;
  std::string output;
  int64_t size = -1;
  std::string md5;
  std::string spare;
  std::string cdnHost;
  int64_t cdnMinSpeed = 0;
  bool loopStats = false;
  bool verbose = false;
};

bool IsHexDigest(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// False with `error` set for anything the tool cannot run with.
bool ParseArgs(int argc, char** argv, Options& options, std::string& error) {
  std::vector<std::string> positional;
  bool sawCdnMinSpeed = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--size") {
      if (!value(text)) return false;
      options.size = StrictDecimalCount(text);
      if (options.size <= 0) {
        error = "--size must be a positive number of bytes, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--md5") {
      if (!value(text)) return false;
      if (!IsHexDigest(text)) {
        error = "--md5 must be 32 hexadecimal digits, not \"" + text + "\"";
        return false;
      }
      options.md5 = ToLowerCopy(text);
    } else if (arg == "--spare") {
      if (!value(options.spare)) return false;
    } else if (arg == "--cdn") {
      if (!value(options.cdnHost)) return false;
      if (options.cdnHost.empty()) {
        error = "--cdn needs a host name";
        return false;
      }
    } else if (arg == "--cdn-min-speed") {
      if (!value(text)) return false;
      options.cdnMinSpeed = StrictDecimalCount(text);
      sawCdnMinSpeed = true;
      if (options.cdnMinSpeed < 0) {
        error = "--cdn-min-speed must be a number of bytes per second, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--loop-stats") {
      options.loopStats = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    error = "expected URL and OUTPUT";
    return false;
  }
  options.url = positional[0];
  options.output = positional[1];
  if (options.url.rfind("http://", 0) != 0 && options.url.rfind("https://", 0) != 0) {
    error = "URL must start with http:// or https://: \"" + options.url + "\"";
    return false;
  }
  if (options.size < 0) {
    error = "--size is required";
    return false;
  }
  if (sawCdnMinSpeed && options.cdnHost.empty()) {
    error = "--cdn-min-speed needs --cdn";
    return false;
  }
  if (options.output.empty() || options.output.back() == '/') {
    error = "OUTPUT must name a file";
    return false;
  }
  return true;
}

// OUTPUT made absolute against an existing folder; "" with `error` when the
// folder does not exist.
std::string AbsoluteOutput(const std::string& output, std::string& error) {
  size_t slash = output.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : output.substr(0, slash));
  std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) {
    error = "cannot use the folder of OUTPUT \"" + folder + "\": " + strerror(errno);
    return "";
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the folder of OUTPUT is not a folder: \"" + folder + "\"";
    return "";
  }
  std::string base = resolved;
  return base == "/" ? "/" + name : base + "/" + name;
}

// A partial download beside OUTPUT that the engine would throw away because
// the size or the digest given now differ from the ones it was started with.
// The tool refuses to start rather than lose it; "" when there is none.
std::string ConflictingPartial(const std::string& fullName, int64_t size, const std::string& hash) {
  const std::string metaPath = fullName + ".nrdt.nrmt";
  struct stat st {};
  if (stat(metaPath.c_str(), &st) != 0) return "";
  CTaskMetaFile meta;
  TaskMetaState state;
  // One we cannot read would be replaced by the engine anyway: nothing in it
  // can be resumed.
  if (!meta.LoadState(metaPath, state)) return "";
  if (state.fs != size) {
    return FormatString("%s holds a partial download of a %lld-byte file, but --size is %lld",
                        metaPath.c_str(), static_cast<long long>(state.fs), static_cast<long long>(size));
  }
  if (state.fh != hash) {
    return FormatString("%s holds a partial download for --md5 \"%s\", but this run gives \"%s\"",
                        metaPath.c_str(), state.fh.c_str(), hash.c_str());
  }
  return "";
}

// The size of the file at `url` as the server states it: the total of a
// "Content-Range" answering a one-byte range, or the "Content-Length" of a
// 200. -1 when the server cannot be asked or does not say; the engine then
// reports what goes wrong on its own.
int64_t ServerFileSize(const std::string& url) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return -1;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return -1;
  std::string headers;
  auto onHeader = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  auto onBody = +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; };
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, CHttpBase::kUserAgent);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  const std::string caBundle = HttpCaBundle();
  if (!caBundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caBundle.c_str());
  long status = 0;
  const bool answered = curl_easy_perform(easy) == CURLE_OK &&
                        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
  curl_easy_cleanup(easy);
  if (!answered) return -1;
  // Only the last response block counts (after redirects).
  std::string last = headers.substr(headers.rfind("HTTP/") == std::string::npos ? 0 : headers.rfind("HTTP/"));
  for (const std::string& raw : SplitText(last, "\n")) {
    std::string line = raw;
    TrimSpace(line);
    std::string lower = ToLowerCopy(line);
    if (status == 206 && lower.rfind("content-range:", 0) == 0) {
      size_t slash = line.rfind('/');
      if (slash != std::string::npos) return StrictDecimalCount(line.substr(slash + 1));
    }
    if (status == 200 && lower.rfind("content-length:", 0) == 0) {
      std::string value = line.substr(strlen("content-length:"));
      TrimSpace(value);
      return StrictDecimalCount(value);
    }
  }
  return -1;
}

// State of one run, touched on the main thread only.
struct Run {
  Options options;
  std::string fullName;
  bool tty = false;
  bool done = false;
  int32_t et = 0;
  int32_t ec = 0;
  int signal = 0;
  int progressTicks = 0;
  bool progressLineOpen = false;
  std::chrono::steady_clock::time_point start;
  double completionMs = -1;
  std::chrono::steady_clock::time_point lastProbe;
  bool probeStarted = false;
  double longestIntervalMs = 0;
};

Run* g_run = nullptr;

void EndProgressLine(Run& run) {
  if (run.progressLineOpen) {
    fputc('\n', stderr);
    run.progressLineOpen = false;
  }
}

void OnProgress(uintptr_t userData, int64_t total, int64_t completed, uint32_t speed) {
  Run& run = *reinterpret_cast<Run*>(userData);
  const int percent = total > 0 ? static_cast<int>(static_cast<double>(completed) * 100.0 / total) : 0;
  std::string line =
      FormatString("%3d%% %s / %s  %s/s", percent, FormatSize(static_cast<uint64_t>(completed), true).c_str(),
                   FormatSize(static_cast<uint64_t>(total), true).c_str(), FormatSize(speed, true).c_str());
  if (run.tty) {
    // Padding wipes what a longer earlier line left behind.
    fprintf(stderr, "\r%-60s", line.c_str());
    run.progressLineOpen = true;
  } else if (run.progressTicks % 5 == 0) {
    fprintf(stderr, "nrdl: %s\n", line.c_str());
  }
  ++run.progressTicks;
  fflush(stderr);
}

void OnDone(uintptr_t userData, int32_t et, int32_t ec) {
  Run& run = *reinterpret_cast<Run*>(userData);
  run.done = true;
  run.et = et;
  run.ec = ec;
  run.completionMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run.start).count();
  CMessageLoop::Instance().Quit(0);
}

void OnLoopProbe(TargetHandle, uint32_t, void* userData) {
  Run& run = *static_cast<Run*>(userData);
  auto now = std::chrono::steady_clock::now();
  if (run.probeStarted) {
    double interval = std::chrono::duration<double, std::milli>(now - run.lastProbe).count();
    if (interval > run.longestIntervalMs) run.longestIntervalMs = interval;
  }
  run.probeStarted = true;
  run.lastProbe = now;
}

// Main thread: SIGINT or SIGTERM, delivered as a close request.
void OnSignal(int sig) {
  Run& run = *g_run;
  if (run.done || run.signal != 0) return;
  run.signal = sig;
  // Stops the peers and saves the meta file; no completion callback follows.
  DownloadCancelTask(run.options.url.c_str(), run.fullName.c_str());
  CMessageLoop::Instance().Quit(128 + sig);
}

int RunTool(int argc, char** argv) {
  Run run;
  g_run = &run;
  std::string error;
  if (!ParseArgs(argc, argv, run.options, error)) {
    fprintf(stderr, "nrdl: %s\n\n", error.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  const Options& options = run.options;
  run.fullName = AbsoluteOutput(options.output, error);
  if (run.fullName.empty()) {
    fprintf(stderr, "nrdl: %s\n", error.c_str());
    return kExitUsage;
  }

  Settings settings;
  std::vector<std::string> errors;
  if (!Settings::Load(settings, errors)) {
    for (const std::string& e : errors) fprintf(stderr, "nrdl: %s\n", e.c_str());
    return kExitUsage;
  }
  SetAppSettings(settings);
  TraceLogger::Instance().SetEnabled(options.verbose);
  if (!settings.logFile.empty() && !FileLogger::Instance().OpenFile(settings.logFile)) {
    fprintf(stderr, "nrdl: cannot open log file %s: %s\n", settings.logFile.c_str(), strerror(errno));
    return kExitUsage;
  }
  ConsoleLogger::Instance().SetEnabled(settings.consoleLog);
  SetHttpCaBundle(settings.caBundle);

  // The task's key and saved hash: the digest when one is given, so that a
  // resumed run is checked against the same file.
  const std::string fileHash = options.md5;
  std::string conflict = ConflictingPartial(run.fullName, options.size, fileHash);
  if (!conflict.empty()) {
    fprintf(stderr,
            "nrdl: %s; not started, nothing changed (run with the earlier values, or remove %s.nrdt and its "
            ".nrmt file to start over)\n",
            conflict.c_str(), run.fullName.c_str());
    return kExitFailed;
  }

  // A size that differs from the server's would end in a file cut short or
  // in ranges the server refuses; say so before anything is written.
  const int64_t serverSize = ServerFileSize(options.url);
  if (serverSize >= 0 && serverSize != options.size) {
    fprintf(stderr, "nrdl: the server's file has %lld bytes, but --size is %lld; not started\n",
            static_cast<long long>(serverSize), static_cast<long long>(options.size));
    return kExitFailed;
  }

  signal(SIGPIPE, SIG_IGN);
  run.tty = isatty(STDERR_FILENO) != 0;

  InitMainThreadDispatcher();
  // From here on Ctrl+C and `kill` reach OnSignal through the loop; before,
  // nothing is written yet and they end the tool at once.
  CCloseRequest& closeRequest = CCloseRequest::Instance();
  if (!closeRequest.Start([](int source) {
        if (source == SIGINT || source == SIGTERM) OnSignal(source);
      })) {
    fprintf(stderr, "nrdl: cannot catch SIGINT and SIGTERM: %s\n", strerror(errno));
    ShutdownMainThreadDispatcher();
    return kExitFailed;
  }
  if (!DownloadInit()) {
    fprintf(stderr, "nrdl: the download engine could not start\n");
    closeRequest.Stop();
    ShutdownMainThreadDispatcher();
    return kExitFailed;
  }
  CServiceTimer serviceTimer;
  serviceTimer.Start();
  CMessageLoop& loop = CMessageLoop::Instance();
  if (options.loopStats) loop.SetTimer(kNoTarget, kLoopProbeTimerId, kLoopProbePeriodMs, &OnLoopProbe, &run);

  run.start = std::chrono::steady_clock::now();
  // The completion may come before this returns (a final file already
  // complete, a data file that cannot be made): its Quit then ends Run at once.
  DownloadAddTask(fileHash.c_str(), options.cdnHost.c_str(), options.url.c_str(), options.spare.c_str(),
                  run.fullName.c_str(), options.size, reinterpret_cast<uintptr_t>(&run), options.cdnMinSpeed,
                  "", &OnProgress, &OnDone);
  loop.Run();

  if (options.loopStats) loop.KillTimer(kNoTarget, kLoopProbeTimerId);
  DownloadUninit();
  serviceTimer.Stop();
  closeRequest.Stop();
  ShutdownMainThreadDispatcher();
  EndProgressLine(run);

  if (options.loopStats) {
    // The gap is how long the loop kept a due tick waiting: the longest time
    // between two ticks beyond the timer's period.
    double gap = run.longestIntervalMs > kLoopProbePeriodMs ? run.longestIntervalMs - kLoopProbePeriodMs : 0;
    printf("loop-stats longest_gap_ms=%.1f longest_tick_interval_ms=%.1f completion_ms=%.1f\n", gap,
           run.longestIntervalMs, run.completionMs);
    fflush(stdout);
  }
  if (run.signal != 0) {
    fprintf(stderr, "nrdl: interrupted by signal %d; the partial download is kept, run again to resume\n",
            run.signal);
    return 128 + run.signal;
  }
  if (!run.done) {
    fprintf(stderr, "nrdl: the engine stopped without an outcome\n");
    return kExitFailed;
  }
  if (run.et != 0 || run.ec != 0) {
    fprintf(stderr, "nrdl: failed: kind %d code %d\n", run.et, run.ec);
    return kExitFailed;
  }
  if (!options.md5.empty()) {
    std::string digest = Md5FileHex(run.fullName);
    if (digest != options.md5) {
      fprintf(stderr, "nrdl: MD5 mismatch for %s: expected %s, got %s\n", run.fullName.c_str(),
              options.md5.c_str(), digest.empty() ? "(unreadable)" : digest.c_str());
      return kExitDigest;
    }
  }
  fprintf(stderr, "nrdl: saved %s (%lld bytes)\n", run.fullName.c_str(),
          static_cast<long long>(options.size));
  return kExitOk;
}

}  // namespace
}  // namespace nrob

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      nrob::PrintUsage(stdout);
      return 0;
    }
  }
  return nrob::RunTool(argc, argv);
}
