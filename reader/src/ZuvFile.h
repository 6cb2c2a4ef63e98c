// The file object behind every handle of libbrinn_zuv: opens one recorder file, works out its file
// information and audio format, gates encrypted recordings by password and delivers frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/MutexLock.h"
#include "reader/BrinnApi.h"
#include "reader/RecFormat.h"

namespace reader {

constexpr std::size_t kFrameCapacity = 1024000;

class CRecFile {
 public:
  CRecFile();
  virtual ~CRecFile() = default;
  CRecFile(const CRecFile&) = delete;
  CRecFile& operator=(const CRecFile&) = delete;

  virtual int Open(const char* path, int channel, const PasswordEntry* list, int count, int checkFlag) = 0;
  virtual int Close() = 0;
  virtual int SeekBegin() = 0;
  virtual int ReadFrame(FrameRecord* out, const FrameRecord* request) = 0;
  virtual int SeekIFrame(std::int64_t timeUs) = 0;
  virtual int NextIFrame(FrameRecord* out, const FrameRecord* request) = 0;
  virtual int PrevIFrame(FrameRecord* out, const FrameRecord* request) = 0;
  // Nothing in the system calls these two; they keep the interface whole.
  virtual int SetAudioFormat(int codec, int channels, int rate, int bits);
  virtual int GetVideoCodec(int* out);

  int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* codec,
                    std::int32_t* param) const;
  void GetFileInfo(RecFileInfo* out) const { *out = info_; }
  int GetTerminalInfo(TerminalInfo* out) const;
  int GetIoName(IoNameInfo* out) const;

 protected:
  void SetPcm(int channels, int rate, int bits);
  void Recompute();

  CMutexLock lock_;
  std::string path_;
  RecFileInfo info_{};
  bool terminalValid_ = false;
  TerminalInfo terminal_{};
  bool ioNameValid_ = false;
  IoNameInfo ioName_{};
  WAVEFORMATEX wave_{};
  std::int32_t blockBytes_ = 4096;
  std::int32_t audioCodec_ = 5;
  std::int32_t codecParam_ = 3;
};

class CFileAviZuv : public CRecFile {
 public:
  // `fieldKey` deciphers the key field of the record-information block.
  explicit CFileAviZuv(const DesKey& fieldKey);
  ~CFileAviZuv() override;

  int Open(const char* path, int channel, const PasswordEntry* list, int count, int checkFlag) override;
  int Close() override;
  int SeekBegin() override;
  int ReadFrame(FrameRecord* out, const FrameRecord* request) override;
  int SeekIFrame(std::int64_t timeUs) override;
  int NextIFrame(FrameRecord* out, const FrameRecord* request) override;
  int PrevIFrame(FrameRecord* out, const FrameRecord* request) override;

 private:
  int ReadChunk(FrameRecord* out, int wantedChannel, bool cutDelimiter);
  int ReadInfoOnly(FrameRecord* out);
  void CompleteVideo(FrameRecord* out, std::uint32_t length, bool cutDelimiter);
  void CompleteInfo(FrameRecord* out, std::uint32_t length);
  void DetectAudioFormat();
  std::int64_t TimeOfEntry(std::uint64_t position) const;
  std::int64_t TimeOfOffset(std::int64_t chunkOffset) const;
  std::int64_t TimeOfInfoEntry(std::uint64_t position) const;
  // The time of the information chunk at the offset, in a recording without video entries.
  std::int64_t TimeOfInfoChunk(std::int64_t chunkOffset) const;
  bool SeekInfoEntry(std::int64_t timeUs);
  bool SeekToEntry(std::size_t position);
  void Rewind();
  void SeekMediaStart(std::int64_t timeUs);

  DesKey fieldKey_;
  DesKey frameKey_{};
  std::unique_ptr<AviIndexFile> index_;
  std::unique_ptr<MoviReader> movi_;
  std::vector<std::uint8_t> frame_;  // grows to the largest chunk read
  InfoFrame infoFrame_{};
  std::int64_t currentUs_ = 0;
  bool encrypted_ = false;
};

// ---- Payload inspection ---------------------------------------------------------------------------

// Low five bits of byte `at`, or -1 when the payload is shorter.
int NalTypeAt(const std::uint8_t* data, std::size_t length, std::size_t at);
// The key flag of a video frame that has no index entry, read from its payload.
bool PayloadIsKeyFrame(const std::uint8_t* data, std::size_t length, int videoCodec);

// ---- Information frames ---------------------------------------------------------------------------

// Degrees from an NMEA "dddmm.mmmm" value; 0 for text that is no usable number.
double NmeaToDegrees(std::string_view text);
// True when the payload is already a binary InfoFrame (the engine's export writes those).
bool IsBinaryInfoFrame(const std::uint8_t* data, std::size_t length);
// Turns an information payload into an InfoFrame; its length.
std::uint32_t BuildInfoFrame(const std::uint8_t* text, std::size_t length, InfoFrame* out);

}  // namespace reader
