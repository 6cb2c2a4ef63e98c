// Arbitrary bytes as a recording, opened through BRINN_FEOpenFile and read to the end in every way
// the engine reads: frame by frame, information only, key-frame steps and seeks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reader/BrinnApi.h"

extern "C" {
std::int32_t BRINN_FEOpenFile(const char*, std::int32_t, PasswordEntry*, std::int32_t, std::int32_t, BrinnHandle*);
std::int32_t BRINN_FECloseFile(BrinnHandle);
std::int32_t BRINN_FEGetFileInfo(BrinnHandle, RecFileInfo*);
std::int32_t BRINN_FESeekBegin(BrinnHandle);
std::int32_t BRINN_FEReadFrame(BrinnHandle, FrameRecord*, FrameRecord*);
std::int32_t BRINN_FESeekIFrame(BrinnHandle, std::int64_t);
std::int32_t BRINN_FEBackwardIFrame(BrinnHandle, FrameRecord*, FrameRecord*);
std::int32_t BRINN_FEForwardIFrame(BrinnHandle, FrameRecord*, FrameRecord*);
std::int32_t BRINN_CheckWaterMark(const std::uint8_t*, std::int32_t);
}

namespace {

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Input starting with 'R' is a whole file; anything else follows a valid, encrypted header list
// and the start of a media list, so the fuzzer spends its time on chunks, index and payloads.
std::vector<std::uint8_t> MakeFile(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'R') return std::vector<std::uint8_t>(data, data + size);
  std::vector<std::uint8_t> b(2048, 0);
  std::memcpy(b.data(), "RIFF\0\0\0\0AVI LIST", 16);
  Put32(b, 16, 2048 - 20);
  std::memcpy(b.data() + 20, "hdrlavih", 8);
  Put32(b, 28, 56);
  Put32(b, 12 + 68, 1000);
  Put32(b, 12 + 72, 1010);
  b[12 + 67] = 0x10;
  std::memcpy(b.data() + 12 + 212, "strh", 4);
  std::memcpy(b.data() + 12 + 276, "strf", 4);
  const std::size_t movi = b.size();
  b.resize(movi + 12);
  std::memcpy(b.data() + movi, "LIST\0\0\0\0movi", 12);
  if (size > 0) b.insert(b.end(), data + 1, data + size);
  Put32(b, movi + 4, std::uint32_t(b.size() - movi - 8));
  return b;
}

// The recording lives in one memory-backed file for the whole run, rewritten for every input. The reader
// wants a name ending in ".avi", so a link of that name leads to it.
class Recording {
 public:
  Recording() {
    fd_ = memfd_create("zuvfuzz", MFD_CLOEXEC);
    if (fd_ < 0) return;
    path_ = "/tmp/zuvfuzz-" + std::to_string(getpid()) + ".avi";
    unlink(path_.c_str());
    if (symlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), path_.c_str()) != 0) path_.clear();
  }
  ~Recording() {
    if (!path_.empty()) unlink(path_.c_str());
  }

  // The path of a file holding exactly `bytes`; empty when it cannot be written.
  const std::string& Hold(const std::vector<std::uint8_t>& bytes) {
    static const std::string none;
    if (path_.empty()) return none;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(done));
      if (n <= 0) return none;
      done += std::size_t(n);
    }
    return ftruncate(fd_, off_t(bytes.size())) == 0 ? path_ : none;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

unsigned Touch(const FrameRecord& f) {
  if (f.length == 0) return 0;
  BRINN_CheckWaterMark(f.data, std::int32_t(f.length));
  return f.data[0] + f.data[f.length - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Recording recording;
  const std::string& path = recording.Hold(MakeFile(data, size));
  if (path.empty()) return 0;
  BrinnHandle h = nullptr;
  const int rc = BRINN_FEOpenFile(path.c_str(), 0, nullptr, 0, 0, &h);
  if (rc != 0) return 0;
  volatile unsigned sink = 0;
  FrameRecord f{}, plain{}, infoOnly{}, channel{};
  infoOnly.type = FRAME_READ_INFO_ONLY;
  channel.type = FRAME_READ_AUDIO_CHANNEL;
  channel.time = 1;
  for (int i = 0; i < 100000 && BRINN_FEReadFrame(h, &f, &plain) == 0; ++i) sink = sink + Touch(f);
  for (int i = 0; i < 100000 && BRINN_FEReadFrame(h, &f, &infoOnly) == 0; ++i) sink = sink + Touch(f);
  BRINN_FESeekBegin(h);
  for (int i = 0; i < 100 && BRINN_FEReadFrame(h, &f, &channel) == 0; ++i) sink = sink + Touch(f);
  for (int i = 0; i < 20 && BRINN_FEBackwardIFrame(h, &f, &plain) == 0; ++i) sink = sink + Touch(f);
  for (int i = 0; i < 20 && BRINN_FEForwardIFrame(h, &f, &plain) == 0; ++i) sink = sink + Touch(f);
  RecFileInfo info{};
  BRINN_FEGetFileInfo(h, &info);
  const std::int64_t start = info.startUs, stop = info.stopUs;
  for (std::int64_t t : {start, start + (stop - start) / 2, stop}) {
    if (BRINN_FESeekIFrame(h, t) == 0 && BRINN_FEReadFrame(h, &f, &plain) == 0) sink = sink + Touch(f);
  }
  BRINN_FECloseFile(h);
  return 0;
}
