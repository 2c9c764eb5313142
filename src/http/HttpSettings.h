#pragma once

// Process-wide settings of the HTTP transport.
//
// TLS: every transfer verifies the server's certificate chain and host name;
// there is no switch to turn that off. The CA bundle names an extra PEM file
// of trusted certificates (a test CA, a company's own CA); libcurl then reads
// it in place of its default bundle file while the system's certificate
// folder stays trusted too. Empty = the system store only.
//
// Threads: any; a change applies to transfers prepared afterwards.

#include <cstdint>
#include <string>

namespace nrob {

void SetHttpCaBundle(const std::string& path);
std::string HttpCaBundle();

// The most bytes an HTTP command keeps of one answer's body in memory; a
// longer answer ends the attempt with (3, kUserCodeBodyTooLarge). Read when a
// command's attempt starts.
constexpr uint64_t kDefaultCommandBodyLimit = 16ull << 20;
void SetHttpCommandBodyLimit(uint64_t bytes);
uint64_t HttpCommandBodyLimit();

// curl_global_init, once per process, before the first libcurl handle is made.
// Any thread. False when libcurl could not be initialised.
bool EnsureCurlGlobalInit();

}  // namespace nrob
