#include "platform/LauncherKey.h"

#include <strings.h>

#include <utility>

#include "platform/ProfileFile.h"

namespace nrob {

bool ReadLauncherInstPath(const std::string& commonDataFolder, std::string* value) {
  if (commonDataFolder.empty()) return false;
  CProfileFile file;
  if (!file.Load(commonDataFolder + "/" + kLauncherKeyFile)) return false;
  bool present = false;
  for (const std::string& key : file.Keys(kLauncherKeySection)) {
    if (strcasecmp(key.c_str(), kLauncherKeyValue) == 0) present = true;
  }
  if (!present) return false;
  // Room for one code point more than the limit allows, so a value that is
  // too long shows as such instead of being cut to fit.
  std::string text = file.GetString(kLauncherKeySection, kLauncherKeyValue, "", kLauncherInstPathLimit + 2);
  if (text.size() > kLauncherInstPathLimit) return false;
  *value = std::move(text);
  return true;
}

}  // namespace nrob
