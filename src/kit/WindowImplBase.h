#pragma once

// The base of a skinned window: an SDL window drawn from a layout of the
// skin, a message target on the main loop (window messages and window
// timers arrive there), notifications from its controls, and the hooks a
// window replaces. Lifetime: Create makes the native window; Close posts the
// close message; its default handling destroys the native window and then
// calls OnFinalMessage, after which the object is not touched by the kit
// again (a window may delete itself there).
//
// Threads: main thread only, except Close, which any thread may call while
// the object exists (a worker that may close a window must be joined before
// the object is deleted). Close only posts; the close is handled on the main
// thread, and after the window is gone it does nothing.

#include <SDL.h>

#include <atomic>
#include <memory>
#include <string>

#include "kit/PaintManagerUI.h"
#include "kit/UIDefs.h"
#include "platform/MessageLoop.h"
#include "platform/ThreadChecker.h"

namespace nrob {

class CPainter;
class CSkinArchive;

class CWindowImplBase : public INotifyUI {
 public:
  CWindowImplBase();
  ~CWindowImplBase() override;
  CWindowImplBase(const CWindowImplBase&) = delete;
  CWindowImplBase& operator=(const CWindowImplBase&) = delete;

  // --- hooks
  virtual const char* GetWindowClassName() const = 0;
  virtual std::string GetSkinFile() = 0;
  // The skin the layout and images come from; the embedded one by default.
  virtual const CSkinArchive& GetSkin() const;
  // After the tree is built and before the window is shown.
  virtual void OnInitWindow() {}
  // Notifications from the controls. The default handling minimises the
  // window on a click of "btn_min"; windows call it for what they leave.
  virtual void OnNotify(TNotifyUI& msg);
  // Every message of the target before the kit's default handling; set
  // `handled` to skip it. kMsgClose (wparam = result) and kMsgTimer
  // (wparam = window timer id) arrive here.
  virtual intptr_t OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled);
  // After the native window is gone.
  virtual void OnFinalMessage() {}
  // The window system asks to close this window (its close button, a
  // keyboard shortcut, the task bar). By default the same as a cancel:
  // Close(2), unless a modal box holds the window's input.
  virtual void OnSystemClose();

  void Notify(TNotifyUI& msg) override { OnNotify(msg); }

  // --- life
  // Builds the tree from the skin file, creates the hidden native window
  // (borderless, the layout's size), then calls OnInitWindow. `owner` may be
  // null. False, with a log line, when SDL cannot start or the layout cannot
  // be built.
  bool Create(CWindowImplBase* owner, const std::string& title);
  // Makes only the message target, for a window that is never shown (an
  // unattended run without a display): window messages, window timers,
  // Close and OnFinalMessage work as with a native window; there is no
  // control tree (FindControl finds nothing) and SDL is not started. Calls
  // OnInitWindow like Create.
  bool CreateWithoutWindow();
  // A native window or a window made without one exists.
  bool IsWindow() const { return window_ != nullptr || windowless_; }
  void CenterWindow();
  void ShowWindow(bool show = true, bool activate = true);
  // Shows the window and runs a nested loop until it is closed; returns the
  // result given to Close. The owner takes no input meanwhile; the loop's
  // timers and posted messages keep running. If the loop is told to quit
  // from elsewhere, the window is destroyed, the quit is passed on to the
  // outer run and the result is -1.
  int ShowModal();
  // Posts the close message with `result` (the default handling destroys the
  // window). Any thread; nothing once the window is gone.
  void Close(int result = 0);
  void Minimize();

  TargetHandle GetTarget() const { return target_.load(); }
  SDL_Window* GetSdlWindow() const { return window_; }
  CPaintManagerUI& GetPaintManager() { return pm_; }
  CWindowImplBase* GetOwner() const { return owner_; }
  // Window timer `id` (below 0x40000000; higher ids belong to control timers).
  bool SetTimer(uint32_t id, uint32_t periodMs);
  bool KillTimer(uint32_t id);
  // The caption band moves the window from mouse events rather than through
  // the window manager (no window manager, or the driver has no hit-test).
  bool UsesManualDrag() const { return manualDrag_; }

  // --- drawing and input (the host calls these)
  bool NeedsRender() const { return window_ != nullptr && pm_.IsDirty(); }
  void Render();
  // Draws the window now and returns its pixels (ARGB8888), or null. The
  // caller frees the surface.
  SDL_Surface* Capture();
  // Capture written as a PNG file.
  bool SaveScreenshot(const std::string& path);
  void HandleSdlEvent(const SDL_Event& event);

 protected:
  CPaintManagerUI pm_;

 private:
  struct ModalState {
    bool done = false;
    int result = 0;
    int depth = 0;  // the loop depth of the modal run
  };
  static intptr_t TargetProc(TargetHandle target, uint32_t msg, uintptr_t wparam, intptr_t lparam,
                             void* self);
  static SDL_HitTestResult HitTest(SDL_Window* window, const SDL_Point* point, void* self);
  intptr_t HandleMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam);
  // Destroys the native window and its target, ends a modal run, then calls
  // OnFinalMessage (which may delete this).
  void DestroyWindow(int result);
  void ReleaseNative();
  UISize ClientSize() const;

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  std::unique_ptr<CPainter> painter_;
  // Written on the main thread only; read by Close from any thread.
  std::atomic<TargetHandle> target_{kNoTarget};
  CWindowImplBase* owner_ = nullptr;       // not owned
  CWindowImplBase* modalChild_ = nullptr;  // the box running modally over this window
  ModalState* modal_ = nullptr;            // set while ShowModal runs
  bool manualDrag_ = false;
  bool windowless_ = false;  // made by CreateWithoutWindow and not destroyed yet
  // Everything but Close checks it.
  CThreadChecker mainThread_;
};

}  // namespace nrob
