// The sound device over SDL2 audio: SDL pulls samples on its own thread; queued buffers are copied out
// in order, with the volume applied, and handed back as soon as their last byte has gone.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

#include "AudioDevice.h"

namespace glimmet {

namespace {

// SDL's subsystem start and stop are not thread-safe; players open and close on many threads.
std::mutex& SdlInitLock() {
  static std::mutex m;
  return m;
}

class SdlAudioDevice final : public AudioDevice {
 public:
  ~SdlAudioDevice() override { Shut(); }

  bool Open(const WAVEFORMATEX& format, int bufferBytes, Listener* listener) override {
    if (device_ || !IsPlayableFormat(format) || bufferBytes <= 0) return false;
    listener_ = listener;
    bits_ = format.wBitsPerSample;
    channels_ = format.nChannels;
    silence_ = SilenceOf(format);
    SDL_AudioSpec want{};
    want.freq = int(std::min<DWORD>(format.nSamplesPerSec, 0x7FFFFFFF));
    want.format = bits_ == 8 ? AUDIO_U8 : AUDIO_S16LSB;
    want.channels = std::uint8_t(channels_);
    want.samples = DeviceFrames(bufferBytes / (bits_ / 8 * channels_));
    want.callback = &SdlAudioDevice::Pull;
    want.userdata = this;
    SDL_AudioSpec have{};
    std::lock_guard lock(SdlInitLock());
    // SDL's start-up would otherwise take SIGINT and SIGTERM for a quit event nobody reads, and the
    // process could not be interrupted or ended while sound plays.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
    // No changes allowed: SDL converts to whatever the hardware wants.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return false;
    }
    return true;
  }

  bool Write(int index, const std::uint8_t* data, int bytes) override {
    if (!device_ || !data || bytes <= 0) return false;
    std::lock_guard lock(queueLock_);
    queue_.push_back({index, data, bytes, 0});
    return true;
  }

  void Start() override {
    if (device_) SDL_PauseAudioDevice(device_, 0);
  }

  void SetVolume(std::uint32_t level) override { volume_ = level; }

  void Reset() override {
    std::lock_guard lock(queueLock_);
    queue_.clear();
  }

  void Close() override {
    if (!device_) return;
    Shut();
    listener_->OnClosed();
  }

 private:
  struct Queued {
    int index;
    const std::uint8_t* data;
    int bytes;
    int played;
  };

  // SDL's chunk: a power of two of at most half a buffer, so refills keep ahead of the device.
  static Uint16 DeviceFrames(int bufferFrames) {
    Uint16 frames = 64;
    while (frames < 4096 && frames * 2 <= bufferFrames / 2) frames *= 2;
    return frames;
  }

  void Shut() {
    if (!device_) return;
    {
      std::lock_guard lock(SdlInitLock());
      SDL_CloseAudioDevice(device_);  // joins SDL's thread
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    device_ = 0;
    std::lock_guard lock(queueLock_);
    queue_.clear();
  }

  static void SDLCALL Pull(void* self, Uint8* stream, int len) {
    static_cast<SdlAudioDevice*>(self)->Fill(stream, len);
  }

  void Fill(std::uint8_t* out, int len) {
    int pos = 0;
    std::unique_lock lock(queueLock_);
    while (pos < len) {
      if (queue_.empty()) {
        std::memset(out + pos, silence_, std::size_t(len - pos));
        break;
      }
      Queued& q = queue_.front();
      const int n = std::min(len - pos, q.bytes - q.played);
      std::memcpy(out + pos, q.data + q.played, std::size_t(n));
      q.played += n;
      pos += n;
      if (q.played < q.bytes) continue;
      const int index = q.index;
      queue_.pop_front();
      lock.unlock();
      listener_->OnBufferDone(index);
      lock.lock();
    }
    lock.unlock();
    ApplyGain(out, len);
  }

  // SDL's stream starts on a frame boundary, so sample k belongs to channel k % channels.
  void ApplyGain(std::uint8_t* out, int len) const {
    const std::uint32_t v = volume_;
    const std::int32_t left = std::int32_t(v & 0xFFFF);
    const std::int32_t right = channels_ == 2 ? std::int32_t(v >> 16) : left;
    if (left == 0xFFFF && right == 0xFFFF) return;
    if (bits_ == 8) {
      for (int i = 0; i < len; ++i) {
        const std::int32_t gain = (i % channels_) ? right : left;
        out[i] = std::uint8_t((std::int32_t(out[i]) - 128) * gain / 0xFFFF + 128);
      }
      return;
    }
    for (int i = 0; i + 1 < len; i += 2) {
      const std::int32_t gain = ((i / 2) % channels_) ? right : left;
      const std::int16_t s = std::int16_t(out[i] | (out[i + 1] << 8));
      const std::int32_t scaled = std::int32_t(s) * gain / 0xFFFF;
      out[i] = std::uint8_t(scaled & 0xFF);
      out[i + 1] = std::uint8_t((scaled >> 8) & 0xFF);
    }
  }

  SDL_AudioDeviceID device_ = 0;
  Listener* listener_ = nullptr;
  int bits_ = 16;
  int channels_ = 1;
  std::uint8_t silence_ = 0;
  std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
  std::mutex queueLock_;
  std::deque<Queued> queue_;
};

}  // namespace

std::unique_ptr<AudioDevice> MakeSdlAudioDevice() { return std::make_unique<SdlAudioDevice>(); }

}  // namespace glimmet
