// The sources of an export or an extraction: one recording read through a reader plug-in
// (CSrcReader), and CSrcFile, which steps through it frame by frame, decoding or copying the video
// and handing audio and information frames to a callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/BrinnApi.h"

namespace kestra {

class CVDEC;

// One recording opened through a reader plug-in. Missing entry points answer 1.
class CSrcReader {
 public:
  virtual ~CSrcReader() = default;
  virtual int GetFileInfo(RecFileInfo* info) = 0;
  virtual int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockSize, std::int32_t* audioCodec,
                            std::int32_t* codecParam) = 0;
  // The video codec number, 0 when the plug-in does not tell.
  virtual int GetVideoDecode() = 0;
  virtual int SeekBegin() = 0;
  virtual int SeekIFrame(std::int64_t timeUs) = 0;
  virtual int ReadFrame(FrameRecord* frame, FrameRecord* request) = 0;
  // File name of the plug-in module that reads the recording.
  virtual std::string ModuleFileName() const = 0;
};

// The BRINN_FE entry points a reader needs, as bound from one plug-in module.
struct BrinnFileEntries {
  PFN_BRINN_FEOpenFile open = nullptr;
  PFN_BRINN_FECloseFile close = nullptr;
  PFN_BRINN_FEGetWaveFormat getWaveFormat = nullptr;
  PFN_BRINN_FEGetFileInfo getFileInfo = nullptr;
  PFN_BRINN_FEGetVideoDecode getVideoDecode = nullptr;
  PFN_BRINN_FESeekBegin seekBegin = nullptr;
  PFN_BRINN_FEReadFrame readFrame = nullptr;
  PFN_BRINN_FESeekIFrame seekIFrame = nullptr;
};

// Opens a file through the entries: the reader, or null with *result set to the plug-in's answer
// (1 when it has no open entry). The entries must outlive the reader.
std::unique_ptr<CSrcReader> OpenBrinnFile(const BrinnFileEntries& entries, const std::string& moduleFileName,
                                          const char* path, int channel, PasswordEntry* passwords, int count,
                                          int checkFlag, int* result);

// How sources reach the reader plug-ins: the library routes each open through its plug-in manager.
// Null reader and *result set on failure (left untouched when the plug-in is unknown).
using SrcOpener = std::function<std::unique_ptr<CSrcReader>(const char* pluginName, const char* path, int channel,
                                                            PasswordEntry* passwords, int count, int checkFlag,
                                                            int* result)>;
void SetSrcOpener(SrcOpener opener);
SrcOpener GetSrcOpener();

// The frame callback of a source: audio (2) and information (3) frames.
typedef void (*SrcFrameCallBack)(int type, const std::uint8_t* data, int length, std::int64_t timeUs, void* user);

class CSrcFile {
 public:
  CSrcFile();
  virtual ~CSrcFile();
  CSrcFile(const CSrcFile&) = delete;
  CSrcFile& operator=(const CSrcFile&) = delete;

  // 0, or the opener's result (2 when a password is needed).
  int Open(const char* pluginName, const char* path, int channel, bool decode, PasswordEntry* passwords,
           int passwordCount);
  // 1 when some record was taken: a video frame decoded or copied, or a frame passed on.
  int ReadStep(bool decode);
  void ReadUntilFrame(bool decode);
  // Seeks put an ended source back into play.
  void SeekTo(std::int64_t ms);
  void SeekNear(std::int64_t timeUs);
  void SetEnd(std::int64_t ms);
  void SetFrameCallBack(SrcFrameCallBack callback, void* user) {
    callback_ = callback;
    callbackUser_ = user;
  }

  CSrcReader* Reader() const { return reader_.get(); }
  bool Ended() const { return ended_; }
  std::int64_t StartUs() const { return startUs_; }
  std::int64_t StopUs() const { return stopUs_; }
  std::int64_t CurrentUs() const { return currentUs_; }
  // A video frame was taken since the source was opened or last sought.
  bool TookVideo() const { return tookVideo_; }
  // The recording holds pictures (known from the open, which reads up to the first one).
  bool HasVideo() const { return hasVideo_; }
  std::int32_t LengthMs() const { return lengthMs_; }
  int FrameRate() const { return frameRate_; }
  int VideoCodec() const { return videoCodec_; }
  bool HasDecoder() const { return decoder_ != nullptr; }
  // Size of the last decoded picture (0 before the first).
  int Width() const { return pictureWidth_; }
  int Height() const { return pictureHeight_; }
  // The last decoded picture, Y then U then V, tightly packed at Width() x Height().
  const std::uint8_t* Picture() const { return picture_.empty() ? nullptr : picture_.data(); }
  // The last copied video frame.
  const std::uint8_t* Frame() const { return frame_.data(); }
  std::size_t FrameLength() const { return frameLength_; }
  bool FrameKey() const { return frameKey_; }

 private:
  void Close();
  void TakeRecord(const FrameRecord& record, bool decode, bool* videoTaken, bool* taken);
  static void OnPicture(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                        int width, int height, std::int64_t time, int reserved, void* context);

  std::unique_ptr<CSrcReader> reader_;
  std::unique_ptr<CVDEC> decoder_;
  bool decode_ = false;
  bool ended_ = false;
  bool tookVideo_ = false;
  bool hasVideo_ = false;
  std::int64_t startUs_ = 0;
  std::int64_t stopUs_ = 0;
  std::int64_t currentUs_ = 0;
  std::int64_t endLimitUs_ = 0;  // 0: no limit
  std::int32_t lengthMs_ = 0;
  int frameRate_ = 25;
  int videoCodec_ = 0;
  std::vector<std::uint8_t> frame_;
  std::size_t frameLength_ = 0;
  bool frameKey_ = false;
  std::vector<std::uint8_t> picture_;
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  SrcFrameCallBack callback_ = nullptr;
  void* callbackUser_ = nullptr;
};

}  // namespace kestra
