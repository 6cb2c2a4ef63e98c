/*
 * Writes an AVI file through a descriptor: a fixed header area, then chunks appended at position_,
 * then the index. OpenOutput claims and empties the file, and SetVideo and SetAudio write a
 * provisional header. Video, sound and info all go through WriteChunk, which appends the data and
 * remembers an index entry in memory. CloseOutput writes that index and replaces the provisional
 * header with the real sizes and counts, while Discard gives the export up and removes its file.
 */
#include "convert/AviWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

#include "base/FileUtil.h"
#include "compat/Path.h"

namespace kestra {

namespace {

// Fills the RIFF and media list sizes until CloseOutput knows the real ones.
constexpr std::uint32_t kProvisionalLength = 0xFEFFF003u;
constexpr std::uint32_t kAudioFlagsClosed = 0x15679832u;
// The list header takes 12 bytes from here, so the media data starts at 2048.
constexpr std::uint32_t kMoviListAt = 2036;

// Puts the first letter in the lowest byte, so a little-endian write gives the letters in reading
// order. The text must hold at least four characters.
std::uint32_t FourCC(const char* text) {
  std::uint32_t code = 0;
  for (int i = 0; i < 4; ++i) code |= std::uint32_t(std::uint8_t(text[i])) << (8 * i);
  return code;
}

// Little-endian appends into the header area.
class Header {
 public:
  explicit Header(std::size_t size) : bytes_(size, 0) {}
  void Id(const char* fourcc) { U32(FourCC(fourcc)); }
  void U32(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) bytes_[at_++] = std::uint8_t(x >> (8 * i));
  }
  void U16(std::uint16_t x) {
    bytes_[at_++] = std::uint8_t(x);
    bytes_[at_++] = std::uint8_t(x >> 8);
  }
  // The buffer starts zeroed, so skipped fields read as zero.
  void Skip(std::size_t n) { at_ += n; }
  std::size_t At() const { return at_; }
  std::vector<std::uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

std::uint32_t RoundedRate(double value) {
  return static_cast<std::uint32_t>(std::floor(value + 0.5));
}

}  // namespace

std::unique_ptr<CAviWriter> CAviWriter::OpenOutput(const std::string& path, int* error) {
  int unused = 0;
  int& code = error ? *error : unused;
  // Never waits on a FIFO under the name, and empties the file only once it holds the file's lock: an
  // export another writer (of this process or another) is making keeps its file, and this one is refused.
  // Through a link the export is its target, which a discard removes (not the link, leaving half a file).
  const std::string target = compat::ResolveLinks(path);
  const int fd = OpenFileForRewrite(target.c_str(), 0666);
  if (fd < 0) {
    code = kCannotOpen;
    return nullptr;
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0) {
    ::close(fd);
    code = kCannotOpen;
    return nullptr;
  }
  // No writer owns the descriptor if the allocation fails, so that branch has to close it and
  // remove the file itself.
  std::unique_ptr<CAviWriter> writer(new (std::nothrow) CAviWriter(fd, target));
  if (!writer) {
    ::close(fd);
    ::unlink(target.c_str());
    code = kNoMemory;
    return nullptr;
  }
  // The identity of the opened file, which Discard compares before it removes anything.
  writer->device_ = held.st_dev;
  writer->inode_ = held.st_ino;
  std::vector<std::uint8_t> zeros(kHeaderArea, 0);
  iovec part{zeros.data(), zeros.size()};
  if (!writer->WriteAllAt(&part, 1, 0)) {
    writer->Discard();
    code = kWriteFailed;
    return nullptr;
  }
  code = kNoError;
  return writer;
}

// Only closes the descriptor: without CloseOutput or Discard the file stays on disk with its
// provisional header.
CAviWriter::~CAviWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Removes the file only if the name still leads to the same device and inode, so another file put
// there meanwhile survives. It works by path and therefore also after CloseOutput has closed the
// descriptor; a second call removes nothing.
void CAviWriter::Discard() {
  struct stat named {};
  if (!discarded_ && ::stat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  discarded_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  index_.clear();
  index_.shrink_to_fit();
}

// Keeps the first system error, since later ones are often its consequences. A number of 0 becomes
// EIO, so SystemError cannot read as success after a failure.
int CAviWriter::FailSystem(int error, int number) {
  if (systemError_ == 0) systemError_ = number != 0 ? number : EIO;
  return Fail(error);
}

// Writes all parts at the offset, continuing after short writes. The parts are copied because the
// loop advances them: if 50 bytes of an 8-byte and a 100-byte part are written, the first is done
// and the second continues at byte 42.
bool CAviWriter::WriteAllAt(const iovec* parts, int count, std::uint64_t offset) {
  iovec local[3];
  if (count > 3) return false;
  std::memcpy(local, parts, sizeof(iovec) * count);
  iovec* v = local;
  while (count > 0) {
    const ssize_t n = ::pwritev(fd_, v, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this, a write that makes no progress would repeat forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    offset += static_cast<std::uint64_t>(n);
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<std::uint8_t*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

int CAviWriter::SetVideo(int width, int height, double frameRate, const char* compressor) {
  if (fd_ < 0) return Fail(kWriteFailed);
  width_ = width;
  height_ = height;
  frameRate_ = frameRate;
  compressor_ = 0;
  // No compressor, or a name beginning with RGB, leaves the tag at zero; a tag shorter than four
  // letters is padded with zeros.
  if (compressor && std::strncmp(compressor, "RGB", 3) != 0) {
    char code[4] = {};
    for (int i = 0; i < 4 && compressor[i]; ++i) code[i] = compressor[i];
    compressor_ = FourCC(code);
  }
  return WriteProvisionalHeader();
}

int CAviWriter::SetAudio(int channels, int sampleRate, int bits, int format, int bitRate) {
  if (fd_ < 0) return Fail(kWriteFailed);
  if (static_cast<int>(tracks_.size()) >= kMaxAudioTracks) return -1;
  AudioTrack track;
  track.format = format;
  track.channels = channels;
  track.sampleRate = sampleRate;
  track.bits = bits;
  track.bitRate = bitRate;
  tracks_.push_back(track);
  // WriteAudio now writes to this new track.
  selected_ = static_cast<int>(tracks_.size()) - 1;
  return WriteProvisionalHeader();
}

int CAviWriter::WriteVideo(const std::uint8_t* data, std::int64_t length, bool key) {
  // 0x10 is the AVI index flag for a key frame. Only stored chunks are counted, so the frame total
  // matches the file.
  const int rc = WriteChunk("00dc", data, length, key ? 0x10 : 0);
  if (rc == 0) ++videoFrames_;
  return rc;
}

int CAviWriter::WriteAudio(const std::uint8_t* data, std::int64_t length) {
  if (tracks_.empty()) return Fail(kWriteFailed);
  // Stream 0 is the video, so the first sound track writes "01wb" chunks.
  const char id[4] = {'0', static_cast<char>('1' + selected_), 'w', 'b'};
  const int rc = WriteChunk(id, data, length, 0);
  if (rc == 0) tracks_[selected_].bytes += static_cast<std::uint64_t>(length);
  return rc;
}

int CAviWriter::WriteInfo(const std::uint8_t* data, std::int64_t length) {
  return WriteChunk("00tx", data, length, 0);
}

// Appends an 8-byte chunk header, the data and, for an odd length, one zero byte, since RIFF
// chunks start at even offsets. On failure neither position_ nor the index moves.
int CAviWriter::WriteChunk(const char id[4], const std::uint8_t* data, std::int64_t length, std::uint32_t flags) {
  if (fd_ < 0 || length < 0 || (length > 0 && !data)) return Fail(kWriteFailed);
  // Counted in 64 bits, so a huge length cannot wrap past the check.
  const std::uint64_t need = position_ + std::uint64_t(index_.size() + 1) * 16 + std::uint64_t(length) + 32;
  if (need > kSizeLimitBytes) return Fail(kSizeLimit);
  // Room for the entry is secured before the write, so push_back cannot fail once the chunk is on
  // disk.
  if (index_.size() == index_.capacity()) {
    try {
      index_.reserve(index_.size() + 4096);
    } catch (const std::bad_alloc&) {
      return FailSystem(kNoMemory, ENOMEM);
    }
  }
  std::uint8_t head[8];
  std::memcpy(head, id, 4);
  const auto len32 = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) head[4 + i] = std::uint8_t(len32 >> (8 * i));
  std::uint8_t pad = 0;
  iovec parts[3] = {{head, 8}, {const_cast<std::uint8_t*>(data), static_cast<std::size_t>(length)}, {&pad, 1}};
  const int count = (length & 1) ? 3 : 2;
  if (!WriteAllAt(parts, count, position_)) {
    // The position stays before the chunk; the next chunk or the close overwrites what was written.
    return FailSystem(kWriteFailed, errno);
  }
  IndexEntry entry;
  std::memcpy(entry.id, id, 4);
  entry.flags = flags;
  // Counted from the start of the file, not from the media list.
  entry.offset = static_cast<std::uint32_t>(position_);
  entry.length = len32;
  index_.push_back(entry);
  if (len32 > largestChunk_) largestChunk_ = len32;
  position_ += 8 + std::uint64_t(length) + std::uint64_t(length & 1);
  return 0;
}

// Builds the whole header area in memory. The provisional form has placeholder sizes and a zero
// frame count; the final form takes them from position_ and the counters.
std::vector<std::uint8_t> CAviWriter::BuildHeader(bool final, bool indexWritten) const {
  // The main header and the video stream end at byte 212, and each sound stream adds 100: two
  // tracks end at 412. A change to the fields below must change these numbers and the list sizes
  // too.
  const std::uint32_t streamsEnd = 212 + 100 * static_cast<std::uint32_t>(tracks_.size());
  const bool rateUsable = frameRate_ >= 0.001;
  Header h(kHeaderArea);
  h.Id("RIFF");
  // The size leaves out the 8 bytes of the RIFF header itself, which happen to cancel the 8 bytes
  // of the index header.
  h.U32(final ? static_cast<std::uint32_t>(position_ + 8 + index_.size() * 16 - 8) : kProvisionalLength);
  h.Id("AVI ");
  h.Id("LIST");
  h.U32(streamsEnd - 20);
  h.Id("hdrl");
  h.Id("avih");
  h.U32(56);
  h.U32(rateUsable ? RoundedRate(1000000.0 / frameRate_) : 0);
  h.U32(0);
  h.U32(0);
  // 0x10 says that the file has an index and 0x100 that it is interleaved; a lost index drops the
  // first.
  h.U32(final && !indexWritten ? 0x100 : 0x110);
  h.U32(final ? videoFrames_ : 0);
  h.U32(0);
  h.U32(static_cast<std::uint32_t>(tracks_.size()) + 1);
  h.U32(0);
  h.U32(static_cast<std::uint32_t>(width_));
  h.U32(static_cast<std::uint32_t>(height_));
  // These four fields are reserved in the AVI header; the last three carry the whole frame rate
  // and the recording's start and end seconds.
  h.U32(0);
  h.U32(final && frameRate_ > 0 ? static_cast<std::uint32_t>(frameRate_) : 0);
  h.U32(final ? startSecond_ : 0);
  h.U32(final ? endSecond_ : 0);

  h.Id("LIST");
  h.U32(116);
  h.Id("strl");
  h.Id("strh");
  h.U32(56);
  h.Id("vids");
  h.U32(compressor_);
  h.Skip(12);
  // The rate is a fraction over 1000000, so 12.5 frames per second is kept exactly as 12500000.
  h.U32(1000000);
  h.U32(rateUsable ? RoundedRate(frameRate_ * 1000000.0) : 0);
  h.U32(0);
  h.U32(final ? videoFrames_ : 0);
  h.U32(0);
  h.U32(0xFFFFFFFFu);
  h.U32(0);
  h.Skip(8);
  h.Id("strf");
  h.U32(40);
  h.U32(40);
  h.U32(static_cast<std::uint32_t>(width_));
  h.U32(static_cast<std::uint32_t>(height_));
  h.U16(1);
  h.U16(24);
  h.U32(compressor_);
  h.U32(static_cast<std::uint32_t>(std::uint64_t(width_) * std::uint64_t(height_) * 3));
  h.Skip(16);

  for (const AudioTrack& t : tracks_) {
    // The stream's unit is one sample block: its length counts blocks, as the index's bytes do over the
    // block size, so readers find as many samples as were written.
    const std::uint32_t s = std::max<std::uint32_t>(1, std::uint32_t(t.BlockAlign()));
    h.Id("LIST");
    h.U32(92);
    h.Id("strl");
    h.Id("strh");
    h.U32(56);
    h.Id("auds");
    h.U32(0);
    h.U32(final ? kAudioFlagsClosed : 0);
    h.U32(final ? audioBlockSize_ : 0);
    h.U32(0);
    h.U32(s);
    h.U32(static_cast<std::uint32_t>(t.bitRate) / 8);
    h.U32(0);
    h.U32(static_cast<std::uint32_t>(t.bytes / s));
    h.U32(0);
    h.U32(0xFFFFFFFFu);
    h.U32(s);
    h.Skip(8);
    h.Id("strf");
    h.U32(16);
    h.U16(static_cast<std::uint16_t>(t.format));
    h.U16(static_cast<std::uint16_t>(t.channels));
    h.U32(static_cast<std::uint32_t>(t.sampleRate));
    h.U32(static_cast<std::uint32_t>(t.bitRate) / 8);
    h.U16(static_cast<std::uint16_t>(s));
    h.U16(static_cast<std::uint16_t>(t.bits));
  }

  if (final) {
    h.Id("LIST");
    h.U32(76);
    h.Id("INFO");
    h.Id("ISFT");
    h.U32(64);
    h.Skip(64);
  }
  h.Id("JUNK");
  // Pads up to the media list, whatever the streams took. With one sound track the final header
  // reaches byte 400 here, so the padding is 2036 - 4 - 400 = 1632.
  h.U32(kMoviListAt - 4 - static_cast<std::uint32_t>(h.At()));
  h.Skip(kMoviListAt - h.At());
  h.Id("LIST");
  h.U32(final ? static_cast<std::uint32_t>(position_ - 2044) : kProvisionalLength);
  h.Id("movi");
  return std::move(h.Bytes());
}

int CAviWriter::WriteProvisionalHeader() {
  std::vector<std::uint8_t> header = BuildHeader(false, true);
  iovec part{header.data(), header.size()};
  if (!WriteAllAt(&part, 1, 0)) return FailSystem(kHeaderFailed, errno);
  return 0;
}

// Writes the index first and the final header last, then closes the descriptor. Returns 0 or the
// error of the step that failed.
int CAviWriter::CloseOutput() {
  if (fd_ < 0) return Fail(kWriteFailed);
  int rc = 0;
  const std::uint64_t indexAt = position_;
  std::uint8_t head[8] = {'i', 'd', 'x', '1'};
  const auto indexBytes = static_cast<std::uint32_t>(index_.size() * 16);
  for (int i = 0; i < 4; ++i) head[4 + i] = std::uint8_t(indexBytes >> (8 * i));
  // The entries are written straight from memory, so IndexEntry must stay 16 bytes in the AVI
  // field order.
  iovec parts[2] = {{head, 8}, {index_.data(), indexBytes}};
  const bool indexWritten = WriteAllAt(parts, index_.empty() ? 1 : 2, indexAt);
  if (!indexWritten) rc = FailSystem(kIndexFailed, errno);
  // With the index lost the file ends at the media list and the header says so.
  const std::uint64_t end = indexWritten ? indexAt + 8 + indexBytes : indexAt;
  std::vector<std::uint8_t> header = BuildHeader(true, indexWritten);
  // BuildHeader counted the index in the RIFF size, so the field at byte 4 is set again to the
  // shorter end.
  if (!indexWritten) {
    const auto riff = static_cast<std::uint32_t>(end - 8);
    for (int i = 0; i < 4; ++i) header[4 + i] = std::uint8_t(riff >> (8 * i));
  }
  iovec part{header.data(), header.size()};
  // Truncating removes what a failed chunk or index write may have left beyond the end.
  if (!WriteAllAt(&part, 1, 0) || ::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
    rc = FailSystem(kHeaderFailed, errno);
  }
  // Close can still report a failed write, so its result counts unless an earlier error is already
  // held. fd_ is cleared either way, which keeps the destructor from closing it twice.
  if (::close(fd_) != 0 && rc == 0) rc = FailSystem(kWriteFailed, errno);
  fd_ = -1;
  index_.clear();
  index_.shrink_to_fit();
  return rc;
}

}  // namespace kestra
