// Decodes arbitrary bytes as a ProtoValue; whatever decodes must encode and
// decode again to an equal value with the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ProtoValue.h"
#include "core/ProtoValueCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nrob::ProtoValue value;
  if (!nrob::DecodeProtoValue(std::string_view(reinterpret_cast<const char*>(data), size), value)) return 0;
  std::string bytes;
  if (!nrob::EncodeProtoValue(value, bytes)) abort();
  nrob::ProtoValue again;
  if (!nrob::DecodeProtoValue(bytes, again) || !(again == value)) abort();
  std::string bytesAgain;
  if (!nrob::EncodeProtoValue(again, bytesAgain) || bytesAgain != bytes) abort();
  return 0;
}
