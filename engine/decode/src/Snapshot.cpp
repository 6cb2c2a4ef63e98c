// Snapshots of a decoder's kept picture: 24-bit BMP of our own, JPEG through libjpeg-turbo.
#include <climits>
#include <cstring>
#include <new>

#include <turbojpeg.h>

#include "base/FileUtil.h"
#include "compat/Trace.h"
#include "decode/VideoDecoder.h"
#include "glimmet/Glimmet.h"

namespace kestra {
namespace {

constexpr int kJpegQuality = 90;

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> CVDEC::CopyToBgr(bool bottomUp) {
  std::vector<std::uint8_t> rgb;
  if (copy_.empty()) return rgb;
  try {
    rgb.resize(static_cast<size_t>(copyWidth_) * copyHeight_ * 3);
  } catch (const std::bad_alloc&) {
    return rgb;
  }
  // A negative height makes the converter read the rows upwards, which is the BMP row order.
  GLIMMET_yv12_to_rgb24_c(rgb.data(), copyWidth_, copyY_, copyU_, copyV_, copyWidth_, copyWidth_ / 2, copyWidth_,
                          bottomUp ? -copyHeight_ : copyHeight_);
  return rgb;
}

int CVDEC::CaptureBMP(const char* path) {
  CAutoLock lock(&copyLock_);
  if (copy_.empty()) {
    compat::OutputDebugString("CVDEC::CaptureBMP[yuv 值为空!");
    return 0;
  }
  if (!path) return 0;
  const std::vector<std::uint8_t> rgb = CopyToBgr(true);
  if (rgb.empty() || rgb.size() > std::size_t(INT_MAX) - 54) return 0;
  // Widths are multiples of 4, so the rows need no padding to 4 bytes.
  const std::uint32_t imageBytes = static_cast<std::uint32_t>(rgb.size());
  std::uint8_t header[54] = {};
  header[0] = 'B';
  header[1] = 'M';
  Put32(header + 2, 54 + imageBytes);
  Put32(header + 10, 54);
  Put32(header + 14, 40);
  Put32(header + 18, static_cast<std::uint32_t>(copyWidth_));
  Put32(header + 22, static_cast<std::uint32_t>(copyHeight_));
  Put16(header + 26, 1);
  Put16(header + 28, 24);
  Put32(header + 34, imageBytes);
  std::vector<std::uint8_t> bytes(header, header + sizeof header);
  bytes.insert(bytes.end(), rgb.begin(), rgb.end());
  // Only into a regular file (a FIFO is refused, never waited on), and never leaving a cut file behind.
  if (WriteWholeFile(path, bytes.data(), static_cast<int>(bytes.size()))) return 1;
  std::string line = "CVDEC::CaptureBMP open file faild[";
  line += path;
  line += "]";
  compat::OutputDebugString(line.c_str());
  return 0;
}

int CVDEC::CaptureJPEG(const char* path) {
  std::vector<std::uint8_t> rgb;
  int width = 0, height = 0;
  {
    CAutoLock lock(&copyLock_);
    if (copy_.empty() || !path) return 0;
    rgb = CopyToBgr(false);
    width = copyWidth_;
    height = copyHeight_;
  }
  if (rgb.empty()) return 0;
  tjhandle tj = tjInitCompress();
  if (!tj) return 0;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), width, width * 3, height, TJPF_BGR, &jpeg, &size, TJSAMP_444,
                             kJpegQuality, TJFLAG_ACCURATEDCT);
  tjDestroy(tj);
  bool written = false;
  if (rc == 0 && size <= static_cast<unsigned long>(INT_MAX))
    written = WriteWholeFile(path, jpeg, static_cast<int>(size));
  tjFree(jpeg);
  return written ? 1 : 0;
}

}  // namespace kestra
