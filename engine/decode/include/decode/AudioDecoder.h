// Audio decoders of a channel and its sound output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/MutexLock.h"
#include "glimmet/Glimmet.h"

namespace kestra {

// Audio codec numbers of the reader's wave format.
constexpr int kAudioPcm = -1;
constexpr int kAudioAac = 4;
constexpr int kAudioUlaw = 5;
constexpr int kAudioAlaw = 6;

class CADEC {
 public:
  CADEC(int codec, int param, bool mp4) : codec_(codec), param_(param), mp4_(mp4) {}
  virtual ~CADEC() = default;
  CADEC(const CADEC&) = delete;
  CADEC& operator=(const CADEC&) = delete;

  virtual int Open() = 0;
  virtual int Close() = 0;
  // *count holds the room of `out` in 16-bit samples on entry and the samples written on return.
  virtual int Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) = 0;
  virtual int InBlockSize() const = 0;
  virtual int OutBlockSize() const = 0;

  // The channel's declared format; a decoder whose stream differs converts to it.
  void SetOutputFormat(int rate, int channels) {
    outRate_ = rate;
    outChannels_ = channels;
  }

  int Codec() const { return codec_; }
  int Param() const { return param_; }

 protected:
  int codec_;
  int param_;
  bool mp4_;
  int outRate_ = 0;
  int outChannels_ = 0;
};

// AAC through FAAD2.
class CADECFaad : public CADEC {
 public:
  CADECFaad(int param, bool mp4) : CADEC(kAudioAac, param, mp4) {}
  ~CADECFaad() override;
  int Open() override;
  int Close() override;
  int Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) override;
  int InBlockSize() const override { return 8192; }
  int OutBlockSize() const override { return 1600; }

  // What the stream itself carries, known after the first frame.
  int StreamRate() const { return rate_; }
  int StreamChannels() const { return channels_; }

 private:
  void* decoder_ = nullptr;
  bool initialised_ = false;
  int rate_ = 0;
  int channels_ = 0;
  std::vector<std::int16_t> converted_;
};

// G.711 by table: codec 5 µ-law, 6 A-law.
class CADECG711 : public CADEC {
 public:
  explicit CADECG711(int codec) : CADEC(codec, 0, false) {}
  int Open() override { return 0; }
  int Close() override { return 1; }
  int Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) override;
  int InBlockSize() const override { return 88; }
  int OutBlockSize() const override { return 1920; }
};

// The voice codec layer, for every other codec number.
class CADECHis : public CADEC {
 public:
  CADECHis(int codec, int param, bool mp4 = false) : CADEC(codec, param, mp4) {}
  ~CADECHis() override;
  int Open() override;
  int Close() override;
  int Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) override;
  int InBlockSize() const override { return 88; }
  int OutBlockSize() const override { return 1600; }

  // The voice mode Open chose, 0 when it failed.
  int Mode() const { return mode_; }

 private:
  alignas(8) std::uint8_t state8_[8] = {};
  alignas(8) std::uint8_t state128_[128] = {};
  alignas(8) std::uint8_t state16_[16] = {};
  void* state_ = nullptr;
  int mode_ = 0;
};

// The decoder a channel opens with its audio codec and parameter; null for PCM (-1).
std::unique_ptr<CADEC> CreateAudioDecoder(int codec, int param, bool mp4);
// The decoder chosen from the first frame when the channel has none.
std::unique_ptr<CADEC> CreateFallbackDecoder(int codec, const std::uint8_t* frame, int length, bool mp4);

// The sound output of one channel: pulls frames from the channel's audio queue on the sound
// device's thread, decodes them and hands PCM to a libglimmet wave player.
class CWave {
 public:
  // The channel's audio queue as the refill sees it.
  class Source {
   public:
    virtual ~Source() = default;
    // Takes the next frame into `buffer` when it fits `capacity`: 1 with its length. A longer frame
    // is removed unread: 1 with its (too large) length. 0 when the queue is empty.
    virtual int TakeFrame(std::uint8_t* buffer, int capacity, int* length) = 0;
  };

  CWave();
  virtual ~CWave();
  CWave(const CWave&) = delete;
  CWave& operator=(const CWave&) = delete;

  // The recording's format: PCM channels play it as it is, decoded sound as 16-bit PCM at its rate and
  // channel count.
  int SetFormat(const WAVEFORMATEX* format, int blockSize);
  int Play();
  int Stop();
  int Pause(int pause);
  int SetVolume(int volume);
  // After a seek: a playing output drops what it holds of the old place (the rest of a decoded frame,
  // the device's buffers) and starts again as Play does, still paused when it was.
  void Restart();

  void SetSource(Source* source);
  // The channel's codec, for choosing a decoder from the first frame when none is set.
  void SetCodec(int codec, bool mp4);
  void SetPcm(bool pcm);
  void SetDecoder(std::unique_ptr<CADEC> decoder);
  CADEC* Decoder();

  // The wave player's refill: fills up to `bytes` bytes and returns how many it filled. The rest of
  // the buffer becomes silence, so a queue that runs dry never replays what the buffer held before.
  // After Play the sound waits, the buffers silent, until it fills the buffer asked for with
  // kStartLeadMs to spare (at most a buffer; a buffer while the format's rate is unknown), or until
  // kStartWaitMs has passed: the device asks for sound one buffer after it starts, and a reader that is
  // not yet ahead of it would otherwise leave a gap after the first frames.
  static int CALLBACK Refill(char* buffer, int bytes, void* user);
  int Fill(char* buffer, int bytes);

  // True once everything taken from the queue has gone to the device and been played, given that the
  // queue is empty (`queueEmpty`); also when the output is not playing, or the device has stopped
  // asking for sound (kStalledMs without a refill).
  bool Drained(bool queueEmpty);
  static constexpr std::uint32_t kStalledMs = 2000;
  static constexpr std::uint32_t kStartLeadMs = 150;
  static constexpr std::uint32_t kStartWaitMs = 1000;

 private:
  int FillOne(char* buffer, int bytes);
  bool TakeSound();
  bool StartWaits(int bytes);
  WAVEFORMATEX PlayedFormat() const;

  static constexpr int kInputBytes = 8192;
  // Room for the longest decoded frame: 8192 G.711 bytes, or 2048 AAC samples on 8 channels.
  static constexpr int kOutputSamples = 16384;

  CMutexLock lock_;
  WavePlayer* wave_ = nullptr;
  Source* source_ = nullptr;
  std::unique_ptr<CADEC> decoder_;
  WAVEFORMATEX format_{};  // as stored; the device gets PlayedFormat()
  int blockBytes_ = 0;
  int codec_ = kAudioPcm;
  bool mp4_ = false;
  bool pcm_ = false;
  std::vector<std::uint8_t> input_;
  std::vector<std::int16_t> output_;
  // Decoded sound that did not fit the last refill, played first by the next one.
  const std::uint8_t* pending_ = nullptr;
  int pendingBytes_ = 0;
  // Sound taken from the queue while the start waits, played before anything else.
  std::vector<std::uint8_t> held_;
  std::size_t heldPlayed_ = 0;
  bool starting_ = false;
  std::uint32_t startTick_ = 0;
  bool playing_ = false;
  bool paused_ = false;
  // Refills in a row that found nothing: from the second on, both buffers have played out.
  int emptyRefills_ = 0;
  std::uint32_t lastRefillTick_ = 0;
};

}  // namespace kestra
