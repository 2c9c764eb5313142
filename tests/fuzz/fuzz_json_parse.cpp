// Parses arbitrary bytes as UTF-8 JSON text and writes the result back as
// styled text; whatever parses must write and parse again to an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ProtoValue.h"
#include "core/ProtoValueJsonConvertor.h"
#include "log/TraceLogger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every malformed input logs a line; keep the run fast.
  static const bool silenced = (nrob::TraceLogger::Instance().SetEnabled(false), true);
  (void)silenced;
  nrob::ProtoValue value;
  if (!nrob::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  std::string text;
  if (!nrob::ToJsonText(value, text)) abort();
  nrob::ProtoValue again;
  if (!nrob::ParseJson(text, again) || !(again == value)) abort();
  return 0;
}
