// The wave player: two buffers that the device plays in turn, each refilled from the caller's callback on
// the device's thread as soon as it has been played.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "AudioDevice.h"

namespace glimmet {

class WavePlayer final : private AudioDevice::Listener {
 public:
  enum State : int { kPlaying = 0, kStopping = 1, kClosed = 2 };
  using SleepFunction = std::function<void(std::uint32_t ms)>;

  // `sleep` paces the waits of Stop; tests pass one that only advances their own clock.
  explicit WavePlayer(AudioDeviceFactory factory = MakeSdlAudioDevice, SleepFunction sleep = {});
  ~WavePlayer();
  WavePlayer(const WavePlayer&) = delete;
  WavePlayer& operator=(const WavePlayer&) = delete;

  // false (nothing changed) for a buffer size of 0 or less.
  bool SetWaveFormat(const WAVEFORMATEX& format, int bufferBytes);
  void SetWriteCallback(void* user, WaveWriteCB callback);
  void Play();
  void Pause(bool pause);
  void SetVolume(int volume);
  void Stop();

  // True on the device's thread while this player's write callback runs.
  bool InOwnCallback() const;

  int OutputState() const { return state_.load(); }
  std::uint32_t VolumeLevel() const { return volume_.load(); }
  int ShortRefills() const { return shortRefills_.load(); }

  // Stop waits at most this many steps of this many milliseconds for the device to confirm its close.
  static constexpr int kCloseWaitSteps = 20;
  static constexpr std::uint32_t kCloseWaitStepMs = 100;
  static constexpr std::uint32_t kRefillWaitStepMs = 10;

 private:
  void OnBufferDone(int index) override;
  void OnClosed() override;
  void Refill(int index);
  void StopLocked();
  void FreeBuffers();

  const AudioDeviceFactory factory_;
  const SleepFunction sleep_;

  std::mutex control_;  // serialises play, stop, format and volume changes from callers
  std::atomic<int> refills_{0};
  std::atomic<int> state_{kClosed};
  std::unique_ptr<AudioDevice> device_;
  std::vector<std::uint8_t> buffers_[2];
  int bufferBytes_ = 1280;
  int activeBytes_ = 0;  // size of the buffers the device has
  std::uint8_t silence_ = 0;
  std::atomic<int> shortRefills_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint32_t> volume_{0xFFFFFFFFu};
  WAVEFORMATEX format_{};

  std::mutex callbackLock_;
  WaveWriteCB callback_ = nullptr;
  void* user_ = nullptr;
};

}  // namespace glimmet
