/*
 * Hashes the whole file and compares the result with the expected digest in lower case; an empty
 * expectation or an empty hash fails.
 */
#include "updater/PackageCheck.h"

#include "util/Md5.h"
#include "util/StringUtils.h"

namespace nrob {

bool CheckPackageDigest(const std::string& packagePath, const std::string& expectedMd5) {
  if (expectedMd5.empty()) return false;
  std::string actual = Md5FileHex(packagePath);
  return !actual.empty() && actual == ToLowerCopy(expectedMd5);
}

}  // namespace nrob
