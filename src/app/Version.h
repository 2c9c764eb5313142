#pragma once

// The client version text of the installer and of nrdl: the version number,
// then "|" and the product tag.

namespace nrob {

inline constexpr char kClientVersion[] = "1.0.2|mini_downloader";
// The product tag the download log names the installer by.
inline constexpr char kProductTag[] = "mini_downloader";

}  // namespace nrob
