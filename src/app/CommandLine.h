#pragma once

// The installer's command line: options by letter ("-i 2001") or long name
// ("--id 2001"), each with a least and greatest number of arguments. A
// faulty command line never stops the program: the fault is recorded in
// errorCode/errorText and the options read before it take effect.
//
//   letter  long name  args  effect
//   n       none       0-1   none; also collects every argument that is not an option
//   h       hide       0     no window: the install runs by itself
//   i       id         1     the game id (decimal, low 32 bits)
//   r       run        1     0 = no launcher after the install
//
// An element that starts with "/" counts as an option too (the row "n").

#include <cstdint>
#include <string>
#include <vector>

namespace nrob {

class CCommandLine {
 public:
  enum ErrorCode { kNoError = 0, kWrongArgumentCount = 1, kUnrecognizedOption = 2, kNoArguments = 3 };

  struct Entry {
    // The option's letter; 0 collects an unrecognized option and what follows it.
    char letter;
    // One argument list per appearance of the option.
    std::vector<std::vector<std::string>> occurrences;
  };

  // Element 0 is the program path (skipped unless it looks like an option).
  void Parse(int argc, const char* const* argv);
  bool Has(char letter) const;
  // The first argument of the option's first appearance; false (and `out`
  // empty) when the option is absent or appeared without an argument.
  bool GetFirstValue(char letter, std::string& out) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  int ErrorCodeValue() const { return errorCode_; }
  // At most 127 bytes.
  const std::string& ErrorText() const { return errorText_; }

 private:
  Entry& EntryFor(char letter);

  std::vector<Entry> entries_;
  int errorCode_ = kNoError;
  std::string errorText_;
};

}  // namespace nrob
