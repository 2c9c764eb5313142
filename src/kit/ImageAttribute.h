#pragma once

// The image attribute text of the layouts. One text may name several images,
// drawn in order, each starting with its file key:
//
//   file='progress_bk.png' dest='0,0,500,30'  file='progress_fore.png' corner='0,10,110,10'
//
// Keys: file (name in the skin), dest (where, relative to the control,
// "l,t,r,b"; whole control when absent), source (part of the image, "l,t,r,b";
// whole image when absent), corner (nine-slice borders of the source, "l,t,r,b":
// the corners keep their size, the edges stretch one way, the middle both).
// Values are quoted with ' or ". A text without any key is a bare file name.
// Other keys (fade, mask, xtiled...) are accepted and ignored.

#include <optional>
#include <string>
#include <vector>

#include "kit/UIGeometry.h"

namespace nrob {

struct ImageDrawSpec {
  std::string file;
  std::optional<UIRect> dest;
  std::optional<UIRect> source;
  UIRect corner;
  bool operator==(const ImageDrawSpec&) const = default;
};

struct ImageAttribute {
  std::vector<ImageDrawSpec> images;
  // False when the text had a syntax error (unterminated quote, a bad number,
  // a key without a value); the images parsed before the error are kept.
  bool ok = true;
};

ImageAttribute ParseImageAttribute(const std::string& text);

// One piece of a nine-slice draw: copy `source` of the image into `dest`.
struct SlicePiece {
  UIRect source;
  UIRect dest;
  bool operator==(const SlicePiece&) const = default;
};

// The pieces that draw `source` into `dest` with the borders `corner`. Borders
// wider than the source or the destination are shrunk to fit; empty pieces are
// left out, so a zero corner gives one piece.
std::vector<SlicePiece> NineSlice(const UIRect& source, const UIRect& dest, const UIRect& corner);

}  // namespace nrob
