// The main window on a real X server (Xvfb) with a window manager (openbox):
// it opens at 540 x 355, moves when dragged by its caption band (xdotool
// drives the pointer) and shows on a screenshot of the screen. Skipped with a
// message where the tools are missing.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/KitTestSupport.h"
#include "kit/SdlHost.h"
#include "kit/WindowDriver.h"
#include "platform/Clock.h"

// X11 last: its macros (None, Status) would break the headers above.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace nrob {
namespace {

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(20000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The window's top-left corner on the root window.
bool RootPosition(SDL_Window* window, int& x, int& y) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
  Display* d = info.info.x11.display;
  Window child;
  XSync(d, False);
  return XTranslateCoordinates(d, info.info.x11.window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
}

class XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "openbox", "xdotool"}) {
      if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed: the interactive window test is skipped";
    }
    // Xvfb picks a free display itself and writes its number to the pipe when it is ready.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = Spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) == 1) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    wm_ = Spawn({"openbox", "--sm-disable"});
    ASSERT_GT(wm_, 0);
    ASSERT_TRUE(WaitForWindowManager()) << "openbox did not start on " << display_;
    // Earlier tests in this process may have started SDL offscreen.
    CSdlHost::Instance().Stop();
  }

  void TearDown() override {
    CSdlHost::Instance().Stop();
    Stop(wm_);
    Stop(xvfb_);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
  }

  // openbox announces itself (_NET_SUPPORTING_WM_CHECK) before it handles
  // map requests, and a request that arrives during its start can be lost; a
  // window it never maps would leave SDL_ShowWindow waiting forever for the
  // map. So the check is a probe window of our own that openbox must map
  // (asked again every half second), not the announcement.
  bool WaitForWindowManager() {
    Display* d = XOpenDisplay(display_.c_str());
    if (d == nullptr) return false;
    Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
    bool mapped = false;
    for (int i = 0; i < 500 && !mapped; ++i) {
      if (i % 25 == 0) {
        XMapWindow(d, probe);
        XFlush(d);
      }
      usleep(20000);
      XWindowAttributes attrs;
      Window root, parent;
      Window* children = nullptr;
      unsigned int count = 0;
      // Managed: mapped and reparented into the window manager's frame.
      if (XGetWindowAttributes(d, probe, &attrs) != 0 && attrs.map_state == IsViewable &&
          XQueryTree(d, probe, &root, &parent, &children, &count) != 0) {
        mapped = parent != root;
      }
      if (children != nullptr) XFree(children);
    }
    XDestroyWindow(d, probe);
    XCloseDisplay(d);
    return mapped;
  }

  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
  std::string display_;
};

// The screen's pixel at a root position, from a screenshot of the whole screen saved as `path`.
uint32_t ScreenPixel(SDL_Surface* screen, int x, int y) {
  return reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(screen->pixels) +
                                           y * screen->pitch)[x] &
         0xFFFFFF;
}

SDL_Surface* GrabScreen(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return nullptr;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  SDL_Surface* surface = nullptr;
  if (image != nullptr) {
    surface = SDL_CreateRGBSurfaceWithFormat(0, attrs.width, attrs.height, 32, SDL_PIXELFORMAT_ARGB8888);
    for (int y = 0; surface != nullptr && y < attrs.height; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(surface->pixels) + y * surface->pitch);
      for (int x = 0; x < attrs.width; ++x) row[x] = 0xFF000000u | (XGetPixel(image, x, y) & 0xFFFFFF);
    }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return surface;
}

TEST_F(XvfbTest, WindowOpensDragsByCaptionAndShowsOnScreen) {
  CRecordingWindow window("InstallPackages.xml", "InstallPackages");
  ASSERT_TRUE(window.Create(nullptr, "NerioOrbis"));
  EXPECT_FALSE(window.UsesManualDrag());  // the window manager moves it
  window.CenterWindow();
  window.ShowWindow();
  int x0 = 0, y0 = 0;
  ASSERT_TRUE(CWindowDriver::RunUntil([&] {
    return (SDL_GetWindowFlags(window.GetSdlWindow()) & SDL_WINDOW_SHOWN) != 0 &&
           RootPosition(window.GetSdlWindow(), x0, y0) && x0 > 0;
  }));
  // Let the window manager finish placing it.
  CWindowDriver::RunUntil([] { return false; }, 300);
  ASSERT_TRUE(RootPosition(window.GetSdlWindow(), x0, y0));
  int w = 0, h = 0;
  SDL_GetWindowSize(window.GetSdlWindow(), &w, &h);
  EXPECT_EQ(w, 540);
  EXPECT_EQ(h, 355);

  // Drag from a point of the caption band with no button under it.
  int fromX = x0 + 100, fromY = y0 + 50, dx = 60, dy = 40;
  pid_t drag = Spawn({"xdotool",
                      "mousemove",
                      "--sync",
                      std::to_string(fromX),
                      std::to_string(fromY),
                      "sleep",
                      "0.3",
                      "mousedown",
                      "1",
                      "sleep",
                      "0.3",
                      "mousemove",
                      "--sync",
                      std::to_string(fromX + dx / 2),
                      std::to_string(fromY + dy / 2),
                      "sleep",
                      "0.2",
                      "mousemove",
                      "--sync",
                      std::to_string(fromX + dx),
                      std::to_string(fromY + dy),
                      "sleep",
                      "0.3",
                      "mouseup",
                      "1"});
  ASSERT_GT(drag, 0);
  int status = -1;
  bool exited = CWindowDriver::RunUntil([&] { return waitpid(drag, &status, WNOHANG) == drag; }, 20000);
  if (!exited) Stop(drag);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int x1 = 0, y1 = 0;
  bool moved = CWindowDriver::RunUntil(
      [&] { return RootPosition(window.GetSdlWindow(), x1, y1) && x1 == x0 + dx && y1 == y0 + dy; }, 3000);
  EXPECT_TRUE(moved) << "from " << x0 << "," << y0 << " to " << x1 << "," << y1;
  EXPECT_EQ(window.notes.size(), 0u);

  // The screen shows the window where it now is.
  window.Render();
  CWindowDriver::RunUntil([] { return false; }, 200);
  SDL_Surface* own = window.Capture();
  SDL_Surface* screen = GrabScreen(display_);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(screen, nullptr);
  IMG_SavePNG(screen, "xvfb_screen.png");
  SDL_Point install = CWindowDriver::CenterOf(window.GetPaintManager().FindControl("btn_install"));
  const SDL_Point points[] = {{20, 20}, install, {270, 330}, {100, 150}};
  for (SDL_Point p : points) {
    uint32_t expected =
        reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(own->pixels) + p.y * own->pitch)[p.x] &
        0xFFFFFF;
    EXPECT_EQ(ScreenPixel(screen, x1 + p.x, y1 + p.y), expected) << "at " << p.x << "," << p.y;
  }
  SDL_FreeSurface(own);
  SDL_FreeSurface(screen);
  window.Close(0);
  EXPECT_TRUE(CWindowDriver::RunUntil([&] { return window.finalMessage; }));
}

}  // namespace
}  // namespace nrob
