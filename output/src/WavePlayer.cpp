#include "WavePlayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace glimmet {

namespace {

// The player whose refill runs on this thread, so a stop from inside the callback cannot wait on itself.
thread_local const WavePlayer* tRefilling = nullptr;

void RealSleep(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

WavePlayer::WavePlayer(AudioDeviceFactory factory, SleepFunction sleep)
    : factory_(std::move(factory)), sleep_(sleep ? std::move(sleep) : SleepFunction(RealSleep)) {}

WavePlayer::~WavePlayer() { Stop(); }

bool WavePlayer::SetWaveFormat(const WAVEFORMATEX& format, int bufferBytes) {
  if (bufferBytes <= 0) return false;
  std::lock_guard lock(control_);
  format_ = format;
  bufferBytes_ = bufferBytes;
  return true;
}

void WavePlayer::SetWriteCallback(void* user, WaveWriteCB callback) {
  std::lock_guard lock(callbackLock_);
  callback_ = callback;
  user_ = user;
}

void WavePlayer::Play() {
  std::lock_guard lock(control_);
  if (state_ == kPlaying || !IsPlayableFormat(format_) || !factory_) return;
  silence_ = SilenceOf(format_);
  try {
    for (auto& b : buffers_) b.assign(std::size_t(bufferBytes_), silence_);
  } catch (const std::bad_alloc&) {
    FreeBuffers();
    return;
  }
  activeBytes_ = bufferBytes_;
  device_ = factory_();
  if (!device_ || !device_->Open(format_, activeBytes_, this)) {
    device_.reset();
    FreeBuffers();
    return;
  }
  device_->SetVolume(volume_);
  shortRefills_ = 0;
  stopping_ = false;
  paused_ = false;
  state_ = kPlaying;
  for (int i = 0; i < 2; ++i) {
    if (!device_->Write(i, buffers_[i].data(), activeBytes_)) {
      StopLocked();
      return;
    }
  }
  device_->Start();
}

void WavePlayer::Pause(bool pause) { paused_ = pause; }

bool WavePlayer::InOwnCallback() const { return tRefilling == this; }

void WavePlayer::SetVolume(int volume) {
  const std::uint32_t level =
      std::min<std::uint32_t>(0xFFFF, std::uint32_t(std::uint16_t(volume)) * 0xFFFF / 100);
  const std::uint32_t both = level | (level << 16);
  std::lock_guard lock(control_);
  volume_ = both;
  if (device_) device_->SetVolume(both);
}

void WavePlayer::Stop() {
  if (tRefilling == this) {
    // Called from our own callback: stop queueing now; the buffers go with a later stop or close.
    stopping_ = true;
    return;
  }
  std::lock_guard lock(control_);
  StopLocked();
}

void WavePlayer::StopLocked() {
  if (state_ != kPlaying) return;
  stopping_ = true;
  while (refills_ > 0) sleep_(kRefillWaitStepMs);
  state_ = kStopping;
  device_->Reset();
  device_->Close();
  for (int i = 0; i < kCloseWaitSteps && state_ != kClosed; ++i) sleep_(kCloseWaitStepMs);
  // Destroying the device ends its thread, so no late notice can reach the next play.
  device_.reset();
  if (state_ != kClosed) state_ = kClosed;
  FreeBuffers();
}

void WavePlayer::FreeBuffers() {
  for (auto& b : buffers_) std::vector<std::uint8_t>().swap(b);
  activeBytes_ = 0;
}

void WavePlayer::OnClosed() { state_ = kClosed; }

void WavePlayer::OnBufferDone(int index) {
  if (index < 0 || index > 1) return;
  // Counted before the stopping flag is read: Stop sets the flag and then waits for the count, so either
  // this refill sees the flag or Stop sees the refill.
  ++refills_;
  if (state_ == kPlaying && !stopping_) Refill(index);
  --refills_;
}

void WavePlayer::Refill(int index) {
  std::uint8_t* data = buffers_[index].data();
  const int size = activeBytes_;
  if (paused_) {
    std::memset(data, silence_, std::size_t(size));
  } else {
    WaveWriteCB callback;
    void* user;
    {
      std::lock_guard lock(callbackLock_);
      callback = callback_;
      user = user_;
    }
    int filled = 0;
    if (callback) {
      tRefilling = this;
      filled = callback(reinterpret_cast<char*>(data), size, user);
      tRefilling = nullptr;
    }
    filled = std::clamp(filled, 0, size);
    if (filled < size) {
      // A source that keeps running short gets its stale tail silenced from the fifth time on.
      if (shortRefills_.fetch_add(1) > 3) std::memset(data + filled, silence_, std::size_t(size - filled));
    } else {
      shortRefills_ = 0;
    }
  }
  device_->Write(index, data, size);
}

}  // namespace glimmet
