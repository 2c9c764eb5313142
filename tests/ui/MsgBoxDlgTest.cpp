#include "ui/MsgBoxDlg.h"

#include <gtest/gtest.h>

#include <functional>

#include "kit/KitTestSupport.h"
#include "kit/SdlHost.h"
#include "kit/WindowDriver.h"
#include "platform/Clock.h"
#include "platform/MessageLoop.h"

namespace nrob {
namespace {

constexpr uint32_t kWatchTimer = 0x7D000001u;
constexpr uint32_t kLimitMs = 10000;

// Runs `show` (which blocks in the box's modal loop) while a watcher on the
// loop waits for the box to appear and hands it to `act` once. A box still
// open after the limit is closed with -1 so a broken test fails, not hangs.
struct BoxRun {
  std::function<void(CWindowImplBase&)> act;
  bool acted = false;
  uint32_t started = 0;
};

int RunWithBox(const std::function<int()>& show, std::function<void(CWindowImplBase&)> act) {
  BoxRun run{std::move(act), false, GetTickCount32()};
  CMessageLoop::Instance().SetTimer(
      kNoTarget, kWatchTimer, 10,
      [](TargetHandle, uint32_t, void* data) {
        auto* r = static_cast<BoxRun*>(data);
        CWindowImplBase* box = CSdlHost::Instance().FindWindow("nerioim");
        if (box == nullptr) return;
        if (!r->acted) {
          r->acted = true;
          r->act(*box);
        } else if (GetTickCount32() - r->started > kLimitMs) {
          ADD_FAILURE() << "the box is still open";
          box->Close(-1);
        }
      },
      &run);
  int result = show();
  CMessageLoop::Instance().KillTimer(kNoTarget, kWatchTimer);
  EXPECT_TRUE(run.acted);
  return result;
}

void ClickIn(CWindowImplBase& box, const char* name) {
  CWindowDriver driver(box);
  EXPECT_TRUE(driver.ClickControl(name)) << name;
}

class MsgBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { UseOffscreenVideo(); }
};

// The boxes the installer shows, each against its reference image; OK answers 1.
TEST_F(MsgBoxTest, EveryBoxOfTheInstallerMatchesItsReference) {
  struct Row {
    const char* image;
    const char* title;
    const char* text;
    const char* ok;
    const char* cancel;
    const char* code;
    bool showClose;
    bool showCancel;
  };
  const Row rows[] = {
      {"box_second_instance.png", "提示信息", "您已经运行了一个Orbis安装程序。", "", "", "", true, false},
      {"box_exit.png", "退出安装", "是否退出安装？", "", "", "", true, true},
      {"box_agreement.png", "提示信息", "未勾选“同意软件许可协议”。", "", "", "", true, false},
      {"box_connection.png", "提示信息", "连接超时，请检查网络是否正常", "重试", "", "code:28 type:3", true,
       false},
      {"box_damaged.png", "提示信息", "文件已损坏，请重新下载！", "重新下载", "退出安装", "", true, true},
      {"box_launcher.png", "提示信息", "您已经安装了NerioOrbis，是否覆盖安装？", "覆盖安装", "直接启动", "",
       false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.image);
    int result = RunWithBox(
        [&r] {
          return ShowMessageBox(nullptr, r.title, r.text, r.ok, r.cancel, r.code, r.showClose, r.showCancel);
        },
        [&r](CWindowImplBase& box) {
          int w = 0, h = 0;
          SDL_GetWindowSize(box.GetSdlWindow(), &w, &h);
          EXPECT_EQ(w, 280);
          EXPECT_EQ(h, 115);
          EXPECT_TRUE(box.GetPaintManager().FontCovers(0, r.text));
          SDL_Surface* shot = box.Capture();
          EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, r.image));
          SDL_FreeSurface(shot);
          ClickIn(box, "btn_ok");
        });
    EXPECT_EQ(result, 1);
  }
}

TEST_F(MsgBoxTest, CancelAndCloseAnswerTwo) {
  for (const char* button : {"btn_cancel", "btn_close"}) {
    SCOPED_TRACE(button);
    int result = RunWithBox(
        [] {
          return ShowMessageBox(nullptr, "提示信息", "文件已损坏，请重新下载！", "重新下载", "退出安装", "",
                                true, true);
        },
        [button](CWindowImplBase& box) { ClickIn(box, button); });
    EXPECT_EQ(result, 2);
  }
}

TEST_F(MsgBoxTest, WithoutCancelOnlyOkIsVisible) {
  int result = RunWithBox(
      [] {
        return ShowMessageBox(nullptr, "提示信息", "未勾选“同意软件许可协议”。", "", "", "", false, false);
      },
      [](CWindowImplBase& box) {
        CPaintManagerUI& pm = box.GetPaintManager();
        EXPECT_TRUE(pm.FindControl("btn_ok")->IsShownInTree());
        EXPECT_FALSE(pm.FindControl("btn_cancel")->IsShownInTree());
        EXPECT_FALSE(pm.FindControl("btn_close")->IsShownInTree());
        EXPECT_EQ(pm.FindControl("btn_ok")->GetText(), "确定");
        // OK takes the cancel button's place; where the close button was, a click does nothing.
        EXPECT_EQ(pm.FindControl("btn_ok")->GetPos(), (UIRect{210, 81, 270, 106}));
        CWindowDriver driver(box);
        driver.Click(265, 11);
        EXPECT_TRUE(driver.Flush());
        EXPECT_TRUE(box.IsWindow());
        ClickIn(box, "btn_ok");
      });
  EXPECT_EQ(result, 1);
}

// While the box is modal the loop keeps running posted messages and timers,
// and the owner takes no input until the box is gone.
TEST_F(MsgBoxTest, ModalBoxKeepsTheLoopRunningAndBlocksTheOwner) {
  CRecordingWindow owner("InstallPackages.xml", "InstallPackages");
  ASSERT_TRUE(owner.Create(nullptr, "NerioOrbis"));
  owner.ShowWindow();
  CWindowDriver ownerDriver(owner);
  ASSERT_TRUE(ownerDriver.Flush());

  static int posted = 0;
  static int ticks = 0;
  posted = ticks = 0;
  CMessageLoop& loop = CMessageLoop::Instance();
  TargetHandle target = loop.CreateTarget(
      [](TargetHandle, uint32_t msg, uintptr_t, intptr_t, void*) -> intptr_t {
        if (msg == kMsgUser + 1) ++posted;
        return 0;
      },
      nullptr);
  ASSERT_TRUE(owner.GetPaintManager().FindControl("pro_InstallProgress")->SetTimer(1, 20));

  int result = RunWithBox(
      [&owner] { return ShowMessageBox(&owner, "退出安装", "是否退出安装？", "", "", "", true, true); },
      [&](CWindowImplBase& box) {
        EXPECT_EQ(box.GetOwner(), &owner);
        EXPECT_FALSE(owner.GetPaintManager().IsInputEnabled());
        size_t timersBefore = owner.Count("timer", "pro_InstallProgress");
        CMessageLoop::Instance().PostMessage(target, kMsgUser + 1, 0, 0);
        ownerDriver.ClickControl("btn_install");
        ownerDriver.ClickControl("btn_close");
        // Runs nested inside the box's modal loop.
        EXPECT_TRUE(CWindowDriver::RunUntil([&] {
          ticks = static_cast<int>(owner.Count("timer", "pro_InstallProgress") - timersBefore);
          return posted == 1 && ticks >= 3;
        }));
        ClickIn(box, "btn_ok");
      });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(posted, 1);
  EXPECT_GE(ticks, 3);
  EXPECT_EQ(owner.Count("click", "btn_install"), 0u);
  EXPECT_EQ(owner.Count("click", "btn_close"), 0u);

  // The owner has its input back.
  EXPECT_TRUE(owner.GetPaintManager().IsInputEnabled());
  ownerDriver.ClickControl("btn_install");
  ASSERT_TRUE(ownerDriver.Flush());
  EXPECT_EQ(owner.Count("click", "btn_install"), 1u);
  loop.DestroyTarget(target);
}

// A box closed while a deeper loop runs (here the driver's) still ends its
// own modal run once the loop is back at its level.
TEST_F(MsgBoxTest, ClosedFromADeeperRunStillReturns) {
  int result = RunWithBox([] { return ShowMessageBox(nullptr, "提示信息", "x", "", "", "", true, true); },
                          [](CWindowImplBase& box) {
                            ClickIn(box, "btn_cancel");
                            EXPECT_TRUE(CWindowDriver::RunUntil(
                                [] { return CSdlHost::Instance().FindWindow("nerioim") == nullptr; }));
                          });
  EXPECT_EQ(result, 2);
}

// The program quitting while a box is open ends the box and passes the quit on.
TEST_F(MsgBoxTest, QuitWhileOpenEndsTheBox) {
  int outer = -100;
  int result = 0;
  CWindowDriver::After(10, [&] {
    result = RunWithBox([] { return ShowMessageBox(nullptr, "提示信息", "x", "", "", "", true, true); },
                        [](CWindowImplBase&) { CMessageLoop::Instance().Quit(7); });
  });
  outer = CMessageLoop::Instance().Run();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(outer, 7);
  EXPECT_EQ(CSdlHost::Instance().FindWindow("nerioim"), nullptr);
}

}  // namespace
}  // namespace nrob
