/*
 * Draws on an SDL renderer: clipped rectangle fills, skin images loaded from the archive and
 * cached by file name, and text rendered by SDL_ttf and cached as textures. SetClip stores the
 * clip both for FillRect, which intersects with it by hand, and in the renderer, which clips the
 * image and text blits. The image cache also keeps failed loads so each one is warned about once.
 * The text cache holds at most kMaxCachedTexts entries and evicts in insertion order. The
 * destructor frees every cached texture.
 */
#include "kit/Painter.h"

#include <SDL_image.h>

#include <algorithm>
#include <tuple>

#include "kit/ImageAttribute.h"
#include "kit/SkinArchive.h"
#include "log/Log.h"

namespace nrob {

namespace {

// Above this count the text cache destroys its oldest entry.
constexpr size_t kMaxCachedTexts = 256;

SDL_Rect ToSdl(const UIRect& r) { return SDL_Rect{r.left, r.top, r.Width(), r.Height()}; }

// Byte length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
size_t Utf8Length(unsigned char lead) {
  // For example, 0xE4>>4 == 0xE gives a length of 3.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  // Continuation bytes and invalid leads give 1, so a walk over the text always advances.
  return 1;
}

}  // namespace

bool CPainter::TextKey::operator<(const TextKey& o) const {
  // Map ordering compares the font pointer first, then the colour, then the text.
  return std::tie(font, color, text) < std::tie(o.font, o.color, o.text);
}

CPainter::CPainter(SDL_Renderer* renderer, const CSkinArchive* skin) : renderer_(renderer), skin_(skin) {}

CPainter::~CPainter() {
  for (auto& [name, image] : images_) {
    if (image.texture != nullptr) SDL_DestroyTexture(image.texture);
  }
  for (auto& [key, image] : texts_) SDL_DestroyTexture(image.texture);
}

void CPainter::SetClip(const UIRect& clip) {
  clip_ = clip;
  SDL_Rect r = ToSdl(clip);
  SDL_RenderSetClipRect(renderer_, &r);
}

void CPainter::FillRect(const UIRect& rect, UIColor color) {
  UIRect r = rect.Intersect(clip_);
  if (r.Empty()) return;
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  // UIColor is ARGB: 0xFFA7A6AA gives r=0xA7, g=0xA6, b=0xAA and a=0xFF.
  SDL_SetRenderDrawColor(renderer_, (color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF, color >> 24);
  SDL_Rect s = ToSdl(r);
  SDL_RenderFillRect(renderer_, &s);
}

const CPainter::Image* CPainter::LoadImage(const std::string& file) {
  auto it = images_.find(file);
  // A missing or unreadable file is cached with a null texture, so it is neither read again nor
  // warned about twice, and it always returns null.
  if (it != images_.end()) return it->second.texture != nullptr ? &it->second : nullptr;
  Image image;
  std::optional<std::string> bytes = skin_ != nullptr ? skin_->Read(file) : std::nullopt;
  if (!bytes) {
    NLOG_WARN("skin: no image %s", file.c_str());
  } else {
    SDL_RWops* rw = SDL_RWFromConstMem(bytes->data(), static_cast<int>(bytes->size()));
    // The freesrc argument of 1 has IMG_Load_RW close rw, while bytes stays alive until the load
    // is done.
    SDL_Surface* surface = rw != nullptr ? IMG_Load_RW(rw, 1) : nullptr;
    if (surface == nullptr) {
      NLOG_WARN("skin: image %s unreadable: %s", file.c_str(), IMG_GetError());
    } else {
      image.texture = SDL_CreateTextureFromSurface(renderer_, surface);
      image.width = surface->w;
      image.height = surface->h;
      SDL_FreeSurface(surface);
      if (image.texture != nullptr) SDL_SetTextureBlendMode(image.texture, SDL_BLENDMODE_BLEND);
    }
  }
  auto [pos, inserted] = images_.emplace(file, image);
  return pos->second.texture != nullptr ? &pos->second : nullptr;
}

UISize CPainter::ImageSize(const std::string& file) {
  const Image* image = LoadImage(file);
  // Returns {} for an image that cannot be loaded.
  return image != nullptr ? UISize{image->width, image->height} : UISize{};
}

void CPainter::Blit(SDL_Texture* texture, const UIRect& source, const UIRect& dest) {
  SDL_Rect s = ToSdl(source);
  SDL_Rect d = ToSdl(dest);
  SDL_RenderCopy(renderer_, texture, &s, &d);
}

bool CPainter::DrawImage(const UIRect& rect, const std::string& attribute) {
  // Empty text draws nothing and counts as complete.
  if (attribute.empty()) return true;
  ImageAttribute parsed = ParseImageAttribute(attribute);
  bool complete = parsed.ok;
  for (const ImageDrawSpec& spec : parsed.images) {
    const Image* image = LoadImage(spec.file);
    if (image == nullptr) {
      complete = false;
      continue;
    }
    UIRect whole{0, 0, image->width, image->height};
    // The source is clamped to the image and the dest is relative to rect's top-left; each is the
    // whole area when unspecified.
    UIRect source = spec.source ? spec.source->Intersect(whole) : whole;
    UIRect dest = spec.dest ? spec.dest->Offset(rect.left, rect.top) : rect;
    for (const SlicePiece& piece : NineSlice(source, dest, spec.corner)) {
      Blit(image->texture, piece.source, piece.dest);
    }
  }
  // reported_ limits the warning to once per attribute string.
  if (!complete && !reported_[attribute]) {
    reported_[attribute] = true;
    NLOG_WARN("skin: image text not fully drawn: %s", attribute.c_str());
  }
  return complete;
}

SDL_Texture* CPainter::TextTexture(TTF_Font* font, UIColor color, const std::string& text, int& w, int& h) {
  // On a hit, w and h come from the cache. On a failure the result is null, and w and h are
  // undefined.
  TextKey key{font, color, text};
  auto it = texts_.find(key);
  if (it != texts_.end()) {
    w = it->second.width;
    h = it->second.height;
    return it->second.texture;
  }
  SDL_Color c{static_cast<Uint8>(color >> 16), static_cast<Uint8>(color >> 8), static_cast<Uint8>(color),
              static_cast<Uint8>(color >> 24)};
  SDL_Surface* surface = TTF_RenderUTF8_Blended(font, text.c_str(), c);
  if (surface == nullptr) return nullptr;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer_, surface);
  w = surface->w;
  h = surface->h;
  SDL_FreeSurface(surface);
  if (texture == nullptr) return nullptr;
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_BLEND);
  // Eviction follows insertion order (textOrder_), and hits do not refresh an entry.
  if (texts_.size() >= kMaxCachedTexts) {
    auto oldest = texts_.find(textOrder_.front());
    SDL_DestroyTexture(oldest->second.texture);
    texts_.erase(oldest);
    textOrder_.pop_front();
  }
  texts_.emplace(key, Image{texture, w, h});
  textOrder_.push_back(key);
  return texture;
}

int CPainter::TextWidth(TTF_Font* font, const std::string& text) const {
  if (font == nullptr || text.empty()) return 0;
  int w = 0, h = 0;
  if (TTF_SizeUTF8(font, text.c_str(), &w, &h) != 0) return 0;
  return w;
}

std::vector<std::string> CPainter::WrapText(TTF_Font* font, const std::string& text, int width) const {
  // Splits at '\n' into paragraphs and fills each greedily. Because of the <= test, empty text
  // yields one empty line, and "a\n" yields "a" followed by an empty line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string para = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Greedy: take characters while the line fits; break at the last space if there is one.
    std::string line;
    size_t lastSpace = std::string::npos;
    for (size_t i = 0; i < para.size();) {
      // min keeps a sequence cut off at the end of the paragraph inside it.
      size_t n = std::min(Utf8Length(static_cast<unsigned char>(para[i])), para.size() - i);
      std::string candidate = line + para.substr(i, n);
      // The first character of a line is always taken, so a character wider than width sits alone
      // on its line.
      if (!line.empty() && TextWidth(font, candidate) > width) {
        // Example: if "ab cd" fits and "ab cde" does not, the line becomes "ab", the space is
        // dropped and "cd" moves on, where e is retried to give "cde".
        if (lastSpace != std::string::npos && para[i] != ' ') {
          std::string rest = line.substr(lastSpace + 1);
          line.erase(lastSpace);
          lines.push_back(line);
          line = rest;
        } else {
          lines.push_back(line);
          line.clear();
          // A space that overflows ends the line and is dropped rather than starting the next one.
          if (para[i] == ' ') {
            i += n;
            lastSpace = std::string::npos;
            continue;
          }
        }
        lastSpace = std::string::npos;
        continue;  // retry the same character on the new line
      }
      // lastSpace is the space's index in line, recorded before the space is appended.
      if (para[i] == ' ') lastSpace = line.size();
      line = std::move(candidate);
      i += n;
    }
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void CPainter::DrawText(const std::string& text, const UIRect& rect, TTF_Font* font, UIColor color,
                        uint32_t style) {
  // Null font, empty text or a fully transparent colour draws nothing.
  if (font == nullptr || text.empty() || (color >> 24) == 0) return;
  std::vector<std::string> lines;
  if (style & kTextWordBreak) {
    lines = WrapText(font, text, rect.Width());
  } else {
    lines.push_back(text);
  }
  // Lines advance by the font height. VCenter example: rect height 100 and 2 lines of 20 give
  // total 40, so y = top+30; kTextBottom is tested later and wins over it.
  int lineHeight = TTF_FontHeight(font);
  int total = lineHeight * static_cast<int>(lines.size());
  int y = rect.top;
  if (style & kTextVCenter) y = rect.top + (rect.Height() - total) / 2;
  if (style & kTextBottom) y = rect.bottom - total;
  for (const std::string& line : lines) {
    int w = 0, h = 0;
    // An empty line draws nothing but still takes its line height.
    SDL_Texture* texture = line.empty() ? nullptr : TextTexture(font, color, line, w, h);
    if (texture != nullptr) {
      int x = rect.left;
      if (style & kTextCenter) x = rect.left + (rect.Width() - w) / 2;
      // kTextRight is tested after kTextCenter and wins over it.
      if (style & kTextRight) x = rect.right - w;
      SDL_Rect d{x, y, w, h};
      SDL_RenderCopy(renderer_, texture, nullptr, &d);
    }
    y += lineHeight;
  }
}

}  // namespace nrob
