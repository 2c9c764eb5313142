#pragma once

// Draws for one window's renderer: colours, images of the skin (by their
// attribute text, see ImageAttribute.h) and text. Owns the textures it makes
// for that renderer. Main thread only.

#include <SDL.h>
#include <SDL_ttf.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/UIGeometry.h"

namespace nrob {

class CSkinArchive;

// Text layout flags.
enum TextStyle : uint32_t {
  kTextLeft = 0,
  kTextCenter = 1,
  kTextRight = 2,
  kTextTop = 0,
  kTextVCenter = 4,
  kTextBottom = 8,
  kTextWordBreak = 16,  // wrap into lines; otherwise one line
};

class CPainter {
 public:
  // Neither is owned; both must outlive the painter.
  CPainter(SDL_Renderer* renderer, const CSkinArchive* skin);
  ~CPainter();
  CPainter(const CPainter&) = delete;
  CPainter& operator=(const CPainter&) = delete;

  SDL_Renderer* Renderer() const { return renderer_; }

  // Everything drawn after it is cut to `clip` (window coordinates).
  void SetClip(const UIRect& clip);
  const UIRect& Clip() const { return clip_; }

  void FillRect(const UIRect& rect, UIColor color);
  // Draws the images of an attribute text inside `rect` (the control's
  // rectangle). Missing images or a bad text are skipped and logged once per
  // text; false when something was skipped.
  bool DrawImage(const UIRect& rect, const std::string& attribute);
  // Size of an image of the skin, {0,0} when it is missing.
  UISize ImageSize(const std::string& file);

  void DrawText(const std::string& text, const UIRect& rect, TTF_Font* font, UIColor color, uint32_t style);
  // Pixels of one line of `text`; 0 for an empty text or no font.
  int TextWidth(TTF_Font* font, const std::string& text) const;
  // Lines of `text` broken to fit `width` pixels: at line feeds, at spaces
  // where a line holds several words, else between any two characters (CJK
  // text has no spaces).
  std::vector<std::string> WrapText(TTF_Font* font, const std::string& text, int width) const;

 private:
  struct Image {
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
  };
  struct TextKey {
    TTF_Font* font;
    UIColor color;
    std::string text;
    bool operator<(const TextKey& o) const;
  };
  const Image* LoadImage(const std::string& file);
  SDL_Texture* TextTexture(TTF_Font* font, UIColor color, const std::string& text, int& w, int& h);
  void Blit(SDL_Texture* texture, const UIRect& source, const UIRect& dest);

  SDL_Renderer* renderer_;
  const CSkinArchive* skin_;
  UIRect clip_{0, 0, 1 << 20, 1 << 20};
  std::unordered_map<std::string, Image> images_;  // a missing image is cached as a null texture
  std::unordered_map<std::string, bool> reported_;
  // Rendered lines, least recently used first once the cache is full.
  std::map<TextKey, Image> texts_;
  std::list<TextKey> textOrder_;
};

}  // namespace nrob
