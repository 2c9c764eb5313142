#pragma once

// The download engine's call interface: start and stop the engine, give the
// download log its identity texts, add a task, cancel a task, describe a task.
//
// DownloadInit starts the engine's own transport pair (a curl workshop
// thread and a download scheduler limited to 10 running requests) and the
// engine's 1,000 ms timer, which ticks the task queue. The request
// schedulers' retry release and stall check are not driven here: the
// application's 500 ms timer does that (app/ServiceTimer.h).
//
// Texts are UTF-8 and zero-terminated. Everything runs on the main thread,
// and the main-thread dispatcher must be running (InitMainThreadDispatcher).

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// Once a second while the task runs; `total` and `completed` in bytes,
// `speed` in bytes per second.
using DownloadProgressFn = void (*)(uintptr_t userData, int64_t total, int64_t completed, uint32_t speed);
// Once, when the task ends: (0, 0) success; otherwise the outcome of the end
// (et is 3 with the engine's end code in ec, or the errno of a failed final
// move with ec 0).
using DownloadDoneFn = void (*)(uintptr_t userData, int32_t et, int32_t ec);

// True; false only when the download workshop thread cannot start. Calling
// it again while running changes nothing. The engine timer is a thread timer
// of CMessageLoop::Instance().
bool DownloadInit();
// True. Tasks still listed are stopped first, with their meta files saved,
// and destroyed without a completion callback (as a cancel does), so that no
// peer outlives the download scheduler; a later run resumes them.
bool DownloadUninit();
// False when a text is null; otherwise hands copies to the download log's
// Init (log/DownloadLog.h) and returns its result (false without a signing key).
bool DownloadSetLogInfo(const char* tag, const char* serverUrl, const char* version);
// True (false only for a null `fullName`, with no task and no callback): the
// outcome reaches the caller only through `onDone`, which
// may run before this returns (a final file found complete, a data file that
// cannot be created). A second task for a final path already being
// downloaded is refused without any callback. Null `url` or `spareIps` count
// as empty; null or empty `infoJson` gives a task without report fields.
// `spareIps` lists further sources with ";" between them: an entry that
// starts with "http://" or "https://" is a mirror (the same file at another
// URL, fetched by its own host name), any other entry is an address the URL's
// host is pinned to. `thirdCdnMinSpeed` is in bytes per second; an empty
// `thirdCdnHost` disables the CDN fallback.
bool DownloadAddTask(const char* fileHash, const char* thirdCdnHost, const char* url, const char* spareIps,
                     const char* fullName, int64_t expectedSize, uintptr_t userData, int64_t thirdCdnMinSpeed,
                     const char* infoJson, DownloadProgressFn onProgress, DownloadDoneFn onDone);
// Always true. Stops the task for `fullName` (saving its meta file) without
// any callback; `url` is not used.
bool DownloadCancelTask(const char* url, const char* fullName);
// Stops the task for `fullName` like DownloadCancelTask, then removes the
// file and everything its download left beside it (data file, meta file and
// its temporary), so that the next download of it starts from nothing. True
// when none of them is left.
bool DownloadDeleteFiles(const char* fullName);

// The last failure of one source of a task: the outcome (kind, code) of its
// last failed or retried attempt, as the task's event lines give it.
struct DownloadSourceFailure {
  // The source as the task was given it: the task's URL, a mirror URL or a
  // spare address from the spare list, or the CDN URL.
  std::string source;
  int32_t kind = 0;
  int32_t code = 0;
};

// What a caller may learn about a task while it runs.
struct DownloadTaskView {
  bool running = false;                         // the task is listed and running
  int32_t liveSources = 0;                      // sources still in the task, fetching or waiting for a retry
  std::vector<DownloadSourceFailure> failures;  // one per source that ever failed, by source ascending
};

// Fills `view` for the task of `fullName` (named as when it was added). True
// while the engine keeps the task's record: from DownloadAddTask at least
// until the task's completion callback has returned, so a completion
// callback can name why each source failed; also after a cancel. False, with
// `view` emptied, for a null or unknown name. A task has no source left for
// good once `liveSources` is 0: the CDN fallback, when it has one, joins at
// the moment the last source fails.
bool DownloadDescribeTask(const char* fullName, DownloadTaskView& view);

}  // namespace nrob
