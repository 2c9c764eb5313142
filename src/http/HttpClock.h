#pragma once

// The tick clock of the request layer (schedulers and requests): retry
// delays, activity marks and stall limits are measured with it, so tests can
// drive them without sleeping. Milliseconds, 32-bit with wrap: compare two
// readings only by unsigned (or signed 32-bit) difference.
//
// Threads: HttpTickCount from the main thread (the request layer lives
// there); SetHttpTickClock before the layer is used or from the main thread.

#include <cstdint>

namespace nrob {

uint32_t HttpTickCount();
// Null restores GetTickCount32.
void SetHttpTickClock(uint32_t (*clock)());

}  // namespace nrob
