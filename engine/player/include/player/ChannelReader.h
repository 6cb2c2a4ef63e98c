// What a channel needs of one recording opened through a reader plug-in, so the players run the same
// over the plug-in manager and over a scripted fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "reader/BrinnApi.h"

namespace kestra {

// The operations of an open plug-in file; each answers the plug-in's result (0 success).
class ChannelReader {
 public:
  virtual ~ChannelReader() = default;

  virtual int Close() = 0;
  virtual int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* audioCodec,
                            std::int32_t* codecParam) = 0;
  virtual int GetFileInfo(RecFileInfo* info) = 0;
  virtual int GetIOName(IoNameInfo* ioName) = 0;
  virtual int GetTerminalInfo(TerminalInfo* terminal) = 0;
  // Non-zero when the recording carries a watermark.
  virtual int HasWaterMark() = 0;
  // Non-zero when the frame's watermark is accepted.
  virtual int CheckWaterMark(const std::uint8_t* data, int length) = 0;
  // The plug-in's video codec number, 0 when it does not say.
  virtual int GetVideoDecode() = 0;
  virtual int SeekBegin() = 0;
  virtual int ReadFrame(FrameRecord* frame, FrameRecord* extra) = 0;
  virtual int SeekIFrame(std::int64_t timeUs) = 0;
  // The key frame before the current position.
  virtual int PrevKeyFrame(FrameRecord* frame, FrameRecord* extra) = 0;
};

// Opens a file as the plug-in manager does: null with *result set to the plug-in's answer (left alone
// when a named plug-in is not loaded, so callers start it at 1).
using ReaderOpener = std::function<std::unique_ptr<ChannelReader>(
    const char* pluginName, const char* path, int channel, PasswordEntry* passwords, int passwordCount,
    int checkFlag, int* result)>;

}  // namespace kestra
