#pragma once

// The download log's identity texts as DownloadSetLogInfo last set them
// (engine/DownloadModule.h): the product tag, the log server URL and the
// client version text. All empty until then.
//
// Main thread only.

#include <string>

namespace nrob {

struct DownloadLogInfo {
  std::string tag;
  std::string serverUrl;
  std::string version;
};

const DownloadLogInfo& GetDownloadLogInfo();

}  // namespace nrob
