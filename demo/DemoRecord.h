#pragma once

// The record line both demo programs append for the tests: one JSON object
// per start, {"pid":N,"argv":["a","b"]}, holding the arguments after argv[0].
// Quotes, backslashes and control bytes are escaped; other bytes go as they
// are, so valid UTF-8 arguments give valid JSON.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace nrob::demo {

inline std::string JsonQuoted(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

inline std::string ArgvRecordLine(int argc, char** argv) {
  std::string line = "{\"pid\":" + std::to_string(getpid()) + ",\"argv\":[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ',';
    line += JsonQuoted(argv[i]);
  }
  return line + "]}\n";
}

// Appends the line in one write on an O_APPEND descriptor, so lines of
// programs that run at the same time never interleave. False on any failure,
// a short write included.
inline bool AppendArgvRecord(const std::string& path, int argc, char** argv) {
  std::string line = ArgvRecordLine(argc, argv);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ssize_t written = write(fd, line.data(), line.size());
  bool closed = close(fd) == 0;
  return closed && written == static_cast<ssize_t>(line.size());
}

}  // namespace nrob::demo
