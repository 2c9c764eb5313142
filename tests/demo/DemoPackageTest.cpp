/*
 * Runs the demo installer package and the demo launcher as child processes and checks what they
 * leave on disk. Each fixture test starts from a fresh package built by MakeDemoPackage in its own
 * temporary folder, with the launcher record and delay variables cleared so a value left set
 * earlier does not change the run. The package is run with installer-style switches, packed again
 * from itself, damaged byte by byte, or killed mid-install. Results are read back through file
 * listings, MD5 sums, file modes and the JSON lines the installer and launcher append. RunExit
 * reduces each run to an exit code plus optional captured stdout.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DemoPackage.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "util/FileUtils.h"
#include "util/Md5.h"
#include "util/ProcessUtils.h"

namespace nrob {
namespace {

// Not a multiple of the programs' 1 MiB copy unit nor of the filler's 8-byte
// words, so a last partial piece is exercised.
constexpr uint64_t kFillerBytes = (3 << 20) + 13;

// The exit code of the program, -1 when it did not exit normally. Its stdout
// goes to `*output` when given; its stderr to ours.
int RunExit(const std::vector<std::string>& argv, std::string* output = nullptr) {
  SpawnOptions options;
  options.argv = argv;
  options.error = ChildStream::Inherit;
  std::string captured;
  int status = -1;
  // When spawning or capturing fails, the recorded failure names argv[0].
  EXPECT_EQ(RunAndCapture(options, 1 << 16, &captured, &status), 0) << argv[0];
  if (output != nullptr) *output = captured;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every file below `dir`, relative to it, sorted; none when it does not exist.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code error;
  // The error_code overloads make a missing folder end the loop with an empty list instead of
  // throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_directory()) files.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Parses one JSON value per line; a line that does not parse is reported with the parser's errors
// and still appended, so the count matches the number of lines.
std::vector<Json::Value> JsonLines(const std::string& text) {
  std::vector<Json::Value> values;
  std::istringstream lines(text);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (std::string line; std::getline(lines, line);) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors)) << line << errors;
    values.push_back(value);
  }
  return values;
}

// Reads the record's argv array as strings, or gives none when the array is absent.
std::vector<std::string> ArgvOf(const Json::Value& record) {
  std::vector<std::string> argv;
  for (const Json::Value& argument : record["argv"]) argv.push_back(argument.asString());
  return argv;
}

// Reads count bytes starting at at as a little-endian unsigned value, walking from the highest
// byte down and shifting earlier ones up: the bytes 34 12 give 0x1234.
uint64_t LittleEndian(const std::string& bytes, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

class DemoPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NRDEMO_LAUNCHER_RECORD");
    unsetenv("NRDEMO_INSTALL_DELAY_MS");
    std::string error;
    ASSERT_TRUE(MakeDemoPackage(package_, kFillerBytes, &md5_, &error)) << error;
  }

  TempDir dir_{"demo_package_"};
  // Declared after dir_, so dir_ is built first and package_ can be joined into it.
  std::string package_ = dir_.Join("nrinstaller.exe");
  std::string md5_;
};

TEST_F(DemoPackageTest, InstallsWithTheInstallersArgumentsAndTheLauncherRecordsItsStart) {
  // The MD5 that MakeDemoPackage reports must match the file it wrote.
  EXPECT_EQ(md5_, Md5FileHex(package_));
  struct stat st {};
  ASSERT_EQ(stat(package_.c_str(), &st), 0);
  // The package is written executable, and no temporary or version file is left beside it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(PathExists(package_ + ".tmp"));
  EXPECT_FALSE(PathExists(package_ + ".version.txt"));

  const std::string install = dir_.Join("game folder");
  // The folder name has a space, so the /unpack= value must reach the installer as one argument.
  const std::vector<std::string> argv = {package_, "/S", "/unpack=" + install, "/launch=off"};
  ASSERT_EQ(RunExit(argv), 0);
  EXPECT_EQ(FilesBelow(install), (std::vector<std::string>{"NerioLauncher.exe", "bin/game.dat",
                                                           "install_record.txt", "version.txt"}));
  EXPECT_EQ(ReadFileBytes(install + "/version.txt"), kDemoPackageVersionText);
  EXPECT_EQ(Md5FileHex(install + "/NerioLauncher.exe"), Md5FileHex(NROB_DEMO_LAUNCHER));
  ASSERT_EQ(stat((install + "/NerioLauncher.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((install + "/bin/game.dat").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kFillerBytes);
  // The game data gets no execute bits at all, while the launcher keeps 0755.
  EXPECT_EQ(st.st_mode & 0111, 0u);

  std::vector<Json::Value> installs = JsonLines(ReadFileBytes(install + "/install_record.txt"));
  ASSERT_EQ(installs.size(), 1u);
  // The install record lists the installer's arguments without argv[0].
  EXPECT_EQ(ArgvOf(installs[0]), std::vector<std::string>(argv.begin() + 1, argv.end()));
  // With /launch=off the install writes no launcher record.
  EXPECT_EQ(DemoLauncherRecord(install), "");

  // The launcher the package installed, started the way the installer does.
  ASSERT_EQ(RunExit({install + "/NerioLauncher.exe", "-i", "2001", "-d"}), 0);
  std::vector<Json::Value> starts = JsonLines(DemoLauncherRecord(install));
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(ArgvOf(starts[0]), (std::vector<std::string>{"-i", "2001", "-d"}));
  EXPECT_GT(starts[0]["pid"].asInt(), 0);

  // Installing again over it replaces the files and adds a record line.
  ASSERT_EQ(RunExit(argv), 0);
  EXPECT_EQ(JsonLines(ReadFileBytes(install + "/install_record.txt")).size(), 2u);
  EXPECT_EQ(Md5FileHex(install + "/NerioLauncher.exe"), Md5FileHex(NROB_DEMO_LAUNCHER));
}

TEST_F(DemoPackageTest, ArgumentVectors) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;  // "DIR" stands for the install folder
    int exitCode;
    // saysNotInteractive expects "no interactive mode" on stdout, which only the row without /S
    // prints.
    bool saysNotInteractive;
  };
  const Row rows[] = {
      {"control", {"/S", "/unpack=DIR", "/launch=off"}, 0, false},
      {"any order", {"/launch=off", "/unpack=DIR", "/S"}, 0, false},
      {"without /S", {"/unpack=DIR", "/launch=off"}, 0, true},
      {"no unpack", {"/S", "/launch=off"}, 2, false},
      {"empty unpack", {"/S", "/unpack=", "/launch=off"}, 2, false},
      {"unknown switch", {"/S", "/unpack=DIR", "/launch=off", "/D=x"}, 2, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string install = dir_.Join("install" + std::to_string(index++));
    std::vector<std::string> argv = {package_};
    for (const std::string& argument : row.arguments) {
      // Only the exact placeholder is replaced, so the "/unpack=" row keeps its empty value.
      argv.push_back(argument == "/unpack=DIR" ? "/unpack=" + install : argument);
    }
    std::string output;
    EXPECT_EQ(RunExit(argv, &output), row.exitCode);
    EXPECT_EQ(output.find("no interactive mode") != std::string::npos, row.saysNotInteractive) << output;
    // version.txt exists exactly when the run succeeded, so a refused command line installs
    // nothing.
    EXPECT_EQ(PathExists(install + "/version.txt"), row.exitCode == 0);
  }
}

TEST_F(DemoPackageTest, WithoutLaunchOffStartsTheLauncherWithoutArguments) {
  const std::string install = dir_.Join("install");
  ASSERT_EQ(RunExit({package_, "/S", "/unpack=" + install}), 0);
  // The installer does not wait for the launcher.
  std::string record;
  // Polls up to 200 × 50 ms = 10 s, since the launcher writes its record after the installer has
  // exited.
  for (int i = 0; i < 200 && record.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record = DemoLauncherRecord(install);
  }
  std::vector<Json::Value> starts = JsonLines(record);
  ASSERT_EQ(starts.size(), 1u) << record;
  EXPECT_TRUE(ArgvOf(starts[0]).empty());
}

// Damages a valid package in ten ways; each must make the installer exit 3 and create nothing in
// the install folder, and the path-escaping names must not create files outside it.
TEST_F(DemoPackageTest, DamagedPackagesExitThreeAndLeaveNoFileBehind) {
  const std::string good = ReadFileBytes(package_);
  ASSERT_GT(good.size(), 32u);
  // The package ends with a 32-byte trailer whose first 8 bytes give the payload's offset; the
  // rows below flip the fields at +8 and +16 and the last byte.
  const size_t trailer = good.size() - 32;
  const size_t payload = LittleEndian(good, trailer, 8);
  // The first "version.txt" after the payload start is taken as that entry's stored name, which
  // two rows overwrite with paths of the same 11 characters.
  const size_t nameAt = good.find("version.txt", payload);
  ASSERT_NE(nameAt, std::string::npos);

  struct Row {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Row rows[] = {
      {"cut by one byte", [](std::string& b) { b.pop_back(); }},
      {"cut in the payload", [&](std::string& b) { b.resize(payload + (trailer - payload) / 2); }},
      {"no payload at all", [&](std::string& b) { b.resize(payload); }},
      {"magic changed", [](std::string& b) { b.back() ^= 1; }},
      {"payload offset changed", [&](std::string& b) { b[trailer] ^= 1; }},
      {"payload size changed", [&](std::string& b) { b[trailer + 8] ^= 1; }},
      {"entry count changed", [&](std::string& b) { b[trailer + 16] ^= 1; }},
      // The last entry's data: the entries before it are whole by then.
      {"data byte changed", [&](std::string& b) { b[trailer - 8 - 100] ^= 1; }},
      {"name leaves the folder", [&](std::string& b) { b.replace(nameAt, 11, "../escape.t"); }},
      {"absolute name", [&](std::string& b) { b.replace(nameAt, 11, "/tmp/nrdemo"); }},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string bytes = good;
    row.damage(bytes);
    const std::string damaged = dir_.Join("damaged" + std::to_string(index));
    const std::string install = dir_.Join("install" + std::to_string(index++));
    WriteFileBytes(damaged, bytes);
    // Mode 0755 so the damaged copy can be run directly.
    ASSERT_EQ(chmod(damaged.c_str(), 0755), 0);
    EXPECT_EQ(RunExit({damaged, "/S", "/unpack=" + install, "/launch=off"}), 3);
    EXPECT_EQ(FilesBelow(install), std::vector<std::string>{});
  }
  // Neither escaping name may have been created outside the install folders.
  EXPECT_FALSE(PathExists(dir_.Join("escape.t")));
  EXPECT_FALSE(PathExists("/tmp/nrdemo"));
}

TEST_F(DemoPackageTest, PackRefusesNamesOutsideTheFolderAndBadCommandLines) {
  const std::string source = dir_.Join("source.txt");
  WriteFileBytes(source, "abc");
  const std::string out = dir_.Join("out.exe");
  struct Row {
    std::vector<std::string> arguments;
    int exitCode;
  };
  const Row rows[] = {
      {{"--add", "a/b.txt=" + source}, 0},  // control
      {{"--add", "../b.txt=" + source}, 2},
      {{"--add", "a/../../b.txt=" + source}, 2},
      {{"--add", "a/..=" + source}, 2},
      {{"--add", "/etc/b.txt=" + source}, 2},
      {{"--add", "a//b.txt=" + source}, 2},
      {{"--add", "=" + source}, 2},
      {{"--filler", "a..b=12"}, 0},  // dots inside a name are fine
      {{"--filler", "../a=12"}, 2},
      {{"--filler", "a=12x"}, 2},
      {{"--filler", "a=-1"}, 2},
      {{"--add", "a=" + source, "--filler", "a=1"}, 2},  // twice the same name
      {{"--add", "a=" + dir_.Join("missing")}, 1},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {NROB_DEMO_INSTALLER, "--pack", out};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    // argv[3] and argv[4] are the row's first switch and its value.
    SCOPED_TRACE(argv[3] + " " + argv[4]);
    // Removed first, so the existence check sees only this row's output.
    remove(out.c_str());
    EXPECT_EQ(RunExit(argv), row.exitCode);
    EXPECT_EQ(PathExists(out), row.exitCode == 0);
    EXPECT_FALSE(PathExists(out + ".tmp"));
  }
  EXPECT_EQ(RunExit({NROB_DEMO_INSTALLER, "--add", "a=" + source}), 2);  // no --pack
}

// Packing with the built installer and with a package made from it must print the same MD5 and
// give files of the same size; the printed text is the output file's MD5 and a newline.
TEST_F(DemoPackageTest, APackagePacksFromItsStubAloneAndTheSameCommandGivesTheSameBytes) {
  const std::string source = dir_.Join("source.txt");
  WriteFileBytes(source, "some text\n");
  std::string fromProgram;
  std::string fromPackage;
  const std::vector<std::string> entries = {"--add", "docs/a.txt=" + source, "--filler", "f.bin=100000"};
  auto pack = [&](const std::string& packer, const std::string& out, std::string* md5) {
    std::vector<std::string> argv = {packer, "--pack", out};
    argv.insert(argv.end(), entries.begin(), entries.end());
    // ASSERT_EQ here returns only from the lambda, so the test carries on after a failure.
    ASSERT_EQ(RunExit(argv, md5), 0);
  };
  pack(NROB_DEMO_INSTALLER, dir_.Join("one.exe"), &fromProgram);
  pack(package_, dir_.Join("two.exe"), &fromPackage);
  EXPECT_EQ(fromProgram, fromPackage);
  EXPECT_EQ(fromProgram, Md5FileHex(dir_.Join("one.exe")) + "\n");
  EXPECT_EQ(GetFileSize64(dir_.Join("one.exe")), GetFileSize64(dir_.Join("two.exe")));
}

TEST_F(DemoPackageTest, AnInstallerKilledDuringItsDelayLeavesNoFile) {
  // The delay keeps the child in its install step long enough to be killed; the variable is
  // cleared right after spawning so later runs are unaffected.
  setenv("NRDEMO_INSTALL_DELAY_MS", "30000", 1);
  const std::string install = dir_.Join("install");
  SpawnOptions options;
  options.argv = {package_, "/S", "/unpack=" + install, "/launch=off"};
  pid_t pid = -1;
  ASSERT_EQ(SpawnProgram(options, &pid), 0);
  unsetenv("NRDEMO_INSTALL_DELAY_MS");
  // A 300 ms wait must time out, which shows the child is still running.
  EXPECT_FALSE(WaitProgram(pid, 300, nullptr));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  // Reaps the killed child so its status can show it died by signal.
  ASSERT_TRUE(WaitProgram(pid, -1, &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  // Nothing may be left in the install folder even though the process was killed mid-install.
  EXPECT_EQ(FilesBelow(install), std::vector<std::string>{});
}

// The launcher appends one JSON object per start to the file named by NRDEMO_LAUNCHER_RECORD;
// arguments with quotes, backslashes, control characters and non-ASCII text must read back
// unchanged, and a record path in a missing folder makes it exit 1.
TEST(DemoLauncherTest, AppendsOneJsonLinePerStartToTheNamedRecord) {
  TempDir dir("demo_launcher_");
  const std::string record = dir.Join("record.jsonl");
  setenv("NRDEMO_LAUNCHER_RECORD", record.c_str(), 1);
  const std::vector<std::string> odd = {"quote\"", "back\\slash", "line\nbreak", "tab\t\x01", "", "é✓"};
  std::vector<std::string> argv = {NROB_DEMO_LAUNCHER};
  argv.insert(argv.end(), odd.begin(), odd.end());
  EXPECT_EQ(RunExit(argv), 0);
  EXPECT_EQ(RunExit({NROB_DEMO_LAUNCHER, "-i", "2001", "-d"}), 0);
  setenv("NRDEMO_LAUNCHER_RECORD", (dir.Join("no such folder") + "/record").c_str(), 1);
  EXPECT_EQ(RunExit({NROB_DEMO_LAUNCHER}), 1);
  unsetenv("NRDEMO_LAUNCHER_RECORD");

  std::vector<Json::Value> starts = JsonLines(ReadFileBytes(record));
  // Two lines, not three: the failing start had no folder to write its record into.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(ArgvOf(starts[0]), odd);
  EXPECT_EQ(ArgvOf(starts[1]), (std::vector<std::string>{"-i", "2001", "-d"}));
  EXPECT_GT(starts[1]["pid"].asInt(), 0);
}

}  // namespace
}  // namespace nrob
