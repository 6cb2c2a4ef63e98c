#include "reader/RecFormat.h"

#include <fcntl.h>
#include <nettle/des.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "compat/Format.h"
#include "compat/Trace.h"

namespace reader {
namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t Le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

bool Is(const std::uint8_t* p, const char* fourcc) { return std::memcmp(p, fourcc, 4) == 0; }

std::string FourCc(const std::uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 4); }

// Diagnostics of the parser go to the trace sink: a host program has no console to show them.
template <typename... Args>
void Trace(const char* fmt, Args... args) {
  if (!compat::TraceEnabled()) return;
  if constexpr (sizeof...(Args) == 0) {
    compat::OutputDebugString(fmt);
  } else {
    compat::OutputDebugString(compat::Format(fmt, args...).c_str());
  }
}

// The line of a chunk the walk does not know, empty ones included.
constexpr char kUnknownIdLine[] = "unknown chunk id: %s, size:%d\n";

// --- Header list: offsets are relative to the start of its "LIST" chunk. -------------------------

constexpr std::size_t kMainHeaderSizeAt = 16;
constexpr std::size_t kMainHeaderAt = 20;
constexpr std::size_t kRecordHeaderAt = 60;
constexpr std::size_t kExtKeyFieldAt = 76;
constexpr std::size_t kExtFurtherAt = 84;
constexpr std::size_t kVideoFourCcAt = 100;
constexpr std::size_t kAudioStrhAt = 212;
constexpr std::size_t kAudioStrfAt = 276;
// The stream format is a wave format: bits per sample in its last field of the 16 that PCM needs.
constexpr std::uint32_t kWaveFormatBytes = 16;
constexpr std::size_t kWaveBitsAt = 8 + 14;

struct Extension {
  bool present = false;
  std::uint8_t keyField[8] = {};
  std::uint8_t further[16] = {};
};

// False rejects the file.
bool ParseHeaderList(AviIndexFile& f, const std::uint8_t* list, Extension* ext) {
  if (!Is(list + 12, "avih")) {
    Trace("main avi header id error: %s", FourCc(list + 12).c_str());
    return true;
  }
  const std::uint32_t s = Le32(list + kMainHeaderSizeAt);
  if (s < 40) {
    Trace("main avi header size error: %d", int(s));
    return true;
  }
  std::memcpy(f.mainHeader, list + kMainHeaderAt, kMainHeaderKept);
  std::memset(f.recordHeader, 0, sizeof f.recordHeader);
  if (s > 103) {
    std::memcpy(f.recordHeader, list + kRecordHeaderAt, kRecordHeaderSize);
    ext->present = true;
    std::memcpy(ext->keyField, list + kExtKeyFieldAt, 8);
    std::memcpy(ext->further, list + kExtFurtherAt, 16);
  } else if (s > 55) {
    std::memcpy(f.recordHeader, list + kRecordHeaderAt, kRecordHeaderSize);
  }
  f.videoCodec = Is(list + kVideoFourCcAt, "hevc") ? 4 : 0;
  if (Is(list + kAudioStrhAt, "strh")) {
    for (int i = 0; i < 3; ++i) f.h[i] = Le32(list + kAudioStrhAt + 12 + 4 * i);
  }
  if (Is(list + kAudioStrfAt, "strf")) {
    for (int i = 0; i < 3; ++i) f.w[i] = Le32(list + kAudioStrfAt + 8 + 4 * i);
    if (Le32(list + kAudioStrfAt + 4) >= kWaveFormatBytes) f.audioBits = Le16(list + kAudioStrfAt + kWaveBitsAt);
  }
  // A header without the record header (40 to 55 bytes) has start = stop = 0 and ends here too.
  return f.StartSeconds() < f.StopSeconds();
}

void ParseInfoList(AviIndexFile& f, const std::uint8_t* list, std::uint32_t size) {
  std::size_t n = 0;
  if (size > 243) {
    n = kRecordInfoSize;
  } else if (size >= 188) {
    n = 188;
  } else {
    return;
  }
  std::memset(f.recordInfo, 0, sizeof f.recordInfo);
  std::memcpy(f.recordInfo, list + 20, n);
}

void ReadIndex(AviIndexFile& f, std::int64_t offset, std::uint32_t size) {
  f.video.clear();
  f.info.clear();
  const std::int64_t start = offset + 8;
  const std::int64_t left = std::max<std::int64_t>(0, f.fileSize - start);
  const std::size_t bytes = std::size_t(std::min<std::int64_t>(size, left)) & ~std::size_t(15);
  std::vector<AviIndexEntry> all(bytes / sizeof(AviIndexEntry));
  const std::int64_t got = f.file.ReadAt(all.data(), bytes, start);
  if (got < 0) return;
  all.resize(std::size_t(got) / sizeof(AviIndexEntry));
  for (AviIndexEntry& e : all) {
    e.flags = Le32(reinterpret_cast<const std::uint8_t*>(&e.flags));
    e.offset = Le32(reinterpret_cast<const std::uint8_t*>(&e.offset));
    e.size = Le32(reinterpret_cast<const std::uint8_t*>(&e.size));
    if (std::memcmp(e.id, "00dc", 4) == 0 || std::memcmp(e.id, "00db", 4) == 0) {
      f.video.push_back(e);
    } else if (e.id[2] == 't') {
      e.flags = std::uint32_t(f.video.size());
      f.info.push_back(e);
    }
  }
}

// The top-level chunk walk reads the file a window at a time and serves each chunk's first slice from
// it, so a run of small or empty chunks costs no read of its own.
class ChunkWalk {
 public:
  explicit ChunkWalk(const ReadFile& file) : file_(file) {}

  // Up to a slice at `offset` into `buf` (the rest zero); the count read, as ReadFile::ReadAt gives it.
  std::int64_t Slice(std::uint8_t* buf, std::int64_t offset) {
    std::memset(buf, 0, kSliceSize);
    const std::int64_t end = start_ + std::int64_t(fill_);
    if (offset < start_ || (offset + std::int64_t(kSliceSize) > end && !atEnd_) || offset > end) {
      const std::int64_t got = Fill(offset, kWindow);
      if (got < 0) return got;
    }
    const std::size_t n = std::min<std::size_t>(kSliceSize, start_ + std::int64_t(fill_) - offset);
    std::memcpy(buf, window_.get() + (offset - start_), n);
    return std::int64_t(n);
  }

  // Steps over the run of empty chunks (eight zero bytes: no id, size 0) from `offset` on, as the walk
  // would one by one, and gives the first head after it: one with a byte set, one the file does not hold
  // whole, or one at `end`. A file laid out at its full size before it was filled ends in millions of them.
  std::int64_t PassEmpty(std::int64_t offset, std::int64_t end) {
    for (;;) {
      const std::int64_t windowEnd = start_ + std::int64_t(fill_);
      if (offset >= start_) {
        // Eight heads at a time while all are empty, then one by one to the first that is not.
        for (const std::int64_t stop = std::min(end - 56, windowEnd - 63); offset < stop; offset += 64) {
          std::uint64_t heads[8], any = 0;
          std::memcpy(heads, window_.get() + (offset - start_), sizeof heads);
          for (const std::uint64_t head : heads) any |= head;
          if (any != 0) break;
        }
        for (const std::int64_t stop = std::min(end, windowEnd - 7); offset < stop; offset += 8) {
          std::uint64_t head;
          std::memcpy(&head, window_.get() + (offset - start_), 8);
          if (head != 0) return offset;
        }
        if (atEnd_ && offset <= windowEnd) return offset;
      }
      if (offset >= end) return offset;
      // A hole reads as zeros: the heads wholly inside one are passed without reading it.
      if (offset >= dataEnd_) {
        const std::int64_t data = file_.DataFrom(offset);
        if (data - offset >= 8) {
          offset += std::min((data - offset) / 8, (end - offset + 7) / 8) * 8;
          continue;
        }
        dataEnd_ = file_.HoleFrom(offset);
      }
      if (Fill(offset, kRunWindow) < 8) return offset;
    }
  }

 private:
  static constexpr std::size_t kWindow = 16 * kSliceSize;
  // Runs of empty chunks are read in larger windows: at the speed of reading the file, not of the calls.
  static constexpr std::size_t kRunWindow = 128 * kSliceSize;

  // Reads up to `size` bytes at `offset` into the window, grown to hold them; the count, as ReadFile::ReadAt
  // gives it. A failed read leaves the window as it was, or empty when it had to grow.
  std::int64_t Fill(std::int64_t offset, std::size_t size) {
    if (capacity_ < size) {
      window_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
      capacity_ = size;
      fill_ = 0;
      atEnd_ = false;
    }
    const std::int64_t got = file_.ReadAt(window_.get(), size, offset);
    if (got < 0) return got;
    start_ = offset;
    fill_ = std::size_t(got);
    atEnd_ = fill_ < size;
    return got;
  }

  const ReadFile& file_;
  std::unique_ptr<std::uint8_t[]> window_;
  std::size_t capacity_ = 0;
  std::int64_t start_ = 0;
  std::size_t fill_ = 0;
  bool atEnd_ = false;
  std::int64_t dataEnd_ = 0;  // the file holds data (no hole) from the last look up to here
};

}  // namespace

// --- DES -----------------------------------------------------------------------------------------

DesKey DefaultKeyFieldKey() {
  // Kept as two words so the key does not sit in the module as one readable string.
  const std::uint32_t lo = 0x6B76755Au, hi = 0x3832796Cu;
  DesKey key;
  for (int i = 0; i < 4; ++i) {
    key[i] = std::uint8_t(lo >> (8 * i));
    key[4 + i] = std::uint8_t(hi >> (8 * i));
  }
  return key;
}

void DesEcbEncrypt(const DesKey& key, std::uint8_t* data, std::size_t length) {
  des_ctx ctx;
  des_set_key(&ctx, key.data());  // sets the schedule for weak keys too
  const std::size_t whole = length & ~std::size_t(7);
  if (whole) des_encrypt(&ctx, whole, data, data);
}

void DesEcbDecrypt(const DesKey& key, std::uint8_t* data, std::size_t length) {
  des_ctx ctx;
  des_set_key(&ctx, key.data());
  const std::size_t whole = length & ~std::size_t(7);
  if (whole) des_decrypt(&ctx, whole, data, data);
}

// --- ReadFile ------------------------------------------------------------------------------------

ReadFile::~ReadFile() { Close(); }

bool ReadFile::Open(const std::string& path) {
  Close();
  // Non-blocking, so a FIFO is refused below instead of waiting for a writer.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    Close();
    return false;
  }
  return true;
}

void ReadFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int64_t ReadFile::ReadAt(void* buffer, std::size_t size, std::int64_t offset) const {
  if (fd_ < 0 || offset < 0) return -1;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done, offset + std::int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? std::int64_t(done) : -1;
    }
    if (n == 0) break;
    done += std::size_t(n);
  }
  return std::int64_t(done);
}

std::int64_t ReadFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

std::int64_t ReadFile::DataFrom(std::int64_t offset) const {
  if (fd_ < 0 || offset < 0) return offset;
  // The size first: data appended after the look is not taken for part of the hole.
  const std::int64_t size = Size();
  const off_t at = ::lseek(fd_, offset, SEEK_DATA);
  if (at >= 0) return at;
  return errno == ENXIO ? std::max(offset, size) : offset;
}

std::int64_t ReadFile::HoleFrom(std::int64_t offset) const {
  if (fd_ < 0 || offset < 0) return offset;
  const off_t at = ::lseek(fd_, offset, SEEK_HOLE);
  return at >= 0 ? at : std::max(offset, Size());
}

// --- AviIndexFile --------------------------------------------------------------------------------

std::int32_t AviIndexFile::StartSeconds() const { return std::int32_t(Le32(recordHeader + 8)); }
std::int32_t AviIndexFile::StopSeconds() const { return std::int32_t(Le32(recordHeader + 12)); }

std::unique_ptr<AviIndexFile> AviIndex_Open(const std::string& path, const DesKey& key) {
  auto f = std::make_unique<AviIndexFile>();
  if (!f->file.Open(path)) {
    Trace("file open failed!\n");
    return nullptr;
  }
  f->fileSize = f->file.Size();
  std::uint8_t buf[kSliceSize];
  if (f->file.ReadAt(buf, sizeof buf, 0) != std::int64_t(sizeof buf)) {
    Trace("file read failed\n");
    return nullptr;
  }
  if (!Is(buf, "RIFF") || std::memcmp(buf + 8, "AVI", 3) != 0) {
    Trace("No RIFF chunck found!\n");
    return nullptr;
  }

  Extension ext;
  ChunkWalk walk(f->file);
  std::int64_t offset = 12;
  while (offset < f->fileSize) {
    const std::int64_t got = walk.Slice(buf, offset);
    if (got < 8) break;
    const std::uint32_t size = Le32(buf + 4);
    if (Is(buf, "LIST")) {
      if (Is(buf + 8, "hdrl")) {
        Trace("chunk hdrl found, chunk size:%d\n", int(size));
        f->hdrlOffset = offset;
        f->hdrlSize = size;
        if (!ParseHeaderList(*f, buf, &ext)) return nullptr;
      } else if (Is(buf + 8, "INFO")) {
        Trace("chunk INFO found, chunk size:%d\n", int(size));
        ParseInfoList(*f, buf, size);
      } else if (Is(buf + 8, "movi")) {
        Trace("chunk movi found, chunk size:%d\n", int(size));
        f->moviOffset = offset;
        f->moviSize = size;
      } else {
        Trace("unknown chunk, type:%s, size:%d\n", FourCc(buf + 8).c_str(), int(size));
      }
    } else if (Is(buf, "idx1")) {
      Trace("chunk idx1 found, chunksize:%d\n", int(size));
      f->idx1Offset = offset;
      f->idx1Size = size;
      ReadIndex(*f, offset, size);
    } else if (Is(buf, "JUNK")) {
      Trace("chunk JUNK found, chunksize:%d\n", int(size));
    } else {
      Trace(kUnknownIdLine, FourCc(buf).c_str(), int(size));
    }
    offset += 8 + std::int64_t(size);  // 64-bit: a size near 4 GiB cannot wrap the walk back
    if (size == 0 && Le32(buf) == 0) {
      // Zeros are a run of empty chunks: passed in one step, each still with its line when tracing.
      const std::int64_t next = walk.PassEmpty(offset, f->fileSize);
      for (; offset < next && compat::TraceEnabled(); offset += 8) Trace(kUnknownIdLine, "", 0);
      offset = next;
    }
  }

  if (f->moviOffset < 0) {
    Trace("no movi list found\n");
    return nullptr;
  }
  if (ext.present) {
    std::memset(f->recordInfo, 0, sizeof f->recordInfo);
    f->recordInfo[0] = EncryptionNibble(f->recordHeader);
    std::memcpy(f->recordInfo + 1, ext.keyField, 8);
    std::memcpy(f->recordInfo + 10, "ID: ", 4);
    std::memcpy(f->recordInfo + 94, ext.further, 16);
  }
  if (EncryptionNibble(f->recordHeader) != 0) DesEcbDecrypt(key, f->recordInfo + 1, 8);
  if (f->StartSeconds() >= f->StopSeconds()) {
    const std::int64_t stop = std::int64_t(f->StartSeconds()) + std::int64_t(f->video.size() / 30);
    if (stop <= INT32_MAX) PutLe32(f->recordHeader + 12, std::uint32_t(stop));
  }
  // Every time look-up divides by the recording's length.
  if (f->StartSeconds() >= f->StopSeconds()) {
    Trace("record time error\n");
    return nullptr;
  }
  return f;
}

void AviIndex_Close(std::unique_ptr<AviIndexFile>& file) { file.reset(); }

void AviIndex_GetRecordInfo(const AviIndexFile& file, std::uint8_t header[kRecordHeaderSize],
                            std::uint8_t block[kRecordInfoSize]) {
  if (header) std::memcpy(header, file.recordHeader, kRecordHeaderSize);
  if (block) std::memcpy(block, file.recordInfo, kRecordInfoSize);
}

void AviIndex_GetAudioWords(const AviIndexFile& file, std::uint32_t h[3], std::uint32_t w[3]) {
  for (int i = 0; i < 3; ++i) {
    if (h) h[i] = file.h[i];
    if (w) w[i] = file.w[i];
  }
}

int AviIndex_GetAudioBits(const AviIndexFile& file) { return file.audioBits; }

int AviIndex_GetVideoCodec(const AviIndexFile& file) { return file.videoCodec; }

bool AviIndex_NextEntry(AviIndexFile& file, AviIndexEntry* entry) {
  if (file.videoPos >= file.video.size()) return false;
  if (entry) *entry = file.video[file.videoPos];
  ++file.videoPos;
  return true;
}

bool AviIndex_FindKeyEntry(AviIndexFile& file, std::int64_t seconds, std::uint32_t* offset) {
  const std::int64_t start = file.StartSeconds(), stop = file.StopSeconds();
  const std::size_t count = file.video.size();
  if (seconds < start || seconds > stop || stop <= start || count == 0) return false;
  const std::size_t i = std::size_t((seconds - start) * std::int64_t(count) / (stop - start));
  auto isKey = [&](std::size_t j) { return file.video[j].flags != 0 && file.video[j].offset > 0; };
  std::size_t found = count;
  for (std::size_t j = i; j < count; ++j) {
    if (isKey(j)) {
      found = j;
      break;
    }
  }
  // A seek into the last group of pictures still has to land on a picture.
  for (std::size_t j = std::min(i, count); found == count && j-- > 0;) {
    if (isKey(j)) found = j;
  }
  if (found == count) return false;
  file.videoPos = found;
  if (offset) *offset = file.video[found].offset;
  return true;
}

// --- MoviReader ----------------------------------------------------------------------------------

int MoviReader_Open(const std::string& path, const AviIndexFile& index, MoviReader* reader) {
  if (!reader->file.Open(path)) return -2;
  // A recording smaller than the block never fills more of it than its own size.
  const auto blockSize = std::size_t(std::clamp<std::int64_t>(index.fileSize, kSliceSize, kMoviBlockSize));
  if (!reader->block || reader->blockSize < blockSize) {
    reader->block = std::make_unique_for_overwrite<std::uint8_t[]>(blockSize);
    reader->blockSize = blockSize;
  }
  reader->blockOffset = 0;
  reader->blockFill = 0;
  reader->moviOffset = index.moviOffset;
  reader->moviSize = index.moviSize;
  // Scanning starts behind "LIST", size and "movi": the size bytes could look like a chunk id.
  MoviReader_Seek(reader, index.moviOffset + 12);
  return 0;
}

void MoviReader_Seek(MoviReader* reader, std::int64_t offset) {
  reader->consumed = offset;
  reader->fill = reader->pos = 0;
  reader->state = MoviReader::State::Scan;
  reader->lengthBytes = 0;
}

namespace {

// Copies `size` bytes at `offset` through the block; the count copied (short at the end of the
// file), -1 on a read error. Payloads of half a block or more are read straight into place.
std::int64_t ReadThrough(MoviReader* r, std::uint8_t* dest, std::size_t size, std::int64_t offset) {
  if (!r->block || size >= r->blockSize / 2) return r->file.ReadAt(dest, size, offset);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t at = offset + std::int64_t(done);
    if (at < r->blockOffset || at >= r->blockOffset + std::int64_t(r->blockFill)) {
      const std::int64_t got = r->file.ReadAt(r->block.get(), r->blockSize, at);
      if (got <= 0) {
        r->blockFill = 0;
        return done ? std::int64_t(done) : got;
      }
      r->blockOffset = at;
      r->blockFill = std::size_t(got);
    }
    const std::size_t from = std::size_t(at - r->blockOffset);
    const std::size_t n = std::min(size - done, r->blockFill - from);
    std::memcpy(dest + done, r->block.get() + from, n);
    done += n;
  }
  return std::int64_t(done);
}

// 1 when a slice was read, 0 at the end of the media list, -2 when nothing could be read.
int Refill(MoviReader* r) {
  const std::int64_t left = r->End() - r->consumed;
  if (left <= 0) return 0;
  const std::size_t want = std::size_t(std::min<std::int64_t>(left, kSliceSize));
  const std::int64_t got = ReadThrough(r, r->slice, want, r->consumed);
  if (got <= 0) return -2;
  r->fill = std::size_t(got);
  r->pos = 0;
  r->consumed += got;
  return 1;
}

// Copies a payload of `length` bytes to `place(length)`: the rest of the slice, then straight from the
// file. A payload cut off by the end of the media list is not copied at all. One cut off by the end of
// the file (a recording still being copied) is read again from its header next time, so that it comes
// whole once it has arrived instead of being skipped.
template <class Place>
int CopyPayload(MoviReader* r, std::int64_t headerAt, std::uint32_t length, Place place) {
  const std::size_t fromSlice = std::min<std::size_t>(r->fill - r->pos, length);
  const std::size_t rest = length - fromSlice;
  if (rest > 0 && r->consumed + std::int64_t(rest) > r->End()) {
    r->pos += fromSlice;
    r->consumed = r->End();
    return 0;
  }
  std::uint8_t* dest = place(length);
  std::memcpy(dest, r->slice + r->pos, fromSlice);
  r->pos += fromSlice;
  if (rest == 0) return int(length);
  const std::int64_t got = ReadThrough(r, dest + fromSlice, rest, r->consumed);
  if (got != std::int64_t(rest)) {
    // A read error inside the file passes the chunk over, as a damaged one is.
    const std::int64_t size = r->file.Size();
    if (size >= 0 && size < r->consumed + std::int64_t(rest)) MoviReader_Seek(r, headerAt);
    return -2;
  }
  r->consumed += got;
  return int(length);
}

template <class Place>
int NextChunk(MoviReader* r, std::size_t capacity, MoviChunk* type, Place place) {
  using S = MoviReader::State;
  capacity = std::min<std::size_t>(capacity, INT32_MAX);
  for (;;) {
    if (r->pos >= r->fill) {
      const int rc = Refill(r);
      if (rc <= 0) return rc;
    }
    const std::uint8_t b = r->slice[r->pos++];
    switch (r->state) {
      case S::Scan:
        if (b == '0') r->state = S::Channel;
        break;
      case S::Channel:
        r->channel = b - '0';
        r->state = S::Kind;
        break;
      case S::Kind:
        if (b == 'd') {
          r->state = S::Video;
        } else if (b == 't') {
          r->state = S::Text;
        } else if (b == 'w') {
          r->state = S::Audio;
        } else if (!(b == '0' && r->channel == 0)) {
          r->state = S::Scan;
        }
        break;
      case S::Video:
      case S::Text:
      case S::Audio: {
        const bool match = (r->state == S::Video && (b == 'c' || b == 'b')) ||
                           (r->state == S::Text && b == 'x') || (r->state == S::Audio && b == 'b');
        if (!match) {
          r->state = S::Scan;
          break;
        }
        r->chunkType = r->state == S::Video ? MoviChunk::Video
                       : r->state == S::Text ? MoviChunk::Info
                                             : MoviChunk::Audio;
        r->state = S::Length;
        r->length = 0;
        r->lengthBytes = 0;
        break;
      }
      case S::Length:
        r->length |= std::uint32_t(b) << (8 * r->lengthBytes);
        if (++r->lengthBytes < 4) break;
        r->state = S::Scan;
        if (r->length > capacity) return -1;
        if (r->length == 0) return 0;
        if (type) *type = r->chunkType;
        return CopyPayload(r, r->consumed - std::int64_t(r->fill) + std::int64_t(r->pos) - 8, r->length, place);
    }
  }
}

}  // namespace

int MoviReader_Next(MoviReader* r, std::uint8_t* dest, std::size_t capacity, MoviChunk* type) {
  return NextChunk(r, capacity, type, [dest](std::uint32_t) { return dest; });
}

int MoviReader_Next(MoviReader* r, std::vector<std::uint8_t>& dest, std::size_t capacity, MoviChunk* type) {
  return NextChunk(r, capacity, type, [&dest](std::uint32_t length) {
    if (dest.size() < length) dest.resize(length);
    return dest.data();
  });
}

}  // namespace reader
