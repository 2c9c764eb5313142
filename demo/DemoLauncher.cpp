// The demo launcher: stands in for the platform launcher that the installer
// starts after an install. Each start appends one record line (DemoRecord.h)
// to the file named by NRDEMO_LAUNCHER_RECORD, or, when that is unset or
// empty, to "launcher_record.txt" in the launcher's own folder, then exits 0.
// Exit 1 when the record cannot be written.

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DemoRecord.h"

namespace {

std::string DefaultRecordPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + "launcher_record.txt";
}

}  // namespace

int main(int argc, char** argv) {
  const char* fromEnv = getenv("NRDEMO_LAUNCHER_RECORD");
  std::string record = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : DefaultRecordPath();
  if (record.empty() || !nrob::demo::AppendArgvRecord(record, argc, argv)) {
    fprintf(stderr, "NerioLauncher.exe: cannot append to the record file \"%s\": %s\n", record.c_str(),
            strerror(errno));
    return 1;
  }
  return 0;
}
