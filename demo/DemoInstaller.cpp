// The demo installer package "nrinstaller.exe": a self-extracting program that
// stands in for the real package in the tests and the demo.
//
// Package file layout (integers little-endian):
//   stub     this program's own ELF file, unchanged
//   payload  the entries, one after another, each:
//              u32 name length (1 to 4096), the name (a relative "/" path),
//              u32 mode (permission bits, 0777 at most), u64 data size, the
//              data, u64 FNV-1a 64 hash of the data
//   trailer  32 bytes at the very end:
//              u64 payload offset (the stub size), u64 payload size,
//              u32 entry count, u32 format version (1), magic "NRDEMOPK"
// The magic comes last, so a package cut short anywhere has no trailer; the
// trailer holds only when offset + size + 32 is the file size. An entry name
// is non-empty, not absolute, and has no empty, "." or ".." component and no
// backslash, so it cannot leave the folder it is unpacked into.
//
// Command lines:
//   nrinstaller.exe --pack OUT --add NAME=FILE... [--filler NAME=BYTES]...
//     Writes OUT (through OUT.tmp, mode 0755): the stub of this program (a
//     package packs from its stub alone), then the entries in the order given,
//     then the trailer; prints the MD5 of OUT. A filler entry holds BYTES
//     pseudo-random bytes, the same for the same NAME and BYTES, streamed.
//   nrinstaller.exe [/S] /unpack=DIR [/launch=off]   (any order)
//     Checks the whole payload layout, then writes every entry to
//     "<name>.nrdemo-part" in DIR, checking its hash, and renames them all to
//     their names only when every one is whole. Then appends a record line of
//     its arguments to DIR/install_record.txt and, without "/launch=off",
//     starts DIR/NerioLauncher.exe without arguments and without waiting.
//     NRDEMO_INSTALL_DELAY_MS delays the extraction by that many milliseconds.
// Exit codes: 0 done; 1 a file could not be read or written; 2 a bad command
// line or entry name; 3 a missing or damaged payload, or an entry name that
// would leave DIR.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DemoRecord.h"
#include "util/FileUtils.h"
#include "util/Md5.h"
#include "util/ProcessUtils.h"

namespace {

constexpr char kMagic[8] = {'N', 'R', 'D', 'E', 'M', 'O', 'P', 'K'};
constexpr uint32_t kVersion = 1;
constexpr uint64_t kTrailerSize = 32;
constexpr uint32_t kMaxNameLength = 4096;
constexpr size_t kChunk = 1 << 20;
constexpr const char* kPartSuffix = ".nrdemo-part";

constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDamaged = 3;

void Fail(const char* format, const std::string& detail) {
  fprintf(stderr, "nrinstaller.exe: ");
  fprintf(stderr, format, detail.c_str());
  fprintf(stderr, "\n");
}

int Usage() {
  fprintf(stderr,
          "usage: nrinstaller.exe [/S] /unpack=DIR [/launch=off]\n"
          "       nrinstaller.exe --pack OUT --add NAME=FILE... [--filler NAME=BYTES]...\n");
  return kExitUsage;
}

class Fnv64 {
 public:
  void Add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      hash_ = (hash_ ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ULL;
    }
  }
  uint64_t Value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

void PutU32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
void PutU64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}
uint64_t GetLe(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Exactly `size` bytes at `offset`; false on an error or an early end.
bool ReadAt(int fd, uint64_t offset, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

struct Trailer {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t count = 0;
};

// False when the file ends in no valid trailer: a bare stub, or a damaged or
// cut package.
bool ReadTrailer(int fd, uint64_t fileSize, Trailer* trailer) {
  unsigned char bytes[kTrailerSize];
  if (fileSize < kTrailerSize ||
      !ReadAt(fd, fileSize - kTrailerSize, reinterpret_cast<char*>(bytes), kTrailerSize)) {
    return false;
  }
  if (memcmp(bytes + 24, kMagic, sizeof kMagic) != 0 || GetLe(bytes + 20, 4) != kVersion) return false;
  trailer->offset = GetLe(bytes, 8);
  trailer->size = GetLe(bytes + 8, 8);
  trailer->count = static_cast<uint32_t>(GetLe(bytes + 16, 4));
  uint64_t room = fileSize - kTrailerSize;
  return trailer->offset > 0 && trailer->offset <= room && trailer->size == room - trailer->offset;
}

// ---- Packing ----

struct PackEntry {
  std::string name;
  std::string file;     // source file; empty for a filler
  uint64_t filler = 0;  // bytes of a filler entry
};

// The filler bytes: splitmix64 outputs, little-endian, seeded from the name.
class FillerStream {
 public:
  explicit FillerStream(const std::string& name) {
    Fnv64 seed;
    seed.Add(name.data(), name.size());
    state_ = seed.Value();
  }
  void Fill(char* data, size_t size) {
    for (size_t i = 0; i < size; i += 8) {
      uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      for (size_t j = 0; j < 8 && i + j < size; ++j) data[i + j] = static_cast<char>(z >> (8 * j));
    }
  }

 private:
  uint64_t state_;
};

// Writes one entry's header, data and hash; false with a message on failure.
bool WriteEntry(int out, const PackEntry& entry, std::vector<char>& buffer) {
  int in = -1;
  uint64_t size = entry.filler;
  uint32_t mode = 0644;
  if (!entry.file.empty()) {
    in = open(entry.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
      Fail("cannot read the regular file \"%s\"", entry.file);
      if (in >= 0) close(in);
      return false;
    }
    size = static_cast<uint64_t>(st.st_size);
    mode = st.st_mode & 0777;
  }
  std::string header;
  PutU32(&header, static_cast<uint32_t>(entry.name.size()));
  header += entry.name;
  PutU32(&header, mode);
  PutU64(&header, size);
  bool ok = WriteAll(out, header.data(), header.size());
  FillerStream filler(entry.name);
  Fnv64 hash;
  for (uint64_t done = 0; ok && done < size;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
    if (in >= 0) {
      ok = ReadAt(in, done, buffer.data(), piece);
      if (!ok) Fail("\"%s\" ended early or could not be read", entry.file);
    } else {
      filler.Fill(buffer.data(), piece);
    }
    if (ok) {
      hash.Add(buffer.data(), piece);
      ok = WriteAll(out, buffer.data(), piece);
    }
    done += piece;
  }
  if (in >= 0) close(in);
  std::string tail;
  PutU64(&tail, hash.Value());
  return ok && WriteAll(out, tail.data(), tail.size());
}

bool SplitNameValue(const std::string& argument, std::string* name, std::string* value) {
  size_t equals = argument.find('=');
  if (equals == std::string::npos) return false;
  *name = argument.substr(0, equals);
  *value = argument.substr(equals + 1);
  return true;
}

int Pack(int argc, char** argv) {
  std::string out;
  std::vector<PackEntry> entries;
  std::set<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (option == "--pack") {
      out = value;
      continue;
    }
    PackEntry entry;
    std::string source;
    if ((option != "--add" && option != "--filler") || !SplitNameValue(value, &entry.name, &source)) {
      return Usage();
    }
    if (!IsSafeName(entry.name) || !names.insert(entry.name).second) {
      Fail("the entry name \"%s\" is not a new relative path inside the install folder", entry.name);
      return kExitUsage;
    }
    if (option == "--add") {
      entry.file = source;
    } else {
      char* end = nullptr;
      errno = 0;
      entry.filler = strtoull(source.c_str(), &end, 10);
      if (source.empty() || source[0] < '0' || source[0] > '9' || *end != '\0' || errno != 0) {
        Fail("the filler size \"%s\" is not a number of bytes", source);
        return kExitUsage;
      }
    }
    entries.push_back(entry);
  }
  if (out.empty() || entries.empty()) return Usage();

  int self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat selfStat {};
  if (self < 0 || fstat(self, &selfStat) != 0) {
    Fail("cannot read its own program file%s", "");
    return kExitIo;
  }
  uint64_t stubSize = static_cast<uint64_t>(selfStat.st_size);
  Trailer own;
  if (ReadTrailer(self, stubSize, &own)) stubSize = own.offset;

  std::string temp = out + ".tmp";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    Fail("cannot create \"%s\"", temp);
    close(self);
    return kExitIo;
  }
  std::vector<char> buffer(kChunk);
  bool ok = true;
  for (uint64_t done = 0; ok && done < stubSize;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, stubSize - done));
    ok = ReadAt(self, done, buffer.data(), piece) && WriteAll(fd, buffer.data(), piece);
    done += piece;
  }
  close(self);
  for (const PackEntry& entry : entries) {
    if (ok) ok = WriteEntry(fd, entry, buffer);
  }
  off_t end = ok ? lseek(fd, 0, SEEK_CUR) : -1;
  if (end > 0) {
    std::string trailer;
    PutU64(&trailer, stubSize);
    PutU64(&trailer, static_cast<uint64_t>(end) - stubSize);
    PutU32(&trailer, static_cast<uint32_t>(entries.size()));
    PutU32(&trailer, kVersion);
    trailer.append(kMagic, sizeof kMagic);
    ok = WriteAll(fd, trailer.data(), trailer.size());
  } else {
    ok = false;
  }
  // The mode asked at creation went through the umask.
  ok = fchmod(fd, 0755) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), out.c_str()) != 0) {
    Fail("cannot write \"%s\"", out);
    unlink(temp.c_str());
    return kExitIo;
  }
  std::string md5 = nrob::Md5FileHex(out);
  if (md5.empty()) {
    Fail("cannot read back \"%s\"", out);
    return kExitIo;
  }
  printf("%s\n", md5.c_str());
  return 0;
}

// ---- Unpacking ----

struct UnpackEntry {
  std::string name;
  uint32_t mode = 0;
  uint64_t dataOffset = 0;
  uint64_t size = 0;
  uint64_t hash = 0;
};

// Walks the entry headers without reading the data. False with a message when
// the layout does not fill the payload exactly or a name is not safe.
bool ReadEntries(int fd, const Trailer& trailer, std::vector<UnpackEntry>* entries) {
  uint64_t pos = trailer.offset;
  uint64_t end = trailer.offset + trailer.size;
  for (uint32_t i = 0; i < trailer.count; ++i) {
    unsigned char word[8];
    if (end - pos < 4 || !ReadAt(fd, pos, reinterpret_cast<char*>(word), 4)) break;
    uint64_t length = GetLe(word, 4);
    pos += 4;
    // name, mode, size and the hash after the data
    if (length == 0 || length > kMaxNameLength || end - pos < length + 20) break;
    UnpackEntry entry;
    entry.name.resize(length);
    if (!ReadAt(fd, pos, entry.name.data(), length)) break;
    pos += length;
    if (!IsSafeName(entry.name)) {
      Fail("the entry name \"%s\" would leave the install folder", entry.name);
      return false;
    }
    if (!ReadAt(fd, pos, reinterpret_cast<char*>(word), 4)) break;
    entry.mode = static_cast<uint32_t>(GetLe(word, 4));
    if (!ReadAt(fd, pos + 4, reinterpret_cast<char*>(word), 8)) break;
    entry.size = GetLe(word, 8);
    pos += 12;
    if (entry.mode > 0777 || end - pos < 8 || entry.size > end - pos - 8) break;
    entry.dataOffset = pos;
    pos += entry.size;
    if (!ReadAt(fd, pos, reinterpret_cast<char*>(word), 8)) break;
    entry.hash = GetLe(word, 8);
    pos += 8;
    entries->push_back(entry);
  }
  if (entries->size() != trailer.count || pos != end) {
    Fail("the package payload is damaged (its entries do not match its trailer)%s", "");
    return false;
  }
  return true;
}

// Writes the entry to `part`; kExitDamaged when its data does not match its
// hash, kExitIo on a write failure.
int ExtractEntry(int fd, const UnpackEntry& entry, const std::string& part, std::vector<char>& buffer) {
  int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    Fail("cannot create \"%s\"", part);
    return kExitIo;
  }
  Fnv64 hash;
  int result = 0;
  for (uint64_t done = 0; result == 0 && done < entry.size;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kChunk, entry.size - done));
    if (!ReadAt(fd, entry.dataOffset + done, buffer.data(), piece)) {
      Fail("cannot read the data of \"%s\" from the package", entry.name);
      result = kExitDamaged;
    } else if (!WriteAll(out, buffer.data(), piece)) {
      result = kExitIo;
    }
    hash.Add(buffer.data(), piece);
    done += piece;
  }
  if (result == 0 && hash.Value() != entry.hash) {
    Fail("the package payload is damaged: \"%s\" does not match its hash", entry.name);
    result = kExitDamaged;
  }
  if ((fchmod(out, entry.mode) != 0 || close(out) != 0) && result == 0) result = kExitIo;
  if (result == kExitIo) Fail("cannot write \"%s\"", part);
  return result;
}

int Unpack(int argc, char** argv) {
  bool silent = false;
  bool launch = true;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "/S") {
      silent = true;
    } else if (argument == "/launch=off") {
      launch = false;
    } else if (argument.starts_with("/unpack=") && argument.size() > strlen("/unpack=")) {
      dir = argument.substr(strlen("/unpack="));
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();
  if (!silent)
    printf("nrinstaller.exe: there is no interactive mode; installing silently into %s\n", dir.c_str());
  fflush(stdout);

  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    Fail("cannot read its own program file%s", "");
    return kExitDamaged;
  }
  Trailer trailer;
  std::vector<UnpackEntry> entries;
  if (!ReadTrailer(fd, static_cast<uint64_t>(st.st_size), &trailer)) {
    Fail("no package payload: the trailer is missing or damaged%s", "");
    close(fd);
    return kExitDamaged;
  }
  if (!ReadEntries(fd, trailer, &entries)) {
    close(fd);
    return kExitDamaged;
  }

  if (const char* delay = getenv("NRDEMO_INSTALL_DELAY_MS"); delay != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(strtoul(delay, nullptr, 10)));
  }

  // Every entry goes to its part file first; only when all are whole do they
  // take their names, so a damaged package leaves no file of its under a final
  // name, whole or not.
  std::vector<std::string> parts;
  std::vector<char> buffer(kChunk);
  int result = nrob::CreateDirTree(dir) ? 0 : kExitIo;
  for (const UnpackEntry& entry : entries) {
    if (result != 0) break;
    std::string target = dir + "/" + entry.name;
    size_t slash = entry.name.rfind('/');
    if (slash != std::string::npos && !nrob::CreateDirTree(dir + "/" + entry.name.substr(0, slash))) {
      result = kExitIo;
      break;
    }
    parts.push_back(target + kPartSuffix);
    result = ExtractEntry(fd, entry, parts.back(), buffer);
  }
  close(fd);
  for (size_t i = 0; i < parts.size() && result == 0; ++i) {
    std::string target = dir + "/" + entries[i].name;
    if (rename(parts[i].c_str(), target.c_str()) != 0) {
      Fail("cannot move the file into place as \"%s\"", target);
      result = kExitIo;
    }
  }
  if (result != 0) {
    for (const std::string& part : parts) unlink(part.c_str());
    if (result == kExitIo) Fail("cannot install into \"%s\"", dir);
    return result;
  }

  if (!nrob::demo::AppendArgvRecord(dir + "/install_record.txt", argc, argv)) {
    Fail("cannot append to \"%s/install_record.txt\"", dir);
    return kExitIo;
  }
  if (launch) {
    nrob::SpawnOptions options;
    options.argv = {dir + "/NerioLauncher.exe"};
    // Its stdout on /dev/null: a caller reading ours through a pipe must not
    // wait for the launcher as well.
    options.output = nrob::ChildStream::DevNull;
    options.error = nrob::ChildStream::Inherit;
    pid_t pid = -1;
    // Not waited for: the launcher outlives the installer.
    if (int error = nrob::SpawnProgram(options, &pid); error != 0) {
      Fail("installed, but the launcher did not start: %s", strerror(error));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strncmp(argv[1], "--", 2) == 0) return Pack(argc, argv);
  return Unpack(argc, argv);
}
