#pragma once

// The install configuration: a profile (INI) text whose section "Install"
// names the installer package and the engine's CDN fallback:
//
//   [Install]
//   Url=http://dl.example/game/nrinstaller.exe     the package
//   SSLUrl=https://dl.example/game/nrinstaller.exe  replaces Url when not empty
//   Size=734003200                                  bytes, decimal
//   Md5=0123456789abcdef0123456789abcdef            any letter case
//   Version=1.0.7
//   ThirdCDNHost=cdn.other.example                  "" = no CDN fallback
//   ThirdCDNMinSpeed=102400                         bytes per second
//
// Missing keys read as empty ("ThirdCDNMinSpeed" as 0); a value is read up to
// 2047 characters and cut there.
//
// The text comes from a server, so it is checked before anything is
// downloaded (CheckInstallConfiguration): the package URL must be http or
// https, the size a positive decimal number and the digest, when given, 32
// hexadecimal digits. A configuration without a digest is accepted here; the
// package check refuses its package (PackageCheck.h).

#include <cstdint>
#include <string>

#include "platform/ProfileFile.h"

namespace nrob {

struct InstallConfiguration {
  std::string packageUrl;  // "SSLUrl" when that is set, else "Url"
  std::string packageSize;
  std::string packageMd5;
  std::string packageVersion;
  std::string thirdCdnHost;
  int64_t thirdCdnMinSpeed = 0;
  std::string sslUrl;
  // False when the profile copy could not be read back (too big for the
  // profile reader); the values are then empty.
  bool readable = true;
};

// Characters a value keeps.
constexpr size_t kInstallValueMaxChars = 2047;

// Reads the section "Install" of `file` (missing keys empty).
InstallConfiguration ReadInstallSection(const CProfileFile& file);

// Writes `text` (UTF-8) to `path` as UTF-16LE after the byte order mark FF FE
// and reads the section "Install" back from that file into `config`. False
// with type 1 and the errno when the file cannot be created or written. The
// file stays; the caller deletes it.
bool ReadInstallConfigurationFile(const std::string& path, const std::string& text,
                                  InstallConfiguration& config, int32_t& type, int32_t& code);

// "" when the package can be downloaded with these values; otherwise what is
// wrong with them, for the log.
std::string CheckInstallConfiguration(const InstallConfiguration& config);

// The package size as a number: decimal digits up to the first other
// character, 0 without any.
int64_t PackageSizeValue(const InstallConfiguration& config);

}  // namespace nrob
