#include "kit/SdlWaiter.h"

#include <SDL.h>

#include <algorithm>
#include <climits>

namespace nrob {

void CSdlWaiter::Wait(uint32_t timeoutMs) {
  int timeout = timeoutMs == kWaitInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT_MAX));
  // A null event only looks: the pump takes the event on the next turn.
  SDL_WaitEventTimeout(nullptr, timeout);
}

void CSdlWaiter::Wake() {
  SDL_Event event{};
  event.type = wakeEventType_;
  SDL_PushEvent(&event);
}

}  // namespace nrob
