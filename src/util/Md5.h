#pragma once

// MD5 digests (RFC 1321) as 32 lower-case hexadecimal digits, the form the
// install configuration and the download log signature use.

#include <cstddef>
#include <string>
#include <string_view>

namespace nrob {

std::string Md5Hex(const void* data, size_t size);
std::string Md5Hex(std::string_view bytes);

// The digest of the whole file at `path`, read in pieces of 1024 bytes; the
// file is closed before returning. "" when it cannot be opened or a read fails
// part way (a digest of part of the file would look like a real one).
std::string Md5FileHex(const std::string& path);

// Whether `text` is 32 hexadecimal digits, in either case: the form of a
// digest given from outside (a configuration, a command line).
bool IsMd5Hex(std::string_view text);

}  // namespace nrob
