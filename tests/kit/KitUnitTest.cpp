/*
 * Tests the kit's window-free logic: choosing a button look and its image, parsing attribute
 * values and image attribute lists, splitting images into nine-slice pieces, reading the embedded
 * skin archive, and building and laying out the skin's layouts. The layout tests keep one order:
 * CDialogBuilder builds a tree, the paint manager takes it with AttachRoot, and Layout with its
 * initSize runs before any GetPos is read. After a tab page is selected, Layout runs again before
 * positions are read, since switching pages changes which controls are placed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/Button.h"
#include "kit/ButtonLook.h"
#include "kit/DialogBuilder.h"
#include "kit/ImageAttribute.h"
#include "kit/PaintManagerUI.h"
#include "kit/SkinArchive.h"
#include "kit/TabLayout.h"
#include "kit/UIGeometry.h"

namespace nrob {
namespace {

// Disabled wins over hover and press, and a press shows kPushed only while hovered; pressed
// without hover gives kHot, the look of a button still held after the pointer has left it.
TEST(ButtonLookTest, FollowsEnabledHoverAndPress) {
  struct Row {
    bool enabled, hovered, pressed;
    ButtonLook look;
  };
  const Row rows[] = {
      {true, false, false, ButtonLook::kNormal},    {true, true, false, ButtonLook::kHot},
      {true, true, true, ButtonLook::kPushed},      {true, false, true, ButtonLook::kHot},
      {false, false, false, ButtonLook::kDisabled}, {false, true, true, ButtonLook::kDisabled},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ComputeButtonLook(r.enabled, r.hovered, r.pressed), r.look)
        << "enabled " << r.enabled << " hovered " << r.hovered << " pressed " << r.pressed;
  }
}

// Missing images fall back: with only "n.png" set, hot and disabled both resolve to it, and pushed
// resolves to the hot image once one is set.
TEST(ButtonLookTest, MissingImagesFallBack) {
  CButtonUI button;
  button.SetImage(ButtonLook::kNormal, "n.png");
  EXPECT_EQ(button.ImageFor(ButtonLook::kHot), "n.png");
  EXPECT_EQ(button.ImageFor(ButtonLook::kDisabled), "n.png");
  button.SetImage(ButtonLook::kHot, "h.png");
  EXPECT_EQ(button.ImageFor(ButtonLook::kPushed), "h.png");
  button.SetImage(ButtonLook::kPushed, "p.png");
  EXPECT_EQ(button.ImageFor(ButtonLook::kPushed), "p.png");
}

// A rect needs exactly four comma-separated integers; spaces around them and negative values are
// accepted, while missing or extra fields, empty fields, letters, trailing text and a value as
// large as 99999999 are rejected. A color is '#' and eight hex digits read as 0xAARRGGBB, or six
// digits with alpha set to FF, so "#00396A" gives 0xFF00396A.
TEST(GeometryTest, ParsesAttributeValues) {
  EXPECT_EQ(ParseRect("177,237,361,281"), (UIRect{177, 237, 361, 281}));
  EXPECT_EQ(ParseRect(" 0, 10 ,110,10"), (UIRect{0, 10, 110, 10}));
  EXPECT_EQ(ParseRect("-5,0,0,0"), (UIRect{-5, 0, 0, 0}));
  for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "1,,3,4", "a,b,c,d", "1,2,3,4x", "99999999,0,0,0"}) {
    EXPECT_FALSE(ParseRect(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseSize("540,355"), (UISize{540, 355}));
  EXPECT_EQ(ParseColor("#FF444343"), 0xFF444343u);
  EXPECT_EQ(ParseColor("#F2FFFFFF"), 0xF2FFFFFFu);
  EXPECT_EQ(ParseColor("#00396A"), 0xFF00396Au);
  for (const char* bad : {"FF444343", "#FF44434", "#GG444343", "#", ""}) {
    EXPECT_FALSE(ParseColor(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseBool("TRUE"), true);
  EXPECT_EQ(ParseBool("0"), false);
  EXPECT_FALSE(ParseBool("yes").has_value());
}

// The text the main window builds for its progress bar: four images in one
// attribute, separated by tabs and spaces.
TEST(ImageAttributeTest, ReadsEveryImageOfTheProgressText) {
  // The text ends in tabs and spaces, so the parser must treat whitespace runs as separators and
  // ignore trailing ones; a stray empty fifth image would fail the size check.
  std::string text =
      "file='progress_bk.png' dest='0,0,500,30' \t\t\t\t\t\t\t\t\t   "
      "file='progress_fore.png' corner='0,10,110,10' dest='0,0,225,30' \t\t\t\t\t\t\t\t\t   "
      "file='pro_flash_bk.png' corner='0,0,0,0' dest='120,0,200,30' source='0,0,80,30' \t\t\t\t\t\t\t\t\t   "
      "file='pro_flash_fore.png' corner='0,0,0,0' dest='0,0,200,30' source='30,0,230,30' \t\t\t\t\t\t\t\t\t  "
      " ";
  ImageAttribute a = ParseImageAttribute(text);
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.images.size(), 4u);
  // ImageDrawSpec holds file, dest, source (nullopt when absent) and corner (empty when absent);
  // the explicit corner='0,0,0,0' of the third image compares equal to an empty corner.
  EXPECT_EQ(a.images[0], (ImageDrawSpec{"progress_bk.png", UIRect{0, 0, 500, 30}, std::nullopt, {}}));
  EXPECT_EQ(a.images[1],
            (ImageDrawSpec{"progress_fore.png", UIRect{0, 0, 225, 30}, std::nullopt, {0, 10, 110, 10}}));
  EXPECT_EQ(a.images[2],
            (ImageDrawSpec{"pro_flash_bk.png", UIRect{120, 0, 200, 30}, UIRect{0, 0, 80, 30}, {}}));
  EXPECT_EQ(a.images[3],
            (ImageDrawSpec{"pro_flash_fore.png", UIRect{0, 0, 200, 30}, UIRect{30, 0, 230, 30}, {}}));
}

TEST(ImageAttributeTest, BareNamesQuotesAndErrors) {
  ImageAttribute bare = ParseImageAttribute("  bg_progress.png ");
  ASSERT_EQ(bare.images.size(), 1u);
  EXPECT_EQ(bare.images[0].file, "bg_progress.png");
  // Double quotes work like single quotes, and an extra key such as fade still leaves the result
  // ok.
  ImageAttribute dq = ParseImageAttribute("file=\"input.png\" corner=\"3,3,3,3\" fade='255'");
  ASSERT_TRUE(dq.ok);
  EXPECT_EQ(dq.images[0].corner, (UIRect{3, 3, 3, 3}));

  struct Row {
    const char* text;
    size_t images;  // kept before the error
  };
  // Each row gives the images kept before the error: an error after a complete file entry keeps
  // that image, while a key before any file, or an unquoted value, keeps none.
  const Row bad[] = {
      {"file='a.png' dest='0,0,1", 1}, {"dest='0,0,1,1' file='a.png'", 0},
      {"file='a.png' corner='x'", 1},  {"file=a.png", 0},
      {"file='a.png' dest", 1},
  };
  for (const Row& r : bad) {
    ImageAttribute a = ParseImageAttribute(r.text);
    EXPECT_FALSE(a.ok) << r.text;
    EXPECT_EQ(a.images.size(), r.images) << r.text;
  }
  // Empty text yields no images.
  EXPECT_TRUE(ParseImageAttribute("").images.empty());
}

// Pieces come in row order, 0 top-left, 4 centre, 8 bottom-right. With 3-pixel borders the
// 20-pixel source keeps 3..17 for its middle, and the 100-pixel destination from 10 to 110 keeps
// 13..107 for the stretched centre.
TEST(NineSliceTest, KeepsCornersAndStretchesTheRest) {
  // A 20x20 source into 100x30 with 3-pixel borders: nine pieces.
  auto pieces = NineSlice({0, 0, 20, 20}, {10, 10, 110, 40}, {3, 3, 3, 3});
  ASSERT_EQ(pieces.size(), 9u);
  EXPECT_EQ(pieces[0], (SlicePiece{{0, 0, 3, 3}, {10, 10, 13, 13}}));
  EXPECT_EQ(pieces[4], (SlicePiece{{3, 3, 17, 17}, {13, 13, 107, 37}}));
  EXPECT_EQ(pieces[8], (SlicePiece{{17, 17, 20, 20}, {107, 37, 110, 40}}));

  // The progress fill: only a right border (as wide as the fill up to 110) and 10-pixel top and bottom.
  auto fore = NineSlice({0, 0, 500, 30}, {0, 0, 60, 30}, {0, 10, 60, 10});
  // The left border is 0, so the left column has no pieces; the 60-pixel right border fills the
  // whole 60-pixel destination, so the middle column is empty too. That leaves the right column's
  // three pieces, taken from source x 440..500.
  ASSERT_EQ(fore.size(), 3u);
  EXPECT_EQ(fore[0], (SlicePiece{{440, 0, 500, 10}, {0, 0, 60, 10}}));
  EXPECT_EQ(fore[1], (SlicePiece{{440, 10, 500, 20}, {0, 10, 60, 20}}));

  // No corner: one piece. Borders larger than the destination shrink to fit.
  EXPECT_EQ(NineSlice({5, 5, 189, 49}, {0, 0, 184, 44}, {}).size(), 1u);
  // Borders of 3+3 exceed the 4-pixel destination, yet every piece stays non-empty and inside x 4.
  for (const SlicePiece& p : NineSlice({0, 0, 20, 20}, {0, 0, 4, 4}, {3, 3, 3, 3})) {
    EXPECT_FALSE(p.dest.Empty());
    EXPECT_LE(p.dest.right, 4);
  }
  // A destination of zero width gives no pieces at all.
  EXPECT_TRUE(NineSlice({0, 0, 20, 20}, {0, 0, 0, 10}, {}).empty());
}

// A missing name gives nullopt rather than empty data, so has_value separates absent files from
// present ones.
TEST(SkinArchiveTest, EmbeddedSkinHoldsLayoutsAndEveryImage) {
  const CSkinArchive& skin = CSkinArchive::Embedded();
  ASSERT_TRUE(skin.IsOpen());
  const char* names[] = {
      "InstallPackages.xml",   "MessageBox.xml",   "bg_progress.png",   "btn_agreement_000.png",
      "btn_agreement_002.png", "btn_close000.png", "btn_close001.png",  "btn_close002.png",
      "btn_free_000.png",      "btn_free_002.png", "btn_min000.png",    "btn_min001.png",
      "btn_min002.png",        "btn_public_0.png", "btn_public_1.png",  "btn_public_2.png",
      "common_tip_icon.png",   "input.png",        "install2_0.png",    "install2_1.png",
      "install_0.png",         "install_1.png",    "install_3.png",     "opt_000.png",
      "opt_001.png",           "progress_bk.png",  "progress_fore.png", "select_dir_0.png",
      "select_dir_1.png",      "shadow.png",       "pro_flash_bk.png",  "pro_flash_fore.png",
  };
  for (const char* name : names) {
    auto data = skin.Read(name);
    ASSERT_TRUE(data.has_value()) << name;
    EXPECT_FALSE(data->empty()) << name;
  }
  EXPECT_FALSE(skin.Read("missing.png").has_value());
}

// The junk begins with the zip local-header signature but still fails; its size includes the
// literal's closing NUL. An empty span fails as well.
TEST(SkinArchiveTest, RejectsDataThatIsNotAZip) {
  CSkinArchive skin;
  const unsigned char junk[] = "PK\x03\x04 this is not really a zip archive at all";
  EXPECT_FALSE(skin.Open({junk, sizeof junk}));
  EXPECT_FALSE(skin.IsOpen());
  EXPECT_FALSE(skin.Open({}));
  // A zip cut in half loses its central directory.
  auto whole = EmbeddedSkinZip();
  EXPECT_FALSE(skin.Open(whole.subspan(0, whole.size() / 2)));
}

// On a missing control the expectation records the failure and an empty rect is returned, so the
// test goes on and the position comparison fails too.
UIRect PosOf(CPaintManagerUI& pm, const char* name) {
  CControlUI* c = pm.FindControl(name);
  EXPECT_NE(c, nullptr) << name;
  return c != nullptr ? c->GetPos() : UIRect{};
}

// Window positions of the main window's controls: float positions are
// relative to their row, and the rows stack from the top.
TEST(LayoutTest, MainWindowPlacesEveryControl) {
  CPaintManagerUI pm;
  auto root = CDialogBuilder::Create(CSkinArchive::Embedded(), "InstallPackages.xml", pm);
  ASSERT_NE(root, nullptr);
  pm.AttachRoot(std::move(root));
  // The initial size and caption band are read from the layout's Window element when the tree is
  // attached.
  EXPECT_EQ(pm.initSize, (UISize{540, 355}));
  EXPECT_EQ(pm.caption, (UIRect{0, 0, 0, 100}));
  pm.Layout(pm.initSize);
  EXPECT_EQ(PosOf(pm, "btn_install"), (UIRect{177, 237, 361, 281}));
  EXPECT_EQ(PosOf(pm, "opt_agree"), (UIRect{13, 323, 69, 347}));
  EXPECT_EQ(PosOf(pm, "btn_agreement"), (UIRect{64, 330, 136, 341}));
  EXPECT_EQ(PosOf(pm, "btn_free"), (UIRect{448, 329, 525, 342}));
  EXPECT_EQ(PosOf(pm, "btn_min"), (UIRect{488, 0, 513, 23}));
  EXPECT_EQ(PosOf(pm, "btn_close"), (UIRect{515, 0, 540, 23}));
  auto* tab = dynamic_cast<CTabLayoutUI*>(pm.FindControl("tb_main"));
  ASSERT_NE(tab, nullptr);
  // Selecting page 1 takes page 0 out of the shown tree, as the btn_install check below confirms.
  ASSERT_TRUE(tab->SelectItem(1));
  pm.Layout(pm.initSize);
  EXPECT_EQ(PosOf(pm, "edit_input"), (UIRect{36, 280, 423, 309}));
  EXPECT_EQ(PosOf(pm, "btn_select"), (UIRect{421, 280, 505, 309}));
  EXPECT_EQ(PosOf(pm, "lb_tip"), (UIRect{36, 323, 436, 341}));
  EXPECT_EQ(PosOf(pm, "btn_install2"), (UIRect{407, 318, 507, 346}));
  EXPECT_FALSE(pm.FindControl("btn_install")->IsShownInTree());
  ASSERT_TRUE(tab->SelectItem(2));
  // The tab has three pages here, so index 3 is refused and page 2 stays selected.
  EXPECT_FALSE(tab->SelectItem(3));
  pm.Layout(pm.initSize);
  EXPECT_EQ(PosOf(pm, "pro_InstallProgress"), (UIRect{18, 303, 518, 333}));
  EXPECT_EQ(PosOf(pm, "lb_download"), (UIRect{18, 329, 78, 349}));
  EXPECT_EQ(PosOf(pm, "lb_speed"), (UIRect{300, 329, 518, 349}));
  EXPECT_EQ(pm.FindControl("lb_download")->GetText(), "下载中");
  EXPECT_EQ(pm.FindControl("vlt_bk"), nullptr);
}

TEST(LayoutTest, MessageBoxRows) {
  CPaintManagerUI pm;
  auto root = CDialogBuilder::Create(CSkinArchive::Embedded(), "MessageBox.xml", pm);
  ASSERT_NE(root, nullptr);
  pm.AttachRoot(std::move(root));
  pm.Layout(pm.initSize);
  EXPECT_EQ(pm.initSize, (UISize{280, 115}));
  EXPECT_EQ(PosOf(pm, "lb_title"), (UIRect{5, 5, 258, 27}));
  EXPECT_EQ(PosOf(pm, "btn_close"), (UIRect{255, 0, 280, 23}));
  EXPECT_EQ(PosOf(pm, "ctl_tip_icon"), (UIRect{20, 42, 49, 71}));
  EXPECT_EQ(PosOf(pm, "lb_text"), (UIRect{59, 46, 270, 71}));
  EXPECT_EQ(PosOf(pm, "btn_ok"), (UIRect{140, 81, 200, 106}));
  EXPECT_EQ(PosOf(pm, "btn_cancel"), (UIRect{210, 81, 270, 106}));
  EXPECT_EQ(PosOf(pm, "lb_code"), (UIRect{10, 91, 140, 106}));
  // Hiding the cancel container gives its room to the code cell.
  pm.FindControl("hlt_btn_0")->SetVisible(false);
  pm.Layout(pm.initSize);
  EXPECT_EQ(PosOf(pm, "btn_ok"), (UIRect{210, 81, 270, 106}));
}

TEST(LayoutTest, BadLayoutsGiveNoTree) {
  CPaintManagerUI pm;
  // An unclosed tree, a root other than Window, and a Window with no child each give no tree; so
  // does a file that is not in the archive.
  EXPECT_EQ(CDialogBuilder::CreateFromText("<Window><VerticalLayout>", pm), nullptr);
  EXPECT_EQ(CDialogBuilder::CreateFromText("<Other/>", pm), nullptr);
  EXPECT_EQ(CDialogBuilder::CreateFromText("<Window size='10,10'/>", pm), nullptr);
  EXPECT_EQ(CDialogBuilder::Create(CSkinArchive::Embedded(), "Nope.xml", pm), nullptr);
  // Unknown elements and attributes and bad values are skipped, the rest is built.
  auto root = CDialogBuilder::CreateFromText(
      "<Window size='x'><VerticalLayout><Gadget/><Label name='a' pos='1,2' textcolor='red' wobble='1'/>"
      "</VerticalLayout></Window>",
      pm);
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->FindControl("a"), nullptr);
  // The unknown Gadget element is dropped, so the Label is the layout's only child, even with its
  // bad pos, color and unknown attribute skipped.
  EXPECT_EQ(root->ChildCount(), 1u);
}

TEST(LayoutTest, SetterThatChangesNothingDoesNotRedraw) {
  CPaintManagerUI pm;
  auto root = CDialogBuilder::Create(CSkinArchive::Embedded(), "InstallPackages.xml", pm);
  ASSERT_NE(root, nullptr);
  pm.AttachRoot(std::move(root));
  pm.Layout(pm.initSize);
  auto* label = dynamic_cast<CLabelUI*>(pm.FindControl("lb_speed"));
  ASSERT_NE(label, nullptr);
  // InvalidateCount counts redraw requests; each setter below passes the value the label already
  // has, so the count must not move until the text really changes.
  uint64_t before = pm.InvalidateCount();
  label->SetText("");
  label->SetTextColor(0xFF424242);
  label->SetVisible(true);
  label->SetEnabled(true);
  EXPECT_EQ(pm.InvalidateCount(), before);
  label->SetText("90%");
  EXPECT_GT(pm.InvalidateCount(), before);
}

}  // namespace
}  // namespace nrob
