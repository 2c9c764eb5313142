#pragma once

// nrdl's command line:
//
//   nrdl URL [MIRROR...] [OUTPUT] [-o FILE] [-d DIR] [--size N] [--md5 HEX]
//        [--spare "ip;ip"] [--cdn HOST [--cdn-min-speed B]] [--quiet]
//        [--loop-stats] [--verbose]
//
// Arguments that start with "http://" or "https://" are URLs: the first is
// the file, further ones are mirrors (the same file on other hosts). At most
// one other argument is OUTPUT, the same as -o FILE. A relative FILE goes
// into DIR when -d is given; without FILE the file is named after the last
// path component of the first URL, query and fragment left out. The URL, the
// mirrors and the spare addresses are the sources, at most three in all.

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

// The engine's limit of sources at once.
inline constexpr size_t kMaxToolSources = 3;

struct DownloadToolOptions {
  std::string url;
  std::vector<std::string> mirrors;
  std::vector<std::string> spares;  // addresses the URL's host is pinned to
  std::string output;               // the file to write (relative to the working folder when not absolute)
  int64_t size = -1;                // -1: the size the sources state
  std::string md5;                  // lower case; "" = no check
  std::string cdnHost;
  int64_t cdnMinSpeed = 0;
  bool quiet = false;
  bool loopStats = false;
  bool verbose = false;
};

// False with `error` set for anything the tool cannot run with.
bool ParseDownloadToolArgs(int argc, char** argv, DownloadToolOptions& options, std::string& error);

}  // namespace nrob
