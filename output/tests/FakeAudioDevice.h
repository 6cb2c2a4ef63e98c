// A sound device that plays only when the test says so: PlayNext hands the oldest queued buffer back to
// the player on the calling thread, as a real device would on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioDevice.h"

namespace glimmet::test {

// The device holds this through a shared_ptr, so a test that keeps its own pointer can still read
// played and events after the device is gone.
struct FakeAudio {
  std::mutex m;
  AudioDevice::Listener* listener = nullptr;
  struct Entry {
    int index;
    // Not a copy: the bytes are read when PlayNext takes the entry, so the buffer must live until
    // then, and a change made after Write is what gets played.
    const std::uint8_t* data;
    int bytes;
  };
  std::deque<Entry> queue;
  std::vector<std::vector<std::uint8_t>> played;
  std::vector<std::string> events;
  WAVEFORMATEX format{};
  int bufferBytes = 0;
  std::uint32_t volume = 0;
  int opens = 0;
  bool failOpen = false;
  bool confirmClose = true;

  bool PlayNext() {
    std::unique_lock lock(m);
    if (queue.empty() || !listener) return false;
    const Entry q = queue.front();
    queue.pop_front();
    played.emplace_back(q.data, q.data + q.bytes);
    AudioDevice::Listener* l = listener;
    // The listener may queue its next buffer from inside OnBufferDone, and Write takes this same
    // non-recursive mutex. The bytes are copied before the call because the listener may refill
    // the buffer.
    lock.unlock();
    l->OnBufferDone(q.index);
    return true;
  }
  std::size_t QueuedCount() {
    std::lock_guard lock(m);
    return queue.size();
  }
  std::vector<std::uint8_t> Played(std::size_t i) {
    std::lock_guard lock(m);
    return played.at(i);
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(m);
    return events;
  }
};

class FakeAudioDevice final : public AudioDevice {
 public:
  explicit FakeAudioDevice(std::shared_ptr<FakeAudio> audio) : a_(std::move(audio)) {}
  ~FakeAudioDevice() override {
    std::lock_guard lock(a_->m);
    // Without a listener a later PlayNext returns false, so it can't reach a player through a dead
    // device.
    a_->listener = nullptr;
    a_->queue.clear();
  }
  bool Open(const WAVEFORMATEX& format, int bufferBytes, Listener* listener) override {
    std::lock_guard lock(a_->m);
    if (a_->failOpen) return false;
    ++a_->opens;
    a_->format = format;
    a_->bufferBytes = bufferBytes;
    a_->listener = listener;
    a_->events.push_back("open");
    return true;
  }
  bool Write(int index, const std::uint8_t* data, int bytes) override {
    std::lock_guard lock(a_->m);
    a_->queue.push_back({index, data, bytes});
    a_->events.push_back("write" + std::to_string(index));
    return true;
  }
  void Start() override {
    std::lock_guard lock(a_->m);
    a_->events.push_back("start");
  }
  void SetVolume(std::uint32_t level) override {
    std::lock_guard lock(a_->m);
    a_->volume = level;
  }
  void Reset() override {
    std::lock_guard lock(a_->m);
    // Dropped buffers are neither added to played nor reported through OnBufferDone.
    a_->queue.clear();
    a_->events.push_back("reset");
  }
  void Close() override {
    Listener* l;
    {
      std::lock_guard lock(a_->m);
      a_->events.push_back("close");
      // The listener is cleared here, so a second Close reports nothing. OnClosed is called after
      // the lock is released, which lets the listener use the device again.
      l = a_->confirmClose ? a_->listener : nullptr;
      a_->listener = nullptr;
    }
    if (l) l->OnClosed();
  }

 private:
  std::shared_ptr<FakeAudio> a_;
};

}  // namespace glimmet::test
