/*
 * Gives CFileExException its out-of-line destructor; everything else comes from IException.
 */
#include "core/FileExException.h"

namespace nrob {

CFileExException::~CFileExException() = default;

}  // namespace nrob
