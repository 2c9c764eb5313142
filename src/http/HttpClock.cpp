/*
 * Keeps the request layer's tick source in an atomic function pointer; a test clock can replace
 * GetTickCount32, and null restores it.
 */
#include "http/HttpClock.h"

#include <atomic>

#include "platform/Clock.h"

namespace nrob {

namespace {
std::atomic<uint32_t (*)()> g_clock{&GetTickCount32};
}

uint32_t HttpTickCount() { return g_clock.load(std::memory_order_acquire)(); }

void SetHttpTickClock(uint32_t (*clock)()) {
  g_clock.store(clock != nullptr ? clock : &GetTickCount32, std::memory_order_release);
}

}  // namespace nrob
