// Arbitrary bytes as a recording, opened through BRINN_FEOpenFile and read to the end in every way
// the engine reads: frame by frame, information only, key-frame steps and seeks.
#include <fcntl.h>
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

// The recording's name must end in ".avi"; the file is unlinked as soon as it is open.
std::string RecordingPath() { return "/tmp/zuvfuzz-" + std::to_string(getpid()) + ".avi"; }

unsigned Touch(const FrameRecord& f) {
  if (f.length == 0) return 0;
  BRINN_CheckWaterMark(f.data, std::int32_t(f.length));
  return f.data[0] + f.data[f.length - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes = MakeFile(data, size);
  const std::string path = RecordingPath();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  close(fd);
  BrinnHandle h = nullptr;
  const int rc = written ? BRINN_FEOpenFile(path.c_str(), 0, nullptr, 0, 0, &h) : 1;
  unlink(path.c_str());  // the open handle reads through its own descriptors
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
