#include "kit/SdlHost.h"

#include <SDL_image.h>
#include <SDL_ttf.h>

#include <memory>
#include <vector>

#include "kit/SdlWaiter.h"
#include "kit/WindowImplBase.h"
#include "log/Log.h"
#include "platform/CloseRequest.h"
#include "platform/MessageLoop.h"

// The system libraries below keep caches for the life of the process
// (fontconfig's configuration, X11, D-Bus and SDL driver state, also after a
// failed start); LeakSanitizer would report them at exit in every program and
// test that uses the window kit. Defined here, in the object every such
// program links, and used only by sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:libdbus-1.so\n"
         "leak:libfreetype.so\n";
}

namespace nrob {

CSdlHost& CSdlHost::Instance() {
  static CSdlHost host;
  return host;
}

bool CSdlHost::Start() {
  if (started_) return true;
  // Software rendering gives the same pixels everywhere, and the windows are small.
  SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
  // The window surface stays in memory too: no GL context behind it.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  // SDL would turn SIGINT and SIGTERM into its quit event; the program routes
  // them itself (CCloseRequest), and without that they keep their default.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Closing the last window is that window's own close, not a second request
  // to close the program.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    NLOG_ERROR("window: SDL cannot start video: %s", SDL_GetError());
    return false;
  }
  if (TTF_WasInit() == 0 && TTF_Init() != 0) {
    NLOG_ERROR("window: fonts cannot start: %s", TTF_GetError());
    SDL_Quit();
    return false;
  }
  if ((IMG_Init(IMG_INIT_PNG) & IMG_INIT_PNG) == 0) {
    NLOG_ERROR("window: PNG loading cannot start: %s", IMG_GetError());
    TTF_Quit();
    SDL_Quit();
    return false;
  }
  wakeEvent_ = SDL_RegisterEvents(1);
  if (wakeEvent_ == static_cast<uint32_t>(-1)) {
    NLOG_ERROR("window: no SDL event type left for waking the loop");
    IMG_Quit();
    TTF_Quit();
    SDL_Quit();
    return false;
  }
  CMessageLoop& loop = CMessageLoop::Instance();
  loop.SetWaiter(std::make_shared<CSdlWaiter>(wakeEvent_));
  loop.SetExternalPump([this] { Pump(); });
  started_ = true;
  NLOG_INFO("window: SDL video driver %s", SDL_GetCurrentVideoDriver());
  return true;
}

void CSdlHost::Stop() {
  if (!started_ || !windows_.empty()) return;
  CMessageLoop& loop = CMessageLoop::Instance();
  loop.SetExternalPump(nullptr);
  loop.SetWaiter(nullptr);
  started_ = false;
  IMG_Quit();
  TTF_Quit();
  SDL_Quit();
}

void CSdlHost::Register(CWindowImplBase* window, uint32_t sdlWindowId) { windows_[sdlWindowId] = window; }

void CSdlHost::Unregister(uint32_t sdlWindowId) { windows_.erase(sdlWindowId); }

CWindowImplBase* CSdlHost::FindWindow(const std::string& className) const {
  for (const auto& [id, window] : windows_) {
    if (className == window->GetWindowClassName()) return window;
  }
  return nullptr;
}

namespace {

uint32_t EventWindowId(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return e.key.windowID;
    case SDL_TEXTINPUT:
      return e.text.windowID;
    case SDL_TEXTEDITING:
      return e.edit.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    default:
      return 0;
  }
}

}  // namespace

void CSdlHost::Pump() {
  if (!started_) return;
  SDL_Event event;
  while (SDL_PollEvent(&event) == 1) {
    if (event.type == wakeEvent_) continue;
    if (event.type == SDL_QUIT) {
      // The window system asks the program to end (the session ends): the
      // application's close request, like SIGTERM.
      CCloseRequest::Instance().Request(kCloseFromWindowSystem);
      continue;
    }
    uint32_t id = EventWindowId(event);
    if (id == 0) continue;
    auto it = windows_.find(id);
    if (it == windows_.end()) continue;
    // May run a nested loop, open or close windows: nothing is held across it.
    it->second->HandleSdlEvent(event);
  }
  std::vector<uint32_t> ids;
  for (const auto& [id, window] : windows_) ids.push_back(id);
  for (uint32_t id : ids) {
    auto it = windows_.find(id);
    if (it != windows_.end() && it->second->NeedsRender()) it->second->Render();
  }
}

}  // namespace nrob
