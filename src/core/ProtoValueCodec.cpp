/*
 * Wraps the streams in two calls. Encoding writes into a fresh OProtoValueStream and copies its
 * view out only on success. Decoding reads through an IProtoValueStream over the given bytes.
 */
#include "core/ProtoValueCodec.h"

#include "core/IProtoValueStream.h"
#include "core/OProtoValueStream.h"

namespace nrob {

bool EncodeProtoValue(const ProtoValue& value, std::string& bytes) {
  OProtoValueStream stream;
  if (stream.WriteValue(value) <= 0) return false;
  bytes.assign(stream.View());
  return true;
}

bool DecodeProtoValue(std::string_view bytes, ProtoValue& value) {
  IProtoValueStream stream(bytes.data(), bytes.size(), false);
  return stream.ReadValue(value) > 0;
}

}  // namespace nrob
