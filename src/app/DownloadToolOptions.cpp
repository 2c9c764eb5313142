/*
 * Turns the download tool's arguments into DownloadToolOptions in two stages. The loop sorts each
 * argument into an option with its value, a URL, or the single positional OUTPUT, and rejects a
 * bad value at once. After the loop, the collected pieces are checked together: there must be a
 * URL, mirrors and spares must be well formed, the source count must fit the limit,
 * --cdn-min-speed needs --cdn, and only one OUTPUT may be given. Then the output path is settled,
 * with NameFromUrl supplying a name when none is given. Each failure returns false with a one-line
 * message in `error`, and `options` may already be partly filled by then.
 */
#include "app/DownloadToolOptions.h"

#include "util/Md5.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {

namespace {

// The last path component of `url` without its query and fragment; "" when
// the path ends in "/" or there is none. Not percent-decoded: the name is
// what the URL spells.
std::string NameFromUrl(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t pathAt = url.find_first_of("/?#", scheme + 3);
  if (pathAt == std::string::npos || url[pathAt] != '/') return "";
  // When there is no query or fragment, find_first_of gives npos, the length becomes huge, and
  // substr takes the rest of the string.
  const std::string path = url.substr(pathAt, url.find_first_of("?#", pathAt) - pathAt);
  std::string name = path.substr(path.rfind('/') + 1);
  // The names "." and ".." are refused so that they never become the output file.
  return name == "." || name == ".." ? "" : name;
}

const char* Plural(size_t count, const char* one, const char* many) { return count == 1 ? one : many; }

}  // namespace

bool ParseDownloadToolArgs(int argc, char** argv, DownloadToolOptions& options, std::string& error) {
  std::vector<std::string> urls;
  std::string positionalOutput;
  std::string dashOutput;
  std::string dir;
  // These flags are kept apart from the strings because an empty value cannot show whether -o, -d
  // or --cdn-min-speed appeared.
  bool sawOutput = false;
  bool sawDir = false;
  bool sawCdnMinSpeed = false;
  std::string spareText;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and moves i past it. At the end of argv it
    // sets the error instead, and the caller returns false.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--size") {
      if (!value(text)) return false;
      // Text that does not parse, and zero, both fail the positive check.
      options.size = StrictDecimalCount(text);
      if (options.size <= 0) {
        error = "--size must be a positive number of bytes, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--md5") {
      if (!value(text)) return false;
      if (!IsMd5Hex(text)) {
        error = "--md5 must be 32 hexadecimal digits, not \"" + text + "\"";
        return false;
      }
      // Stored in lower case whatever case was typed, so "ABC…" and "abc…" give the same value.
      options.md5 = ToLowerCopy(text);
    } else if (arg == "-o" || arg == "--output") {
      if (!value(dashOutput)) return false;
      // The value is read before the duplicate test, so "-o" given last without a value reports
      // the missing value first.
      if (sawOutput) {
        error = arg + " given twice";
        return false;
      }
      sawOutput = true;
    } else if (arg == "-d" || arg == "--dir") {
      // A repeated -d replaces the earlier folder.
      if (!value(dir)) return false;
      if (dir.empty()) {
        error = arg + " needs a folder";
        return false;
      }
      sawDir = true;
    } else if (arg == "--spare") {
      if (!value(spareText)) return false;
    } else if (arg == "--cdn") {
      if (!value(options.cdnHost)) return false;
      if (options.cdnHost.empty()) {
        error = "--cdn needs a host name";
        return false;
      }
    } else if (arg == "--cdn-min-speed") {
      if (!value(text)) return false;
      options.cdnMinSpeed = StrictDecimalCount(text);
      // The flag is set even for "--cdn-min-speed 0", so that case still requires --cdn after the
      // loop.
      sawCdnMinSpeed = true;
      if (options.cdnMinSpeed < 0) {
        error = "--cdn-min-speed must be a number of bytes per second, not \"" + text + "\"";
        return false;
      }
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--loop-stats") {
      options.loopStats = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      error = "unknown option " + arg;
      return false;
    } else if (IsHttpOrHttpsUrl(arg)) {
      urls.push_back(arg);
    } else if (arg.find("://") != std::string::npos) {
      error = "URL must start with http:// or https://: \"" + arg + "\"";
      return false;
    } else if (!positionalOutput.empty()) {
      error = "expected one OUTPUT, not \"";
      error.append(positionalOutput).append("\" and \"").append(arg).append("\"");
      return false;
    } else {
      positionalOutput = arg;
      // The value is stored before the empty check, but returning false ends the parse either way.
      if (arg.empty()) {
        error = "OUTPUT must name a file";
        return false;
      }
    }
  }
  if (urls.empty()) {
    error = "expected a URL";
    return false;
  }
  options.url = urls.front();
  // The first URL is the file and every later one is a mirror. With a single URL the mirror list
  // is empty.
  options.mirrors.assign(urls.begin() + 1, urls.end());
  for (const std::string& mirror : options.mirrors) {
    // The engine takes the mirrors in its ";"-separated spare list.
    if (mirror.find(';') != std::string::npos) {
      error = "a mirror URL may not contain \";\": \"" + mirror + "\"";
      return false;
    }
  }
  // Empty pieces are skipped, so "a;;b" and a trailing ";" are accepted. A "/" marks a URL that
  // was passed as a spare.
  for (const std::string& spare : SplitBySemicolon(spareText)) {
    if (spare.empty()) continue;
    if (spare.find('/') != std::string::npos) {
      error = "--spare takes addresses, not \"" + spare + "\" (give mirror URLs as further URL arguments)";
      return false;
    }
    options.spares.push_back(spare);
  }
  // For example, one URL, two mirrors and one spare give 1 + 2 + 1 = 4, which is over
  // kMaxToolSources (3), so the parse fails and the message reads "2 mirrors and 1 spare address".
  const size_t sources = 1 + options.mirrors.size() + options.spares.size();
  if (sources > kMaxToolSources) {
    error = FormatString("too many sources: the URL, %zu %s and %zu spare %s make %zu; at most %zu at once",
                         options.mirrors.size(), Plural(options.mirrors.size(), "mirror", "mirrors"),
                         options.spares.size(), Plural(options.spares.size(), "address", "addresses"),
                         sources, kMaxToolSources);
    return false;
  }
  if (sawCdnMinSpeed && options.cdnHost.empty()) {
    error = "--cdn-min-speed needs --cdn";
    return false;
  }

  if (sawOutput && !positionalOutput.empty()) {
    error = "OUTPUT given twice: \"" + positionalOutput + "\" and -o \"" + dashOutput + "\"";
    return false;
  }
  std::string file = sawOutput ? dashOutput : positionalOutput;
  // The name comes from the URL only when -o is absent. An explicit `-o ""` falls through to the
  // check below.
  if (file.empty() && !sawOutput) {
    file = NameFromUrl(options.url);
    if (file.empty()) {
      error = "the URL names no file (its path ends without a name); give OUTPUT or -o FILE";
      return false;
    }
  }
  // A trailing "/" names a folder, not a file.
  if (file.empty() || file.back() == '/') {
    error = "OUTPUT must name a file";
    return false;
  }
  // For example, "-d dl" with "out.zip" gives "dl/out.zip", and "-d dl/" gives the same without a
  // doubled slash. Absolute names keep their own folder.
  if (sawDir && file.front() != '/') file = (dir.back() == '/' ? dir : dir + "/") + file;
  options.output = file;
  return true;
}

}  // namespace nrob
