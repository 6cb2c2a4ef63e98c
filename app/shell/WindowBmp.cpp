#include "shell/WindowBmp.h"

#include <unistd.h>

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/FileUtil.h"
#include "lumbra/Lumbra.h"

namespace {

constexpr std::size_t kHeaderBytes = 54;  // file header 14 + information header 40

void PutLe16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutLe32(std::uint8_t* at, std::uint32_t value) {
  PutLe16(at, value);
  PutLe16(at + 2, value >> 16);
}

std::array<std::uint8_t, kHeaderBytes> BmpHeader(int width, int height, std::uint32_t fileSize) {
  std::array<std::uint8_t, kHeaderBytes> header{};
  header[0] = 'B';
  header[1] = 'M';
  PutLe32(&header[2], fileSize);
  PutLe32(&header[10], kHeaderBytes);
  PutLe32(&header[14], 40);
  PutLe32(&header[18], static_cast<std::uint32_t>(width));
  PutLe32(&header[22], static_cast<std::uint32_t>(height));
  PutLe16(&header[26], 1);
  PutLe16(&header[28], 24);
  return header;  // compression, image size, resolutions and colour counts stay 0
}

// Writes all bytes, going on after short writes; false at the first failing write.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

int WriteBmpFile(int width, int height, const std::string& path, const std::uint8_t* pixels) {
  if (width <= 0 || height <= 0 || !pixels) return 0;
  const std::uint64_t pixelBytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3;
  const std::uint64_t fileSize = pixelBytes + kHeaderBytes;
  if (fileSize > std::numeric_limits<std::uint32_t>::max()) return 0;

  const int fd = OpenFileForRewrite(path.c_str(), 0644);
  if (fd < 0) return 0;
  const auto header = BmpHeader(width, height, static_cast<std::uint32_t>(fileSize));
  bool ok = WriteAll(fd, header.data(), header.size()) && WriteAll(fd, pixels, pixelBytes);
  // What is left is a damaged picture that would pass for the real one. It goes while the file is
  // still locked, so a writer that takes the name next keeps its picture.
  if (!ok) ::unlink(path.c_str());
  if (::close(fd) != 0 && ok) {
    ::unlink(path.c_str());
    ok = false;
  }
  return ok ? 1 : 0;
}

int CaptureDCToBmp(const LumbraPicture* dc, const RECT& rect, const std::string& path) {
  if (!dc || !dc->pixels) return 0;
  const long width = static_cast<long>(rect.right) - rect.left;
  const long height = static_cast<long>(rect.bottom) - rect.top;
  if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() / 3) return 0;
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  // The section is bottom-up: its first row is the rectangle's last.
  for (long y = 0; y < height; ++y) {
    const long sourceY = rect.top + y;
    if (sourceY < 0 || sourceY >= dc->height) continue;
    std::uint8_t* out = &rows[static_cast<std::size_t>(height - 1 - y) * static_cast<std::size_t>(width) * 3];
    const std::uint8_t* in = dc->pixels + static_cast<std::ptrdiff_t>(sourceY) * dc->stride;
    const long from = std::max<long>(rect.left, 0);
    const long to = std::min<long>(rect.right, dc->width);
    for (long x = from; x < to; ++x) {
      std::uint8_t* pixel = out + (x - rect.left) * 3;
      pixel[0] = in[x * 4];
      pixel[1] = in[x * 4 + 1];
      pixel[2] = in[x * 4 + 2];
    }
  }
  return WriteBmpFile(static_cast<int>(width), static_cast<int>(height), path, rows.data());
}

int SaveWindowToBmp(const std::string& path, QWidget* window) {
  if (!window) return 0;
  const RECT client{0, 0, window->width() / 4 * 4, window->height()};
  QImage picture = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  // On a scaled screen grab() gives device pixels; the file keeps the window's own pixels.
  if (picture.size() != window->size()) picture = picture.scaled(window->size());
  LumbraPicture dc{picture.bits(), static_cast<std::int32_t>(picture.bytesPerLine()), picture.width(),
                   picture.height(), LUMBRA_PIXEL_BGRX};
  return CaptureDCToBmp(&dc, client, path);
}
