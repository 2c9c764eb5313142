#pragma once

#include <cstdint>
#include <string>

namespace nrob {

// Names the calling thread for debuggers and `ps -L`. The kernel keeps 15
// bytes; a longer name is cut there, never inside a UTF-8 character.
void SetCurrentThreadName(const std::string& name);
std::string CurrentThreadName();

// Milliseconds; sleeps the whole time even when signals interrupt it.
void SleepMs(uint32_t ms);

}  // namespace nrob
