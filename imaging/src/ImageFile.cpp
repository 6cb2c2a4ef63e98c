// Reading and writing whole image files, and choosing the decoder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "Codecs.h"
#include "base/FileUtil.h"

namespace lumbra {
namespace {

constexpr off_t kMaxFileBytes = off_t{512} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool SizeAcceptable(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

bool DecodeImage(const std::uint8_t* data, std::size_t size, LumbraImage& out) {
  out = LumbraImage{};
  if (!data || size < 4) return false;
  if (data[0] == 'B' && data[1] == 'M') return DecodeBmp(data, size, out);
  if (data[0] == 0x89 && std::memcmp(data + 1, "PNG", 3) == 0) return DecodePng(data, size, out);
  if (data[0] == 0xFF && data[1] == 0xD8) return DecodeJpeg(data, size, out);
  return false;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  // Non-blocking open and a regular-file check, so a FIFO or device path never hangs a load.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
    return false;
  out.resize(std::size_t(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  out.resize(done);
  return true;
}

// Only into a regular file (a FIFO is refused, never waited on), and never leaving a cut-off picture.
bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  return data.size() <= std::size_t(INT_MAX) && ::WriteWholeFile(path.c_str(), data.data(), int(data.size()));
}

}  // namespace lumbra
