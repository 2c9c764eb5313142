#pragma once

// What the updater takes from the application's settings: the two update
// hosts and where the spare address list in force comes from. The entry sets
// them at start, before the first updater is made.
//
// Main thread only.

#include <functional>
#include <string>

namespace nrob {

struct UpdaterSettings {
  std::string updateHost;
  std::string secondUpdateHost;
  // The spare addresses ("a;b") the engine may pin spare sources to, asked
  // when a download starts; null or "" = none.
  std::function<std::string()> spareList;
};

void SetUpdaterSettings(UpdaterSettings settings);
const UpdaterSettings& GetUpdaterSettings();

}  // namespace nrob
