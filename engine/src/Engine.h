// State that the whole library shares: the watermark-display flag every channel consults, the overlay
// object of snapshots and exports, and the way messages reach the host program.
#pragma once

#include "compat/Message.h"

#include <cstdint>

// Non-zero: channels show their watermark verdict (KESTRA_SetVideoParam).
int KestraWatermarkDisplay();
void SetKestraWatermarkDisplay(int flag);

// The overlay step of snapshots and exported files. It is never enabled in this system, so it leaves
// every file as it is; the library still sets it up and releases it at the right moments.
class COverlay {
 public:
  static COverlay& Instance();
  void Setup();
  void Release();
  void SetWatermark(std::int32_t value);
  bool IsEnabled() const { return false; }
};


