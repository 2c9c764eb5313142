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
// written into an unfinished block count as present in the next run. Those
// bytes must be on the device before a meta file that counts them is: the
// saver syncs the data file first (see SaveState).
//
// A save writes the temporary (meta path + ".mbk") whole, syncs it and renames
// it over the meta file: a crash at any point leaves either the old or the new
// meta file complete, never a mix.
//
// Deferred saves (SaveStateDeferred, when SetDeferredMetaSaves is on) do the
// same sync and write on the object's own saver thread, so the caller does
// not wait for the device. The state is taken when it is queued: every byte
// it counts was written to the data file before, and the sync runs after, so
// the rule above holds. Only the newest waiting save is kept; saves land in
// the order they were queued, and a direct save, a load or the destructor
// first lets the saver finish. The price: a crash may also lose the blocks
// finished while a save was on its way, so more is fetched again; with
// deferred saves off (the default) only the blocks in flight are.
//
// Main thread only (the saver thread keeps to its own copies); no descriptor
// stays open between calls.

#include <cstdint>
#include <memory>
#include <string>

#include "core/ProtoValue.h"
#include "engine/BlockMap.h"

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

// Process-wide switch of deferred saves; off at start. Set it before tasks run.
void SetDeferredMetaSaves(bool enabled);
bool DeferredMetaSavesEnabled();

class CTaskMetaFile {
 public:
  CTaskMetaFile() = default;
  // Writes a save still waiting, then ends the saver thread.
  ~CTaskMetaFile();
  CTaskMetaFile(const CTaskMetaFile&) = delete;
  CTaskMetaFile& operator=(const CTaskMetaFile&) = delete;

  // Meta files larger than this are not ours; they are refused unread.
  static constexpr int64_t kMaxFileSize = 64 * 1024 * 1024;

  // Remembers `path` (UTF-8), reads the file and decodes it into the root.
  // False when it is missing, cannot be opened or read, is empty or too large,
  // or does not decode; `failed`/`lastError` tell an open failure (errno).
  bool LoadFile(const std::string& path);
  // Encodes the root and replaces the file at the remembered path through the
  // temporary. False, leaving the old meta file as it was, when the root is
  // Null, no path is known, or the temporary cannot be written, synced or
  // renamed (a temporary left behind is rewritten by the next save).
  bool Save();

  // Loads `path` and decodes it; false ("cannot resume") for every kind of bad
  // file, with the reason logged. The root keeps what was read.
  bool LoadState(const std::string& path, TaskMetaState& state);
  // Syncs the data file at `dataPath` (when not empty), then saves `state` at
  // `path`. When the sync fails nothing is saved: the previous meta file counts
  // fewer bytes as present and stays true.
  // A save queued in the background and not yet started is dropped first
  // (this one is newer); one that runs is waited for.
  bool SaveState(const std::string& path, const TaskMetaState& state, const std::string& dataPath);
  // The save after a finished block: SaveState without the folder sync that
  // makes the rename durable at once (a power loss before the next save may
  // bring back the previous meta file, whole and true). With deferred saves on
  // the save goes to the saver thread and this returns at once, true when
  // queued (false when the state cannot be encoded); a failure of a deferred
  // save is logged, the meta file then keeps its previous, still true, content
  // and the next save tries again.
  bool SaveStateDeferred(const std::string& path, const TaskMetaState& state, const std::string& dataPath);
  // Returns once no background save runs or waits; with `dropQueued` a save
  // that has not started is dropped instead of written.
  void WaitForBackgroundSave(bool dropQueued);

  const ProtoValue& GetRoot() const { return root_; }
  void SetRoot(ProtoValue root) { root_ = std::move(root); }
  void SetPath(const std::string& path) { path_ = path; }
  const std::string& GetPath() const { return path_; }
  std::string GetTempPath() const { return path_ + ".mbk"; }
  // errno of the last failed open, 0 at first.
  int32_t GetLastError() const { return lastError_; }
  bool HasFailed() const { return failed_; }

 private:
  struct Saver;

  bool SaveStateSynced(const std::string& path, const TaskMetaState& state, const std::string& dataPath,
                       bool syncFolder);
  bool SaveRoot(bool syncFolder);

  ProtoValue root_;
  int32_t lastError_ = 0;
  bool failed_ = false;
  std::string path_;
  std::shared_ptr<Saver> saver_;  // null until the first background save
};

}  // namespace nrob
