/*
 * Helpers for the calling thread on pthreads and the C library: naming it, reading its name back,
 * turning errno values into text, and sleeping for milliseconds.
 */
#include "platform/ThreadUtils.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace nrob {

void SetCurrentThreadName(const std::string& name) {
  constexpr size_t kMaxBytes = 15;
  size_t length = name.size();
  if (length > kMaxBytes) {
    // Example: when bytes 15 and 16 form one character, the loop steps back and the name is cut to
    // 14 bytes.
    length = kMaxBytes;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

std::string CurrentThreadName() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

std::string ErrnoText(int error) {
  char buffer[256] = {};
  // The GNU strerror_r returns either `buffer` or a static text of its own.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(error);
  return text;
}

void SleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the time still left in `left`, so each retry sleeps only the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace nrob
