#include "engine/TaskMetaFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ProtoValueCodec.h"
#include "log/Log.h"
#include "platform/UniqueFd.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

bool WriteWhole(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// An absent key reads as 0; a key of another kind is refused.
bool ReadInteger(const ProtoValue& root, std::string_view key, int64_t& out, std::string& why) {
  const ProtoValue& value = root.get(key);
  if (value.isNull()) {
    out = 0;
    return true;
  }
  if (value.type() != ProtoValue::Integer) {
    why = FormatString("\"%.*s\" is not an integer", static_cast<int>(key.size()), key.data());
    return false;
  }
  out = value.integer();
  return true;
}

bool ReadRanges(const ProtoValue& gl, int64_t fileSize, RangeList& out, std::string& why) {
  if (gl.isNull()) return true;  // nothing missing
  if (gl.type() != ProtoValue::List) {
    why = "\"gl\" is not a list";
    return false;
  }
  int64_t previousEnd = -1;
  for (size_t i = 0; i < gl.size(); ++i) {
    const ProtoValue& item = gl.at(i);
    const ProtoValue& start = item.get("start");
    const ProtoValue& end = item.get("end");
    if (item.type() != ProtoValue::Map || start.type() != ProtoValue::Integer ||
        end.type() != ProtoValue::Integer) {
      why = FormatString("range %zu is not {start, end}", i);
      return false;
    }
    const int64_t s = start.integer();
    const int64_t e = end.integer();
    if (s < 0 || e < s || e >= fileSize) {
      why = FormatString("range %zu [%lld, %lld] is outside the file of %lld bytes", i,
                         static_cast<long long>(s), static_cast<long long>(e),
                         static_cast<long long>(fileSize));
      return false;
    }
    if (s <= previousEnd) {
      why = FormatString("range %zu [%lld, %lld] overlaps or precedes the one before", i,
                         static_cast<long long>(s), static_cast<long long>(e));
      return false;
    }
    previousEnd = e;
    out.push_back({s, e});
  }
  return true;
}

// Keeps the parts of a saved log that have the kinds the task reads, so that
// merging it can never meet a wrong kind: "tl" strings, "nt" maps, "ws" and
// "it" integers. Anything else is dropped.
ProtoValue CleanLog(const ProtoValue& log) {
  ProtoValue clean;
  if (log.type() != ProtoValue::Map) return clean;
  const ProtoValue& tl = log.get("tl");
  if (tl.type() == ProtoValue::List) {
    for (const ProtoValue& line : tl.list()) {
      if (line.type() == ProtoValue::String) clean["tl"].append(line);
    }
  }
  const ProtoValue& nt = log.get("nt");
  if (nt.type() == ProtoValue::List) {
    for (const ProtoValue& entry : nt.list()) {
      if (entry.type() == ProtoValue::Map) clean["nt"].append(entry);
    }
  }
  for (const char* key : {"ws", "it"}) {
    const ProtoValue& counters = log.get(key);
    if (counters.type() != ProtoValue::Map) continue;
    for (const auto& [source, value] : counters.map()) {
      if (value.type() == ProtoValue::Integer) clean[key][std::u16string_view(source)] = value;
    }
  }
  return clean;
}

}  // namespace

ProtoValue EncodeTaskMeta(const TaskMetaState& state) {
  ProtoValue root;
  root["ct"] = state.ct;
  root["fh"] = state.fh;
  root["fs"] = state.fs;
  root["ft"] = state.ft;
  for (const Range& range : state.gaps) {
    ProtoValue item;
    item["start"] = range.start;
    item["end"] = range.end;
    root["gl"].append(std::move(item));
  }
  root["is_cdn"] = state.isCdn ? 1 : 0;
  root["log"] = state.log.type() == ProtoValue::Map ? state.log : ProtoValue(ProtoValue::Map);
  root["ps"] = state.ps;
  return root;
}

bool DecodeTaskMeta(const ProtoValue& root, TaskMetaState& state, std::string& why) {
  if (root.type() != ProtoValue::Map) {
    why = "the root is not a map";
    return false;
  }
  TaskMetaState read;
  int64_t isCdn = 0;
  if (!ReadInteger(root, "ct", read.ct, why) || !ReadInteger(root, "fs", read.fs, why) ||
      !ReadInteger(root, "ft", read.ft, why) || !ReadInteger(root, "is_cdn", isCdn, why) ||
      !ReadInteger(root, "ps", read.ps, why)) {
    return false;
  }
  if (!root.has("ps")) {
    why = "\"ps\" is missing: the file was cut short";
    return false;
  }
  if (read.ct < 0 || read.fs < 0 || read.ps < 0) {
    why = "a negative time or size";
    return false;
  }
  const ProtoValue& fh = root.get("fh");
  if (!fh.isNull() && fh.type() != ProtoValue::String) {
    why = "\"fh\" is not a string";
    return false;
  }
  read.fh = fh.string();
  if (!ReadRanges(root.get("gl"), read.fs, read.gaps, why)) return false;
  read.isCdn = isCdn != 0;
  read.log = CleanLog(root.get("log"));
  state = std::move(read);
  return true;
}

int64_t GetFileWriteTime(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

bool SyncDataFile(const std::string& path, int32_t* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || fdatasync(fd.get()) != 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  return true;
}

bool CTaskMetaFile::LoadFile(const std::string& path) {
  NROB_CHECK_ON_THREAD(mainThread_);
  path_ = path;
  root_.clear();
  // O_NONBLOCK: a FIFO planted under the name must not hang the start.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    lastError_ = errno;
    failed_ = true;
    NLOG_ERROR("[CTaskMetaFile::LoadFile]打开错误 %d:%d %s", 1, lastError_, path.c_str());
    return false;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    NLOG_ERROR("[CTaskMetaFile::LoadFile] not a regular file %s", path.c_str());
    return false;
  }
  if (st.st_size <= 0) {
    NLOG_ERROR("下载配置文件没有内容 %s", path.c_str());
    return false;
  }
  if (st.st_size > kMaxFileSize) {
    NLOG_ERROR("[CTaskMetaFile::LoadFile] meta file too large (%lld bytes) %s",
               static_cast<long long>(st.st_size), path.c_str());
    return false;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NLOG_ERROR("下载配置Read失败 %s %d ", path.c_str(), errno);
      return false;
    }
    if (n == 0) break;  // shrank since fstat: decode what is there
    done += static_cast<size_t>(n);
  }
  if (done == 0) {
    NLOG_ERROR("下载配置Read失败 %s %d ", path.c_str(), 0);
    return false;
  }
  bytes.resize(done);
  if (!DecodeProtoValue(bytes, root_)) {
    NLOG_ERROR("[CTaskMetaFile::LoadFile] meta file does not decode %s", path.c_str());
    root_.clear();
    return false;
  }
  return true;
}

namespace {

// Replaces the meta file at `path` with `bytes` through its temporary. False
// when the temporary cannot be written, synced or renamed; `openError` gets
// errno when the temporary cannot even be opened. MetaSync::kDurable syncs the
// temporary before the rename and the folder after it, so that neither an
// empty meta file nor the previous one can come back after a power loss.
bool WriteMetaBytes(const std::string& path, const std::string& bytes, int32_t* openError, MetaSync sync) {
  const std::string temp = CTaskMetaFile::TempPathOf(path);
  // Truncate: the renamed temporary is the meta file, so stale bytes of an
  // older, longer save must not trail the new value. O_NOFOLLOW: never write
  // through a link planted under the temporary's name.
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (openError != nullptr) *openError = errno;
    NLOG_ERROR("[CTaskMetaFile::Save]打开错误 %d:%d %s", 1, errno, temp.c_str());
    return false;
  }
  if (!WriteWhole(fd.get(), bytes) || (sync == MetaSync::kDurable && fsync(fd.get()) != 0)) {
    NLOG_ERROR("[CTaskMetaFile::Save] write failed %d:%d %s", 1, errno, temp.c_str());
    return false;
  }
  if (int error = fd.CloseNow(); error != 0) {
    NLOG_ERROR("[CTaskMetaFile::Save] close failed %d:%d %s", 1, error, temp.c_str());
    return false;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    NLOG_ERROR("[CTaskMetaFile::Save] rename failed %d:%d %s", 1, errno, path.c_str());
    return false;
  }
  if (sync != MetaSync::kDurable) return true;
  // A failure here only risks the previous meta file coming back, which is
  // still a whole and true one.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) fsync(dir.get());
  return true;
}

}  // namespace

bool CTaskMetaFile::Save() {
  NROB_CHECK_ON_THREAD(mainThread_);
  return SaveRoot(MetaSync::kDurable);
}

bool CTaskMetaFile::SaveRoot(MetaSync sync) {
  if (root_.isNull() || path_.empty()) return false;
  std::string bytes;
  if (!EncodeProtoValue(root_, bytes) || bytes.empty()) return false;
  int32_t openError = 0;
  bool saved = WriteMetaBytes(path_, bytes, &openError, sync);
  if (openError != 0) {
    lastError_ = openError;
    failed_ = true;
  }
  return saved;
}

bool CTaskMetaFile::LoadState(const std::string& path, TaskMetaState& state) {
  if (!LoadFile(path)) return false;
  std::string why;
  if (!DecodeTaskMeta(root_, state, why)) {
    NLOG_ERROR("[CTaskMetaFile] cannot resume from %s: %s", path.c_str(), why.c_str());
    return false;
  }
  return true;
}

bool CTaskMetaFile::SaveState(const std::string& path, const TaskMetaState& state,
                              const std::string& dataPath, MetaSync sync) {
  NROB_CHECK_ON_THREAD(mainThread_);
  // The bytes a meta file counts must be on the device before it is.
  int32_t error = 0;
  if (sync == MetaSync::kDurable && !dataPath.empty() && !SyncDataFile(dataPath, &error)) {
    NLOG_ERROR("[CTaskMetaFile] data file not synced %d:%d %s; meta file kept", 1, error, dataPath.c_str());
    return false;
  }
  path_ = path;
  root_ = EncodeTaskMeta(state);
  return SaveRoot(sync);
}

}  // namespace nrob
