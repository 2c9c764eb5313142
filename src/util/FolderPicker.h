#pragma once

// The folder picker is an external program run with an argument vector (never
// a shell): zenity, else kdialog. It blocks until the user answers, so call it
// off the main thread and post the result back.

#include <string>

namespace nrob {

// Asks the user for a folder, titled "选择文件夹" and starting at `initial`
// (the current folder when `initial` is empty or not absolute). Returns the
// chosen path without a trailing "/" (the root stays "/"); "" when the user
// cancelled, the picker failed or neither picker is installed. `owner` is the
// window the picker belongs to; not owned and not used yet.
std::string BrowseForFolder(void* owner, const std::string& initial);

}  // namespace nrob
