#pragma once

// Where an installed launcher says it lives.
//
// The launcher records its install folder in a key file beside the other
// system-wide data of the game platform:
//
//   <common data folder>/NerioLauncher.key
//
// a profile (INI) file as platform/ProfileFile.h reads it (UTF-8, with or
// without a byte order mark, or UTF-16 with one):
//
//   [SOFTWARE\NerioLauncher]
//   InstPath=/opt/games/Nerio网络/NerioOrbis
//
// "InstPath" holds at most 4096 bytes of text. Section and key names match
// without regard to ASCII case. The launcher writes the file; this program
// only reads it.

#include <cstddef>
#include <string>

namespace nrob {

constexpr char kLauncherKeyFile[] = "NerioLauncher.key";
constexpr char kLauncherKeySection[] = "SOFTWARE\\NerioLauncher";
constexpr char kLauncherKeyValue[] = "InstPath";
// Bytes.
constexpr size_t kLauncherInstPathLimit = 4096;

// Reads "InstPath" of the key file in `commonDataFolder` into `*value`. False,
// with `*value` untouched, when the folder is empty, the file cannot be read,
// the section or the value is missing, or the value is longer than the limit
// (a value that does not fit is not read at all, never cut). A value written
// empty is read as "". Thread: any.
bool ReadLauncherInstPath(const std::string& commonDataFolder, std::string* value);

}  // namespace nrob
