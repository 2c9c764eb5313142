#include "http/HttpSettings.h"

#include <curl/curl.h>

#include <mutex>

#include "log/Log.h"

namespace nrob {

namespace {

std::mutex g_mutex;
std::string g_caBundle;  // under g_mutex

}  // namespace

void SetHttpCaBundle(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_caBundle = path;
}

std::string HttpCaBundle() {
  std::lock_guard lock(g_mutex);
  return g_caBundle;
}

bool EnsureCurlGlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) NLOG_ERROR("curl_global_init failed: %d", static_cast<int>(result));
  });
  return result == CURLE_OK;
}

}  // namespace nrob
