/*
 * Tests BrowseForFolder against fake zenity and kdialog programs. Each row or case installs at
 * most the fakes it needs, calls the picker, and checks the returned folder or the exact argument
 * vector. The returned folder loses a trailing slash except for the root. A non-zero exit, death
 * by signal, or empty output all yield an empty string. kdialog is used only when zenity is
 * absent. The initial folder reaches the picker as one untouched argument, and a relative or empty
 * one is replaced by the current folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "util/FolderPicker.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;

// Puts fake picker programs first (and alone) on PATH; restores PATH after.
// The fakes are shell scripts that use built-in commands only, so they run
// with nothing else on PATH, and write their arguments one per line to
// args.txt so the test can see the exact argument vector.
class FolderPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The comma operator saves PATH and records that it existed, so TearDown can tell an empty
    // PATH from an unset one.
    if (const char* path = getenv("PATH")) oldPath_ = path, hadPath_ = true;
    setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (hadPath_) {
      setenv("PATH", oldPath_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  // `body` runs after the arguments were recorded.
  void InstallFake(const std::string& tool, const std::string& body) {
    std::string file = dir_.Join(tool);
    // The script rewrites args.txt on each run, so Args always shows the latest call.
    std::ofstream(file) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir_.Join("args.txt")
                        << "'\n"
                        << body << "\n";
    chmod(file.c_str(), 0755);
  }
  std::vector<std::string> Args() const {
    std::ifstream in(dir_.Join("args.txt"));
    std::vector<std::string> lines;
    // Each line is one argument; an argument containing a newline would appear as two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_{"nrob_picker_"};
  std::string oldPath_;
  bool hadPath_ = false;
};

TEST_F(FolderPickerTest, AnswerOfThePicker) {
  struct Row {
    const char* name;
    const char* tool;
    const char* body;
    const char* expected;
  };
  const Row rows[] = {
      {"control: a chosen folder", "zenity", "printf '/home/u/My Games\\n'; exit 0", "/home/u/My Games"},
      {"trailing slash removed", "zenity", "printf '/data/游戏/\\n'; exit 0", "/data/游戏"},
      {"root kept", "zenity", "printf '/\\n'; exit 0", "/"},
      {"no newline at the end", "zenity", "printf '/srv'; exit 0", "/srv"},
      {"cancelled", "zenity", "exit 1", ""},
      {"failed after printing", "zenity", "printf '/x\\n'; exit 5", ""},
      {"killed", "zenity", "kill -9 $$", ""},
      {"nothing printed", "zenity", "exit 0", ""},
      {"kdialog when zenity is missing", "kdialog", "printf '/opt/games/\\n'; exit 0", "/opt/games"},
      {"no picker installed", nullptr, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both fakes are removed before every row, so each row sees only its own tool and "no picker
    // installed" sees none.
    fs::remove(dir_.Join("zenity"));
    fs::remove(dir_.Join("kdialog"));
    if (row.tool != nullptr) InstallFake(row.tool, row.body);
    // "/opt" is passed as the initial folder in every row; only the fake's output and exit status
    // decide the result.
    EXPECT_EQ(BrowseForFolder(nullptr, "/opt"), row.expected);
  }
}

TEST_F(FolderPickerTest, InitialFolderIsOneArgumentNeverAShellWord) {
  InstallFake("zenity", "exit 1");
  const std::string initial = "/opt/My Games/it's \"quoted\" $(touch pwned);";
  BrowseForFolder(nullptr, initial);
  // zenity gets the folder appended after --filename= with a trailing slash. Quotes, $(...) and ;
  // arrive verbatim, and the absent "pwned" file shows no shell ran them.
  EXPECT_EQ(Args(), (std::vector<std::string>{"--file-selection", "--directory", "--title=选择文件夹",
                                              "--filename=" + initial + "/"}));
  EXPECT_FALSE(fs::exists("pwned"));

  fs::remove(dir_.Join("zenity"));
  InstallFake("kdialog", "exit 1");
  BrowseForFolder(nullptr, "/opt/games/");
  EXPECT_EQ(Args(),
            (std::vector<std::string>{"--getexistingdirectory", "/opt/games/", "--title", "选择文件夹"}));
}

TEST_F(FolderPickerTest, RelativeOrEmptyInitialStartsInTheCurrentFolder) {
  InstallFake("kdialog", "exit 1");
  std::string cwd = fs::current_path().string();
  for (const char* initial : {"", "--help", "relative/dir"}) {
    SCOPED_TRACE(initial);
    BrowseForFolder(nullptr, initial);
    EXPECT_EQ(Args(),
              (std::vector<std::string>{"--getexistingdirectory", cwd + "/", "--title", "选择文件夹"}));
  }
}

}  // namespace
}  // namespace nrob
