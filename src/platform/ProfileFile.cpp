/*
 * Turns the bytes of a profile file into sections of key/value entries and answers lookups on
 * them. Load reads the file through ReadSmallFile, and LoadFromBytes decodes it to UTF-8 with
 * DecodeText, splits it into trimmed lines and fills sections_ in file order. GetString, GetInt,
 * Sections and Keys only read sections_, finding names through FindSection and FindEntry, which
 * compare ASCII case-insensitively and return the first match. The free GetProfileString and
 * GetProfileInt build a fresh object for each call, so nothing is kept between calls.
 */
#include "platform/ProfileFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nrob {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes the shortest UTF-8 form: one byte below 0x80, two below 0x800, three below 0x10000, else
// four; U+FFFD gives EF BF BD.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Pairs surrogates; an unpaired one and a dangling odd byte become U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  // A trailing odd byte is left out of the unit count and reported after the loop.
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char16_t {
    auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    return static_cast<char16_t>(bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  };
  for (size_t i = 0; i < units; ++i) {
    char16_t u = unit(i);
    // A high surrogate pairs only when another unit follows it; as the last unit it falls through
    // to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      char16_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low surrogate the pair has used.
        ++i;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  if (bytes.size() % 2 != 0) AppendUtf8(out, kReplacement);
  return out;
}

// Valid UTF-8 is copied as it is; each byte of an invalid, overlong or
// truncated sequence (and encoded surrogates) becomes U+FFFD.
std::string SanitizeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    // length stays 0 for a stray continuation byte or a lead of F8 or above, which the check below
    // turns into one replacement.
    size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    }
    // A sequence running past the end is invalid as a whole, so only its lead is replaced and the
    // scan resumes at the next byte.
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, so each of its two bytes
    // becomes U+FFFD.
    if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      AppendUtf8(out, kReplacement);
      // Moving on by one byte lets the bytes after a broken lead start a fresh sequence of their
      // own.
      ++i;
    }
  }
  return out;
}

std::string DecodeText(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
    return Utf16ToUtf8(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF')
    return Utf16ToUtf8(bytes.substr(2), true);
  // substr on a view shorter than three bytes just returns fewer bytes, so short input cannot
  // match and needs no size check.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return SanitizeUtf8(bytes);
}

// White space as the Windows reader sees it, with Ctrl-Z (an old end-of-file mark).
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1A'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only ASCII A-Z are folded; bytes of other UTF-8 characters compare exactly, so such names match
// only in the same case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first `count` code points of valid UTF-8 text.
std::string_view FirstCodePoints(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes never end a prefix, so the cut always lands before a lead byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Example: "héllo" with count 2 returns "hé" when the first "l" is reached at byte 3.
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// False when the file cannot be opened, is not a regular file, is too big or a read fails.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // fstat's size refuses a big file before any read; the check inside the loop still catches a
  // file that grows.
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
            static_cast<uint64_t>(info.st_size) <= CProfileFile::kMaxFileSize;
  // Cleared even when the checks failed, so a refused file leaves `bytes` empty.
  bytes.clear();
  char buffer[65536];
  while (ok) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The file may grow while it is read.
    if (bytes.size() > CProfileFile::kMaxFileSize) ok = false;
  }
  // Closed on every path once opened, the refusals included.
  close(fd);
  return ok;
}

}  // namespace

// A failed read also drops the previous contents, so the object never keeps an older file's
// sections.
bool CProfileFile::Load(const std::string& path) {
  std::string bytes;
  if (!ReadSmallFile(path, bytes)) {
    Clear();
    return false;
  }
  LoadFromBytes(bytes);
  return true;
}

void CProfileFile::LoadFromBytes(std::string_view bytes) {
  // Clearing first makes a second load replace the contents instead of merging into them.
  Clear();
  std::string text = DecodeText(bytes);
  // Null while outside any section or inside a repeated one: its keys are not read.
  Section* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
    pos = end;
    // "\r\n" is stepped over as one end, so no empty line appears between the two characters.
    if (pos < text.size())
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2u : 1u;
    // Tested after Trim, so an indented ";" line is still a comment.
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // The name ends at the last "]": "[a]b]" names the section "a]b".
      size_t close = line.rfind(']');
      std::string_view name =
          Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      // current is reset at every header, so a reallocation of sections_ by a later emplace_back
      // never leaves it pointing at a moved element.
      current =
          FindSection(name) != nullptr ? nullptr : &sections_.emplace_back(Section{std::string(name), {}});
      continue;
    }
    // The first "=" splits: "a=b=c" gives key "a" and value "b=c".
    size_t equals = line.find('=');
    if (current == nullptr || equals == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (key.empty()) continue;
    // Example: 'x' becomes x; 'x" keeps its quotes as the ends differ; a lone quote stays, since
    // the size must be at least 2.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    bool known = false;
    // Scans every entry of the section for each line read.
    for (const Entry& entry : current->entries) known = known || EqualsNoCase(entry.key, key);
    if (!known) current->entries.push_back(Entry{std::string(key), std::string(value)});
  }
}

std::string CProfileFile::GetString(std::string_view section, std::string_view key,
                                    std::string_view defaultValue, size_t maxLength) const {
  if (maxLength <= 1) return {};
  const Entry* entry = FindEntry(section, key);
  std::string_view value;
  if (entry != nullptr) {
    value = entry->value;
  } else {
    value = defaultValue;
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  }
  // The limit counts code points, not bytes: with maxLength 3 the value "héllo" gives "hé".
  return std::string(FirstCodePoints(value, maxLength - 1));
}

int CProfileFile::GetInt(std::string_view section, std::string_view key, int defaultValue) const {
  const Entry* entry = FindEntry(section, key);
  if (entry == nullptr || entry->value.empty()) return defaultValue;
  std::string_view text = entry->value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint32_t base = 10;
  // The sign comes before "0x": "-0x10" gives -16.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  uint32_t number = 0;  // wraps modulo 2^32, as documented in the header
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // The first other character ends the number; "0x" alone gives 0.
      break;
    }
    // Unsigned arithmetic wraps instead of overflowing: "4294967296" ends as 0.
    number = number * base + digit;
  }
  // Negation in unsigned arithmetic: "-1" gives 0xFFFFFFFF, which the conversion below returns as
  // -1.
  if (negative) number = 0u - number;
  return static_cast<int>(number);
}

std::vector<std::string> CProfileFile::Sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& section : sections_) names.push_back(section.name);
  return names;
}

std::vector<std::string> CProfileFile::Keys(std::string_view section) const {
  std::vector<std::string> keys;
  if (const Section* found = FindSection(section)) {
    for (const Entry& entry : found->entries) keys.push_back(entry.key);
  }
  return keys;
}

// LoadFromBytes never stores two names equal under this comparison, so the first match is the only
// one.
const CProfileFile::Section* CProfileFile::FindSection(std::string_view name) const {
  for (const Section& section : sections_) {
    if (EqualsNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

const CProfileFile::Entry* CProfileFile::FindEntry(std::string_view section, std::string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return nullptr;
  for (const Entry& entry : found->entries) {
    if (EqualsNoCase(entry.key, key)) return &entry;
  }
  return nullptr;
}

std::string GetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             size_t maxLength, const std::string& path) {
  // Load's result is not needed: a failed load leaves the object empty, so GetString returns the
  // default.
  CProfileFile file;
  file.Load(path);
  return file.GetString(section, key, defaultValue, maxLength);
}

int GetProfileInt(std::string_view section, std::string_view key, int defaultValue, const std::string& path) {
  CProfileFile file;
  file.Load(path);
  return file.GetInt(section, key, defaultValue);
}

}  // namespace nrob
