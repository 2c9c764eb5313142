#pragma once

#include "core/IException.h"

namespace nrob {

// Thrown by the ProtoValue accessors. Codes: 1 index out of range (or not a
// list), 2 key access on a value that is not a map, 3 typed read of the wrong kind.
class ProtoValueException : public IException {
 public:
  using IException::IException;
  ~ProtoValueException() override;
};

}  // namespace nrob
