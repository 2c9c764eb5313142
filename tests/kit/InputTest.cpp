#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "kit/Button.h"
#include "kit/Edit.h"
#include "kit/KitTestSupport.h"
#include "kit/Option.h"
#include "kit/PaintManagerUI.h"
#include "kit/TabLayout.h"
#include "kit/WindowDriver.h"
#include "platform/CloseRequest.h"
#include "platform/MessageLoop.h"

namespace nrob {
namespace {

uint32_t PixelAt(SDL_Surface* s, int x, int y) {
  return reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(s->pixels) + y * s->pitch)[x];
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseOffscreenVideo();
    ASSERT_TRUE(window_.Create(nullptr, "NerioOrbis"));
    window_.ShowWindow();
    ASSERT_TRUE(driver_.Flush());
  }
  CControlUI* Find(const char* name) { return window_.GetPaintManager().FindControl(name); }
  void SelectPage(int page) {
    auto* tab = dynamic_cast<CTabLayoutUI*>(Find("tb_main"));
    ASSERT_NE(tab, nullptr);
    ASSERT_TRUE(tab->SelectItem(page));
    ASSERT_TRUE(driver_.Flush());
  }

  CRecordingWindow window_{"InstallPackages.xml", "InstallPackages"};
  CWindowDriver driver_{window_};
};

TEST_F(InputTest, ClickAtCloseButtonRaisesClickFromIt) {
  ASSERT_TRUE(driver_.ClickControl("btn_close"));
  ASSERT_TRUE(driver_.Flush());
  ASSERT_EQ(window_.notes.size(), 1u);
  EXPECT_EQ(window_.notes[0], (std::pair<std::string, std::string>{"click", "btn_close"}));

  // Pressed on the button but released elsewhere: no click.
  SDL_Point p = driver_.CenterOf("btn_close");
  driver_.MouseMove(p.x, p.y);
  driver_.MouseDown(p.x, p.y);
  driver_.MouseMove(300, 200);
  driver_.MouseUp(300, 200);
  // A click on empty background: nothing.
  driver_.Click(250, 150);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(window_.Count("click", "btn_close"), 1u);
  EXPECT_EQ(window_.notes.size(), 1u);
}

// Hot and pushed looks, seen in the state and in the pixels the window draws.
TEST_F(InputTest, HoverShowsHotImageAndPressShowsPushed) {
  auto* close = dynamic_cast<CButtonUI*>(Find("btn_close"));
  ASSERT_NE(close, nullptr);
  SDL_Point p = driver_.CenterOf("btn_close");
  SDL_Surface* normal = window_.Capture();
  uint32_t normalPixel = PixelAt(normal, p.x - 8, p.y - 7);
  SDL_FreeSurface(normal);
  EXPECT_EQ(close->GetLook(), ButtonLook::kNormal);

  driver_.MouseMove(p.x, p.y);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(close->GetLook(), ButtonLook::kHot);
  EXPECT_EQ(close->ImageFor(close->GetLook()), "file='btn_close001.png'");
  SDL_Surface* hot = window_.Capture();
  uint32_t hotPixel = PixelAt(hot, p.x - 8, p.y - 7);
  SDL_FreeSurface(hot);
  // The hot close button is red.
  EXPECT_NE(hotPixel, normalPixel);
  EXPECT_GT((hotPixel >> 16) & 0xFF, 0xC0u);
  EXPECT_LT(hotPixel & 0xFF, 0x40u);

  driver_.MouseDown(p.x, p.y);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(close->GetLook(), ButtonLook::kPushed);
  EXPECT_EQ(close->ImageFor(close->GetLook()), "file='btn_close002.png'");
  SDL_Surface* pushed = window_.Capture();
  EXPECT_NE(PixelAt(pushed, p.x - 8, p.y - 7), hotPixel);
  SDL_FreeSurface(pushed);

  driver_.MouseMove(300, 200);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(close->GetLook(), ButtonLook::kHot);  // still held, pointer away
  driver_.MouseUp(300, 200);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(close->GetLook(), ButtonLook::kNormal);
  EXPECT_EQ(window_.notes.size(), 0u);
}

TEST_F(InputTest, DisabledButtonAndOptionToggle) {
  Find("btn_install")->SetEnabled(false);
  ASSERT_TRUE(driver_.ClickControl("btn_install"));
  auto* agree = dynamic_cast<COptionUI*>(Find("opt_agree"));
  ASSERT_NE(agree, nullptr);
  EXPECT_TRUE(agree->IsSelected());
  ASSERT_TRUE(driver_.ClickControl("opt_agree"));
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(window_.Count("click", "btn_install"), 0u);
  EXPECT_FALSE(agree->IsSelected());
  EXPECT_EQ(window_.Count("click", "opt_agree"), 1u);
  ASSERT_TRUE(driver_.ClickControl("opt_agree"));
  ASSERT_TRUE(driver_.Flush());
  EXPECT_TRUE(agree->IsSelected());
}

TEST_F(InputTest, TypingIntoEditRaisesTextChangedEachTime) {
  SelectPage(1);
  auto* edit = dynamic_cast<CEditUI*>(Find("edit_input"));
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(driver_.ClickControl("edit_input"));
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(window_.GetPaintManager().GetFocus(), edit);
  EXPECT_TRUE(SDL_IsTextInputActive());
  for (const char* piece : {"D", ":", "中", "文"}) driver_.TextInput(piece);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(edit->GetText(), "D:中文");
  EXPECT_EQ(window_.Count("textchanged", "edit_input"), 4u);
  EXPECT_TRUE(window_.GetPaintManager().FontCovers(1, "D:中文安装目录同意下载中剩余退出确定取消提示信息"));

  // The field shows the text and the caret after it.
  SDL_Surface* typed = window_.Capture();
  EXPECT_TRUE(MatchesGolden(typed, NROB_TEST_DATA, "edit_typed.png"));
  UIRect caret = edit->CaretRect();
  EXPECT_GT(caret.left, edit->GetPos().left + 30);
  EXPECT_EQ((PixelAt(typed, caret.left, (caret.top + caret.bottom) / 2) & 0xFFFFFF), 0x333333u);
  SDL_FreeSurface(typed);

  // IME preedit is drawn underlined at the caret and changes nothing until committed.
  driver_.TextEditing("zhong", 5);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(edit->GetPreedit(), "zhong");
  EXPECT_EQ(window_.Count("textchanged", "edit_input"), 4u);
  SDL_Surface* composing = window_.Capture();
  EXPECT_TRUE(MatchesGolden(composing, NROB_TEST_DATA, "edit_preedit.png"));
  SDL_FreeSurface(composing);
  driver_.TextInput("国");
  driver_.KeyDown(SDLK_BACKSPACE);
  driver_.KeyDown(SDLK_LEFT);
  driver_.KeyDown(SDLK_BACKSPACE);
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(edit->GetText(), "D:文");
  EXPECT_TRUE(edit->GetPreedit().empty());
  EXPECT_EQ(window_.Count("textchanged", "edit_input"), 7u);

  // A disabled field takes no text.
  edit->SetEnabled(false);
  driver_.TextInput("x");
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(edit->GetText(), "D:文");

  // Leaving the page takes the focus and the text input away.
  edit->SetEnabled(true);
  ASSERT_TRUE(driver_.ClickControl("edit_input"));
  ASSERT_TRUE(driver_.Flush());
  ASSERT_EQ(window_.GetPaintManager().GetFocus(), edit);
  SelectPage(0);
  EXPECT_EQ(window_.GetPaintManager().GetFocus(), nullptr);
  EXPECT_FALSE(edit->IsFocused());
  EXPECT_FALSE(SDL_IsTextInputActive());
  driver_.TextInput("y");
  ASSERT_TRUE(driver_.Flush());
  EXPECT_EQ(edit->GetText(), "D:文");
}

TEST_F(InputTest, ControlTimerRaisesTimerNotifications) {
  CControlUI* bar = Find("pro_InstallProgress");
  ASSERT_TRUE(bar->SetTimer(1, 20));
  ASSERT_TRUE(CWindowDriver::RunUntil([this] { return window_.Count("timer", "pro_InstallProgress") >= 3; }));
  ASSERT_TRUE(bar->KillTimer(1));
  size_t seen = window_.Count("timer", "pro_InstallProgress");
  bool more =
      CWindowDriver::RunUntil([&] { return window_.Count("timer", "pro_InstallProgress") > seen; }, 200);
  EXPECT_FALSE(more);
}

// A worker's post ends the SDL wait: nothing else is due, so only the post can wake the loop.
TEST_F(InputTest, WorkerPostWakesTheLoop) {
  static std::atomic<int> handled{0};
  handled = 0;
  CMessageLoop& loop = CMessageLoop::Instance();
  TargetHandle target = loop.CreateTarget(
      [](TargetHandle, uint32_t msg, uintptr_t, intptr_t, void*) -> intptr_t {
        if (msg == kMsgUser + 7) {
          handled = 1;
          CMessageLoop::Instance().Quit(5);
        }
        return 0;
      },
      nullptr);
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.PostMessage(target, kMsgUser + 7, 0, 0);
  });
  // A far limit that only matters if the wake is lost.
  bool limitHit = false;
  loop.SetTimer(
      kNoTarget, 0x7F000001u, 20000,
      [](TargetHandle, uint32_t, void* hit) {
        *static_cast<bool*>(hit) = true;
        CMessageLoop::Instance().Quit(-1);
      },
      &limitHit);
  int code = loop.Run();
  worker.join();
  loop.KillTimer(kNoTarget, 0x7F000001u);
  loop.DestroyTarget(target);
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(limitHit);
  EXPECT_EQ(handled, 1);
}

// Offscreen there is no window manager: the kit moves the window itself.
TEST_F(InputTest, CaptionBandDragsTheWindow) {
  ASSERT_TRUE(window_.UsesManualDrag());
  SDL_SetWindowPosition(window_.GetSdlWindow(), 100, 100);
  driver_.MouseMove(50, 50);
  driver_.MouseDown(50, 50);
  driver_.MouseMove(80, 70);
  ASSERT_TRUE(driver_.Flush());
  // Events are relative to the window, which has moved by (30,20): this
  // one is (40,25) further on the screen.
  driver_.MouseMove(90, 75);
  driver_.MouseUp(90, 75);
  ASSERT_TRUE(driver_.Flush());
  int x = 0, y = 0;
  SDL_GetWindowPosition(window_.GetSdlWindow(), &x, &y);
  EXPECT_EQ(x, 100 + 30 + 40);
  EXPECT_EQ(y, 100 + 20 + 25);

  // Below the band, or on a button inside it, nothing moves.
  driver_.MouseDown(50, 150);
  driver_.MouseMove(90, 190);
  driver_.MouseUp(90, 190);
  SDL_Point close = driver_.CenterOf("btn_close");
  driver_.MouseDown(close.x, close.y);
  driver_.MouseMove(close.x - 40, close.y + 40);
  driver_.MouseUp(close.x - 40, close.y + 40);
  ASSERT_TRUE(driver_.Flush());
  int x2 = 0, y2 = 0;
  SDL_GetWindowPosition(window_.GetSdlWindow(), &x2, &y2);
  EXPECT_EQ(x2, x);
  EXPECT_EQ(y2, y);
  EXPECT_EQ(window_.notes.size(), 0u);
}

TEST_F(InputTest, CloseDestroysTheWindowThenCallsTheFinalHook) {
  window_.Close(0);
  ASSERT_TRUE(CWindowDriver::RunUntil([this] { return window_.finalMessage; }));
  EXPECT_FALSE(window_.IsWindow());
}

// With a window open, Ctrl+C, `kill` and the window system's quit reach the
// application's close handler on the main thread; SDL keeps no signal
// handler of its own that would swallow them.
TEST_F(InputTest, SignalsAndWindowSystemQuitBecomeCloseRequests) {
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL) << "SDL caught SIGTERM";
  ASSERT_EQ(sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_DFL) << "SDL caught SIGINT";

  const std::thread::id mainThread = std::this_thread::get_id();
  std::vector<std::pair<int, bool>> seen;  // (source, on the main thread)
  CCloseRequest& close = CCloseRequest::Instance();
  ASSERT_TRUE(
      close.Start([&](int source) { seen.emplace_back(source, std::this_thread::get_id() == mainThread); }));
  raise(SIGTERM);
  ASSERT_TRUE(CWindowDriver::RunUntil([&] { return seen.size() == 1; }));
  std::thread worker([] { kill(getpid(), SIGINT); });
  ASSERT_TRUE(CWindowDriver::RunUntil([&] { return seen.size() == 2; }));
  worker.join();
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  ASSERT_EQ(SDL_PushEvent(&quit), 1);
  ASSERT_TRUE(CWindowDriver::RunUntil([&] { return seen.size() == 3; }));
  close.Stop();
  const std::vector<std::pair<int, bool>> expected = {
      {SIGTERM, true}, {SIGINT, true}, {kCloseFromWindowSystem, true}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(window_.IsWindow()) << "closing is the handler's decision";
}

// Records the close messages it handles; its final hook takes its time, as
// a real one may (releasing resources, ending the program).
class CClosingWindow : public CRecordingWindow {
 public:
  CClosingWindow() : CRecordingWindow("MessageBox.xml", "MessageBox") {}
  intptr_t OnWindowMessage(uint32_t msg, uintptr_t wparam, intptr_t lparam, bool& handled) override {
    if (msg == kMsgClose) closes.push_back(static_cast<int>(wparam));
    return CRecordingWindow::OnWindowMessage(msg, wparam, lparam, handled);
  }
  void OnFinalMessage() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CRecordingWindow::OnFinalMessage();
  }
  std::vector<int> closes;
};

// A worker closes the window while the main loop runs, and goes on closing
// while the window goes and after it is gone: one close is handled, the
// rest are dropped. (The unsynchronised handle shows under ThreadSanitizer.)
TEST(CloseFromWorkerTest, CloseFromAnotherThreadWhileTheLoopRuns) {
  UseOffscreenVideo();
  CClosingWindow window;
  ASSERT_TRUE(window.Create(nullptr, "box"));
  window.ShowWindow();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!stop) window.Close(7);
  });
  EXPECT_TRUE(CWindowDriver::RunUntil([&] { return window.finalMessage; }));
  // More turns of the loop while the worker goes on.
  CWindowDriver::RunUntil([] { return false; }, 100);
  stop = true;
  worker.join();
  EXPECT_EQ(window.closes, std::vector<int>{7});
  EXPECT_FALSE(window.IsWindow());
}

}  // namespace
}  // namespace nrob
