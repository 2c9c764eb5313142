#pragma once

// The check an installer package passes before it is run: the MD5 digest of
// the whole file equals the configuration's "Md5", compared without regard to
// letter case. A package is never run without a digest to compare with: an
// empty expected digest fails the check, as a missing or unreadable file does.
//
// Any thread (the install worker calls it); it touches only the file.

#include <string>

namespace nrob {

bool CheckPackageDigest(const std::string& packagePath, const std::string& expectedMd5);

}  // namespace nrob
