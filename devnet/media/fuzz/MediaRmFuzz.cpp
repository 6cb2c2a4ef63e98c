// The RM media parser on any bytes. The first byte chooses the job (live video, live audio or a
// file with a total and start offset of its own), the second the sizes the rest is cut into; the rest
// is fed whole and in those pieces. Both deliveries must give the same records, the same fault and
// the same pending tail, and the parser never holds more than one chunk's worth of pending bytes.
// File data comes in whatever pieces the bytes came in, so for a file what must agree is the file:
// its bytes in order at their offsets, never past the total, and at most one end mark.
#include <cstddef>
#include <cstdint>
#include <string>
#include <algorithm>

#include "FuzzOwner.h"
#include "compat/Sync.h"
#include "media/MediaRM.h"

namespace {

class FileOwner final : public CMediaParseOwner {
 public:
  explicit FileOwner(DWORD offset, DWORD total) : next_(offset), total_(total) {}
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD, int) override {
    if (type != MEDIA_DATA_FILE || timeLow != next_ || ended_) __builtin_trap();
    if (length == 0) {
      if (total_ == 0 || next_ < total_) __builtin_trap();
      ended_ = true;
      file += "end;";
      return;
    }
    next_ += static_cast<DWORD>(length);
    if (total_ > 0 && next_ > total_) __builtin_trap();
    file.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  int SendIOBuffer(NetIOBuffer*) override { return 0; }
  void NotifyFinished() override {}
  void OnParseFault() override { __builtin_trap(); }
  std::string file;

 private:
  DWORD next_;
  const DWORD total_;
  bool ended_ = false;
};

std::string FeedFile(const CMediaRegRM& registration, const BYTE* data, std::size_t size, std::size_t piece) {
  FileOwner owner(registration.GetStartOffset(), registration.GetTotalSize());
  CMediaParseRM parser(&owner, &registration);
  parser.StartParse();
  for (std::size_t at = 0; at < size; at += piece) parser.InputData(data + at, static_cast<int>(std::min(piece, size - at)));
  if (parser.PendingBytes() != 0) __builtin_trap();
  return owner.file;
}

FuzzRun Feed(const CMediaRegRM& registration, const BYTE* data, std::size_t size, std::size_t piece) {
  FuzzOwner owner;
  CMediaParseRM parser(&owner, &registration);
  parser.StartParse();
  return FeedParser(parser, owner, data, size, piece, CRMParseAV::kMaxChunk + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  CMediaRegRM registration(nullptr);
  registration.SetJob(1 + data[0] % 3, (data[0] >> 2) * 61u, (data[0] >> 6) * 17u);
  const std::size_t piece = 1 + data[1] % 97;
  compat::ManualTick clock(5000);
  clock.Install();
  if (registration.GetKind() == CMediaRegRM::kFile) {
    if (FeedFile(registration, data + 2, size - 2, size) != FeedFile(registration, data + 2, size - 2, piece))
      __builtin_trap();
    return 0;
  }
  CheckSameRuns(Feed(registration, data + 2, size - 2, 0), Feed(registration, data + 2, size - 2, piece));
  return 0;
}
