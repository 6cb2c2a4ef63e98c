// CAviWriter: the RIFF AVI file of an export. One video stream ("00dc"), up to eight PCM audio
// tracks ("0<n>wb") and the recording's information frames ("00tx"). A fixed 2048-byte header
// area is kept at the front, chunks are appended behind it, and the index stays in memory until
// CloseOutput writes it together with the final header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct iovec;

namespace kestra {

class CAviWriter {
 public:
  // Last-error codes.
  enum Error {
    kNoError = 0,
    kSizeLimit = 1,
    kCannotOpen = 2,
    kWriteFailed = 4,
    kIndexFailed = 5,
    kHeaderFailed = 6,
    kReadMode = 7,
    kNoMemory = 8,
  };
  static constexpr int kMaxAudioTracks = 8;
  static constexpr std::uint32_t kHeaderArea = 2048;
  // Everything, index and header included, stays below this size.
  static constexpr std::uint64_t kSizeLimitBytes = 0xFEFFF7FFu;

  struct AudioTrack {
    int format = 1;
    int channels = 0;
    int sampleRate = 0;
    int bits = 0;
    int bitRate = 0;  // bits per second
    std::uint64_t bytes = 0;
    int BlockAlign() const { return (bits + 7) / 8 * channels; }
  };

  // Creates or truncates the file and reserves the header area; null with *error set on failure (a
  // path that names no regular file cannot be opened).
  static std::unique_ptr<CAviWriter> OpenOutput(const std::string& path, int* error = nullptr);
  ~CAviWriter();
  CAviWriter(const CAviWriter&) = delete;
  CAviWriter& operator=(const CAviWriter&) = delete;

  // A compressor text beginning "RGB" (or null) stores code 0. 0 or -1.
  int SetVideo(int width, int height, double frameRate, const char* compressor);
  // Adds a track and selects it; a ninth is refused. 0 or -1.
  int SetAudio(int channels, int sampleRate, int bits, int format, int bitRate);
  int WriteVideo(const std::uint8_t* data, std::int64_t length, bool key);
  int WriteAudio(const std::uint8_t* data, std::int64_t length);
  int WriteInfo(const std::uint8_t* data, std::int64_t length);
  // Writes the index and the final header and closes the file; the writer is spent afterwards.
  // 0, or -1 when the index or the header could not be written.
  int CloseOutput();
  // Closes the file (if still open) and removes it, when the path still names it; the writer is spent.
  void Discard();

  void SetRange(std::uint32_t startSecond, std::uint32_t endSecond) {
    startSecond_ = startSecond;
    endSecond_ = endSecond;
  }
  void SetEndSecond(std::uint32_t endSecond) { endSecond_ = endSecond; }
  void SetAudioBlockSize(std::uint32_t blockSize) { audioBlockSize_ = blockSize; }
  void SetFrameRate(double rate) { frameRate_ = rate; }

  double FrameRate() const { return frameRate_; }
  std::uint32_t VideoFrames() const { return videoFrames_; }
  std::uint32_t StartSecond() const { return startSecond_; }
  std::uint32_t EndSecond() const { return endSecond_; }
  std::uint64_t Position() const { return position_; }
  std::size_t IndexEntries() const { return index_.size(); }
  int AudioTracks() const { return static_cast<int>(tracks_.size()); }
  // Bytes of one sample of every channel of the selected audio track, the unit of its length (0 without one).
  int AudioBlockAlign() const { return tracks_.empty() ? 0 : tracks_[selected_].BlockAlign(); }
  // Bytes written to the selected audio track.
  std::uint64_t AudioBytes() const { return tracks_.empty() ? 0 : tracks_[selected_].bytes; }
  int LastError() const { return lastError_; }
  // The system's error number of the first write the file refused (a full disk), 0 while none was.
  int SystemError() const { return systemError_; }
  bool IsOpen() const { return fd_ >= 0; }

 private:
  struct IndexEntry {
    char id[4];
    std::uint32_t flags;
    std::uint32_t offset;
    std::uint32_t length;
  };
  static_assert(sizeof(IndexEntry) == 16);

  CAviWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int WriteChunk(const char id[4], const std::uint8_t* data, std::int64_t length, std::uint32_t flags);
  std::vector<std::uint8_t> BuildHeader(bool final, bool indexWritten) const;
  int WriteProvisionalHeader();
  bool WriteAllAt(const ::iovec* parts, int count, std::uint64_t offset);
  int Fail(int error) {
    lastError_ = error;
    return -1;
  }
  // Keeps the first refusal; a refusal that set no error number counts as an input/output error.
  int FailSystem(int error, int number);

  int fd_ = -1;
  std::string path_;
  // The file as opened, so a removal never takes another file that has come under its name.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  bool discarded_ = false;
  int width_ = 0;
  int height_ = 0;
  double frameRate_ = 0;
  std::uint32_t compressor_ = 0;
  std::uint32_t videoFrames_ = 0;
  std::vector<AudioTrack> tracks_;
  int selected_ = 0;
  std::uint64_t position_ = kHeaderArea;
  std::vector<IndexEntry> index_;
  std::uint32_t largestChunk_ = 0;
  std::uint32_t startSecond_ = 0;
  std::uint32_t endSecond_ = 0;
  std::uint32_t audioBlockSize_ = 0;
  int lastError_ = kNoError;
  int systemError_ = 0;
};

}  // namespace kestra
