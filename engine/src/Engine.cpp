/*
 * Keeps the watermark flag in one atomic that channels can read without a lock, and gives COverlay
 * a single shared object whose steps are empty.
 */
#include "Engine.h"


#include <atomic>

namespace {
std::atomic<int> g_watermarkDisplay{0};
}

int KestraWatermarkDisplay() { return g_watermarkDisplay.load(std::memory_order_relaxed); }

void SetKestraWatermarkDisplay(int flag) { g_watermarkDisplay.store(flag, std::memory_order_relaxed); }

COverlay& COverlay::Instance() {
  static COverlay overlay;
  return overlay;
}

void COverlay::Setup() {}

void COverlay::Release() {}

void COverlay::SetWatermark(std::int32_t) {}

