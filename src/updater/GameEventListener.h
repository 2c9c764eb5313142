#pragma once

// What the updater tells its owner (the main window). The slots keep their
// order; the installer raises three of them: OnProgress, OnDownloadResult and
// OnConfigResult. The others exist for listeners that share the interface and
// are never called here.
//
// Every call comes on the main thread, from the updater's helper target.

#include <cstdint>
#include <string>

namespace nrob {

class IGameEventListener {
 public:
  virtual ~IGameEventListener() = default;

  virtual void OnReservedSlot0() {}
  virtual void OnReservedSlot1() {}
  // Bytes to download, bytes done and bytes per second, each as the low and
  // high 32 bits of an unsigned 64-bit value.
  virtual void OnProgress(uint32_t totalLow, uint32_t totalHigh, uint32_t completeLow, uint32_t completeHigh,
                          uint32_t speedLow, uint32_t speedHigh) = 0;
  // `type` 0 is success and `text` is then empty; otherwise (type, code) is
  // the engine's outcome and `text` "安装失败".
  virtual void OnDownloadResult(int32_t type, int32_t code, const std::string& text) = 0;
  virtual void OnReservedSlot4() {}
  virtual void OnReservedSlot5() {}
  virtual void OnReservedSlot6() {}
  virtual void OnReservedSlot7() {}
  virtual void OnReservedSlot8() {}
  virtual void OnReservedSlot9() {}
  // The configuration fetch's end: type 0 with the configuration's "Version"
  // and "Md5", or the failure (kind, code) of the last URL tried.
  virtual void OnConfigResult(int32_t type, int32_t code, const std::string& version,
                              const std::string& md5) = 0;
};

}  // namespace nrob
