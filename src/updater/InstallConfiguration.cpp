/*
 * Turns the install configuration text fetched from a server into an InstallConfiguration and
 * judges it. ReadInstallConfigurationFile stores the UTF-8 text as a UTF-16LE file with a byte
 * order mark, loads that file with CProfileFile and hands it to ReadInstallSection.
 * CheckInstallConfiguration then decides whether the values can drive a download, using
 * IsDownloadUrl for the package URL.
 */
#include "updater/InstallConfiguration.h"

#include "core/FileEx.h"
#include "util/Encoding.h"
#include "util/Md5.h"
#include "util/StringUtils.h"
#include "util/UrlUtils.h"

namespace nrob {
namespace {

constexpr char kSection[] = "Install";
// Write, others may read, not inherited, created or truncated.
constexpr uint32_t kCopyFlags = 0x90A1;

// An absolute http or https URL with a host and nothing a request line cannot
// carry (white space, control characters).
bool IsDownloadUrl(const std::string& url) {
  std::string lower = ToLowerCopy(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
  if (UrlHost(url).empty()) return false;
  for (char c : url) {
    // The cast keeps UTF-8 bytes of 0x80 and above from reading as negative, so a URL with
    // non-ASCII letters passes while space, tab and DEL are refused.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

InstallConfiguration ReadInstallSection(const CProfileFile& file) {
  // GetString keeps maxLength - 1 characters.
  constexpr size_t kMax = kInstallValueMaxChars + 1;
  InstallConfiguration config;
  config.packageUrl = file.GetString(kSection, "Url", "", kMax);
  config.packageSize = file.GetString(kSection, "Size", "", kMax);
  config.packageMd5 = file.GetString(kSection, "Md5", "", kMax);
  config.packageVersion = file.GetString(kSection, "Version", "", kMax);
  config.thirdCdnHost = file.GetString(kSection, "ThirdCDNHost", "", kMax);
  config.thirdCdnMinSpeed = TextToInt64(file.GetString(kSection, "ThirdCDNMinSpeed", "0", kMax));
  config.sslUrl = file.GetString(kSection, "SSLUrl", "", kMax);
  // sslUrl itself is kept, so that CheckInstallConfiguration can name "SSLUrl" rather than "Url"
  // in its message.
  if (!config.sslUrl.empty()) config.packageUrl = config.sslUrl;
  return config;
}

bool ReadInstallConfigurationFile(const std::string& path, const std::string& text,
                                  InstallConfiguration& config, int32_t& type, int32_t& code) {
  CFileEx file;
  CFileExException error;
  if (!file.Open(path, kCopyFlags, &error)) {
    type = 1;
    code = error.GetCode();
    return false;
  }
  // A UTF-8 byte order mark would become a character in front of the first
  // section header and hide the whole section.
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::u16string wide = Utf8ToWide(body);
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + wide.size() * 2);
  for (char16_t unit : wide) {
    // Low byte first: U+4E2D is written as 2D 4E.
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  try {
    file.Seek(0, CFileEx::kBegin);
    file.Write(bytes.data(), bytes.size());
    file.Flush();
    file.Close();
  } catch (const CFileExException& e) {
    type = 1;
    code = e.GetCode();
    file.Abort();
    return false;
  }
  CProfileFile profile;
  // A file the profile reader cannot load still returns true: the values stay empty and readable
  // is false, so CheckInstallConfiguration refuses it.
  bool loaded = profile.Load(path);
  config = ReadInstallSection(profile);
  config.readable = loaded;
  return true;
}

std::string CheckInstallConfiguration(const InstallConfiguration& config) {
  if (!config.readable) return "the text is too big to read as a profile file";
  if (!IsDownloadUrl(config.packageUrl)) {
    return (config.sslUrl.empty() ? "\"Url\" is not an http or https URL: \""
                                  : "\"SSLUrl\" is not an http or https URL: \"") +
           config.packageUrl + "\"";
  }
  int64_t size = StrictDecimalCount(config.packageSize);
  if (size <= 0) return "\"Size\" is not a positive number: \"" + config.packageSize + "\"";
  // An empty digest passes here; the package check refuses the package later.
  if (!config.packageMd5.empty() && !IsMd5Hex(config.packageMd5))
    return "\"Md5\" is not 32 hexadecimal digits: \"" + config.packageMd5 + "\"";
  return {};
}

int64_t PackageSizeValue(const InstallConfiguration& config) { return TextToInt64(config.packageSize); }

}  // namespace nrob
