/*
 * Computes MD5 through OpenSSL's EVP interface: StartMd5 makes a ready context, callers feed it
 * bytes, and FinishHex turns the digest into hex. Contexts and files sit in unique_ptr deleters,
 * so every early return frees them, and any failure gives "" instead of a digest.
 */
#include "util/Md5.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

namespace nrob {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

DigestContext StartMd5() {
  DigestContext context(EVP_MD_CTX_new());
  // A context that fails to initialise is freed, so callers test only for null.
  if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) context.reset();
  return context;
}

std::string FinishHex(EVP_MD_CTX* context) {
  // length reports the bytes written: 16 for MD5, giving 32 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so byte 0x3c becomes "3c".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string Md5Hex(const void* data, size_t size) {
  DigestContext context = StartMd5();
  if (!context || EVP_DigestUpdate(context.get(), data, size) != 1) return {};
  return FinishHex(context.get());
}

std::string Md5Hex(std::string_view bytes) { return Md5Hex(bytes.data(), bytes.size()); }

std::string Md5FileHex(const std::string& path) {
  // The "e" mode opens close-on-exec, so a program spawned meanwhile does not inherit the file.
  std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rbe"));
  if (!file) return {};
  DigestContext context = StartMd5();
  if (!context) return {};
  unsigned char piece[1024];
  size_t got;
  // fread gives 0 both at the end and on error; ferror tells them apart.
  while ((got = fread(piece, 1, sizeof piece, file.get())) > 0) {
    if (EVP_DigestUpdate(context.get(), piece, got) != 1) return {};
  }
  if (ferror(file.get())) return {};
  return FinishHex(context.get());
}

bool IsMd5Hex(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace nrob
