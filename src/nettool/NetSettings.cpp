/*
 * Keeps the process-wide list of public name servers behind one mutex; setting replaces the list
 * whole and reading returns a copy taken under the lock.
 */
#include "nettool/NetSettings.h"

#include <mutex>
#include <utility>

namespace nrob {

namespace {

std::mutex g_mutex;
// Under g_mutex.
std::vector<std::string> g_publicDnsServers = {"8.8.8.8", "1.1.1.1", "9.9.9.9", "208.67.222.222"};

}  // namespace

void SetPublicDnsServers(std::vector<std::string> servers) {
  std::lock_guard lock(g_mutex);
  g_publicDnsServers = std::move(servers);
}

std::vector<std::string> PublicDnsServers() {
  std::lock_guard lock(g_mutex);
  return g_publicDnsServers;
}

}  // namespace nrob
