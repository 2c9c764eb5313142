#pragma once

// The resume meta file of a download task: one ProtoValue map in its binary
// form (core/ProtoValueCodec.h), beside the data file (F + ".nrdt" + ".nrmt").
// Keys, written in this (the map's) order on every save:
//
//   "ct"      Integer  total download time in ms, earlier runs included
//   "fh"      String   the expected hash text
//   "fs"      Integer  the expected file size in bytes
//   "ft"      Integer  last-write time of the data file when saved, seconds
//                      since 1970-01-01 UTC; 0 when the data file is missing
//   "gl"      List     the ranges still missing on disk, ascending, each a map
//                      {"end": Integer, "start": Integer}, offsets inclusive;
//                      absent when nothing is missing
//   "is_cdn"  Integer  1 when the task has used the external CDN, else 0
//   "log"     Map      the task log record's saved parts ("tl" event lines,
//                      "nt" network entries, "ws" bytes and "it" ms per
//                      source); an empty map is written as 06 00
//   "ps"      Integer  bytes completed by non-HTTP peers; 0 here
//
// "gl" is the gaps minus the received parts of the blocks in flight, so bytes
// written into an unfinished block count as present in the next run.
//
// A save writes the temporary (meta path + ".mbk") whole and renames it over
// the meta file: a crash at any point leaves either the old or the new meta
// file complete, never a mix. How much a save waits for the device is the
// caller's choice (MetaSync):
// - kNone, the save after each finished block: no sync at all. A killed
//   program does not lose the page cache, so every byte the meta file counts
//   is still read back by the next run; the save costs microseconds on the
//   main thread.
// - kDurable, the save at stop and at the end: the data file is synced first,
//   then the temporary, then the folder after the rename, so the meta file
//   never counts bytes the device does not hold.
// A power loss between two durable saves can leave the meta file counting
// blocks whose bytes never reached the device. The package's digest check
// before the install finds such a file, and the package is fetched again:
// nothing corrupt is ever installed, and a crash of the program alone loses
// at most the blocks in flight.
//
// Main thread only; no descriptor stays open between calls.

#include <cstdint>
#include <string>

#include "core/ProtoValue.h"
#include "engine/BlockMap.h"
#include "platform/ThreadChecker.h"

namespace nrob {

// The values of a meta file as the task uses them.
struct TaskMetaState {
  int64_t ct = 0;      // ms
  std::string fh;      // UTF-8
  int64_t fs = 0;      // bytes
  int64_t ft = 0;      // seconds since 1970
  RangeList gaps;      // "gl": ascending, disjoint, inside [0, fs - 1]
  bool isCdn = false;  // "is_cdn"
  ProtoValue log;      // a Map, or Null for an empty log
  int64_t ps = 0;      // bytes
};

// The root map of `state`, keys as above. Never fails.
ProtoValue EncodeTaskMeta(const TaskMetaState& state);

// Reads `root` into `state`. False, with a reason in `why`, for anything a
// saver of ours cannot have written: a root that is not a map, a key of the
// wrong kind, a negative size or time, a missing "ps" (the last key: without
// it the file was cut short and "gl" cannot be trusted, since an absent "gl"
// means "nothing missing"), a range that is not {start, end} integers, is
// empty, lies outside [0, fs - 1], or is not above the one before it. A "log"
// that is not a map reads as an empty log. `state` is only written on success.
bool DecodeTaskMeta(const ProtoValue& root, TaskMetaState& state, std::string& why);

// Last-write time of `path` in seconds since 1970; 0 when it cannot be found.
int64_t GetFileWriteTime(const std::string& path);

// Commits the bytes written to `path` to the device (fdatasync). False, with
// errno kept in `error` when given, when the file cannot be opened or synced.
bool SyncDataFile(const std::string& path, int32_t* error = nullptr);

// How far a save waits for the device; see the top of this file.
enum class MetaSync { kNone, kDurable };

class CTaskMetaFile {
 public:
  CTaskMetaFile() = default;
  CTaskMetaFile(const CTaskMetaFile&) = delete;
  CTaskMetaFile& operator=(const CTaskMetaFile&) = delete;

  // Meta files larger than this are not ours; they are refused unread.
  static constexpr int64_t kMaxFileSize = 64 * 1024 * 1024;

  // Remembers `path` (UTF-8), reads the file and decodes it into the root.
  // False when it is missing, cannot be opened or read, is empty or too large,
  // or does not decode; `failed`/`lastError` tell an open failure (errno).
  bool LoadFile(const std::string& path);
  // Encodes the root and replaces the file at the remembered path through the
  // temporary, durably. False, leaving the old meta file as it was, when the
  // root is Null, no path is known, or the temporary cannot be written, synced
  // or renamed (a temporary left behind is rewritten by the next save).
  bool Save();

  // Loads `path` and decodes it; false ("cannot resume") for every kind of bad
  // file, with the reason logged. The root keeps what was read.
  bool LoadState(const std::string& path, TaskMetaState& state);
  // Saves `state` at `path`. With MetaSync::kDurable the data file at
  // `dataPath` (when not empty) is synced first, and when that sync fails
  // nothing is saved: the previous meta file counts fewer bytes as present and
  // stays true. With MetaSync::kNone `dataPath` is not used.
  bool SaveState(const std::string& path, const TaskMetaState& state, const std::string& dataPath,
                 MetaSync sync = MetaSync::kDurable);

  const ProtoValue& GetRoot() const { return root_; }
  void SetRoot(ProtoValue root) { root_ = std::move(root); }
  void SetPath(const std::string& path) { path_ = path; }
  const std::string& GetPath() const { return path_; }
  std::string GetTempPath() const { return TempPathOf(path_); }
  // The temporary a save of the meta file at `metaPath` goes through.
  static std::string TempPathOf(const std::string& metaPath) { return metaPath + ".mbk"; }
  // errno of the last failed open, 0 at first.
  int32_t GetLastError() const { return lastError_; }
  bool HasFailed() const { return failed_; }

 private:
  bool SaveRoot(MetaSync sync);

  ProtoValue root_;
  int32_t lastError_ = 0;
  bool failed_ = false;
  std::string path_;
  CThreadChecker mainThread_;
};

}  // namespace nrob
