#pragma once

// Finds the font file the kit draws every text with. The layouts name Windows
// fonts ("宋体", "微软雅黑"); all of them map to the font fontconfig gives for
// "sans-serif:lang=zh-cn", at the pixel size the layout asks for.

#include <string>

namespace nrob {

struct FontFace {
  std::string file;  // empty when none was found
  int index = 0;     // face index inside a .ttc collection
};

// Looked up once per process and cached. Thread-safe.
const FontFace& CjkFontFace();

}  // namespace nrob
