#pragma once

// File and folder helpers on "/" paths (UTF-8). Failures are results; only
// CreateDirTree logs. A "\" in a path is taken as a separator by the path text
// functions (NormalizePath and those built on it), so paths written in the
// other convention still split where they should.

#include <cstdint>
#include <functional>
#include <string>

namespace nrob {

// The name exists (symbolic links followed).
bool PathExists(const std::string& path);

// mkdir -p: true when the folder exists afterwards (also when it, or a file of
// that name, already existed). Logs "CreateDir：<path> ret：<errno>" at error
// level on failure; an empty path fails with ENOENT.
bool CreateDirTree(const std::string& path);

// Creates the parent folders, then creates or truncates the file (mode 0644).
bool CreateEmptyFile(const std::string& path);

// True when nothing of that name exists (a dangling symbolic link counts as
// existing and is removed); otherwise the result of one unlink.
bool DeleteFileIfExists(const std::string& path);

// Milliseconds to wait between attempts of MoveFileRetry.
using SleepFunction = std::function<void(uint32_t milliseconds)>;

// Renames `source` to `target`, replacing a target file. False at once when the
// source does not exist; otherwise up to retries + 1 attempts. When retries is
// not 0, failed attempt i (from 0) is followed by a sleep of i * 100 + 1 ms,
// the last one too, so retries 10 waits about 5.5 s before giving up. `sleep`
// null sleeps for real.
bool MoveFileRetry(const std::string& source, const std::string& target, uint32_t retries,
                   const SleepFunction& sleep = nullptr);

// Bytes in the file; 0 for a folder; -1 when nothing of that name exists.
int64_t GetFileSize64(const std::string& path);

// Up to `limit` bytes of a small file such as /proc/<pid>/comm or
// /etc/os-release (a read error ends it early); false when it cannot be opened.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text);

// Removes the folder `path` (written with a trailing "/") and everything in it.
// A symbolic link inside is removed as a link, never followed, so a link to
// another tree cannot make this delete that tree. `path` itself being a link
// (to a folder or not, dangling or not) touches nothing and gives false, as
// does a path that is not a folder. True with nothing touched for a path that
// is, or resolves to, the root folder, and for one that does not exist; false
// for "". Otherwise the result of removing the folder itself: failures inside
// are not reported, and what was removed stays removed. Links in the leading
// part of `path` are followed, as in any path.
bool DeleteTree(const std::string& path);

// "\" becomes "/", runs of "/" become one, and one trailing "/" is removed
// unless the whole path is "/".
std::string NormalizePath(const std::string& path);

// The normalized path up to its last "/": "/a/b" -> "/a", "/a" -> "/", and ""
// for "/", for a bare name and for "".
std::string ParentFolder(const std::string& path);

// The normalized path after its last "/"; the whole of it when it has none.
std::string FileNamePart(const std::string& path);

// Seconds since 1970 of the last change of the file's content. An absolute
// path is used as it is; a relative one is taken in GetModuleFolder().
bool GetFileModifiedTime(const std::string& path, int64_t& seconds);

// Gives the owner write permission; false when the path does not exist or its
// mode cannot be changed.
bool ClearReadOnly(const std::string& path);

// An absolute path none of whose components holds \ : * ? " < > | or a NUL
// byte. Empty components (from "//") are allowed, as the system allows them.
bool IsValidPathSyntax(const std::string& path);

// The install root of `path` is present: its top-level folder "/<first
// component>" exists ("/" for the path "/"). False for an empty or relative
// path.
bool DriveExists(const std::string& path);

// Whether a file can be created in `path`, or in its nearest existing ancestor
// when it does not exist yet: creates "<folder>/obtest_<time>.nrob" and
// deletes it again. False when no ancestor exists.
bool CanWriteFolder(const std::string& path);

// The folder of the running program, from /proc/self/exe; kept after the first
// success, "" (and tried again next time) when it cannot be read. Any thread.
std::string GetModuleFolder();

}  // namespace nrob
