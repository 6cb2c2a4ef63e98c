// Parses arbitrary bytes as a recording and reads its media list to the end.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "reader/RecFormat.h"

namespace {

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Input starting with 'R' is taken as a whole file. Anything else follows a valid header list,
// so the fuzzer spends its time on the media list, the index and the later chunks.
std::vector<std::uint8_t> MakeFile(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'R') return std::vector<std::uint8_t>(data, data + size);
  std::vector<std::uint8_t> b(12 + 300, 0);
  std::memcpy(b.data(), "RIFF\0\0\0\0AVI LIST", 16);
  Put32(b, 16, 292);
  std::memcpy(b.data() + 20, "hdrlavih", 8);
  Put32(b, 28, 56);
  Put32(b, 12 + 68, 1000);
  Put32(b, 12 + 72, 1010);
  b[12 + 67] = 0x10;  // encrypted
  std::memcpy(b.data() + 12 + 212, "strh", 4);
  std::memcpy(b.data() + 12 + 276, "strf", 4);
  if (size > 0) b.insert(b.end(), data + 1, data + size);
  if (b.size() < 2048) b.resize(2048, 0);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes = MakeFile(data, size);
  const int fd = memfd_create("rec", MFD_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (auto file = reader::AviIndex_Open(path, reader::DefaultKeyFieldKey())) {
    const std::int64_t start = file->StartSeconds(), stop = file->StopSeconds();
    std::uint32_t offset = 0;
    for (std::int64_t t : {start, start + (stop - start) / 2, stop, stop + 1}) {
      reader::AviIndex_FindKeyEntry(*file, t, &offset);
    }
    reader::AviIndexEntry entry;
    while (reader::AviIndex_NextEntry(*file, &entry)) {
    }
    reader::MoviReader movi;
    if (reader::MoviReader_Open(path, *file, &movi) == 0) {
      std::vector<std::uint8_t> dest(4096);
      reader::MoviChunk type;
      for (int i = 0; i < 100000 && reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type) > 0; ++i) {
      }
      reader::MoviReader_Seek(&movi, offset);
      reader::MoviReader_Next(&movi, dest.data(), dest.size(), &type);
    }
  }
  close(fd);
  return 0;
}
