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
//   InstallRoots=/opt/games;/srv/games
//   [resources]
//   PromotionId=0
//   GameId=1007
//   Title=安装Pellor3手游
//   [update]
//   Host=update.nerio.example
//   SecondHost=update2.nerio.example
//   [web]
//   GameHost=www.nerio.example
//   [downloadlog]
//   Host=log.nerio.example
//   Key=<16 ASCII characters>
//   [http]
//   CaBundle=/etc/ssl/certs/corporate-ca.pem
//   CommandBodyLimit=16777216
//   [dns]
//   PublicResolvers=8.8.8.8;1.1.1.1;9.9.9.9;208.67.222.222
//   OperatorResolvers=192.0.2.53;192.0.2.54
//   TestHost=netcheck.cdn.nerio.example
//   [spare]
//   Default=198.51.100.11;198.51.100.12
//   [spare-map]
//   192.0.2.1=default
//   192.0.2.4=203.0.113.21;203.0.113.22
//
// Address lists are dotted IPv4 addresses separated by ";". The [spare-map]
// section maps a marker address (the start-up look-up's answer) to a spare
// list, or to "default" for the [spare] Default list; when the file has the
// section, its entries replace the built-in map entirely.
//
// Sections and keys are matched without regard to case. An unknown section or
// key, a bad value or an unreadable file is an error reported at start; it is
// never silently ignored. Values are never secrets in log lines: a key marked
// secret is shown as "***" by Describe().

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nrob {

struct Settings {
  // Folder of the launcher's settings and key file; absolute. Built in: /var/lib
  // for root, $XDG_DATA_HOME or ~/.local/share for anyone else.
  std::string commonDataFolder;
  // Where install folders are proposed, in order ("<root>/Nerio网络/NerioOrbis");
  // absolute paths. Built in: /opt/games for root, ~/Games then
  // $XDG_DATA_HOME (or ~/.local/share) for anyone else.
  std::vector<std::string> installRoots;
  // The program's fixed texts: the promotion id written into "tg.id" after
  // the install ("0" = none; printable text without line breaks, at most 64
  // bytes), the game id when the command line gives none (decimal digits)
  // and the window's title.
  std::string promotionId;
  std::string defaultGameId;
  std::string windowTitle;
  // Hosts of the install configuration: "https://<updateHost>/nrinstall.txt",
  // then "http://" on it, then "http://<secondUpdateHost>/nrinstall.txt".
  std::string updateHost;
  std::string secondUpdateHost;
  // The host of the agreement page.
  std::string gameWebHost;
  // The log server of the download log (port 8080) and the key its posts are
  // signed with: 16 printable ASCII characters, or "" for none (no posts).
  // The key is a secret: never shown, never logged.
  std::string logServerHost;
  std::string logSignKey;
  // File the file logger appends to; empty = no log file.
  std::string logFile;
  // Whether log lines are also written to stdout.
  bool consoleLog = false;
  // PEM file of extra trusted certificate authorities for https; empty = the
  // system store only. Verification itself can never be switched off.
  std::string caBundle;
  // The most bytes of one answer an HTTP command keeps in memory (the
  // configuration, the log server's reply); a longer answer is an error.
  uint64_t commandBodyLimit = 0;
  // Name servers the HTTP commands ask themselves when the system cannot
  // resolve a host, in this order.
  std::vector<std::string> publicResolvers;
  // The operator's name servers, asked at start for the test host name.
  std::vector<std::string> operatorResolvers;
  // The host whose answer (a marker address) names the client's network.
  std::string dnsTestHost;
  // The spare server addresses in force unless the marker selects others.
  std::vector<std::string> spareDefault;
  // Marker address -> spare list; an empty list stands for spareDefault.
  std::map<std::string, std::vector<std::string>> spareMap;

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

  // The spare list text ("a;b") the marker selects; "" for no marker.
  std::string SpareListFor(const std::string& marker) const;
  // The download log's endpoint on the log server:
  // "http://<logServerHost>:8080/api/ob/data/rece_download_data".
  std::string LogServerUrl() const;
};

// The process-wide settings, set once at start by the entry before any worker
// starts; read-only afterwards.
const Settings& AppSettings();
void SetAppSettings(const Settings& settings);

}  // namespace nrob
