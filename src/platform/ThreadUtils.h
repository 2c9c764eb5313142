#pragma once

#include <cstdint>
#include <string>

namespace nrob {

// Names the calling thread for debuggers and `ps -L`. The kernel keeps 15
// bytes; a longer name is cut there, never inside a UTF-8 character.
void SetCurrentThreadName(const std::string& name);
std::string CurrentThreadName();

// The text of an errno value, safe on any thread (strerror may share one
// buffer between threads); "error N" for a value the C library does not know.
std::string ErrnoText(int error);

// Milliseconds; sleeps the whole time even when signals interrupt it.
void SleepMs(uint32_t ms);

}  // namespace nrob
