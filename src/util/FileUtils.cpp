#include "util/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "util/StringUtils.h"

namespace nrob {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlinks `name` in the folder `dirFd` (`flags` as unlinkat's). A folder we may
// not change is given owner write and search permission once and tried again:
// removing an entry needs write permission on the folder that holds it.
bool UnlinkIn(int dirFd, const char* name, int flags) {
  if (unlinkat(dirFd, name, flags) == 0) return true;
  if (errno != EACCES && errno != EPERM) return false;
  struct stat st {};
  if (fstat(dirFd, &st) != 0 || fchmod(dirFd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0) return false;
  return unlinkat(dirFd, name, flags) == 0;
}

// Empties the folder open as `dirFd` (taken over and closed). Entries are
// examined without following links, and subfolders are opened relative to
// their parent with O_NOFOLLOW, so a link swapped in while we work still
// cannot lead us out of the tree.
void RemoveContents(int dirFd) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 && errno == EACCES &&
          fchmodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0) {
        child = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (child >= 0) RemoveContents(child);
      UnlinkIn(dirFd, name.c_str(), AT_REMOVEDIR);
    } else {
      UnlinkIn(dirFd, name.c_str(), 0);
    }
  }
  closedir(dir);
}

void RealSleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool CreateDirTree(const std::string& path) {
  if (PathExists(path)) return true;
  int error = ENOENT;
  bool ok = false;
  if (!path.empty()) {
    ok = true;
    // Each prefix ending before a "/", then the whole path.
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      std::string prefix = path.substr(0, end);
      if (!prefix.empty() && prefix.back() != '/' && mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
        // An existing folder we may not write into reports EACCES on some
        // file systems rather than EEXIST.
        error = errno;
        if (!IsFolder(prefix)) {
          ok = false;
          break;
        }
      }
      if (end == std::string::npos) break;
    }
  }
  if (!ok) NLOG_ERROR("CreateDir：%s ret：%d", path.c_str(), error);
  return ok;
}

bool CreateEmptyFile(const std::string& path) {
  std::string parent = ParentFolder(path);
  if (!parent.empty()) CreateDirTree(parent);
  // O_NOFOLLOW: a link planted under a predictable name (the write probe's)
  // must not make us truncate the file it points to.
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool DeleteFileIfExists(const std::string& path) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0) return true;
  return unlink(path.c_str()) == 0;
}

bool MoveFileRetry(const std::string& source, const std::string& target, uint32_t retries,
                   const SleepFunction& sleep) {
  struct stat st {};
  if (source.empty() || lstat(source.c_str(), &st) != 0) return false;
  for (uint64_t attempt = 0; attempt <= retries; ++attempt) {
    if (rename(source.c_str(), target.c_str()) == 0) return true;
    if (retries != 0) {
      uint64_t wait = attempt * 100 + 1;
      uint32_t ms = wait > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wait);
      if (sleep) {
        sleep(ms);
      } else {
        RealSleep(ms);
      }
    }
  }
  return false;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string* text) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char buffer[512];
  while (text->size() < limit) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (text->size() > limit) text->resize(limit);
  return true;
}

int64_t GetFileSize64(const std::string& path) {
  if (path.empty()) return -1;
  struct stat st {};
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    off_t end = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) end = lseek(fd, 0, SEEK_END);
    close(fd);
    if (end >= 0) return end;
  }
  if (stat(path.c_str(), &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

bool DeleteTree(const std::string& path) {
  if (path.empty()) return false;
  if (path == "\\") return true;
  std::string folder = path;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return true;  // "/", "//", ...
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  // A link given as the folder is neither followed nor removed: a caller that
  // names a folder it means to empty must not lose a link it did not expect.
  if (!S_ISDIR(st.st_mode)) return false;
  // "/tmp/..", "/./" and the like.
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return false;
  if (std::string_view(resolved) == "/") return true;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) RemoveContents(fd);
  return rmdir(folder.c_str()) == 0;
}

std::string NormalizePath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string ParentFolder(const std::string& path) {
  std::string normalized = NormalizePath(path);
  size_t slash = normalized.rfind('/');
  if (slash == std::string::npos || normalized == "/") return {};
  if (slash == 0) return "/";
  return normalized.substr(0, slash);
}

std::string FileNamePart(const std::string& path) {
  std::string normalized = NormalizePath(path);
  size_t slash = normalized.rfind('/');
  return slash == std::string::npos ? normalized : normalized.substr(slash + 1);
}

bool GetFileModifiedTime(const std::string& path, int64_t& seconds) {
  if (path.empty()) return false;
  std::string full = path;
  if (path.front() != '/') {
    std::string module = GetModuleFolder();
    if (module.empty()) return false;
    full = module + "/" + path;
  }
  struct stat st {};
  if (stat(full.c_str(), &st) != 0) return false;
  seconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool ClearReadOnly(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return false;
  return chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool IsValidPathSyntax(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  static constexpr std::string_view kForbidden("\\:*?\"<>|\0", 9);
  return path.find_first_of(kForbidden) == std::string::npos;
}

bool DriveExists(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return PathExists("/");
  size_t end = path.find('/', start);
  return PathExists("/" + path.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

bool CanWriteFolder(const std::string& path) {
  for (std::string folder = path; !folder.empty(); folder = ParentFolder(folder)) {
    if (!PathExists(folder)) continue;
    auto now = static_cast<int32_t>(static_cast<uint32_t>(time(nullptr)));
    std::string probe = FormatString("%s/obtest_%d.nrob", folder.c_str(), now);
    if (!CreateEmptyFile(probe)) return false;
    DeleteFileIfExists(probe);
    return true;
  }
  return false;
}

std::string GetModuleFolder() {
  static std::mutex mutex;
  static std::string cached;
  std::lock_guard lock(mutex);
  if (!cached.empty()) return cached;
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) {
      std::string exe(buffer.data(), static_cast<size_t>(n));
      size_t slash = exe.rfind('/');
      if (slash == std::string::npos) return {};
      cached = slash == 0 ? "/" : exe.substr(0, slash);
      return cached;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace nrob
