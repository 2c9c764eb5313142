/*
 * Clamps rectangles and parses attribute texts strictly. ParseRect and ParseSize split the text at
 * commas and hand each field to ParseInt. ParseInt trims spaces, accepts only an optional sign
 * followed by digits, and refuses magnitudes above one million. ParseColor and ParseBool trim the
 * text and match fixed forms. Each parser returns nullopt rather than a partial value.
 */
#include "kit/UIGeometry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace nrob {

namespace {

// Bound on every parsed integer; it also keeps strtol's long result within int.
constexpr long kMaxMagnitude = 1000000;

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Comma-separated integers; nullopt when a field is not a plain integer.
std::optional<std::vector<int>> ParseInts(const std::string& text) {
  std::vector<int> values;
  size_t start = 0;
  for (;;) {
    // For example, "1, 2,3" gives the fields "1", " 2" and "3". An empty field, as in "1,,2" or
    // with a trailing comma, fails ParseInt and so fails the whole text.
    size_t comma = text.find(',', start);
    std::optional<int> v =
        ParseInt(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!v) return std::nullopt;
    values.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace

UIRect UIRect::Intersect(const UIRect& o) const {
  UIRect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
  // Disjoint rectangles collapse to zero width or height instead of going negative. For example,
  // {0,0,10,10} and {20,0,30,10} give {20,0,20,10}, which Empty reports as empty.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

UIRect UIRect::Deflate(const UIRect& inset) const {
  // Insets wider than the rectangle likewise give a zero-sized result at the shifted left or top
  // edge.
  UIRect r{left + inset.left, top + inset.top, right - inset.right, bottom - inset.bottom};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

std::optional<int> ParseInt(const std::string& raw) {
  std::string text = Trim(raw);
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  }
  // Refusing more than seven digits before strtol keeps it from overflowing. The count includes
  // leading zeros, so "0000001" passes but "00000001" is refused.
  if (text.size() - i > 7) return std::nullopt;
  long v = std::strtol(text.c_str(), nullptr, 10);
  // Seven digits still allow up to 9,999,999, so the magnitude is checked separately: "1000001" is
  // refused.
  if (v > kMaxMagnitude || v < -kMaxMagnitude) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<UIRect> ParseRect(const std::string& text) {
  auto v = ParseInts(text);
  if (!v || v->size() != 4) return std::nullopt;
  return UIRect{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<UISize> ParseSize(const std::string& text) {
  auto v = ParseInts(text);
  if (!v || v->size() != 2) return std::nullopt;
  return UISize{(*v)[0], (*v)[1]};
}

std::optional<UIColor> ParseColor(const std::string& raw) {
  std::string text = Trim(raw);
  if (!text.empty() && text[0] == '#') {
    text.erase(0, 1);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.erase(0, 2);
  } else {
    return std::nullopt;
  }
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto value = static_cast<UIColor>(std::strtoul(text.c_str(), nullptr, 16));
  // Six digits get an opaque alpha: "#336699" becomes 0xFF336699. Eight digits keep their own
  // alpha byte.
  if (text.size() == 6) value |= 0xFF000000u;
  return value;
}

std::optional<bool> ParseBool(const std::string& raw) {
  std::string text = Trim(raw);
  // Lower-casing first lets "TRUE" and "True" match the same way as "true".
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace nrob
