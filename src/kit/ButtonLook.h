#pragma once

// Which image a button shows, from its input state alone; painting only picks
// the image of the look.

namespace nrob {

enum class ButtonLook { kNormal, kHot, kPushed, kDisabled };

// `hovered`: the pointer is over the button. `pressed`: the left button went
// down on it and is still held (the pointer may have left since). A pressed
// button shows pushed only while the pointer is over it, hot otherwise, so
// sliding off shows that releasing will not click.
constexpr ButtonLook ComputeButtonLook(bool enabled, bool hovered, bool pressed) {
  if (!enabled) return ButtonLook::kDisabled;
  if (pressed && hovered) return ButtonLook::kPushed;
  if (pressed || hovered) return ButtonLook::kHot;
  return ButtonLook::kNormal;
}

}  // namespace nrob
