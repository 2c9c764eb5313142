/*
 * Maps an outcome kind to its short name, giving "" for kinds outside 0–5.
 */
#include "http/Outcome.h"

namespace nrob {

const char* OutcomeKindName(int32_t kind) {
  static const char* const kNames[] = {"ok", "sys", "crt", "user", "http", "curl"};
  // For example, kind 6 or -1 fails this bound and yields "".
  if (kind < 0 || kind >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "";
  return kNames[kind];
}

}  // namespace nrob
