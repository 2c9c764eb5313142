/*
 * Parses image attribute text with a hand-written scanner over key='value' pairs, and splits a
 * stretched image draw into up to nine pieces. The scanner stops at the first syntax error but
 * keeps the images already read. Each file key starts a new spec, and later keys fill in that
 * spec. NineSlice first shrinks the corner borders with FitBorders, then cuts both rectangles
 * along the same four grid lines per axis.
 */
#include "kit/ImageAttribute.h"

#include <algorithm>
#include <cctype>

namespace nrob {

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Shrinks two borders along one axis so that they fit in both lengths.
void FitBorders(int& a, int& b, int sourceLength, int destLength) {
  a = std::max(a, 0);
  b = std::max(b, 0);
  int limit = std::min(sourceLength, destLength);
  if (a + b > limit) {
    if (limit <= 0) {
      a = b = 0;
      return;
    }
    // Keep their ratio.
    int total = a + b;
    a = a * limit / total;
    b = limit - a;
  }
}

}  // namespace

ImageAttribute ParseImageAttribute(const std::string& text) {
  ImageAttribute result;
  size_t i = 0;
  size_t n = text.size();
  bool sawKey = false;
  while (i < n) {
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n) break;
    size_t keyStart = i;
    while (i < n && text[i] != '=' && !IsSpace(text[i])) ++i;
    std::string key = text.substr(keyStart, i - keyStart);
    while (i < n && IsSpace(text[i])) ++i;
    // A token with no '=' after it is allowed only as the first thing in the text. Then the whole
    // trimmed text is the file name, so "my bk.png" keeps its inner space.
    if (i >= n || text[i] != '=') {
      if (!sawKey && result.images.empty()) {
        // A bare file name: the whole text, trimmed.
        size_t e = n;
        while (e > keyStart && IsSpace(text[e - 1])) --e;
        result.images.push_back(ImageDrawSpec{text.substr(keyStart, e - keyStart), {}, {}, {}});
        return result;
      }
      result.ok = false;
      return result;
    }
    ++i;  // '='
    while (i < n && IsSpace(text[i])) ++i;
    if (i >= n || (text[i] != '\'' && text[i] != '"')) {
      result.ok = false;
      return result;
    }
    char quote = text[i++];
    // Nothing can be escaped: the value runs to the next quote of the same kind, so the other
    // quote kind may appear inside it.
    size_t close = text.find(quote, i);
    if (close == std::string::npos) {
      result.ok = false;
      return result;
    }
    std::string value = text.substr(i, close - i);
    i = close + 1;
    sawKey = true;

    if (key == "file") {
      result.images.push_back(ImageDrawSpec{value, {}, {}, {}});
      continue;
    }
    if (result.images.empty()) {
      // A key before any file: nothing to attach it to.
      result.ok = false;
      return result;
    }
    ImageDrawSpec& spec = result.images.back();
    // Unknown keys after a file are skipped together with their quoted value.
    if (key == "dest" || key == "source" || key == "corner") {
      std::optional<UIRect> rect = ParseRect(value);
      if (!rect) {
        result.ok = false;
        return result;
      }
      if (key == "dest") spec.dest = rect;
      if (key == "source") spec.source = rect;
      // corner is stored directly and defaults to zero, while dest and source stay optional.
      if (key == "corner") spec.corner = *rect;
    }
  }
  return result;
}

std::vector<SlicePiece> NineSlice(const UIRect& source, const UIRect& dest, const UIRect& corner) {
  std::vector<SlicePiece> pieces;
  if (source.Empty() || dest.Empty()) return pieces;
  int l = corner.left, r = corner.right, t = corner.top, b = corner.bottom;
  FitBorders(l, r, source.Width(), dest.Width());
  FitBorders(t, b, source.Height(), dest.Height());
  // Grid lines: a source 100 wide with left 10 and right 20 gives columns 0, 10, 80 and 100.
  const int sx[4] = {source.left, source.left + l, source.right - r, source.right};
  const int sy[4] = {source.top, source.top + t, source.bottom - b, source.bottom};
  const int dx[4] = {dest.left, dest.left + l, dest.right - r, dest.right};
  const int dy[4] = {dest.top, dest.top + t, dest.bottom - b, dest.bottom};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      UIRect s{sx[col], sy[row], sx[col + 1], sy[row + 1]};
      UIRect d{dx[col], dy[row], dx[col + 1], dy[row + 1]};
      // A zero border makes an empty row or column, which is dropped, so a zero corner leaves only
      // the middle piece.
      if (s.Empty() || d.Empty()) continue;
      pieces.push_back(SlicePiece{s, d});
    }
  }
  return pieces;
}

}  // namespace nrob
