#pragma once

// Reader of profile (INI) files with the semantics of the Windows profile
// functions the installer relies on:
// - Encoding: UTF-16LE after the byte order mark FF FE, UTF-16BE after FE FF,
//   otherwise UTF-8 with or without EF BB BF. Text is kept as UTF-8; invalid
//   sequences and unpaired surrogates become U+FFFD.
// - Lines end with "\n", "\r\n" or "\r". Leading and trailing white space of a
//   line is ignored; a line starting with ";" is a comment.
// - "[name]" opens a section; the name is the trimmed text up to the last "]"
//   (up to the end of the line when there is none, so that its keys never
//   fall into the section before it).
// - "key=value" splits at the first "="; key and value are trimmed, and a value
//   enclosed in a matching pair of single or double quotes loses them. Lines
//   without "=", lines with an empty key and keys before the first section are
//   ignored.
// - Section and key names match without regard to ASCII case. When a section
//   name appears twice, only its first occurrence is read; when a key appears
//   twice in it, the first one wins (later duplicates are invisible, as the
//   Windows functions never find them).

#include <string>
#include <string_view>
#include <vector>

namespace nrob {

class CProfileFile {
 public:
  // Bytes; bigger files are refused.
  static constexpr size_t kMaxFileSize = 16u << 20;

  // False when the file cannot be read or is too big; the object is then empty.
  bool Load(const std::string& path);
  void LoadFromBytes(std::string_view bytes);
  void Clear() { sections_.clear(); }

  // The value of `key` (empty when it is written with no value), or
  // `defaultValue` with its trailing spaces removed when the section or the
  // key is missing. At most maxLength - 1 characters
  // (Unicode code points; never cut inside one) are returned, so a maxLength
  // of 0 or 1 gives "".
  std::string GetString(std::string_view section, std::string_view key, std::string_view defaultValue,
                        size_t maxLength) const;
  // `defaultValue` when the key is missing or its value empty. Otherwise an
  // optional sign, then hexadecimal digits after "0x"/"0X" or decimal digits,
  // read up to the first other character ("12ab" is 12, "abc" is 0); the
  // number is taken modulo 2^32 as the Windows call does ("4294967295" is -1).
  int GetInt(std::string_view section, std::string_view key, int defaultValue) const;

  // Names as first written, in file order, each once.
  std::vector<std::string> Sections() const;
  // The keys of the section, in file order, each once; empty when it is missing.
  std::vector<std::string> Keys(std::string_view section) const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  struct Section {
    std::string name;
    std::vector<Entry> entries;
  };

  const Section* FindSection(std::string_view name) const;
  const Entry* FindEntry(std::string_view section, std::string_view key) const;

  std::vector<Section> sections_;
};

// The Windows calls: read `path` afresh on each call; a file that cannot be
// read behaves as an empty one.
std::string GetProfileString(std::string_view section, std::string_view key, std::string_view defaultValue,
                             size_t maxLength, const std::string& path);
int GetProfileInt(std::string_view section, std::string_view key, int defaultValue, const std::string& path);

}  // namespace nrob
