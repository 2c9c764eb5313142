#pragma once

// Everything fixed at build time lives in one Settings value: compiled-in
// defaults (CMake cache options NROB_DEFAULT_*) overridden by the optional
// INI file that the environment variable NROB_SETTINGS names, e.g.
//
//   [log]
//   File=/tmp/nrob.log
//   Console=1
//   [paths]
//   CommonData=/var/lib
//   [http]
//   CaBundle=/etc/ssl/certs/corporate-ca.pem
//
// Sections and keys are matched without regard to case. An unknown section or
// key, a bad value or an unreadable file is an error reported at start; it is
// never silently ignored. Values are never secrets in log lines: a key marked
// secret is shown as "***" by Describe().

#include <string>
#include <vector>

namespace nrob {

struct Settings {
  // Folder of the launcher's settings and key file; absolute.
  std::string commonDataFolder;
  // File the file logger appends to; empty = no log file.
  std::string logFile;
  // Whether log lines are also written to stdout.
  bool consoleLog = false;
  // PEM file of extra trusted certificate authorities for https; empty = the
  // system store only. Verification itself can never be switched off.
  std::string caBundle;

  // The compiled-in defaults.
  static Settings Defaults();

  // Defaults overridden by the file that NROB_SETTINGS names (when set and not
  // empty). On failure `errors` lists every problem, one line each, and `out`
  // is left as the defaults.
  static bool Load(Settings& out, std::vector<std::string>& errors);
  // Defaults overridden by the file at `path`.
  static bool LoadFile(const std::string& path, Settings& out, std::vector<std::string>& errors);

  // One "section.key = value" line per setting, secrets masked.
  std::vector<std::string> Describe() const;
};

// The process-wide settings, set once at start by the entry before any worker
// starts; read-only afterwards.
const Settings& AppSettings();
void SetAppSettings(const Settings& settings);

}  // namespace nrob
