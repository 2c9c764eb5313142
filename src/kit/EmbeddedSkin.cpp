// The skin zip, built from skin/ at build time, linked in as read-only data.
// NROB_SKIN_ZIP is its path; the build recompiles this file when it changes.

#include "kit/SkinArchive.h"

#ifndef NROB_SKIN_ZIP
#error "NROB_SKIN_ZIP must name the skin archive"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global nrob_skin_zip_begin\n"
    "nrob_skin_zip_begin:\n"
    ".incbin \"" NROB_SKIN_ZIP
    "\"\n"
    ".global nrob_skin_zip_end\n"
    "nrob_skin_zip_end:\n"
    ".previous\n");

extern "C" const unsigned char nrob_skin_zip_begin[];
extern "C" const unsigned char nrob_skin_zip_end[];

namespace nrob {

std::span<const unsigned char> EmbeddedSkinZip() {
  return {nrob_skin_zip_begin, static_cast<size_t>(nrob_skin_zip_end - nrob_skin_zip_begin)};
}

}  // namespace nrob
