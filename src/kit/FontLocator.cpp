/*
 * Asks fontconfig for the best match for sans-serif with Chinese coverage and keeps its file path
 * and face index. The pattern gets fontconfig's configuration and default substitutions before
 * matching. The cached static makes the lookup run only once; if nothing matched, the file stays
 * empty.
 */
#include "kit/FontLocator.h"

#include <fontconfig/fontconfig.h>

#include "log/Log.h"

namespace nrob {

namespace {

FontFace LookUp() {
  FontFace face;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) {
    NLOG_ERROR("font: fontconfig cannot load its configuration");
    return face;
  }
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  if (match != nullptr) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      face.file = reinterpret_cast<const char*>(file);
      // The face index stays 0 when the match does not carry one.
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) face.index = index;
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  if (face.file.empty()) {
    NLOG_ERROR("font: no font for sans-serif:lang=zh-cn");
  } else {
    NLOG_INFO("font: %s face %d", face.file.c_str(), face.index);
  }
  return face;
}

}  // namespace

const FontFace& CjkFontFace() {
  // A function-local static is initialised once even when called from several threads at the same
  // time.
  static const FontFace face = LookUp();
  return face;
}

}  // namespace nrob
