/*
 * Defines the exception's destructor out of line; nothing else.
 */
#include "core/ProtoValueException.h"

namespace nrob {

ProtoValueException::~ProtoValueException() = default;

}  // namespace nrob
