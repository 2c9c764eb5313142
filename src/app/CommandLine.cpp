/*
 * Splits an argv array into option entries by matching each element against a small table of
 * letters, long names and argument-count bounds. Parse resets all state, walks the elements in
 * order and appends each appearance's arguments to the entry for its letter, creating entries in
 * first-seen order. It stops at the first fault, recording a code and text of at most 127 bytes,
 * and keeps the entries read before it. Has and GetFirstValue then read the entries.
 */
#include "app/CommandLine.h"

#include <cstdio>

#include "util/StringUtils.h"

namespace nrob {
namespace {

struct OptionRow {
  char letter;
  const char* longName;
  int minArgs;
  int maxArgs;
};

// The first row also takes every element that is not an option.
constexpr OptionRow kOptions[] = {
    {'n', "none", 0, 1},
    {'h', "hide", 0, 0},
    {'i', "id", 1, 1},
    {'r', "run", 1, 1},
};

constexpr size_t kMaxErrorText = 127;

bool IsOptionLike(const std::string& element) {
  return !element.empty() && (element[0] == '-' || element[0] == '/');
}

const OptionRow* RowFor(const std::string& element) {
  // Non-options, "/x", "-" and "--" all go to the first row, "n".
  if (!IsOptionLike(element) || element[0] == '/' || element == "-" || element == "--") return &kOptions[0];
  if (element.size() > 2 && element[1] == '-') {
    std::string name = element.substr(2);
    for (const OptionRow& row : kOptions) {
      if (name == row.longName) return &row;
    }
    return nullptr;
  }
  // Only the character after the dash is compared, so "-ifoo" counts as -i and "-x" is
  // unrecognized.
  if (element.size() >= 2 && element[1] != '-') {
    for (const OptionRow& row : kOptions) {
      if (element[1] == row.letter) return &row;
    }
  }
  return nullptr;
}

bool HasNonSpace(const std::string& text) {
  std::string trimmed = text;
  TrimSpace(trimmed);
  return !trimmed.empty();
}

}  // namespace

CCommandLine::Entry& CCommandLine::EntryFor(char letter) {
  for (Entry& e : entries_) {
    if (e.letter == letter) return e;
  }
  // push_back may move earlier entries, so a returned reference is good only until the next call.
  entries_.push_back(Entry{letter, {}});
  return entries_.back();
}

void CCommandLine::Parse(int argc, const char* const* argv) {
  entries_.clear();
  errorCode_ = kNoError;
  errorText_.clear();
  if (argc <= 0 || argv == nullptr) {
    errorText_ = "no args were found";
    errorCode_ = kNoArguments;
    return;
  }
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  size_t count = args.size();
  // Element 0 is taken as the program path and skipped unless it starts with '-' or '/'.
  size_t index = IsOptionLike(args[0]) ? 0 : 1;
  while (index < count) {
    const std::string& element = args[index];
    const OptionRow* row = RowFor(element);
    if (row == nullptr) {
      errorText_ = "unrecognized option " + element;
      if (errorText_.size() > kMaxErrorText) errorText_.resize(kMaxErrorText);
      errorCode_ = kUnrecognizedOption;
      // The unknown element and the non-option elements after it are kept under letter 0.
      std::vector<std::string> rest{element};
      for (size_t j = index + 1; j < count && !IsOptionLike(args[j]); ++j) rest.push_back(args[j]);
      EntryFor(0).occurrences.push_back(std::move(rest));
      return;
    }
    // A non-option element is not skipped, so row "n" takes it as its own argument: "a b" gives
    // two occurrences, ["a"] and ["b"].
    if (IsOptionLike(element)) ++index;
    std::vector<std::string> collected;
    int taken = 0;
    while (index < count && taken < row->maxArgs && !IsOptionLike(args[index])) {
      // Blank elements are used up without being counted.
      if (HasNonSpace(args[index])) {
        collected.push_back(args[index]);
        ++taken;
      }
      ++index;
    }
    // The loop caps taken at maxArgs, so only the minimum can fail: "-i 2001 -r" keeps i=["2001"]
    // and reports 0 args for --run.
    if (taken < row->minArgs || taken > row->maxArgs) {
      char text[256];
      snprintf(text, sizeof(text), "--%s requires at least %d and at most %d args, yours: %d", row->longName,
               row->minArgs, row->maxArgs, taken);
      errorText_ = text;
      if (errorText_.size() > kMaxErrorText) errorText_.resize(kMaxErrorText);
      errorCode_ = kWrongArgumentCount;
      return;
    }
    EntryFor(row->letter).occurrences.push_back(std::move(collected));
  }
}

bool CCommandLine::Has(char letter) const {
  for (const Entry& e : entries_) {
    if (e.letter == letter) return true;
  }
  return false;
}

bool CCommandLine::GetFirstValue(char letter, std::string& out) const {
  out.clear();
  for (const Entry& e : entries_) {
    if (e.letter != letter) continue;
    if (e.occurrences.empty() || e.occurrences.front().empty()) return false;
    out = e.occurrences.front().front();
    return true;
  }
  return false;
}

}  // namespace nrob
