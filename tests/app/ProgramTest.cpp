// Starts the real program as a user would and reads what it says.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/SingleInstanceLock.h"
#include "support/SpawnWithEnvironment.h"
#include "support/TempDir.h"

namespace nrob {
namespace {

struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args` and `env` added to this process's environment;
// stdout and stderr go to files read back afterwards.
Result RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  TempDir dir("nrob-prog-");
  std::string outPath = dir.Join("out"), errPath = dir.Join("err");
  Result r;
  pid_t pid = test::SpawnWithEnvironment(NROB_BINARY, args, env, outPath, errPath, false);
  if (pid > 0) {
    int status = 0;
    // A hung program fails the test instead of hanging it.
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
      if (waited > 30000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "program did not end within 30 s";
        break;
      }
      usleep(10000);
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

TEST(ProgramTest, HelpPrintsUsage) {
  Result r = RunProgram({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Usage: nrob"), std::string::npos);
}

TEST(ProgramTest, BadSettingsStopTheProgramWithEveryProblem) {
  char path[] = "/tmp/nrob-bad-XXXXXX.ini";
  int fd = mkstemps(path, 4);
  ASSERT_GE(fd, 0);
  std::string text = "[log]\nConsole=perhaps\nColour=blue\n[downloadlog]\nKey=short-secret\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  Result r = RunProgram({"-h"}, {std::string("NROB_SETTINGS=") + path});
  unlink(path);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("Console must be 0 or 1, got \"perhaps\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("unknown key [log] Colour"), std::string::npos) << r.err;
  // A signing key of the wrong length stops it too, and is not shown.
  EXPECT_NE(r.err.find("[downloadlog] Key must be 16 printable ASCII characters"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("short-secret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("starting"), std::string::npos) << r.err;
}

TEST(ProgramTest, SecondInstanceLeavesAtOnce) {
  std::string runDir = "/tmp/nrob-prog-lock-" + std::to_string(getpid());
  mkdir(runDir.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runDir.c_str(), 1);
  CSingleInstanceLock held;
  ASSERT_TRUE(held.Acquire("nrob_install_20170309"));
  Result r = RunProgram({"-h"});
  unsetenv("XDG_RUNTIME_DIR");
  held.Release();
  unlink((runDir + "/nrob_install_20170309.lock").c_str());
  rmdir(runDir.c_str());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("another installer is running; leaving"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reported to the main thread"), std::string::npos) << r.err;
}

// Without a display the window cannot open: the program says so and how to
// install without one, and ends with its code instead of waiting.
TEST(ProgramTest, NoDisplayForTheWindowEndsWithItsCode) {
  TempDir runDir("nrob-prog-nodisplay-");
  Result r = RunProgram({"-i", "2001"}, {"XDG_RUNTIME_DIR=" + runDir.path(), "SDL_VIDEODRIVER=x11",
                                         "DISPLAY=:nrob-no-such-display", "WAYLAND_DISPLAY="});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_NE(r.err.find("cannot open the installer window (no display?); -h installs without one"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace nrob
