// What a channel player sees of the play handle that owns it: the play clock and play state it reads on
// every step, and where its information frames and size changes go. The handle is the only host; a
// channel never sees more of it than this.
#pragma once

#include <cstdint>

namespace kestra {

class ChannelHost {
 public:
  // All read without the handle's lock, so a channel step never waits for a call on the handle.
  virtual std::uint64_t Clock() const = 0;
  virtual int Rate() const = 0;
  virtual int FrameMode() const = 0;
  virtual int StepState() const = 0;
  virtual int IsKeyOnly(int channel) const = 0;

  virtual void DeliverInfoFrame(int channel, const std::uint8_t* data, int length, std::int64_t time) = 0;
  virtual void PostSizeMessage(int channel) = 0;

 protected:
  ~ChannelHost() = default;
};

}  // namespace kestra

// Marks the calling thread as one of a host's own for the length of a block: its threads, and the
// caller's thread while a call runs channel work (and its callbacks) on it.
class OwnThreadMark {
 public:
  explicit OwnThreadMark(const kestra::ChannelHost* host) : previous_(Current()) { Current() = host; }
  ~OwnThreadMark() { Current() = previous_; }
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;

  // True on a thread marked for `host`.
  static bool Marks(const kestra::ChannelHost* host) { return Current() == host; }

 private:
  static const kestra::ChannelHost*& Current() {
    thread_local const kestra::ChannelHost* current = nullptr;
    return current;
  }

  const kestra::ChannelHost* previous_;
};
