#pragma once

// Shared by the window tests: offscreen SDL, a window over any layout of the
// skin that records its notifications, and screenshot comparison with the
// reference images in the test data folder.

#include <SDL.h>
#include <SDL_image.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kit/Control.h"
#include "kit/SdlHost.h"
#include "kit/WindowImplBase.h"

namespace nrob {

// Every window test runs on the offscreen driver: no display needed, stable pixels.
inline void UseOffscreenVideo() { setenv("SDL_VIDEODRIVER", "offscreen", 1); }

class CRecordingWindow : public CWindowImplBase {
 public:
  CRecordingWindow(std::string skinFile, std::string className)
      : skinFile_(std::move(skinFile)), className_(std::move(className)) {}

  const char* GetWindowClassName() const override { return className_.c_str(); }
  std::string GetSkinFile() override { return skinFile_; }
  void OnNotify(TNotifyUI& msg) override {
    notes.emplace_back(msg.sType, msg.pSender != nullptr ? msg.pSender->GetName() : std::string());
    CWindowImplBase::OnNotify(msg);
  }
  void OnFinalMessage() override { finalMessage = true; }

  // (type, sender name) of every notification, in order.
  std::vector<std::pair<std::string, std::string>> notes;
  bool finalMessage = false;

  size_t Count(const std::string& type, const std::string& sender) const {
    size_t n = 0;
    for (const auto& [t, s] : notes) n += (t == type && s == sender) ? 1u : 0u;
    return n;
  }

 private:
  std::string skinFile_;
  std::string className_;
};

// Compares a capture with the reference image `name` in `dataDir`: each
// channel of each pixel within `tolerance`. With NROB_UPDATE_GOLDEN=1 the
// reference is written instead. On a mismatch the capture is kept next to
// the test binary as "<name>.actual.png" for a look.
inline ::testing::AssertionResult MatchesGolden(SDL_Surface* shot, const std::string& dataDir,
                                                const std::string& name, int tolerance = 12) {
  if (shot == nullptr) return ::testing::AssertionFailure() << "no capture";
  std::string path = dataDir + "/" + name;
  const char* update = std::getenv("NROB_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    if (IMG_SavePNG(shot, path.c_str()) != 0) return ::testing::AssertionFailure() << "cannot write " << path;
    return ::testing::AssertionSuccess() << "updated " << path;
  }
  SDL_Surface* loaded = IMG_Load(path.c_str());
  if (loaded == nullptr) return ::testing::AssertionFailure() << "no reference image " << path;
  SDL_Surface* golden = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(loaded);
  if (golden == nullptr) return ::testing::AssertionFailure() << "cannot convert " << path;
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (golden->w != shot->w || golden->h != shot->h) {
    result = ::testing::AssertionFailure()
             << "size " << shot->w << "x" << shot->h << ", reference " << golden->w << "x" << golden->h;
  } else {
    int bad = 0, firstX = -1, firstY = -1;
    for (int y = 0; y < shot->h; ++y) {
      auto* a =
          reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(shot->pixels) + y * shot->pitch);
      auto* b =
          reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(golden->pixels) + y * golden->pitch);
      for (int x = 0; x < shot->w; ++x) {
        for (int shift = 0; shift < 24; shift += 8) {
          int d = static_cast<int>((a[x] >> shift) & 0xFF) - static_cast<int>((b[x] >> shift) & 0xFF);
          if (d > tolerance || d < -tolerance) {
            if (bad++ == 0) firstX = x, firstY = y;
            break;
          }
        }
      }
    }
    if (bad > 0) {
      result = ::testing::AssertionFailure()
               << bad << " pixels differ from " << path << ", first at " << firstX << "," << firstY;
    }
  }
  SDL_FreeSurface(golden);
  if (!result) IMG_SavePNG(shot, (name + ".actual.png").c_str());
  return result;
}

}  // namespace nrob
