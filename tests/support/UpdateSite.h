#pragma once

// The update site the installer tests serve: the install configuration
// "nrinstall.txt" naming the package "package.bin" on 127.0.0.1, both in a
// folder nginx serves on port 80 of 127.0.0.1-3 (the package's three sources:
// the URL's host and the two spare addresses). Port 80 needs a network
// namespace of the test binary's own (support/PrivateNetwork.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "servers/TestServers.h"
#include "support/FileBytes.h"

namespace nrob::test {

// A digest that matches no package.
inline constexpr char kWrongMd5[] = "0123456789abcdef0123456789abcdef";

// Writes "<webRoot>/nrinstall.txt" for "<webRoot>/package.bin" with `md5`.
inline void WriteInstallConfiguration(const std::string& webRoot, const std::string& md5) {
  WriteFileBytes(webRoot + "/nrinstall.txt",
                 "[Install]\r\nUrl=http://127.0.0.1/package.bin\r\nSize=" +
                     std::to_string(std::filesystem::file_size(webRoot + "/package.bin")) + "\r\nMd5=" + md5 +
                     "\r\nVersion=3.1.4\r\n");
}

// nginx serving `webRoot` on port 80 of 127.0.0.1-3; `extraConfig` as NginxServer::Options has it.
inline void StartUpdateSite(NginxServer& nginx, const std::string& webRoot,
                            const std::string& extraConfig = "") {
  NginxServer::Options options;
  options.root = webRoot;
  options.httpPort = 80;
  options.extraConfig = extraConfig;
  ASSERT_TRUE(nginx.Start(options)) << nginx.error();
}

}  // namespace nrob::test
