#include "util/ProcessUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace nrob {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every child a test starts is ended and waited for by the fixture, whatever
// the test did.
class ProcessUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    for (pid_t pid : children_) {
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }

  // A copy of `program` at `path` (folders made), executable.
  std::string Copy(const std::string& program, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return path;
  }
  // Starts `program` with RunProgram and keeps the child for the clean-up.
  pid_t Start(const std::string& program, const std::vector<std::string>& arguments) {
    pid_t pid = -1;
    int error = RunProgram(program, arguments, &pid);
    EXPECT_EQ(error, 0) << program;
    if (error == 0) children_.push_back(pid);
    return error == 0 ? pid : -1;
  }
  static bool Running(pid_t child) { return waitpid(child, nullptr, WNOHANG) == 0; }
  // The wait status of a child that must have ended already.
  static int EndedStatus(pid_t child) {
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), child) << "process " << child << " has not exited";
    return status;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A name no other test process on this machine uses.
  static std::string UniqueName(const std::string& stem) {
    return stem + "-" + std::to_string(getpid()) + ".exe";
  }

  TempDir dir_{"nrob_proc_"};
  std::vector<pid_t> children_;
};

TEST_F(ProcessUtilsTest, RunProgramExitStatusThroughWaitProgram) {
  struct Row {
    const char* program;
    std::vector<std::string> arguments;
    int exitCode;
  };
  const Row rows[] = {
      {"/bin/true", {}, 0},
      {"/bin/false", {}, 1},
      {"/bin/sleep", {"0.05"}, 0},
      {"/bin/sleep", {"--no-such-option"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    pid_t pid = Start(row.program, row.arguments);
    int status = -1;
    ASSERT_TRUE(WaitProgram(pid, 10000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), row.exitCode);
  }
}

TEST_F(ProcessUtilsTest, RunProgramThatCannotStartGivesTheErrorAndNoChild) {
  std::string plain = dir_.Join("not-executable");
  std::ofstream(plain) << "data";
  struct Row {
    std::string program;
    int error;
  };
  const Row rows[] = {
      {"/nonexistent/nrob/program", ENOENT},
      {"", ENOENT},
      {dir_.Join("missing"), ENOENT},
      {plain, EACCES},
      {dir_.path(), EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    pid_t pid = -7;
    EXPECT_EQ(RunProgram(row.program, {"x"}, &pid), row.error);
    EXPECT_EQ(pid, -7);
    EXPECT_EQ(RunProgram(row.program, {}), row.error);
  }
}

TEST_F(ProcessUtilsTest, ArgumentsArriveVerbatim) {
  std::string report = dir_.Join("argv.bin");
  const std::vector<std::string> arguments = {
      "argv",        report,      "two words", "it's \"quoted\"", "$(touch pwned); `id`", "",
      "back\\slash", "中文 参数", "*"};
  pid_t pid = Start(NROB_UTIL_PROBE, arguments);
  int status = -1;
  ASSERT_TRUE(WaitProgram(pid, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string expected = std::string(NROB_UTIL_PROBE) + '\0';
  for (const std::string& argument : arguments) expected += argument + '\0';
  EXPECT_EQ(ReadFile(report), expected);
  EXPECT_FALSE(fs::exists("pwned"));
}

// Our descriptors without close-on-exec, an ignored SIGPIPE and a blocked
// signal must not reach the program; stdin and stderr are /dev/null.
TEST_F(ProcessUtilsTest, ChildInheritsOnlyItsStandardStreamsAndDefaultSignals) {
  std::string report = dir_.Join("inherited.txt");
  int leaked = open(dir_.Join("ours.txt").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(leaked, 0);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t usr1;
  sigset_t oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  pid_t pid = Start(NROB_UTIL_PROBE, {"inherited", report});
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  close(leaked);
  int status = -1;
  ASSERT_TRUE(WaitProgram(pid, 10000, &status));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream lines(ReadFile(report));
  std::vector<std::string> fds;
  std::string sigpipe, blocked;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fd ", 0) == 0) fds.push_back(line);
    if (line.rfind("sigpipe ", 0) == 0) sigpipe = line;
    if (line.rfind("blocked ", 0) == 0) blocked = line;
  }
  ASSERT_EQ(fds.size(), 3u) << ReadFile(report);
  EXPECT_EQ(fds[0], "fd 0 /dev/null");
  EXPECT_EQ(fds[1].rfind("fd 1 ", 0), 0u);
  EXPECT_EQ(fds[2], "fd 2 /dev/null");
  EXPECT_EQ(sigpipe, "sigpipe dfl");
  EXPECT_EQ(blocked, "blocked 0");
}

// Without a pid out nobody waits for the child, so RunProgram must: a zombie
// keeps its /proc entry, a reaped child loses it.
TEST_F(ProcessUtilsTest, ChildNobodyWaitsForIsReaped) {
  std::string copy = Copy("/bin/sleep", dir_.Join("reaped/sleep"));
  ASSERT_EQ(RunProgram(copy, {"1"}), 0);
  pid_t child = FindProcessByPathPrefix(copy);
  ASSERT_GT(child, 0) << "the child is not running";
  std::string entry = "/proc/" + std::to_string(child);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (fs::exists(entry) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(entry)) << ReadFile(entry + "/stat");
}

TEST_F(ProcessUtilsTest, WaitProgramTimesOutAndEndProcessEnds) {
  pid_t sleeper = Start("/bin/sleep", {"30"});
  int status = -1;
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(WaitProgram(sleeper, 100, &status));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_TRUE(Running(sleeper));

  EXPECT_TRUE(EndProcess(sleeper, 0));
  ASSERT_TRUE(WaitProgram(sleeper, 0, &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(WaitProgram(sleeper, 100, &status)) << "already reaped";
  EXPECT_FALSE(WaitProgram(getppid(), 50, &status)) << "not our child";

  // One that ends by itself within the wait is left to end: it exits normally.
  pid_t quick = Start("/bin/sleep", {"0.1"});
  EXPECT_TRUE(EndProcess(quick, 10000));
  ASSERT_TRUE(WaitProgram(quick, 0, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Its id is free now: nothing left to end.
  EXPECT_TRUE(EndProcess(quick, 0));

  for (pid_t refused : {getpid(), getppid(), 0, -1}) EXPECT_FALSE(EndProcess(refused, 0)) << refused;
  EXPECT_TRUE(EnableDebugPrivilege());
}

TEST_F(ProcessUtilsTest, KillProcessesByNameEndsExactMatchesOnly) {
  const std::string name = UniqueName("nrinstaller");
  std::string program = Copy("/bin/sleep", dir_.Join(name));
  pid_t first = Start(program, {"30"});
  pid_t second = Start(program, {"30"});
  pid_t other = Start("/bin/sleep", {"30"});

  std::string otherCase = name;
  otherCase[0] = static_cast<char>(toupper(otherCase[0]));
  otherCase[2] = static_cast<char>(toupper(otherCase[2]));
  for (const std::string& near : {otherCase, name.substr(0, name.size() - 4), name + "x", std::string()}) {
    EXPECT_EQ(KillProcessesByName(near), 0) << near;
  }
  EXPECT_TRUE(Running(first) && Running(second));

  // An installer replaced while it runs still goes by its name.
  fs::remove(program);
  EXPECT_EQ(KillProcessesByName(name), 2);
  for (pid_t pid : {first, second}) {
    int status = EndedStatus(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
  EXPECT_TRUE(Running(other));
  EXPECT_EQ(KillProcessesByName(name), 0);
}

TEST_F(ProcessUtilsTest, KillProcessesByNameKillsWhatIgnoresTerm) {
  const std::string name = UniqueName("nrstubborn");
  std::string ready = dir_.Join("ready");
  pid_t pid = Start(Copy(NROB_UTIL_PROBE, dir_.Join(name)), {"ignore-term", ready});
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));

  EXPECT_EQ(KillProcessesByName(name), 1);
  int status = EndedStatus(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Another user's process cannot be signalled: it is counted, logged and left
// running. Its program file cannot be read either, so the name comes from its
// command line.
TEST_F(ProcessUtilsTest, KillProcessesByNameLogsWhatItMayNotSignal) {
  const std::string name = UniqueName("nrothers");
  pid_t root = Start(Copy("/bin/sleep", dir_.Join(name)), {"30"});
  SpawnOptions options;
  options.argv = {NROB_UTIL_PROBE, "kill-as-nobody", name};
  std::string output;
  int status = -1;
  ASSERT_EQ(RunAndCapture(options, 64 * 1024, &output, &status), 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "cannot change to user 65534 (not root?)";
  ASSERT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("OpenProcess Error!"), std::string::npos) << output;
  EXPECT_NE(output.find("count=1\n"), std::string::npos) << output;
  EXPECT_TRUE(Running(root));
}

TEST_F(ProcessUtilsTest, FindProcessByPathPrefixIgnoresCaseAndSkipsItself) {
  pid_t game = Start(Copy("/bin/sleep", dir_.Join("GameDir/nrfind")), {"30"});
  pid_t other = Start(Copy("/bin/sleep", dir_.Join("Other/nrfind")), {"30"});

  std::string lower = dir_.Join("gamedir/");
  std::string upper = lower;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(FindProcessByPathPrefix(lower), game);
  EXPECT_EQ(FindProcessByPathPrefix(upper), game);
  EXPECT_EQ(FindProcessByPathPrefix(dir_.Join("GameDir/nrfind")), game);
  EXPECT_EQ(FindProcessByPathPrefix(dir_.Join("Other/")), other);
  EXPECT_EQ(FindProcessByPathPrefix(dir_.Join("GameDir/nrfind-longer")), 0);
  EXPECT_EQ(FindProcessByPathPrefix(dir_.Join("Elsewhere/")), 0);

  // Our own program: other processes may run from that folder too, but never
  // this one.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string& prefix : {self, fs::path(self).parent_path().string() + "/"}) {
    pid_t found = FindProcessByPathPrefix(prefix);
    EXPECT_NE(found, getpid()) << prefix;
    EXPECT_NE(found, getppid()) << prefix;
  }
  for (const char* matchesEverything : {"", "/", "//"}) {
    EXPECT_EQ(FindProcessByPathPrefix(matchesEverything), 0) << matchesEverything;
  }

  ASSERT_TRUE(EndProcess(game, 0));
  ASSERT_TRUE(WaitProgram(game, 1000, nullptr));
  EXPECT_EQ(FindProcessByPathPrefix(lower), 0);
}

// The install folder is often reached through a link (a home folder moved to
// another disk) or written with a redundant "//" or "/./": a game running from
// it is still the game in that folder.
TEST_F(ProcessUtilsTest, FindProcessByPathPrefixSeesThroughLinksAndRedundantSeparators) {
  pid_t game = Start(Copy("/bin/sleep", dir_.Join("RealGames/nrfind")), {"30"});
  fs::create_directory_symlink(dir_.Join("RealGames"), dir_.Join("LinkedGames"));
  for (const std::string& prefix : {dir_.Join("LinkedGames/"), dir_.path() + "//RealGames/",
                                    dir_.path() + "/./RealGames/", dir_.Join("LinkedGames/nrfind")}) {
    EXPECT_EQ(FindProcessByPathPrefix(prefix), game) << prefix;
  }
}

// A program whose main thread ended while its other threads go on is still
// running (its first thread shows as a zombie): it must still be ended.
TEST_F(ProcessUtilsTest, KillProcessesByNameEndsAProcessWhoseMainThreadExited) {
  const std::string name = UniqueName("nrleader");
  std::string ready = dir_.Join("ready");
  std::string python = fs::canonical("/usr/bin/python3").string();
  pid_t pid = Start(Copy(python, dir_.Join(name)),
                    {"-c",
                     "import ctypes,threading,time\n"
                     "t=threading.Thread(target=lambda:(open('" +
                         ready +
                         "','w').close(),time.sleep(60)))\n"
                         "t.start()\ntime.sleep(0.2)\nctypes.CDLL(None).pthread_exit(None)\n"});
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (!fs::exists(ready) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Running(pid));
  EXPECT_EQ(KillProcessesByName(name), 1);
  EXPECT_FALSE(Running(pid));
}

}  // namespace
}  // namespace nrob
