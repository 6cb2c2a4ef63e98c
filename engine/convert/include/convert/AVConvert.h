// CAVConvert: the export of recordings to one AVI file. Copy mode writes one source's video stream
// unchanged; re-encoding decodes up to ten sources, composes them into a grid and encodes it as
// MPEG-4 Part 2. The audio of one chosen source becomes PCM, its information frames "00tx" chunks.
// The join form exports several files of one channel one after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ThreadBase.h"
#include "convert/AviWriter.h"
#include "convert/SrcFile.h"

namespace kestra {
class CADEC;
class CXvidEncore;
}  // namespace kestra

typedef void(CALLBACK* AVConvertCallBack)(int code, int value, void* user);

class CAVConvert {
 public:
  static constexpr int kMaxSources = 10;
  static constexpr int kPathSlot = 260;
  // Byte of the first path slot that asks for every audio record to be decoded as one block.
  static constexpr int kWholeRecordByte = 255;

  CAVConvert();
  virtual ~CAVConvert();
  CAVConvert(const CAVConvert&) = delete;
  CAVConvert& operator=(const CAVConvert&) = delete;

  // paths: count slots of 260 bytes. An audio source outside 0..count-1 means no audio. 0, the
  // failing source's result, or 1 (bad count, several sources without re-encoding, picture sizes
  // that differ, no encoder).
  int Open(const char* pluginName, const char (*paths)[kPathSlot], const std::int32_t* channels, int count,
           bool reencode, int audioSource, PasswordEntry* passwords, int passwordCount, int* widths, int* heights);
  int OpenJoin(const char* pluginName, const char (*paths)[kPathSlot], int channel, int count, bool reencode,
               PasswordEntry* passwords, int passwordCount);
  void SetCallBack(void* user, AVConvertCallBack callback);
  // 0, or 1 when an export is running, there are no sources, the output cannot be created or the
  // thread cannot start. Every run starts over from the sources' start of range.
  int Start(std::int32_t startMs, std::int32_t endMs, const char* outputPath, std::int32_t largestGapMs);
  // Ends a running export and completes its file. 0; 1 when called from the conversion thread itself,
  // or when the file could not be written (it is removed then).
  int Stop();
  int Close();

  int SourceCount() const { return static_cast<int>(sources_.size()); }
  int Master() const { return master_; }
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  int OutWidth() const { return outWidth_; }
  int OutHeight() const { return outHeight_; }
  int HighestFrameRate() const { return highestRate_; }
  const char* Compressor() const { return compressor_; }

  // The step arithmetic, kept apart so its rules can be checked on their own.
  struct FrameSteps {
    int frames;
    std::int64_t remainderMs;
  };
  static FrameSteps FramesToWrite(std::int64_t advanceMs, std::int64_t remainderMs, int intervalMs, bool join);
  // The rate the header keeps after measuring `frames` over `seconds` (below one second nothing
  // is measured).
  static double CorrectedRate(double nominal, std::uint32_t frames, double seconds);

 private:
  static DWORD ConvertProcess(void* user);
  static void CALLBACK AudioRoutine(int type, const std::uint8_t* data, int length, std::int64_t timeUs, void* user);
  void OnAudio(int type, const std::uint8_t* data, int length);
  void WriteSound(const std::uint8_t* data, std::int64_t length);
  bool SoundInRange() const;
  int Step();
  void Compose();
  void WriteVideo();
  std::int64_t MediaMs() const;
  int Percentage(std::int64_t mediaMs) const;
  void MarkFrame(std::int64_t timeUs);
  void CloseSegment();
  void CorrectFrameRate();
  int FinishOutput();
  int OpenNext();
  void SetLayout(int count, int width, int height);
  int PrepareOutput();
  void CloseSources();
  void Report(int code, int value);

  // Sources and their clock.
  std::vector<std::unique_ptr<kestra::CSrcFile>> sources_;
  int master_ = 0;
  int audioSource_ = -1;
  std::int64_t earliestStartUs_ = 0;
  std::int64_t stopUs_ = 0;
  int highestRate_ = 0;
  bool reencode_ = false;
  bool mp4_ = false;
  bool wholeRecord_ = false;
  char compressor_[5] = "h264";

  // Output picture.
  int sourceWidth_ = 0;
  int sourceHeight_ = 0;
  int outWidth_ = 0;
  int outHeight_ = 0;
  int rows_ = 1;
  int columns_ = 1;
  std::vector<std::uint8_t> composed_;
  std::vector<std::uint8_t> encoded_;
  std::unique_ptr<kestra::CXvidEncore> encoder_;

  // Step state.
  std::int64_t previousMasterUs_ = 0;
  std::int64_t remainderMs_ = 0;
  int intervalMs_ = 40;
  std::int32_t startMs_ = 0;
  std::int32_t endMs_ = 0;
  std::int32_t largestGapMs_ = 0;
  int percentage_ = 0;
  std::int64_t mediaMs_ = 0;
  bool primed_ = false;
  bool used_ = false;  // a run has read the sources
  // The span the written frames cover: closed segments, and the first and last frame of the open one
  // (-1: none yet).
  std::int64_t coveredUs_ = 0;
  std::int64_t segmentFirstUs_ = -1;
  std::int64_t segmentLastUs_ = 0;

  // Join state.
  bool join_ = false;
  std::string pluginName_;
  std::vector<std::string> sourcePaths_;  // of the files opened by Open
  std::vector<std::string> joinPaths_;
  std::vector<std::string> pendingPaths_;
  std::int32_t joinChannel_ = 0;
  std::vector<PasswordEntry> passwords_;
  int fileCount_ = 0;
  int filesOpened_ = 0;
  bool endSet_ = false;

  // Audio.
  std::unique_ptr<kestra::CADEC> audioDecoder_;
  bool audioTried_ = false;
  bool pcm_ = false;
  std::int32_t audioCodec_ = 0;
  std::int32_t audioParam_ = 0;
  std::int64_t audioBytesPerSecond_ = 0;
  std::vector<std::int16_t> pcmBuffer_;
  // Without pictures the sound is the only clock: its bytes from the file's start (decoded, as written)
  // place it in the range [soundFrom_, soundTo_).
  bool soundTimed_ = false;
  bool soundDone_ = false;
  std::uint64_t soundAt_ = 0;
  std::uint64_t soundFrom_ = 0;
  std::uint64_t soundTo_ = 0;

  std::unique_ptr<kestra::CAviWriter> writer_;
  std::string outputPath_;
  CThreadBase thread_;
  // Set by Start, cleared by the thread as its last step: until then the thread owns the writer.
  std::atomic<bool> running_{false};
  // The run has reported its end: its thread only returns from here on, and a new Start joins it.
  std::atomic<bool> runEnded_{false};
  AVConvertCallBack callback_ = nullptr;
  void* callbackUser_ = nullptr;
};
