#pragma once

#include "core/IException.h"

namespace nrob {

// Thrown by CFileEx for I/O failures. The code is an errno value, or -12 when
// the kernel accepted no bytes of a write.
class CFileExException : public IException {
 public:
  CFileExException() : IException(0, {}) {}
  using IException::IException;
  ~CFileExException() override;
};

}  // namespace nrob
