// The installer's window driven as a user drives it, offscreen, on the real
// services: the configuration and the package from nginx on three loopback
// addresses (port 80, in this binary's own network namespace), the demo
// package and launcher, the window's boxes answered by clicks.

#include "ui/MainDlg.h"

#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kit/Edit.h"
#include "kit/KitTestSupport.h"
#include "kit/Label.h"
#include "kit/Option.h"
#include "kit/Progress.h"
#include "kit/SdlHost.h"
#include "kit/TabLayout.h"
#include "kit/WindowDriver.h"
#include "platform/MessageLoop.h"
#include "servers/TestServers.h"
#include "support/DemoPackage.h"
#include "support/EngineServices.h"
#include "support/FileBytes.h"
#include "support/PrivateMounts.h"
#include "support/PrivateNetwork.h"
#include "support/TempDir.h"
#include "support/TextCount.h"
#include "support/UpdateSite.h"
#include "updater/UpdaterSettings.h"

NROB_PRIVATE_NETWORK_AT_LOAD(g_network);

namespace nrob {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;

constexpr uint32_t kBoxWatchTimer = 0x7D100001u;

// What a box said when it opened.
struct SeenBox {
  std::string title, text, code;
};

// Hands every message box that opens (at any loop depth) to `onBox` once,
// while it lives.
class BoxWatcher {
 public:
  explicit BoxWatcher(std::function<void(CWindowImplBase&, const SeenBox&)> onBox)
      : onBox_(std::move(onBox)) {
    CMessageLoop::Instance().SetTimer(
        kNoTarget, kBoxWatchTimer, 10,
        [](TargetHandle, uint32_t, void* self) { static_cast<BoxWatcher*>(self)->Check(); }, this);
  }
  ~BoxWatcher() { CMessageLoop::Instance().KillTimer(kNoTarget, kBoxWatchTimer); }

  std::vector<SeenBox> seen;

 private:
  static std::string TextOf(CWindowImplBase& box, const char* name) {
    CControlUI* c = box.GetPaintManager().FindControl(name);
    return c != nullptr ? c->GetText() : std::string();
  }
  void Check() {
    CWindowImplBase* box = CSdlHost::Instance().FindWindow("nerioim");
    if (box == nullptr || box->GetSdlWindow() == nullptr) return;
    uint32_t id = SDL_GetWindowID(box->GetSdlWindow());
    if (id == lastId_) return;
    lastId_ = id;
    seen.push_back({TextOf(*box, "lb_title"), TextOf(*box, "lb_text"), TextOf(*box, "lb_code")});
    onBox_(*box, seen.back());
  }

  std::function<void(CWindowImplBase&, const SeenBox&)> onBox_;
  uint32_t lastId_ = 0;
};

using test::CountOf;

// The launcher runs on its own: its record of `lines` starts, once it is written (5 s at most).
std::string LauncherRecord(const std::string& installDir, size_t lines = 1) {
  CWindowDriver::RunUntil([&] { return CountOf(DemoLauncherRecord(installDir), "\n") >= lines; }, 5000);
  return DemoLauncherRecord(installDir);
}

void Click(CWindowImplBase& window, const char* name) {
  CWindowDriver driver(window);
  EXPECT_TRUE(driver.ClickControl(name)) << name;
}

class MainDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseOffscreenVideo();
    if (!g_network.entered) GTEST_SKIP() << g_network.why;
    for (const char* folder : {"web", "prog", "common", "roots"}) fs::create_directories(Path(folder));
    ASSERT_TRUE(StartEngineServices(loop_));
    SetUpdaterSettings({"127.0.0.1", "127.0.0.9", [] { return std::string("127.0.0.2;127.0.0.3"); }});
  }
  void TearDown() override {
    if (window_ && window_->IsWindow()) {
      window_->Close(0);
      CWindowDriver::RunUntil([this] { return !window_->IsWindow(); }, 5000);
    }
    window_.reset();
    StopEngineServices(loop_);
    SetUpdaterSettings({});
  }

  std::string Path(const std::string& relative) const { return dir_.Join(relative); }
  // Where the proposal puts the game.
  std::string ProposedDir() const { return Path("roots/Nerio网络/NerioOrbis"); }

  void Publish(uint64_t filler, bool rightMd5 = true) {
    std::string error;
    ASSERT_TRUE(MakeDemoPackage(Path("web/package.bin"), filler, &md5_, &error)) << error;
    WriteConfiguration(rightMd5);
  }
  void WriteConfiguration(bool rightMd5) {
    test::WriteInstallConfiguration(Path("web"), rightMd5 ? md5_ : test::kWrongMd5);
  }
  void StartNginx(const std::string& extraConfig = "") {
    test::StartUpdateSite(nginx_, Path("web"), extraConfig);
  }

  // The window over the test's folders, shown; its progress bar's highlight
  // stands still so that screenshots are stable.
  CMainDlg& Open(InstallerOptions options = {2001, false, true}) {
    InstallerConfig config;
    config.options = options;
    config.promotionId = "tg-7";
    config.commonDataFolder = Path("common");
    config.installRoots = {Path("roots")};
    config.gameWebHost = "www.nrob.test";
    config.moduleFolder = Path("prog");
    window_ = std::make_unique<CMainDlg>(config);
    EXPECT_TRUE(window_->Create(nullptr, "安装Pellor3手游"));
    Control("pro_InstallProgress")->KillTimer(CMainDlg::kProgressTimer);
    window_->ShowWindow();
    CWindowDriver(*window_).Flush();
    return *window_;
  }
  CControlUI* Control(const char* name) const { return window_->GetPaintManager().FindControl(name); }
  std::string Text(const char* name) const { return Control(name)->GetText(); }
  int Page() const { return static_cast<CTabLayoutUI*>(Control("tb_main"))->GetCurSel(); }
  // The window's end also ends the run (its final message quits the loop).
  bool RunUntilClosed(uint32_t limitMs) {
    CWindowDriver::RunUntil([this] { return !window_->IsWindow(); }, limitMs);
    return !window_->IsWindow();
  }

  CMessageLoop& loop_ = CMessageLoop::Instance();
  TempDir dir_{"nrob-maindlg-"};
  NginxServer nginx_;
  std::string md5_;
  std::unique_ptr<CMainDlg> window_;
};

// The install as a user sees it: "下载中", then the remaining size and speed,
// then "安装中" from 90% up, and the window closes once the launcher runs.
TEST_F(MainDlgTest, QuickInstallShowsEachStageAndClosesAfterTheLauncherStarts) {
  Publish(6 << 20);
  StartNginx("location = /package.bin { limit_rate 1m; sendfile_max_chunk 64k; }\n");
  CMainDlg& window = Open();
  EXPECT_EQ(Page(), 0);
  Click(window, "btn_install");
  CWindowDriver(window).Flush();
  EXPECT_EQ(Page(), 2);
  EXPECT_EQ(window.InstallDir(), ProposedDir());
  EXPECT_EQ(Text("lb_download"), "下载中");
  SDL_Surface* shot = window.Capture();
  EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, "main_downloading.png"));
  SDL_FreeSurface(shot);

  std::vector<std::string> stages;  // each new (status, speed) pair
  auto record = [&] {
    if (!window.IsWindow()) return true;
    std::string now = Text("lb_download") + "|" + Text("lb_speed");
    if (stages.empty() || stages.back() != now) stages.push_back(now);
    return false;
  };
  CWindowDriver::RunUntil(record, 90000);
  ASSERT_FALSE(window.IsWindow()) << "the window did not close";
  EXPECT_EQ(window.ExitCode(), 0);

  bool sawSpeed = false;
  int lastPercent = 0;
  for (const std::string& stage : stages) {
    if (stage.starts_with("下载中|剩余")) {
      sawSpeed = true;
      EXPECT_NE(stage.find("B @ "), std::string::npos) << stage;
      EXPECT_TRUE(stage.ends_with("/s")) << stage;
      EXPECT_EQ(lastPercent, 0) << "the download after the install began: " << stage;
    } else if (stage.starts_with("安装中|")) {
      int percent = std::stoi(stage.substr(stage.find('|') + 1));
      EXPECT_GE(percent, lastPercent == 0 ? 90 : lastPercent) << stage;
      EXPECT_LE(percent, 100) << stage;
      if (lastPercent == 0) {
        EXPECT_EQ(percent, 90) << stage;
      }
      lastPercent = percent;
    }
  }
  EXPECT_TRUE(sawSpeed);
  EXPECT_GE(lastPercent, 99);
  std::string record0 = LauncherRecord(ProposedDir());
  EXPECT_NE(record0.find("\"argv\":[\"-i\",\"2001\",\"-d\"]"), std::string::npos) << record0;
  EXPECT_EQ(ReadFileBytes(ProposedDir() + "/tg.id"), "\xEF\xBB\xBFtg-7");
  EXPECT_FALSE(fs::exists(ProposedDir() + "/nrinstaller.exe"));
}

// Fixed reports give fixed pictures: 50 of 100 MB at 1 MB/s fills 225 of the
// bar's 500 pixels; the download's end turns the page to "安装中" at 90%. A
// package that is not there then brings the damaged-package box, whose
// "退出安装" closes the window.
TEST_F(MainDlgTest, ProgressStagesMatchTheirReferencesAndAMissingPackageAsksToDownloadAgain) {
  CMainDlg& window = Open();
  Click(window, "btn_install");  // no server: the fetch fails later, after the pictures
  CWindowDriver(window).Flush();
  window.OnProgress(100u << 20, 0, 50u << 20, 0, 1u << 20, 0);
  EXPECT_EQ(Text("lb_speed"), "剩余50.00MB @ 1.00MB/s");
  EXPECT_EQ(static_cast<CProgressUI*>(Control("pro_InstallProgress"))->GetValue(), 225);
  // The bar's image text as the layout's images are combined: the highlight stands at 0.
  const std::string gap = "\t\t\t\t\t\t\t\t\t   ";
  EXPECT_EQ(Control("pro_InstallProgress")->GetBkImage(),
            "file='progress_bk.png' dest='0,0,500,30' " + gap +
                "file='progress_fore.png' corner='0,10,110,10' dest='0,0,225,30' " + gap +
                "file='pro_flash_bk.png' corner='0,0,0,0' dest='0,0,0,30' source='80,0,80,30' " + gap +
                "file='pro_flash_fore.png' corner='0,0,0,0' dest='0,0,0,30' source='0,0,0,30' " + gap);
  // Moved 100 times (300 pixels): the back highlight ends there, the front one over the filled part.
  for (int i = 0; i < 100; ++i) window.DrawProgress(true);
  EXPECT_NE(Control("pro_InstallProgress")->GetBkImage().find("dest='220,0,300,30' source='0,0,80,30'"),
            std::string::npos);
  EXPECT_NE(Control("pro_InstallProgress")->GetBkImage().find("dest='70,0,225,30' source='0,0,155,30'"),
            std::string::npos)
      << Control("pro_InstallProgress")->GetBkImage();
  // Past the bar's width and its own (582 >= 500 + 80) it starts again at 0.
  for (int i = 0; i < 94; ++i) window.DrawProgress(true);
  EXPECT_NE(Control("pro_InstallProgress")->GetBkImage().find("dest='0,0,0,30' source='80,0,80,30'"),
            std::string::npos);
  SDL_Surface* shot = window.Capture();
  EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, "main_progress_half.png"));
  SDL_FreeSurface(shot);

  window.OnDownloadResult(0, 0, "");
  EXPECT_EQ(Text("lb_download"), "安装中");
  EXPECT_EQ(Text("lb_speed"), "90%");
  EXPECT_EQ(static_cast<CProgressUI*>(Control("pro_InstallProgress"))->GetValue(), 450);
  shot = window.Capture();
  EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, "main_installing.png"));
  SDL_FreeSurface(shot);

  BoxWatcher boxes([](CWindowImplBase& box, const SeenBox&) { Click(box, "btn_cancel"); });
  EXPECT_TRUE(RunUntilClosed(20000));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].text, "文件已损坏，请重新下载！");
}

// Closing while the package's digest is being checked: nothing is cleaned
// or run, and the checked package stays for the next run.
TEST_F(MainDlgTest, ClosingDuringTheDigestCheckRunsNothing) {
  CMainDlg& window = Open();
  Click(window, "btn_install");  // the folders are set; no server, so the fetch only fails later
  CWindowDriver(window).Flush();
  std::string md5, error;
  fs::create_directories(ProposedDir());
  ASSERT_TRUE(MakeDemoPackage(ProposedDir() + "/nrinstaller.exe", 100 << 20, &md5, &error)) << error;
  window.OnConfigResult(0, 0, "3.1.4", md5);
  window.OnDownloadResult(0, 0, "");
  window.Close(0);
  EXPECT_TRUE(RunUntilClosed(20000));
  EXPECT_FALSE(fs::exists(ProposedDir() + "/version.txt")) << "the package ran";
  EXPECT_TRUE(fs::exists(ProposedDir() + "/nrinstaller.exe"));
}

// The agreement box without a page change; the exit question once however
// often it is asked (two clicks, a SIGTERM); "取消" keeps the window, and a
// close message while the question is open closes the installer.
TEST_F(MainDlgTest, AgreementAndExitQuestions) {
  CMainDlg& window = Open();
  Click(window, "opt_agree");
  CWindowDriver(window).Flush();
  EXPECT_FALSE(static_cast<COptionUI*>(Control("opt_agree"))->IsSelected());
  {
    BoxWatcher boxes([](CWindowImplBase& box, const SeenBox&) { Click(box, "btn_ok"); });
    Click(window, "btn_free");
    CWindowDriver(window).Flush();
    CWindowDriver::RunUntil([&] { return !boxes.seen.empty(); }, 5000);
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "未勾选“同意软件许可协议”。");
    EXPECT_EQ(Page(), 0);
  }

  int answered = 0;
  {
    BoxWatcher boxes([&](CWindowImplBase& box, const SeenBox&) {
      // Asked again while it is open: a second click and a signal change nothing.
      Click(window, "btn_close");
      window.RequestExit(SIGTERM);
      CWindowDriver::After(300, [&box, &answered] {
        ++answered;
        Click(box, "btn_cancel");
      });
    });
    Click(window, "btn_close");
    CWindowDriver(window).Flush();
    CWindowDriver::RunUntil([&] { return answered == 1 && window.ExitBox() == nullptr; }, 5000);
    CWindowDriver::RunUntil([] { return false; }, 500);  // anything queued behind it
    EXPECT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "是否退出安装？");
    EXPECT_TRUE(window.IsWindow());
  }
  {
    BoxWatcher boxes([&](CWindowImplBase&, const SeenBox&) { window.Close(0); });
    window.RequestExit(SIGTERM);
    EXPECT_TRUE(RunUntilClosed(5000));
    EXPECT_EQ(boxes.seen.size(), 1u);
  }
}

NROB_PRIVATE_MOUNTS_AT_LOAD(g_mounts);

// The folder page's tip for each kind of folder a user may type, with its
// colour and the install button's state.
TEST_F(MainDlgTest, FolderPageTipsFollowTheTypedFolder) {
  if (!g_mounts.entered) GTEST_SKIP() << g_mounts.why;
  test::TmpfsMounts mounts;
  ASSERT_TRUE(mounts.Mount(Path("small"), "100m"));
  ASSERT_TRUE(mounts.Mount(Path("locked"), "200m"));
  ASSERT_TRUE(mounts.MakeReadOnly(Path("locked")));
  CMainDlg& window = Open();
  Click(window, "btn_free");
  CWindowDriver driver(window);
  driver.Flush();
  EXPECT_EQ(Page(), 1);
  EXPECT_EQ(Text("edit_input"), ProposedDir());
  EXPECT_TRUE(Text("lb_tip").starts_with("所需磁盘空间：150.00MB          可用磁盘空间：")) << Text("lb_tip");

  struct Row {
    std::string folder;
    std::string tip;  // the whole text, or its start for the valid one
    UIColor color;
    bool enabled;
  };
  const Row rows[] = {
      {Path("roots/游戏"), "所需磁盘空间：150.00MB          可用磁盘空间：", 0xFF444343, true},
      {Path("small/game"), "该磁盘剩余空间不足，请选择其他目录安装", 0xFFFF0000, false},
      {Path("locked/game"), "该目录权限不足，请选择其他目录安装", 0xFFFF0000, false},
      {Path("roots/a?b"), "安装目录无效，请选择正确的目录", 0xFFFF0000, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    driver.ClickControl("edit_input");
    for (size_t i = Text("edit_input").size(); i > 0; --i) driver.KeyDown(SDLK_BACKSPACE);
    driver.TextInput(row.folder);
    driver.Flush();
    EXPECT_EQ(Text("edit_input"), row.folder);
    EXPECT_EQ(window.InstallDir(), row.folder);
    EXPECT_TRUE(Text("lb_tip").starts_with(row.tip)) << Text("lb_tip");
    EXPECT_EQ(static_cast<CLabelUI*>(Control("lb_tip"))->GetTextColor(), row.color);
    EXPECT_EQ(Control("btn_install2")->IsEnabled(), row.enabled);
  }
  // The picture with a folder of fixed text: a relative path is no folder.
  driver.ClickControl("edit_input");
  for (size_t i = Text("edit_input").size(); i > 0; --i) driver.KeyDown(SDLK_BACKSPACE);
  driver.TextInput("游戏目录");
  driver.Flush();
  EXPECT_EQ(Text("lb_tip"), "安装目录无效，请选择正确的目录");
  SDL_Surface* shot = window.Capture();
  EXPECT_TRUE(MatchesGolden(shot, NROB_TEST_DATA, "main_folder_invalid.png"));
  SDL_FreeSurface(shot);
}

// The folder picker runs beside the window, which takes no input meanwhile;
// the picked folder gets the game's folder name and its tip. The picker is a
// stand-in on PATH that answers after a moment, as a user would.
TEST_F(MainDlgTest, PickedFolderComesBackWithoutHoldingTheWindow) {
  fs::create_directories(Path("bin"));
  WriteFileBytes(Path("bin/zenity"), "#!/bin/sh\nsleep 0.3\necho " + Path("roots") + "/\n");
  chmod(Path("bin/zenity").c_str(), 0755);
  std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("PATH", (Path("bin") + ":" + savedPath).c_str(), 1);
  CMainDlg& window = Open();
  Click(window, "btn_free");
  CWindowDriver(window).Flush();
  Click(window, "btn_select");
  CWindowDriver(window).Flush();
  EXPECT_FALSE(window.GetPaintManager().IsInputEnabled()) << "the picker is open";
  EXPECT_TRUE(CWindowDriver::RunUntil([&] { return window.GetPaintManager().IsInputEnabled(); }, 10000));
  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(Text("edit_input"), Path("roots/NerioOrbis"));
  EXPECT_EQ(window.InstallDir(), Path("roots/NerioOrbis"));
  EXPECT_TRUE(Text("lb_tip").starts_with("所需磁盘空间：150.00MB")) << Text("lb_tip");
}

// No configuration server: the connection box once, with the failure's code,
// and nobody answers it. Later attempts fail without a second box; once the
// server is back the install completes without a click, the box closing
// itself when the install begins. A retry that comes then starts nothing: the
// package is being installed from that very folder.
TEST_F(MainDlgTest, ConnectionBoxOnceThenTheInstallCompletesWhenTheServerReturns) {
  Publish(1 << 20);
  CMainDlg& window = Open();
  bool lateRetryRefused = false;
  bool boxGoneDuringInstall = false;
  std::function<void()> poll;
  BoxWatcher boxes([&](CWindowImplBase&, const SeenBox& seen) {
    if (seen.text != "连接超时，请检查网络是否正常") return;
    CWindowDriver::After(12000, [this] { StartNginx(); });
    poll = [&] {
      if (!window.IsWindow()) return;
      if (!window.InstallStarted()) {
        CWindowDriver::After(50, poll);
        return;
      }
      CUpdater* before = window.Updater();
      window.StartDownload();
      lateRetryRefused = window.Updater() == before;
      CWindowDriver::After(300, [&] {
        boxGoneDuringInstall = window.IsWindow() && CSdlHost::Instance().FindWindow("nerioim") == nullptr;
      });
    };
    CWindowDriver::After(50, poll);
  });
  Click(window, "btn_install");
  EXPECT_TRUE(RunUntilClosed(90000));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].code, "code:7 type:5");  // connection refused, from libcurl
  EXPECT_TRUE(lateRetryRefused);
  EXPECT_TRUE(boxGoneDuringInstall);
  EXPECT_EQ(window.ExitCode(), 0);
  EXPECT_NE(LauncherRecord(ProposedDir()).find("\"-i\",\"2001\""), std::string::npos);
  EXPECT_EQ(CountOf(ReadFileBytes(ProposedDir() + "/install_record.txt"), "\n"), 1u) << "one install";
}

// A package that fails its digest: the box, its files removed; with the
// server fixed, "重新下载" fetches it again and installs.
TEST_F(MainDlgTest, DamagedPackageIsRemovedAndDownloadedAgain) {
  Publish(2 << 20, false);
  StartNginx();
  CMainDlg& window = Open();
  BoxWatcher boxes([this](CWindowImplBase& box, const SeenBox& seen) {
    if (seen.text != "文件已损坏，请重新下载！") return;
    EXPECT_FALSE(fs::exists(ProposedDir() + "/nrinstaller.exe"));
    EXPECT_FALSE(fs::exists(ProposedDir() + "/nrinstaller.exe.nrdt.nrmt"));
    WriteConfiguration(true);
    Click(box, "btn_ok");
  });
  Click(window, "btn_install");
  EXPECT_TRUE(RunUntilClosed(60000));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(ReadFileBytes(ProposedDir() + "/version.txt"), kDemoPackageVersionText);
  EXPECT_FALSE(LauncherRecord(ProposedDir()).empty());
  // The package came twice: the damaged one was not taken as complete.
  EXPECT_EQ(CountOf(nginx_.AccessLog(), "/nrinstall.txt"), 2u);
}

// A launcher found by its settings file: "直接启动" starts it and leaves every
// file as it was; "覆盖安装" opens the folder page on its folder and installs
// over it after clearing the old installation.
TEST_F(MainDlgTest, InstalledLauncherIsStartedOrReinstalledOver) {
  std::string old = Path("old/NerioOrbis");
  fs::create_directories(old + "/bin");
  WriteFileBytes(old + "/bin/old.dat", "old");
  fs::copy_file(NROB_DEMO_LAUNCHER, old + "/NerioLauncher.exe");
  WriteFileBytes(Path("common/NerioLaucher.ini"),
                 "[Nerio-Launcher]\nInstallPath=" + old + "/NerioLauncher.exe\n");
  {
    // Watching before the window opens: the question comes 100 ms after.
    BoxWatcher boxes([](CWindowImplBase& box, const SeenBox&) { Click(box, "btn_cancel"); });
    CMainDlg& window = Open();
    EXPECT_TRUE(window.LauncherFound());
    EXPECT_TRUE(RunUntilClosed(10000));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text, "您已经安装了NerioOrbis，是否覆盖安装？");
    EXPECT_NE(LauncherRecord(old).find("\"argv\":[\"-i\",\"2001\",\"-d\"]"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(old + "/bin/old.dat"), "old");
  }
  Publish(1 << 20);
  StartNginx();
  BoxWatcher boxes([](CWindowImplBase& box, const SeenBox&) { Click(box, "btn_ok"); });
  CMainDlg& window = Open();
  CWindowDriver::RunUntil([&] { return Page() == 1; }, 10000);
  EXPECT_EQ(Text("edit_input"), old);
  Click(window, "btn_install2");
  EXPECT_TRUE(RunUntilClosed(60000));
  EXPECT_FALSE(fs::exists(old + "/bin/old.dat")) << "the old installation was cleared";
  EXPECT_EQ(ReadFileBytes(old + "/version.txt"), kDemoPackageVersionText);
  // The launcher replaced by the package's, then started once more.
  EXPECT_EQ(CountOf(LauncherRecord(old, 2), "\n"), 2u);

  // A settings file naming "/" is no launcher: the start page, nothing asked.
  WriteFileBytes(Path("common/NerioLaucher.ini"), "[Nerio-Launcher]\nInstallPath=/\n");
  CMainDlg& plain = Open();
  EXPECT_FALSE(plain.LauncherFound());
  EXPECT_EQ(Page(), 0);
}

}  // namespace
}  // namespace nrob
