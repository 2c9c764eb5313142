#include "kit/WindowImplBase.h"

#include <SDL_image.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

#include "kit/DialogBuilder.h"
#include "kit/Painter.h"
#include "kit/SdlHost.h"
#include "kit/SkinArchive.h"
#include "log/Log.h"

namespace nrob {

namespace {

// A window manager runs on this X display: it announces itself on the root
// window. Without one the hit-test's move request reaches nobody.
bool X11WindowManagerPresent(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info)) return false;
  if (info.subsystem != SDL_SYSWM_X11) return true;  // other systems always have one
  Display* display = info.info.x11.display;
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &count, &after, &data);
  bool present = status == Success && type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return present;
}

constexpr uint32_t kQuitTimerId = 0x7C000001u;

struct PendingQuit {
  int depth;
  int code;
};

std::vector<PendingQuit>& PendingQuits() {
  static std::vector<PendingQuit> pending;
  return pending;
}

void OnQuitTimer(TargetHandle, uint32_t, void*) {
  CMessageLoop& loop = CMessageLoop::Instance();
  auto& pending = PendingQuits();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (it->depth == loop.Depth()) {
      loop.Quit(it->code);
      pending.erase(it);
      break;
    }
  }
  if (pending.empty()) loop.KillTimer(kNoTarget, kQuitTimerId);
}

// Ends the run at `depth`. Quit ends the innermost run, so when a deeper
// run is active (a box closed from inside another nested loop) the quit
// waits until the loop is back at that depth.
void QuitRunAtDepth(int depth, int code) {
  CMessageLoop& loop = CMessageLoop::Instance();
  if (loop.Depth() == depth) {
    loop.Quit(code);
    return;
  }
  PendingQuits().push_back(PendingQuit{depth, code});
  loop.SetTimer(kNoTarget, kQuitTimerId, kMinTimerPeriodMs, &OnQuitTimer);
}

}  // namespace

CWindowImplBase::CWindowImplBase() = default;

CWindowImplBase::~CWindowImplBase() {
  if (window_ != nullptr) ReleaseNative();
  TargetHandle target = target_.exchange(kNoTarget);
  if (target != kNoTarget) CMessageLoop::Instance().DestroyTarget(target);
}

const CSkinArchive& CWindowImplBase::GetSkin() const { return CSkinArchive::Embedded(); }

void CWindowImplBase::OnNotify(TNotifyUI& msg) {
  if (msg.sType == kNotifyClick && msg.pSender != nullptr && msg.pSender->GetName() == "btn_min") Minimize();
}

void CWindowImplBase::OnSystemClose() {
  if (pm_.IsInputEnabled()) Close(2);
}

intptr_t CWindowImplBase::OnWindowMessage(uint32_t, uintptr_t, intptr_t, bool& handled) {
  handled = false;
  return 0;
}

bool CWindowImplBase::Create(CWindowImplBase* owner, const std::string& title) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (window_ != nullptr) return false;
  if (!CSdlHost::Instance().Start()) return false;
  const CSkinArchive& skin = GetSkin();
  if (!skin.IsOpen()) {
    NLOG_ERROR("window: the skin could not be opened");
    return false;
  }
  std::unique_ptr<CControlUI> root = CDialogBuilder::Create(skin, GetSkinFile(), pm_);
  if (!root) return false;
  UISize size = pm_.initSize;
  if (size.cx <= 0 || size.cy <= 0) size = UISize{400, 300};

  Uint32 flags = SDL_WINDOW_HIDDEN | SDL_WINDOW_BORDERLESS;
  if (owner != nullptr) flags |= SDL_WINDOW_SKIP_TASKBAR;
  window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.cx, size.cy,
                             flags);
  if (window_ == nullptr) {
    NLOG_ERROR("window: cannot create %s: %s", GetWindowClassName(), SDL_GetError());
    return false;
  }
  renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  if (renderer_ == nullptr) {
    NLOG_ERROR("window: no renderer for %s: %s", GetWindowClassName(), SDL_GetError());
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    return false;
  }
  painter_ = std::make_unique<CPainter>(renderer_, &skin);
  target_ = CMessageLoop::Instance().CreateTarget(&TargetProc, this);
  owner_ = owner;
  pm_.Init(window_, this, target_);
  pm_.AttachRoot(std::move(root));
  pm_.Layout(size);
  if (pm_.minInfo.cx > 0 && pm_.minInfo.cy > 0)
    SDL_SetWindowMinimumSize(window_, pm_.minInfo.cx, pm_.minInfo.cy);
  if (pm_.maxInfo.cx > 0 && pm_.maxInfo.cy > 0)
    SDL_SetWindowMaximumSize(window_, pm_.maxInfo.cx, pm_.maxInfo.cy);
  if (owner_ != nullptr && owner_->window_ != nullptr) {
    // -1 where the driver has no such hint (offscreen): the kit disables the owner itself.
    SDL_SetWindowModalFor(window_, owner_->window_);
  }
  // Drag by the caption band: the window manager does it through the hit
  // test where there is one; otherwise the kit moves the window itself.
  if (pm_.caption.bottom > pm_.caption.top) {
    bool hitTest = SDL_SetWindowHitTest(window_, &HitTest, this) == 0;
    if (hitTest && !X11WindowManagerPresent(window_)) {
      SDL_SetWindowHitTest(window_, nullptr, nullptr);
      hitTest = false;
    }
    manualDrag_ = !hitTest;
    pm_.SetManualDrag(manualDrag_);
  }
  // The layout's shadow needs a compositing window system with per-pixel
  // transparency; SDL windows have none, so the window stays square-edged.
  CSdlHost::Instance().Register(this, SDL_GetWindowID(window_));
  OnInitWindow();
  return true;
}

bool CWindowImplBase::CreateWithoutWindow() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (IsWindow()) return false;
  target_ = CMessageLoop::Instance().CreateTarget(&TargetProc, this);
  windowless_ = true;
  pm_.Init(nullptr, this, target_);
  OnInitWindow();
  return true;
}

UISize CWindowImplBase::ClientSize() const {
  int w = 0, h = 0;
  if (window_ != nullptr) SDL_GetWindowSize(window_, &w, &h);
  return UISize{w, h};
}

void CWindowImplBase::CenterWindow() {
  if (window_ == nullptr) return;
  UISize size = ClientSize();
  SDL_Rect area{};
  if (owner_ != nullptr && owner_->window_ != nullptr) {
    SDL_GetWindowPosition(owner_->window_, &area.x, &area.y);
    SDL_GetWindowSize(owner_->window_, &area.w, &area.h);
  } else {
    int display = SDL_GetWindowDisplayIndex(window_);
    if (SDL_GetDisplayUsableBounds(display < 0 ? 0 : display, &area) != 0) return;
  }
  SDL_SetWindowPosition(window_, area.x + (area.w - size.cx) / 2, area.y + (area.h - size.cy) / 2);
}

void CWindowImplBase::ShowWindow(bool show, bool activate) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (window_ == nullptr) return;
  if (show) {
    SDL_ShowWindow(window_);
    if (activate) SDL_RaiseWindow(window_);
    pm_.Invalidate();
  } else {
    SDL_HideWindow(window_);
  }
}

int CWindowImplBase::ShowModal() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (window_ == nullptr) return -1;
  CMessageLoop& loop = CMessageLoop::Instance();
  ModalState state;
  state.depth = loop.Depth() + 1;
  modal_ = &state;
  if (owner_ != nullptr) {
    owner_->pm_.SetInputEnabled(false);
    owner_->modalChild_ = this;
  }
  ShowWindow(true, true);
  int code = loop.Run();
  if (state.done) return state.result;  // `this` may be gone already
  // Someone else ended the run: close this window and pass the quit outward.
  modal_ = nullptr;
  DestroyWindow(-1);
  loop.Quit(code);
  return -1;
}

void CWindowImplBase::Close(int result) {
  // One read of the handle, which the main thread clears when the window
  // goes: a post to a target destroyed meanwhile is refused by the loop.
  TargetHandle target = target_.load();
  if (target == kNoTarget) return;
  CMessageLoop::Instance().PostMessage(target, kMsgClose, static_cast<uintptr_t>(result), 0);
}

void CWindowImplBase::Minimize() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (window_ != nullptr) SDL_MinimizeWindow(window_);
}

bool CWindowImplBase::SetTimer(uint32_t id, uint32_t periodMs) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (target_ == kNoTarget || id >= 0x40000000u) return false;
  return CMessageLoop::Instance().SetTimer(target_, id, periodMs);
}

bool CWindowImplBase::KillTimer(uint32_t id) {
  NROB_CHECK_ON_THREAD(mainThread_);
  return target_ != kNoTarget && CMessageLoop::Instance().KillTimer(target_, id);
}

intptr_t CWindowImplBase::TargetProc(TargetHandle, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                                     void* self) {
  return static_cast<CWindowImplBase*>(self)->HandleMessage(msg, wparam, lparam);
}

intptr_t CWindowImplBase::HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
  NROB_CHECK_ON_THREAD(mainThread_);
  bool handled = false;
  intptr_t result = OnWindowMessage(msg, wparam, lparam, handled);
  if (handled) return result;
  if (msg == kMsgClose) {
    DestroyWindow(static_cast<int>(static_cast<intptr_t>(wparam)));
    return 0;
  }
  return 0;
}

SDL_HitTestResult CWindowImplBase::HitTest(SDL_Window*, const SDL_Point* point, void* self) {
  auto* w = static_cast<CWindowImplBase*>(self);
  if (!w->pm_.IsInputEnabled()) return SDL_HITTEST_NORMAL;
  return w->pm_.InCaption(point->x, point->y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

void CWindowImplBase::ReleaseNative() {
  CSdlHost::Instance().Unregister(SDL_GetWindowID(window_));
  painter_.reset();  // its textures belong to the renderer
  SDL_DestroyRenderer(renderer_);
  SDL_DestroyWindow(window_);
  renderer_ = nullptr;
  window_ = nullptr;
}

void CWindowImplBase::DestroyWindow(int result) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (!IsWindow()) return;
  windowless_ = false;
  if (owner_ != nullptr && owner_->modalChild_ == this) {
    // Give the owner its input back before this window goes, so it is the one activated.
    owner_->modalChild_ = nullptr;
    owner_->pm_.SetInputEnabled(true);
    if (owner_->window_ != nullptr) SDL_RaiseWindow(owner_->window_);
  }
  if (window_ != nullptr) ReleaseNative();
  // Cleared before the target goes, so a Close from a worker from now on
  // posts nothing; one that read the handle just before is dropped with the
  // target's queue, or refused.
  TargetHandle target = target_.exchange(kNoTarget);
  if (target != kNoTarget) CMessageLoop::Instance().DestroyTarget(target);
  if (modal_ != nullptr) {
    modal_->done = true;
    modal_->result = result;
    int depth = modal_->depth;
    modal_ = nullptr;
    QuitRunAtDepth(depth, result);
  }
  OnFinalMessage();
}

void CWindowImplBase::Render() {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (window_ == nullptr || !painter_) return;
  pm_.Paint(*painter_, ClientSize());
  SDL_RenderPresent(renderer_);
}

SDL_Surface* CWindowImplBase::Capture() {
  if (window_ == nullptr || !painter_) return nullptr;
  UISize size = ClientSize();
  pm_.Paint(*painter_, size);
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, size.cx, size.cy, 32, SDL_PIXELFORMAT_ARGB8888);
  if (surface == nullptr) return nullptr;
  // Read before presenting: the back buffer holds the frame just drawn.
  if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch) !=
      0) {
    NLOG_ERROR("window: cannot read pixels: %s", SDL_GetError());
    SDL_FreeSurface(surface);
    return nullptr;
  }
  SDL_RenderPresent(renderer_);
  return surface;
}

bool CWindowImplBase::SaveScreenshot(const std::string& path) {
  SDL_Surface* surface = Capture();
  if (surface == nullptr) return false;
  bool ok = IMG_SavePNG(surface, path.c_str()) == 0;
  if (!ok) NLOG_ERROR("window: cannot write %s: %s", path.c_str(), IMG_GetError());
  SDL_FreeSurface(surface);
  return ok;
}

void CWindowImplBase::HandleSdlEvent(const SDL_Event& event) {
  NROB_CHECK_ON_THREAD(mainThread_);
  if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
    OnSystemClose();
    return;
  }
  if (!pm_.IsInputEnabled() && event.type == SDL_MOUSEBUTTONDOWN && modalChild_ != nullptr &&
      modalChild_->window_ != nullptr) {
    SDL_RaiseWindow(modalChild_->window_);
  }
  pm_.HandleEvent(event);
}

}  // namespace nrob
