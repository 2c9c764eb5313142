#include <gtest/gtest.h>

#include "kit/KitTestSupport.h"
#include "kit/PaintManagerUI.h"
#include "kit/TabLayout.h"
#include "kit/WindowDriver.h"

namespace nrob {
namespace {

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { UseOffscreenVideo(); }
};

// The main window's three pages, chosen through the tab layout, against the references.
TEST_F(RenderTest, MainWindowPagesMatchReferences) {
  CRecordingWindow window("InstallPackages.xml", "InstallPackages");
  ASSERT_TRUE(window.Create(nullptr, "NerioOrbis"));
  window.CenterWindow();
  window.ShowWindow();
  int w = 0, h = 0;
  SDL_GetWindowSize(window.GetSdlWindow(), &w, &h);
  EXPECT_EQ(w, 540);
  EXPECT_EQ(h, 355);
  auto* tab = dynamic_cast<CTabLayoutUI*>(window.GetPaintManager().FindControl("tb_main"));
  ASSERT_NE(tab, nullptr);
  window.GetPaintManager().FindControl("lb_speed")->SetText("剩余50.00MB @ 1.00MB/s");
  window.GetPaintManager().FindControl("lb_tip")->SetText("所选目录可用空间不足");
  window.GetPaintManager().FindControl("edit_input")->SetText("/opt/games/NerioOrbis");
  // The bar as the main window draws it at 45% with the highlight at 200:
  // four images in one attribute text, separated by tabs and spaces.
  window.GetPaintManager()
      .FindControl("pro_InstallProgress")
      ->SetBkImage(
          "file='progress_bk.png' dest='0,0,500,30' \t\t\t\t\t\t\t\t\t   "
          "file='progress_fore.png' corner='0,10,110,10' dest='0,0,225,30' \t\t\t\t\t\t\t\t\t   "
          "file='pro_flash_bk.png' corner='0,0,0,0' dest='120,0,200,30' source='0,0,80,30' "
          "\t\t\t\t\t\t\t\t\t   "
          "file='pro_flash_fore.png' corner='0,0,0,0' dest='0,0,200,30' source='30,0,230,30' "
          "\t\t\t\t\t\t\t\t\t   ");
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(tab->SelectItem(page));
    SDL_Surface* shot = window.Capture();
    EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, "main_page" + std::to_string(page) + ".png"));
    SDL_FreeSurface(shot);
  }
}

}  // namespace
}  // namespace nrob
