// nrdl: downloads one file with the download engine, for people and for the
// benchmarks. It drives the engine only through its call interface and the
// main-thread loop, exactly as the installer does. The command line is in
// app/DownloadToolOptions.h:
//
//   nrdl URL [MIRROR...] [OUTPUT] [-o FILE] [-d DIR] [--size N] [--md5 HEX]
//        [--spare "ip;ip"] [--cdn HOST [--cdn-min-speed B]] [--quiet]
//        [--loop-stats] [--verbose] [--version]
//
// A run that is interrupted leaves OUTPUT.nrdt and its meta file beside
// OUTPUT; the next run with the same arguments resumes from them (the engine
// does that by itself). SIGINT and SIGTERM cancel the task, which saves the
// meta file, and the tool exits with 130 or 143. Before anything is written
// the tool asks every source for one byte (app/SourceProbe.h): sources that
// cannot serve the file are named with the reason and left out, and the tool
// ends at once when none can; the sources must agree on the size, which
// --size may state but need not. It refuses a size or --md5 that differ
// from the ones a partial download beside OUTPUT was started with.
//
// Exit codes: 0 the file is complete (and matches --md5 when given); 1 the
// download failed or was refused; 2 a bad command line; 3 the file does not
// match --md5; 130/143 interrupted.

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
#include <memory>
#include <string>
#include <vector>

#include "app/DownloadToolOptions.h"
#include "app/ServiceTimer.h"
#include "app/Settings.h"
#include "app/SourceProbe.h"
#include "app/Version.h"
#include "engine/DownloadModule.h"
#include "engine/DownloadTask.h"
#include "engine/TaskMetaFile.h"
#include "http/HttpSettings.h"
#include "log/ConsoleLogger.h"
#include "log/FileLogger.h"
#include "log/Log.h"
#include "log/TraceLogger.h"
#include "platform/CloseRequest.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadUtils.h"
#include "thread/MainThreadDispatcher.h"
#include "util/LogEscape.h"
#include "util/Md5.h"
#include "util/ProgressLine.h"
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
          "Usage: nrdl URL [MIRROR...] [OUTPUT] [-o FILE] [-d DIR] [--size N] [--md5 HEX]\n"
          "            [--spare \"ip;ip\"] [--cdn HOST [--cdn-min-speed B]] [--quiet]\n"
          "            [--loop-stats] [--verbose] [--version]\n"
          "\n"
          "Downloads URL with the download engine from up to three sources at once (the URL,\n"
          "mirror URLs of the same file and spare addresses of the URL's host), resumed from\n"
          "OUTPUT.nrdt and its meta file when an earlier run was interrupted. OUTPUT (or -o)\n"
          "defaults to the last part of the URL's path.\n"
          "  -o, --output FILE   the file to write\n"
          "  -d, --dir DIR       the folder a relative FILE (or the URL's name) goes into\n"
          "  --size N            the file's size in bytes (default: the size the sources state)\n"
          "  --md5 HEX           check the finished file against this MD5 digest\n"
          "  --spare \"ip;ip\"     spare server addresses for the URL's host\n"
          "  --cdn HOST          external CDN host used when the sources stay slow\n"
          "  --cdn-min-speed B   bytes per second below which the CDN is added (default 0)\n"
          "  --quiet             no progress lines\n"
          "  --loop-stats        print the longest main-loop gap and the time to completion\n"
          "  --verbose           engine log lines on stderr\n"
          "  --version           print the version and exit\n"
          "\n"
          "Exit codes: 0 done, 1 download failed or refused, 2 bad command line, 3 MD5 mismatch,\n"
          "130/143 interrupted (run again to resume).\n"
          "Environment: NROB_SETTINGS names an INI file with log and CA bundle settings.\n");
}

// "nrdl 1.0.2": the version number of the client version text.
void PrintVersion() {
  const std::string version = kClientVersion;
  printf("nrdl %s\n", version.substr(0, version.find('|')).c_str());
}

// OUTPUT made absolute against an existing folder; "" with `error` when the
// folder does not exist.
std::string AbsoluteOutput(const std::string& output, std::string& error) {
  size_t slash = output.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : output.substr(0, slash));
  std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) {
    error = "cannot use the folder of OUTPUT \"" + folder + "\": " + ErrnoText(errno);
    return "";
  }
  struct stat st {};
  if (stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "the folder of OUTPUT is not a folder: \"" + folder + "\"";
    return "";
  }
  std::string base = resolved;
  std::string full = base == "/" ? "/" + name : base + "/" + name;
  // A folder of that name would be downloaded into full and only the final
  // move would fail, leaving a partial download that fails again next time.
  if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    error = "OUTPUT \"" + output + "\" is a folder; name a file (or give the folder with -d)";
    return "";
  }
  // A pipe or a device is no file to download into (and reading one to
  // check it could wait forever).
  if (stat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "OUTPUT \"" + output + "\" exists and is not a regular file";
    return "";
  }
  return full;
}

// A partial download beside OUTPUT that the engine would throw away because
// the size or the digest given now differ from the ones it was started with.
// The tool refuses to start rather than lose it; "" when there is none. A
// size of -1 (not known yet) is not compared.
std::string ConflictingPartial(const std::string& fullName, int64_t size, const std::string& hash,
                               const char* sizeName) {
  const std::string metaPath = fullName + ".nrdt.nrmt";
  struct stat st {};
  if (stat(metaPath.c_str(), &st) != 0) return "";
  CTaskMetaFile meta;
  TaskMetaState state;
  // One we cannot read would be replaced by the engine anyway: nothing in it
  // can be resumed.
  if (!meta.LoadState(metaPath, state)) return "";
  if (size >= 0 && state.fs != size) {
    return FormatString("%s holds a partial download of a %lld-byte file, but %s is %lld", metaPath.c_str(),
                        static_cast<long long>(state.fs), sizeName, static_cast<long long>(size));
  }
  if (state.fh != hash) {
    return FormatString("%s holds a partial download for --md5 \"%s\", but this run gives \"%s\"",
                        metaPath.c_str(), state.fh.c_str(), hash.c_str());
  }
  return "";
}

// Whether the partial download beside `fullName` is one that ended: its data
// file was moved to the final name (none is left) and its meta file records
// no missing byte.
bool MovedBeforeStop(const std::string& fullName) {
  struct stat st {};
  if (stat(DataPathOf(fullName).c_str(), &st) == 0) return false;
  const std::string metaPath = fullName + ".nrdt.nrmt";
  if (stat(metaPath.c_str(), &st) != 0) return false;
  CTaskMetaFile meta;
  TaskMetaState state;
  return meta.LoadState(metaPath, state) && state.fs > 0 && state.gaps.empty();
}

// One source as the tool names it: the URL of the file or of a mirror, or a
// spare address of the URL's host.
struct Source {
  std::string label;  // for messages, escaped
  ProbeTarget target;
  bool isMain = false;
  bool isSpare = false;
  std::string entry;  // what the engine's spare list gets ("" for the main URL)
};

std::vector<Source> SourcesOf(const DownloadToolOptions& options) {
  std::vector<Source> sources;
  sources.push_back({EscapeForLog(options.url), {options.url, ""}, true, false, ""});
  for (const std::string& mirror : options.mirrors) {
    sources.push_back({EscapeForLog(mirror), {mirror, ""}, false, false, mirror});
  }
  for (const std::string& spare : options.spares) {
    sources.push_back({"spare address " + EscapeForLog(spare), {options.url, spare}, false, true, spare});
  }
  return sources;
}

// What the sources' answers leave: the file's size and the engine's spare
// list. False, with the reasons printed, when the download cannot start.
bool PlanDownload(const DownloadToolOptions& options, int64_t& size, std::string& spareList) {
  const std::vector<Source> sources = SourcesOf(options);
  std::vector<ProbeTarget> targets;
  targets.reserve(sources.size());
  for (const Source& source : sources) targets.push_back(source.target);
  const std::vector<ProbeResult> results = ProbeSources(targets);

  bool any = false;
  for (const ProbeResult& result : results) any = any || result.ok;
  if (!any) {
    fprintf(stderr, "nrdl: no source can serve the file; not started, nothing changed\n");
    for (size_t i = 0; i < sources.size(); ++i) {
      fprintf(stderr, "nrdl:   %s: %s\n", sources[i].label.c_str(), ProbeWords(results[i]).c_str());
    }
    return false;
  }
  // The sizes the sources state must be one; the first answer is the reference.
  const Source* reference = nullptr;
  int64_t agreed = -1;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!results[i].ok) continue;
    if (reference == nullptr) {
      reference = &sources[i];
      agreed = results[i].size;
    } else if (results[i].size != agreed) {
      fprintf(stderr,
              "nrdl: the sources disagree on the file's size: %s states %lld bytes, %s states %lld bytes; "
              "not started, nothing changed\n",
              reference->label.c_str(), static_cast<long long>(agreed), sources[i].label.c_str(),
              static_cast<long long>(results[i].size));
      return false;
    }
  }
  // A size that differs from the server's would end in a file cut short or
  // in ranges the server refuses.
  if (options.size >= 0 && options.size != agreed) {
    fprintf(stderr,
            "nrdl: the server's file has %lld bytes, but --size is %lld; not started, nothing changed\n",
            static_cast<long long>(agreed), static_cast<long long>(options.size));
    return false;
  }
  size = agreed;
  spareList.clear();
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string words = results[i].ok ? "" : ProbeWords(results[i]);
    if (sources[i].isMain) {
      // The engine needs the URL (spare addresses are pinned for its host):
      // it stays, and its peer fails on its own.
      if (!results[i].ok) {
        fprintf(stderr, "nrdl: warning: %s: %s; downloading from the other sources\n",
                sources[i].label.c_str(), words.c_str());
      }
      continue;
    }
    if (!results[i].ok) {
      fprintf(stderr, "nrdl: skipping %s: %s\n", sources[i].label.c_str(), words.c_str());
      continue;
    }
    spareList += (spareList.empty() ? "" : ";") + sources[i].entry;
  }
  return true;
}

// State of one run, touched on the main thread only.
struct Run {
  DownloadToolOptions options;
  std::string fullName;
  int64_t size = 0;
  bool tty = false;
  bool done = false;
  int32_t et = 0;
  int32_t ec = 0;
  // No source is left and none can come: the task can only wait for its end.
  bool noSourceLeft = false;
  // Each source's last failure, read when the task failed or lost its sources.
  std::vector<DownloadSourceFailure> failures;
  int signal = 0;
  std::unique_ptr<CProgressLine> progress;
  std::chrono::steady_clock::time_point start;
  double completionMs = -1;
  std::chrono::steady_clock::time_point lastProbe;
  bool probeStarted = false;
  double longestIntervalMs = 0;
};

Run* g_run = nullptr;

void EndProgressLine(Run& run) {
  if (run.progress) run.progress->End();
}

// Once a second, from inside the engine's tick: reads the task, never changes it.
// The engine's user value is not needed: the tool has one run, g_run.
void OnProgress(uintptr_t /*userData*/, int64_t total, int64_t completed, uint32_t speed) {
  Run& run = *g_run;
  DownloadTaskView view;
  const bool described = DownloadDescribeTask(run.fullName.c_str(), view);
  if (described && view.running && view.liveSources == 0 && !run.noSourceLeft) {
    // The engine would wait for its no-source limit before it ends the task:
    // nothing can add a source now (a CDN source joins when the last one
    // fails). The loop ends, and the engine's stop saves the meta file.
    run.noSourceLeft = true;
    run.failures = view.failures;
    CMessageLoop::Instance().Quit(0);
    return;
  }
  if (run.options.quiet) return;
  run.progress->Show(ProgressText(total, completed, speed) +
                     FormatString("  %d %s", view.liveSources, view.liveSources == 1 ? "source" : "sources"));
}

void OnDone(uintptr_t /*userData*/, int32_t et, int32_t ec) {
  Run& run = *g_run;
  run.done = true;
  run.et = et;
  run.ec = ec;
  run.completionMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run.start).count();
  // The task's record still holds why each source failed.
  DownloadTaskView view;
  if (DownloadDescribeTask(run.fullName.c_str(), view)) run.failures = view.failures;
  CMessageLoop::Instance().Quit(0);
}

void PrintSourceFailures(const Run& run) {
  const std::vector<Source> sources = SourcesOf(run.options);
  for (const DownloadSourceFailure& failure : run.failures) {
    // Named as the probe names them; a source the tool did not give (the CDN) by itself.
    std::string label = EscapeForLog(failure.source);
    for (const Source& source : sources) {
      if ((source.isMain ? run.options.url : source.entry) == failure.source) label = source.label;
    }
    fprintf(stderr, "nrdl:   %s: %s\n", label.c_str(), OutcomeWords(failure.kind, failure.code).c_str());
  }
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
  if (run.done || run.noSourceLeft || run.signal != 0) return;
  run.signal = sig;
  // Stops the peers and saves the meta file; no completion callback follows.
  DownloadCancelTask(run.options.url.c_str(), run.fullName.c_str());
  CMessageLoop::Instance().Quit(128 + sig);
}

void PrintNotStarted(const std::string& conflict, const std::string& fullName) {
  fprintf(stderr,
          "nrdl: %s; not started, nothing changed (run with the earlier values, or remove %s.nrdt and its "
          ".nrmt file to start over)\n",
          conflict.c_str(), fullName.c_str());
}

int RunTool(int argc, char** argv) {
  Run run;
  g_run = &run;
  std::string error;
  if (!ParseDownloadToolArgs(argc, argv, run.options, error)) {
    fprintf(stderr, "nrdl: %s\n\n", error.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  const DownloadToolOptions& options = run.options;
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
    fprintf(stderr, "nrdl: cannot open log file %s: %s\n", settings.logFile.c_str(),
            ErrnoText(errno).c_str());
    return kExitUsage;
  }
  ConsoleLogger::Instance().SetEnabled(settings.consoleLog);
  SetHttpCaBundle(settings.caBundle);

  // The task's key and saved hash: the digest when one is given, so that a
  // resumed run is checked against the same file.
  const std::string fileHash = options.md5;
  std::string conflict = ConflictingPartial(run.fullName, options.size, fileHash, "--size");
  if (!conflict.empty()) {
    PrintNotStarted(conflict, run.fullName);
    return kExitFailed;
  }
  // A finished OUTPUT with no partial download beside it: the engine would
  // take it as complete when its size matches, whatever its bytes. Only a
  // digest can say it is the file asked for; without a matching one the run
  // is refused, after the sources were asked (their failures say more).
  // The one partial state beside an existing OUTPUT that is not refused: a
  // run stopped between the final move and the removal of its meta file,
  // whose meta file says every byte had arrived and whose data file is gone.
  struct stat existing {};
  const bool outputExists = stat(run.fullName.c_str(), &existing) == 0 && !MovedBeforeStop(run.fullName);
  if (outputExists && !options.md5.empty() && Md5FileHex(run.fullName) == options.md5) {
    fprintf(stderr, "nrdl: %s is already complete (its MD5 matches)\n", EscapeForLog(run.fullName).c_str());
    return kExitOk;
  }
  std::string spareList;
  if (!PlanDownload(options, run.size, spareList)) return kExitFailed;
  if (outputExists) {
    if (options.md5.empty()) {
      fprintf(stderr,
              "nrdl: %s exists; not started, nothing changed (remove it to download it again, or give --md5 "
              "to check it)\n",
              EscapeForLog(run.fullName).c_str());
      return kExitFailed;
    }
    fprintf(
        stderr,
        "nrdl: %s exists and does not match --md5; not started, nothing changed (remove it to download it "
        "again)\n",
        EscapeForLog(run.fullName).c_str());
    return kExitDigest;
  }
  if (options.size < 0) {
    // The size comes from the sources: a partial download of another size
    // belongs to another version of the file.
    conflict = ConflictingPartial(run.fullName, run.size, fileHash, "the sources' size");
    if (!conflict.empty()) {
      PrintNotStarted(conflict, run.fullName);
      return kExitFailed;
    }
  }

  signal(SIGPIPE, SIG_IGN);
  run.tty = isatty(STDERR_FILENO) != 0;
  run.progress = std::make_unique<CProgressLine>(stderr, run.tty, "nrdl: ");

  InitMainThreadDispatcher();
  // From here on Ctrl+C and `kill` reach OnSignal through the loop; before,
  // nothing is written yet and they end the tool at once.
  CCloseRequest& closeRequest = CCloseRequest::Instance();
  if (!closeRequest.Start([](int source) {
        if (source == SIGINT || source == SIGTERM) OnSignal(source);
      })) {
    fprintf(stderr, "nrdl: cannot catch SIGINT and SIGTERM: %s\n", ErrnoText(errno).c_str());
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
  DownloadAddTask(fileHash.c_str(), options.cdnHost.c_str(), options.url.c_str(), spareList.c_str(),
                  run.fullName.c_str(), run.size, reinterpret_cast<uintptr_t>(&run), options.cdnMinSpeed, "",
                  &OnProgress, &OnDone);
  loop.Run();

  if (options.loopStats) loop.KillTimer(kNoTarget, kLoopProbeTimerId);
  // Stops a task still listed (interrupted, or without sources) with its
  // meta file saved.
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
  if (run.noSourceLeft) {
    fprintf(stderr, "nrdl: failed: no source is left; the partial download is kept, run again to resume\n");
    PrintSourceFailures(run);
    return kExitFailed;
  }
  if (!run.done) {
    fprintf(stderr, "nrdl: the engine stopped without an outcome\n");
    return kExitFailed;
  }
  if (run.et != 0 && run.ec == 0) {
    // The file is whole, but the final move failed (et is its errno).
    fprintf(stderr, "nrdl: failed: the finished download %s.nrdt cannot be moved to %s: %s\n",
            run.fullName.c_str(), run.fullName.c_str(), ErrnoText(run.et).c_str());
    return kExitFailed;
  }
  if (run.et != 0 || run.ec != 0) {
    fprintf(stderr, "nrdl: failed: %s (kind %d code %d)\n", OutcomeWords(run.et, run.ec).c_str(), run.et,
            run.ec);
    PrintSourceFailures(run);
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
  fprintf(stderr, "nrdl: saved %s (%lld bytes)\n", run.fullName.c_str(), static_cast<long long>(run.size));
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
    if (strcmp(argv[i], "--version") == 0) {
      nrob::PrintVersion();
      return 0;
    }
  }
  return nrob::RunTool(argc, argv);
}
