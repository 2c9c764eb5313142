/*
 * Tests how CCommandLine parses arguments and how ApplyCommandLine turns the result into
 * InstallerOptions. Each row's arguments follow a program path, and the test checks the error
 * code, the error text, and the game id, hidden flag and launcher flag that result. A second test
 * checks how entries group letters with their arguments, the error for an empty argument list, and
 * the length limit of an error text.
 */
#include "app/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/MainApp.h"

namespace nrob {
namespace {

// One case: the values expected after parsing and applying. An errorCode of 0 with an empty
// errorText means no fault.
struct Row {
  std::vector<std::string> args;  // after the program path
  int errorCode;
  std::string errorText;
  int32_t gameId;
  bool hidden;
  bool runLauncher;
};

// What the options give once applied, the way the program applies them.
TEST(CommandLineTest, OptionsAndFaultsAsTheProgramReadsThem) {
  // The rows fix how ids are read, in the way TextToInt32Wrapped reads text ("12abc" gives 12,
  // "4294967297" gives 1, "  -7" gives -7). An unknown option gives code 2, and options before it
  // still apply while those after it do not. Of two -i options, the first wins.
  const Row rows[] = {
      {{}, 0, "", 0, false, true},  // control row: the defaults
      {{"-i", "2001", "-r", "0"}, 0, "", 2001, false, false},
      {{"--id", "2001"}, 0, "", 2001, false, true},
      {{"--ID", "2001"}, 2, "unrecognized option --ID", 0, false, true},
      {{"-i"}, 1, "--id requires at least 1 and at most 1 args, yours: 0", 0, false, true},
      {{"-h", "extra"}, 0, "", 0, true, true},
      {{"-i", "12abc"}, 0, "", 12, false, true},
      {{"-i", "4294967297"}, 0, "", 1, false, true},
      {{"-i", "  -7"}, 0, "", -7, false, true},
      {{"-i", "abc"}, 0, "", 0, false, true},
      {{"-x", "-h"}, 2, "unrecognized option -x", 0, false, true},
      {{"-h", "-x", "-i", "5"}, 2, "unrecognized option -x", 0, true, true},
      {{"--hide", "-r", "7"}, 0, "", 0, true, true},
      {{"-i", "   ", "9"}, 0, "", 9, false, true},  // blank arguments are passed over
      {{"-i", "3", "-i", "4"}, 0, "", 3, false, true},
      {{"/S", "-i", "8"}, 0, "", 8, false, true},
      {{"--", "-h"}, 0, "", 0, true, true},
      {{"-r"}, 1, "--run requires at least 1 and at most 1 args, yours: 0", 0, false, true},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += "[" + a + "]";
    // The bracketed join labels a failing row and keeps blank arguments visible.
    SCOPED_TRACE(joined);
    std::vector<const char*> argv{"/usr/bin/nrob"};
    // The pointers stay valid because row.args lives until the end of this iteration, past the
    // parse and the apply.
    for (const std::string& a : row.args) argv.push_back(a.c_str());
    CCommandLine line;
    line.Parse(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.ErrorCodeValue(), row.errorCode);
    EXPECT_EQ(line.ErrorText(), row.errorText);
    InstallerOptions options = ApplyCommandLine(line);
    EXPECT_EQ(options.gameId, row.gameId);
    EXPECT_EQ(options.hidden, row.hidden);
    EXPECT_EQ(options.runLauncher, row.runLauncher);
  }
}

TEST(CommandLineTest, EntriesKeepTheirArgumentsAndOrder) {
  const char* argv[] = {"nrob", "loose", "-h", "extra", "-x", "a", "b", "-i", "1"};
  CCommandLine line;
  // A loose word before any option and the word after -h both go under letter 'n'. The unknown -x
  // collects the words after it under letter 0, and the -i that follows is not recorded.
  line.Parse(9, argv);
  ASSERT_EQ(line.Entries().size(), 3u);
  EXPECT_EQ(line.Entries()[0].letter, 'n');
  EXPECT_EQ(line.Entries()[0].occurrences, (std::vector<std::vector<std::string>>{{"loose"}, {"extra"}}));
  EXPECT_EQ(line.Entries()[1].letter, 'h');
  EXPECT_EQ(line.Entries()[2].letter, 0);
  EXPECT_EQ(line.Entries()[2].occurrences, (std::vector<std::vector<std::string>>{{"-x", "a", "b"}}));
  std::string value;
  EXPECT_FALSE(line.GetFirstValue('h', value));
  EXPECT_FALSE(line.GetFirstValue('i', value));

  CCommandLine none;
  // No arguments at all, not even a program path, give code 3.
  none.Parse(0, nullptr);
  EXPECT_EQ(none.ErrorCodeValue(), 3);
  EXPECT_EQ(none.ErrorText(), "no args were found");

  std::string longOption = "--" + std::string(300, 'z');
  const char* longArgv[] = {"nrob", longOption.c_str()};
  CCommandLine cut;
  cut.Parse(2, longArgv);
  // The error text for a 302-character option is cut to 127 characters.
  EXPECT_EQ(cut.ErrorText().size(), 127u);
}

}  // namespace
}  // namespace nrob
