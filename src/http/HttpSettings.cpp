/*
 * Holds the process-wide transport settings. The CA bundle path is guarded by a mutex, the command
 * body limit is a relaxed atomic, and libcurl's global initialisation runs once per process.
 */
#include "http/HttpSettings.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "log/Log.h"

namespace nrob {

namespace {

std::mutex g_mutex;
std::string g_caBundle;  // under g_mutex
// Relaxed ordering suffices: only the value itself is read, and no other data is published with
// it.
std::atomic<uint64_t> g_commandBodyLimit{kDefaultCommandBodyLimit};

}  // namespace

void SetHttpCaBundle(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_caBundle = path;
}

std::string HttpCaBundle() {
  std::lock_guard lock(g_mutex);
  // Returns a copy made under the lock, so a caller never sees a half-written path.
  return g_caBundle;
}

void SetHttpCommandBodyLimit(uint64_t bytes) { g_commandBodyLimit.store(bytes, std::memory_order_relaxed); }

uint64_t HttpCommandBodyLimit() { return g_commandBodyLimit.load(std::memory_order_relaxed); }

bool EnsureCurlGlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // call_once makes concurrent first callers wait until initialisation finishes. A failure is
  // stored and returned on every later call, never retried.
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_ALL);
    if (result != CURLE_OK) NLOG_ERROR("curl_global_init failed: %d", static_cast<int>(result));
  });
  return result == CURLE_OK;
}

}  // namespace nrob
