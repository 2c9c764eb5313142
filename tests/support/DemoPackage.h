#pragma once

// The demo installer package and launcher for tests that install something.
// A test target gets the two programs through nrob_use_demo_programs(<target>)
// (demo/CMakeLists.txt), which defines NROB_DEMO_INSTALLER and
// NROB_DEMO_LAUNCHER as their paths and builds them first.
//
// The package holds three entries: "NerioLauncher.exe" (the demo launcher,
// executable), "version.txt" (kDemoPackageVersionText) and "bin/game.dat"
// (filler bytes, the same for the same size). Unpacked with the installer's
// arguments {package, "/S", "/unpack=DIR", "/launch=off"}, it writes them into
// DIR and appends its arguments to DIR/install_record.txt; the launcher, once
// started, appends {"pid":N,"argv":[...]} to DIR/launcher_record.txt.

#ifndef NROB_DEMO_INSTALLER
#error "call nrob_use_demo_programs(<test target>) in the test folder's CMakeLists.txt"
#endif

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/FileBytes.h"
#include "util/Md5.h"
#include "util/ProcessUtils.h"

namespace nrob {

inline constexpr char kDemoPackageVersionText[] = "nrob demo package 1\n";

// Writes the package to `out` (replacing a file there) and sets `*md5` to its
// digest, 32 lower-case hex digits. `fillerBytes` sizes "bin/game.dat"; a few
// hundred MiB are fine (streamed). False with `*error` set on failure. The
// packer's own messages go to our stderr. Blocks until the packer ends.
inline bool MakeDemoPackage(const std::string& out, uint64_t fillerBytes, std::string* md5,
                            std::string* error) {
  std::string version = out + ".version.txt";
  FILE* file = fopen(version.c_str(), "wb");
  bool written = file != nullptr && fputs(kDemoPackageVersionText, file) >= 0;
  if (file != nullptr && fclose(file) != 0) written = false;
  if (!written) {
    *error = "cannot write " + version + ": " + strerror(errno);
    remove(version.c_str());
    return false;
  }
  SpawnOptions options;
  options.argv = {NROB_DEMO_INSTALLER,
                  "--pack",
                  out,
                  "--add",
                  std::string("NerioLauncher.exe=") + NROB_DEMO_LAUNCHER,
                  "--add",
                  "version.txt=" + version,
                  "--filler",
                  "bin/game.dat=" + std::to_string(fillerBytes)};
  options.error = ChildStream::Inherit;
  std::string output;
  int status = -1;
  int spawnError = RunAndCapture(options, 4096, &output, &status);
  remove(version.c_str());
  if (spawnError != 0) {
    *error = std::string("cannot start ") + NROB_DEMO_INSTALLER + ": " + strerror(spawnError);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the packer failed, wait status " + std::to_string(status);
    return false;
  }
  if (!output.empty() && output.back() == '\n') output.pop_back();
  if (!IsMd5Hex(output)) {
    *error = "the packer printed \"" + output + "\", not a digest";
    return false;
  }
  *md5 = output;
  return true;
}

// What the launcher unpacked into `installDir` recorded so far: one JSON line
// per start; "" when it never started.
inline std::string DemoLauncherRecord(const std::string& installDir) {
  return ReadFileBytes(installDir + "/launcher_record.txt");
}

}  // namespace nrob
