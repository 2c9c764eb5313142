/*
 * Holds one process-wide UpdaterSettings in a function-local static; SetUpdaterSettings replaces
 * it whole, GetUpdaterSettings returns it by reference.
 */
#include "updater/UpdaterSettings.h"

#include <utility>

namespace nrob {
namespace {

UpdaterSettings& Current() {
  static UpdaterSettings settings;
  return settings;
}

}  // namespace

void SetUpdaterSettings(UpdaterSettings settings) { Current() = std::move(settings); }

const UpdaterSettings& GetUpdaterSettings() { return Current(); }

}  // namespace nrob
