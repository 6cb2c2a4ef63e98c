// The recorder's AVI-style file: the header and index parser (AviIndexFile) and the chunk stream
// reader over the media list (MoviReader). Both read with positioned reads on their own
// descriptor, so a parsed file and its stream reader never disturb each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace reader {

constexpr std::size_t kSliceSize = 2048;
constexpr std::size_t kMoviBlockSize = 256 * 1024;
constexpr std::size_t kRecordHeaderSize = 16;
constexpr std::size_t kRecordInfoSize = 244;
constexpr std::size_t kMainHeaderKept = 40;

// An 8-byte DES key.
using DesKey = std::array<std::uint8_t, 8>;

// The key that deciphers the key field of the record-information block when no setting names one.
DesKey DefaultKeyFieldKey();

// DES in ECB mode over whole 8-byte blocks; a trailing partial block is left as it is. Weak keys
// are used as given (the recorder does not avoid them).
void DesEcbEncrypt(const DesKey& key, std::uint8_t* data, std::size_t length);
void DesEcbDecrypt(const DesKey& key, std::uint8_t* data, std::size_t length);

// Header byte 7's high nibble, read unsigned everywhere: non-zero means an encrypted recording.
inline std::uint8_t EncryptionNibble(const std::uint8_t* recordHeader) { return recordHeader[7] >> 4; }

// A read-only descriptor with positioned reads.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Reads up to `size` bytes at `offset`, retrying short reads; the count read, -1 on error.
  std::int64_t ReadAt(void* buffer, std::size_t size, std::int64_t offset) const;
  std::int64_t Size() const;
  // Holes, the ranges a file system stores no blocks for, read as zeros. The start of the data at or after
  // `offset` (the size when a hole runs to the end), and the start of the hole at or after it (the size
  // when none follows). Where the file system does not tell, the whole file is data.
  std::int64_t DataFrom(std::int64_t offset) const;
  std::int64_t HoleFrom(std::int64_t offset) const;

 private:
  int fd_ = -1;
};

// One 16-byte entry of the "idx1" chunk.
struct AviIndexEntry {
  char id[4];
  std::uint32_t flags;   // non-zero: key frame; for information entries the preceding video count
  std::uint32_t offset;  // chunk position from the start of the file
  std::uint32_t size;
};
static_assert(sizeof(AviIndexEntry) == 16);

struct AviIndexFile {
  ReadFile file;
  std::int64_t fileSize = 0;
  std::int64_t hdrlOffset = -1, hdrlSize = 0;
  std::int64_t moviOffset = -1, moviSize = 0;
  std::int64_t idx1Offset = -1, idx1Size = 0;
  std::uint8_t recordHeader[kRecordHeaderSize] = {};
  std::uint8_t mainHeader[kMainHeaderKept] = {};
  std::uint8_t videoCodec = 0;  // 0 H.264, 4 H.265
  std::uint8_t recordInfo[kRecordInfoSize] = {};
  std::uint32_t h[3] = {};  // words of the audio stream header
  std::uint32_t w[3] = {};  // words of the audio stream format
  std::uint16_t audioBits = 0;  // bits per sample of the audio stream format; 0 when it has none
  std::vector<AviIndexEntry> video;  // file order
  std::vector<AviIndexEntry> info;   // file order
  std::size_t videoPos = 0;
  std::size_t infoPos = 0;

  // Record-header start and stop, seconds since 1970 (UTC); stop is after start once parsed.
  std::int32_t StartSeconds() const;
  std::int32_t StopSeconds() const;
};

// Parses the file; null when it is not a usable recording. `key` deciphers the key field.
std::unique_ptr<AviIndexFile> AviIndex_Open(const std::string& path, const DesKey& key);
void AviIndex_Close(std::unique_ptr<AviIndexFile>& file);
void AviIndex_GetRecordInfo(const AviIndexFile& file, std::uint8_t header[kRecordHeaderSize],
                            std::uint8_t block[kRecordInfoSize]);
void AviIndex_GetAudioWords(const AviIndexFile& file, std::uint32_t h[3], std::uint32_t w[3]);
// Bits per sample that the audio stream format states, 0 when it is too short to state them.
int AviIndex_GetAudioBits(const AviIndexFile& file);
int AviIndex_GetVideoCodec(const AviIndexFile& file);
// The video entry at the read position, which then advances; false past the last entry.
bool AviIndex_NextEntry(AviIndexFile& file, AviIndexEntry* entry);
// Places the read position at the key frame at or after the time (seconds since 1970), or at the
// last one before it when none follows; false outside start..stop or without any key entry.
bool AviIndex_FindKeyEntry(AviIndexFile& file, std::int64_t seconds, std::uint32_t* offset);

enum class MoviChunk { Video, Info, Audio };

struct MoviReader {
  enum class State { Scan, Channel, Kind, Video, Text, Audio, Length };

  ReadFile file;
  std::uint8_t slice[kSliceSize];
  std::size_t fill = 0;
  std::size_t pos = 0;
  State state = State::Scan;
  MoviChunk chunkType = MoviChunk::Video;
  int channel = 0;              // channel digit of the current chunk ('0' + channel)
  std::uint32_t length = 0;     // length field being assembled
  int lengthBytes = 0;
  std::int64_t moviOffset = 0;
  std::int64_t moviSize = 0;
  std::int64_t consumed = 0;    // file offset of the next slice
  // Slices and short payloads are served from one large block read, so that reading a recording
  // costs a few system calls per megabyte instead of one or two per chunk.
  std::unique_ptr<std::uint8_t[]> block;
  std::size_t blockSize = 0;
  std::int64_t blockOffset = 0;
  std::size_t blockFill = 0;

  std::int64_t End() const { return moviOffset + 8 + moviSize; }
};

// Places the reader at the start of the media list the parser found. 0, or -2 when the file
// cannot be opened.
int MoviReader_Open(const std::string& path, const AviIndexFile& index, MoviReader* reader);
// Copies the next media chunk's payload. Its length; 0 at the end of the media list or for an
// empty chunk; -1 when the payload exceeds the capacity; -2 when the file cannot be read.
int MoviReader_Next(MoviReader* reader, std::uint8_t* destination, std::size_t capacity, MoviChunk* type);
// The same into a buffer grown to the payload's length as needed (never past `capacity`), so a reader of
// small chunks holds no more than it reads.
int MoviReader_Next(MoviReader* reader, std::vector<std::uint8_t>& destination, std::size_t capacity,
                    MoviChunk* type);
// Restarts the scanner at a file offset; reading still ends at the end of the media list.
void MoviReader_Seek(MoviReader* reader, std::int64_t offset);

}  // namespace reader
