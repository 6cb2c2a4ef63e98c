// A sound output device as the wave player sees it: buffers are queued, played in order, and handed back
// one by one on the device's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "glimmet/Glimmet.h"

namespace glimmet {

class AudioDevice {
 public:
  class Listener {
   public:
    // A queued buffer has been played; runs on the device's thread.
    virtual void OnBufferDone(int index) = 0;
    // The device has closed; no notice follows this one.
    virtual void OnClosed() = 0;

   protected:
    ~Listener() = default;
  };

  virtual ~AudioDevice() = default;
  // Opens the device for a PCM format.
  virtual bool Open(const WAVEFORMATEX& format, int bufferBytes, Listener* listener) = 0;
  // Queues a buffer; `data` stays valid until the buffer is handed back, the device is reset or closed.
  virtual bool Write(int index, const std::uint8_t* data, int bytes) = 0;
  // Starts playing the queue; until then the device plays silence.
  virtual void Start() = 0;
  // Left channel level in the low word, right in the high word; 0xFFFF is full level.
  virtual void SetVolume(std::uint32_t level) = 0;
  // Drops every queued buffer without handing it back.
  virtual void Reset() = 0;
  // Stops the device; its thread has ended when OnClosed comes.
  virtual void Close() = 0;
};

using AudioDeviceFactory = std::function<std::unique_ptr<AudioDevice>()>;

std::unique_ptr<AudioDevice> MakeSdlAudioDevice();

// The byte that sounds like nothing in this format.
inline std::uint8_t SilenceOf(const WAVEFORMATEX& format) { return format.wBitsPerSample == 8 ? 0x80 : 0x00; }

// Only plain PCM with 8 or 16 bits, one or two channels and a positive rate is played.
inline bool IsPlayableFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && (f.wBitsPerSample == 8 || f.wBitsPerSample == 16) &&
         (f.nChannels == 1 || f.nChannels == 2) && f.nSamplesPerSec > 0;
}

}  // namespace glimmet
