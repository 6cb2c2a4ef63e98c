/*
 * Compresses pictures with one Xvid encoder instance at 25 frames per second. Create runs the
 * library's process-wide set-up and makes the instance, Encode writes one frame into the caller's
 * buffer, and Destroy frees the instance. handle_ links them: Create refuses while it is set, so a
 * new size needs Destroy first, and the other two return 0 without it.
 */
#include "decode/XvidEncore.h"

#include <xvid.h>

#include <mutex>

namespace kestra {
namespace {

constexpr int kApiVersion = 0x10202;
constexpr int kQuality = 4;
// kQuality indexes both tables, so it must stay within 0 to 6; 4 selects 0x3053 here and 0x6
// below.
constexpr int kMotionPresets[7] = {0, 0x1, 0x11, 0x53, 0x3053, 0x3053, 0x3C53};
constexpr int kVopPresets[7] = {0, 0, 0x2, 0x6, 0x6, 0xE, 0x8E};

// Xvid's process-wide set-up, done once before the first encoder.
void InitXvid() {
  static std::once_flag once;
  std::call_once(once, [] {
    xvid_gbl_init_t init{};
    init.version = kApiVersion;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
  });
}

}  // namespace

CXvidEncore::~CXvidEncore() { Destroy(); }

int CXvidEncore::Create(int width, int height) {
  if (handle_) return 0;
  InitXvid();
  xvid_enc_create_t create{};
  create.version = kApiVersion;
  create.profile = XVID_PROFILE_S_L3;
  create.width = width;
  create.height = height;
  create.fincr = 1;
  create.fbase = 25;
  create.max_key_interval = 250;
  create.frame_drop_ratio = 0;
  create.bquant_ratio = 150;
  create.bquant_offset = 100;
  if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0 || !create.handle) return 0;
  handle_ = create.handle;
  width_ = width;
  height_ = height;
  return 1;
}

int CXvidEncore::Encode(const std::uint8_t* picture, int yPitch, std::uint8_t* out, int outSize, int* keyFrame,
                        int* length) {
  if (!handle_) return 0;
  xvid_enc_frame_t frame{};
  frame.version = kApiVersion;
  if (picture) {
    frame.input.csp = XVID_CSP_I420;
    frame.input.plane[0] = const_cast<std::uint8_t*>(picture);
    // Only plane 0 is set because I420 input is one block, with both chroma planes directly after
    // the luma.
    frame.input.stride[0] = yPitch;
  } else {
    frame.input.csp = XVID_CSP_NULL;
  }
  frame.vop_flags = kVopPresets[kQuality];
  frame.motion = kMotionPresets[kQuality];
  frame.type = XVID_TYPE_AUTO;
  frame.quant = 3;
  frame.bitstream = out;
  frame.length = outSize;
  xvid_enc_stats_t stats{};
  stats.version = kApiVersion;
  // Xvid writes a frame whole, so a buffer that could not hold a worst-case frame is refused.
  const long long need = 2LL * width_ * height_ + 4096;
  // At 352 x 288 the buffer needs 202752 + 4096 = 206848 bytes. A smaller or null one gives -1 in
  // *length, although the method still returns 1.
  const int rc = out && outSize >= need ? xvid_encore(handle_, XVID_ENC_ENCODE, &frame, &stats) : -1;
  if (keyFrame) *keyFrame = (frame.out_flags & XVID_KEYFRAME) ? 1 : 0;
  if (length) *length = rc;
  return 1;
}

int CXvidEncore::Destroy() {
  if (!handle_) return 0;
  const int rc = xvid_encore(handle_, XVID_ENC_DESTROY, nullptr, nullptr);
  handle_ = nullptr;
  return rc == 0 ? 1 : 0;
}

}  // namespace kestra
