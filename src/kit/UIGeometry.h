#pragma once

// Rectangles and the parsers for the attribute values of the layouts: "l,t,r,b"
// rectangles, "w,h" sizes, "#AARRGGBB" colours and "true"/"false".

#include <cstdint>
#include <optional>
#include <string>

namespace nrob {

// Pixels; right and bottom are exclusive.
struct UIRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  UIRect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  UIRect Intersect(const UIRect& o) const;
  // Shrinks by the four insets of `inset` (left, top, right, bottom).
  UIRect Deflate(const UIRect& inset) const;
  bool operator==(const UIRect&) const = default;
};

struct UISize {
  int cx = 0;
  int cy = 0;
  bool operator==(const UISize&) const = default;
};

// 0xAARRGGBB.
using UIColor = uint32_t;

// "l,t,r,b" with optional spaces; nullopt for anything else (missing or extra
// numbers, junk, values beyond +-1,000,000).
std::optional<UIRect> ParseRect(const std::string& text);
std::optional<UISize> ParseSize(const std::string& text);
// "#AARRGGBB", "#RRGGBB" (opaque), also with "0x"; nullopt otherwise.
std::optional<UIColor> ParseColor(const std::string& text);
std::optional<int> ParseInt(const std::string& text);
// "true"/"false" (any ASCII case), also "1"/"0".
std::optional<bool> ParseBool(const std::string& text);

}  // namespace nrob
