/*
 * Turns queued compressed sound into 16-bit PCM and feeds it to a wave output. The output's refill
 * callback enters Fill, which holds lock_ while it pulls bytes through FillOne and TakeSound: a
 * frame comes from source_, passes through decoder_, and waits as a pending_ pointer into a buffer
 * the player owns. Play starts a phase in which StartWaits gathers sound into held_ before
 * anything is heard. Player methods change their state under lock_ but release it before calling
 * the wave library, because a stop waits for a running refill.
 */
#include "decode/AudioDecoder.h"

#include <neaacdec.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/TimeUtil.h"
#include "compat/Sync.h"
#include "compat/Trace.h"
#include "voice/HiVoice.h"

namespace kestra {
namespace {

// Interleaved 16-bit sound from one layout to another: channels are taken or repeated, the rate is
// changed by linear interpolation. Returns the samples written, at most `room`.
int ConvertPcm(const std::int16_t* in, int frames, int inChannels, int inRate, int outChannels, int outRate,
               std::int16_t* out, int room) {
  if (frames <= 0 || inChannels <= 0 || outChannels <= 0) return 0;
  // At 8000 to 16000 Hz, 160 input frames become 320. An unknown rate on either side counts as
  // equal rates, so frames then map one to one.
  const long long outFrames =
      inRate == outRate || inRate <= 0 || outRate <= 0 ? frames : (static_cast<long long>(frames) * outRate) / inRate;
  int written = 0;
  // A whole output frame must still fit, so a short buffer never ends between the channels of one
  // frame.
  for (long long f = 0; f < outFrames && written + outChannels <= room; ++f) {
    // Source position in 16.16 fixed point.
    const long long pos = outFrames == frames ? f << 16 : (f * inRate << 16) / outRate;
    const int i0 = static_cast<int>(std::min<long long>(pos >> 16, frames - 1));
    // The last input frame has no successor and is blended with itself. Going from 8000 to 16000
    // Hz, output frame 3 lies at position 1.5: i0 is 1, i1 is 2 and frac is 0x8000, halfway
    // between them.
    const int i1 = std::min(i0 + 1, frames - 1);
    const int frac = static_cast<int>(pos & 0xFFFF);
    for (int c = 0; c < outChannels; ++c) {
      // Mono to stereo repeats channel 0; stereo to mono keeps channel 0 and drops the other,
      // without mixing.
      const int src = std::min(c, inChannels - 1);
      const int a = in[i0 * inChannels + src], b = in[i1 * inChannels + src];
      out[written++] = static_cast<std::int16_t>(a + (((b - a) * frac) >> 16));
    }
  }
  return written;
}

}  // namespace

// ---- CADECFaad -----------------------------------------------------------------------------------

CADECFaad::~CADECFaad() { Close(); }

// Closing first lets an open decoder be opened again without leaking its handle. The settings must
// be in place before the first Decode, which is where NeAACDecInit runs.
int CADECFaad::Open() {
  Close();
  NeAACDecHandle h = NeAACDecOpen();
  if (!h) return 0;
  NeAACDecConfigurationPtr config = NeAACDecGetCurrentConfiguration(h);
  if (mp4_) {
    config->defObjectType = MAIN;
    config->defSampleRate = param_ == 2 ? 16000 : param_ == 4 ? 24000 : 8000;
  } else {
    config->defObjectType = LC;
  }
  config->outputFormat = FAAD_FMT_16BIT;
  // Otherwise FAAD2 doubles the rate of streams at 24 kHz and below, away from the declared format.
  config->dontUpSampleImplicitSBR = 1;
  NeAACDecSetConfiguration(h, config);
  decoder_ = h;
  initialised_ = false;
  return 1;
}

int CADECFaad::Close() {
  if (decoder_) NeAACDecClose(static_cast<NeAACDecHandle>(decoder_));
  decoder_ = nullptr;
  initialised_ = false;
  return 1;
}

int CADECFaad::Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) {
  // The room is read before *count is cleared, since the same variable carries the capacity in and
  // the samples written out.
  const int room = count ? std::max(*count, 0) : 0;
  if (count) *count = 0;
  if (!decoder_ || !in || length <= 0 || !out || !count) return 0;
  auto* h = static_cast<NeAACDecHandle>(decoder_);
  auto* data = const_cast<unsigned char*>(in);
  int offset = 0;
  if (!initialised_) {
    unsigned long rate = 0;
    unsigned char channels = 0;
    const long skip = NeAACDecInit(h, data, static_cast<unsigned long>(length), &rate, &channels);
    // A first buffer that fails here leaves initialised_ false, so the next frame tries the
    // initialisation again.
    if (skip < 0 || skip >= length) return 0;
    initialised_ = true;
    rate_ = static_cast<int>(rate);
    channels_ = channels;
    offset = static_cast<int>(skip);
  }
  int written = 0;
  // A record may carry more than one frame; each is decoded in turn.
  while (offset < length) {
    NeAACDecFrameInfo info{};
    auto* pcm = static_cast<std::int16_t*>(
        NeAACDecDecode(h, &info, data + offset, static_cast<unsigned long>(length - offset)));
    if (!pcm || info.error != 0) {
      compat::OutputDebugString("NeAACDecDecode() failed");
      break;
    }
    // Without progress the offset would stay put and this loop would never end.
    if (info.bytesconsumed == 0) break;
    offset += static_cast<int>(info.bytesconsumed);
    const int channels = info.channels;
    // The bytes are already counted as consumed, so a frame without sound is stepped over and the
    // rest of the record still decoded.
    if (channels <= 0 || info.samples == 0) continue;
    const int frames = static_cast<int>(info.samples) / channels;
    const int outChannels = outChannels_ > 0 ? outChannels_ : channels;
    const int rate = static_cast<int>(info.samplerate);
    const int outRate = outRate_ > 0 ? outRate_ : rate;
    if (outChannels == channels && outRate == rate) {
      // Once the room is used up n is 0, yet the remaining frames still go through the decoder,
      // which keeps its state in step with the stream.
      const int n = std::min(static_cast<int>(info.samples), room - written);
      std::memcpy(out + written, pcm, static_cast<size_t>(n) * 2);
      written += n;
    } else {
      written += ConvertPcm(pcm, frames, channels, rate, outChannels, outRate, out + written, room - written);
    }
  }
  *count = written;
  return written > 0 ? 1 : 0;
}

// ---- CADECG711 -----------------------------------------------------------------------------------

int CADECG711::Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) {
  const int room = count ? std::max(*count, 0) : 0;
  // One byte gives one sample, so the smaller of input length and room bounds both buffers; null
  // pointers and negative lengths give 0.
  const int n = in && out ? std::min(std::max(length, 0), room) : 0;
  for (int i = 0; i < n; ++i) {
    if (codec_ == kAudioUlaw) {
      // The recorders' own table puts the two zero codes one step off zero.
      out[i] = in[i] == 0x7F ? -2 : in[i] == 0xFF ? 2 : voice::UlawToLinear(in[i]);
    } else {
      out[i] = voice::AlawToLinear(in[i]);
    }
  }
  if (count) *count = n;
  return n > 0 ? 1 : 0;
}

// ---- CADECHis ------------------------------------------------------------------------------------

CADECHis::~CADECHis() { Close(); }

int CADECHis::Open() {
  Close();
  int mode = 0;
  void* state = nullptr;
  // Values 2, 4 and 5 of param_ pick the first three modes from the base and every other value
  // picks the fourth: codec 2 with param_ 5 gives mode 6, codec 3 with param_ 4 gives mode 37.
  auto g726 = [this](int base) {
    return param_ == 2 ? base : param_ == 4 ? base + 1 : param_ == 5 ? base + 2 : base + 3;
  };
  switch (codec_) {
    case 0: mode = 7; state = state128_; break;
    case 1: mode = 3; state = state16_; break;
    case 2: mode = g726(4); state = state128_; break;
    case 3: mode = g726(36); state = state128_; break;
    case 7: mode = 2; state = state8_; break;
    case 8: mode = 1; state = state8_; break;
    case 9: mode = 35; state = state16_; break;
    default: return 0;
  }
  // state_ is set only after a successful reset, so Decode and Close never touch a state the
  // library refused.
  if (HI_VOICE_DecReset(state, mode) != 0) return 0;
  state_ = state;
  mode_ = mode;
  return 1;
}

int CADECHis::Close() {
  if (state_) HI_VOICE_DecRelease(state_);
  state_ = nullptr;
  mode_ = 0;
  return 1;
}

int CADECHis::Decode(const std::uint8_t* in, int length, std::int16_t* out, int* count) {
  if (!state_) {
    if (count) *count = 0;
    return 0;
  }
  // The library reports success as 0, which is turned round here to the 1 that the other decoders
  // return.
  return HI_VOICE_DecodeFrame(state_, in, length, out, count) == 0 ? 1 : 0;
}

// ---- Choice --------------------------------------------------------------------------------------

std::unique_ptr<CADEC> CreateAudioDecoder(int codec, int param, bool mp4) {
  switch (codec) {
    // Null is the expected answer for PCM. The player must then be told through SetPcm, or
    // TakeSound would choose a fallback decoder for the raw samples.
    case kAudioPcm: return nullptr;
    case kAudioAac: return std::make_unique<CADECFaad>(param, mp4);
    case kAudioUlaw:
    case kAudioAlaw: return std::make_unique<CADECG711>(codec);
    default: return std::make_unique<CADECHis>(codec, param, mp4);
  }
}

std::unique_ptr<CADEC> CreateFallbackDecoder(int codec, const std::uint8_t* frame, int length, bool mp4) {
  // The third byte of the frame, doubled, plus 4 gives the size used to tell the voice formats
  // apart: 42 gives 88, 50 gives 104. Frames under 3 bytes count as 0 and so fall through to the
  // AAC choice for codec 0.
  const int voiceBytes = frame && length >= 3 ? frame[2] * 2 + 4 : 0;
  switch (codec) {
    case 0:
      if (voiceBytes == 88 || voiceBytes == 168) return std::make_unique<CADECHis>(1, 1, mp4);
      if (voiceBytes == 104 || voiceBytes == 204) return std::make_unique<CADECHis>(2, 1, mp4);
      return std::make_unique<CADECFaad>(3, mp4);
    case 1: return std::make_unique<CADECHis>(1, 1, mp4);
    case 2: return std::make_unique<CADECHis>(2, voiceBytes == 104 ? 1 : 2, mp4);
    case 3: return std::make_unique<CADECHis>(3, 5, mp4);
    case 4: return std::make_unique<CADECFaad>(2, mp4);
    default: return nullptr;
  }
}

// ---- CWave ---------------------------------------------------------------------------------------

CWave::CWave() : input_(kInputBytes), output_(kOutputSamples) {
  if (GLIMMET_WVOpenWave(&wave_) != 0) wave_ = nullptr;
  if (wave_) GLIMMET_WVSetWriteWaveCB(wave_, this, &CWave::Refill);
}

CWave::~CWave() {
  // Closing stops the device first, so no refill runs on this object afterwards.
  if (wave_) GLIMMET_WVCloseWave(wave_);
}

// Stores the format as recorded, but gives the device what PlayedFormat derives from it. A decoder
// already in place is told to convert to the same rate and channels, so its output matches the
// device.
int CWave::SetFormat(const WAVEFORMATEX* format, int blockSize) {
  if (!format) return 1;
  WAVEFORMATEX played;
  {
    CAutoLock lock(&lock_);
    std::memcpy(&format_, format, sizeof format_);
    blockBytes_ = blockSize;
    if (decoder_) decoder_->SetOutputFormat(static_cast<int>(format_.nSamplesPerSec), format_.nChannels);
    played = PlayedFormat();
  }
  return GLIMMET_WVSetWaveFormat(wave_, &played, blockSize);
}

// Decoders give 16-bit PCM at the stored rate and channel count, whatever tag and sample size the stored
// format names: a recording without pictures reports its u-law or AAC sound as stored.
WAVEFORMATEX CWave::PlayedFormat() const {
  // Reads format_ and pcm_, so callers hold lock_. Stored 8000 Hz mono u-law becomes 16-bit PCM
  // with a block of 2 bytes and 16000 bytes a second.
  WAVEFORMATEX f = format_;
  if (pcm_) return f;
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(f.nChannels * 2);
  f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
  f.cbSize = 0;
  return f;
}

// All playback state is reset before the device starts, because a refill may arrive as soon as it
// does. The fresh ticks keep Drained from seeing a stall left over from an earlier run and give
// StartWaits its time limit.
int CWave::Play() {
  {
    CAutoLock lock(&lock_);
    pending_ = nullptr;
    pendingBytes_ = 0;
    held_.clear();
    heldPlayed_ = 0;
    starting_ = true;
    playing_ = true;
    paused_ = false;
    emptyRefills_ = 0;
    lastRefillTick_ = compat::GetTickCount();
    startTick_ = lastRefillTick_;
  }
  return GLIMMET_WVPlayWave(wave_);
}

// The stop waits for a running refill, which takes lock_: it must not be held here.
int CWave::Stop() {
  {
    CAutoLock lock(&lock_);
    playing_ = false;
  }
  return GLIMMET_WVStopWave(wave_);
}

int CWave::Pause(int pause) {
  {
    CAutoLock lock(&lock_);
    paused_ = pause != 0;
    // A paused player refills with silence without asking: that time is no stall.
    if (!pause) lastRefillTick_ = compat::GetTickCount();
  }
  return GLIMMET_WVPauseWave(wave_, pause);
}

// Play clears paused_, so the pause is remembered beforehand and applied again at the end. The
// lock is released first, as Stop requires; a player that is not playing is left alone.
void CWave::Restart() {
  bool paused = false;
  {
    CAutoLock lock(&lock_);
    if (!playing_) return;
    paused = paused_;
  }
  Stop();
  Play();
  if (paused) Pause(1);
}
int CWave::SetVolume(int volume) { return GLIMMET_WVSetVolume(wave_, volume); }

// Refills read the source under the same lock, so once this returns none of them still uses the
// old one. With a null source, TakeSound finds nothing.
void CWave::SetSource(Source* source) {
  CAutoLock lock(&lock_);
  source_ = source;
}

// These values matter only when TakeSound has to choose a fallback; a decoder already set stays in
// use.
void CWave::SetCodec(int codec, bool mp4) {
  CAutoLock lock(&lock_);
  codec_ = codec;
  mp4_ = mp4;
}

void CWave::SetPcm(bool pcm) {
  WAVEFORMATEX played;
  int blockBytes;
  {
    CAutoLock lock(&lock_);
    if (pcm == pcm_) return;
    pcm_ = pcm;
    // No format has been set yet, so there is nothing to tell the device; SetFormat will take the
    // new pcm_ into account later.
    if (blockBytes_ <= 0) return;
    played = PlayedFormat();
    blockBytes = blockBytes_;
  }
  GLIMMET_WVSetWaveFormat(wave_, &played, blockBytes);
}

// Takes ownership and destroys the old decoder under the lock, so no refill can be inside it.
// Sound already decoded is dropped with it. Nothing here calls Open on the new decoder, and a null
// one makes the next frame choose a fallback.
void CWave::SetDecoder(std::unique_ptr<CADEC> decoder) {
  CAutoLock lock(&lock_);
  decoder_ = std::move(decoder);
  if (decoder_ && format_.nSamplesPerSec > 0)
    decoder_->SetOutputFormat(static_cast<int>(format_.nSamplesPerSec), format_.nChannels);
  pending_ = nullptr;
  pendingBytes_ = 0;
  held_.clear();
  heldPlayed_ = 0;
}

// The lock covers only the reading of the pointer. The player keeps ownership, and the next
// SetDecoder ends the object's life.
CADEC* CWave::Decoder() {
  CAutoLock lock(&lock_);
  return decoder_.get();
}

int CALLBACK CWave::Refill(char* buffer, int bytes, void* user) {
  return user ? static_cast<CWave*>(user)->Fill(buffer, bytes) : 0;
}

// Joins pieces until the buffer is full or sound runs out, fills the rest with silence and returns
// only the bytes of real sound. While StartWaits holds the start back, the whole buffer is
// silence.
int CWave::Fill(char* buffer, int bytes) {
  if (!buffer || bytes <= 0) return 0;
  CAutoLock lock(&lock_);
  int filled = 0;
  while (filled < bytes && !StartWaits(bytes)) {
    const int n = FillOne(buffer + filled, bytes - filled);
    if (n <= 0) break;
    filled += n;
  }
  // Unsigned 8-bit PCM has its silence at 0x80, 16-bit PCM at 0.
  if (filled < bytes)
    std::memset(buffer + filled, PlayedFormat().wBitsPerSample == 8 ? 0x80 : 0, static_cast<size_t>(bytes - filled));
  // The count stops at 2, which is all Drained asks for, and any real sound sets it back to 0.
  emptyRefills_ = filled > 0 ? 0 : std::min(emptyRefills_ + 1, 2);
  lastRefillTick_ = compat::GetTickCount();
  return filled;
}

// Playback is over when it was stopped, or when queue, pending_ and held_ are all used up and two
// refills in a row brought no sound. A device that has stopped asking for refills also counts as
// drained after kStalledMs.
bool CWave::Drained(bool queueEmpty) {
  CAutoLock lock(&lock_);
  if (!playing_ || (queueEmpty && pendingBytes_ == 0 && heldPlayed_ == held_.size() && emptyRefills_ >= 2))
    return true;
  return IsTickElapsed(&lastRefillTick_, kStalledMs);
}

// Takes sound from the queue into held_ while the start waits; false once the output may play. The start
// waits for the buffer asked for and kStartLeadMs beyond it, at most a buffer: on an idle machine the reader
// is that far ahead by the first refill with every format (a whole buffer of 320 ms would not be).
bool CWave::StartWaits(int bytes) {
  if (!starting_) return false;
  const std::uint64_t rate = PlayedFormat().nAvgBytesPerSec;
  const auto buffer = static_cast<std::size_t>(bytes);
  // At 16000 bytes a second each millisecond of lead adds 16 bytes, up to one more buffer. An
  // unknown rate asks for that full extra buffer.
  const std::size_t lead = rate > 0 ? std::min<std::size_t>(buffer, rate * kStartLeadMs / 1000) : buffer;
  const std::size_t want = buffer + lead;
  try {
    // Reserving everything now keeps the inserts below from allocating. If memory is short, the
    // wait is given up and playback begins at once.
    held_.reserve(want);
  } catch (const std::bad_alloc&) {
    starting_ = false;
    return false;
  }
  // The bytes are copied because pending_ points into a buffer that the next TakeSound overwrites.
  // held_ outlives this call, so each refill adds to what earlier ones gathered.
  while (held_.size() < want && (pendingBytes_ > 0 || TakeSound())) {
    const int n = static_cast<int>(std::min(want - held_.size(), static_cast<std::size_t>(pendingBytes_)));
    held_.insert(held_.end(), pending_, pending_ + n);
    pending_ += n;
    pendingBytes_ -= n;
  }
  // After kStartWaitMs playback starts with whatever has arrived, so a short recording is still
  // heard.
  if (held_.size() < want && !IsTickElapsed(&startTick_, kStartWaitMs)) return true;
  starting_ = false;
  return false;
}

int CWave::FillOne(char* buffer, int bytes) {
  // Held sound was taken from the queue before anything in pending_, so it must be played first.
  if (heldPlayed_ < held_.size()) {
    const int n = static_cast<int>(std::min(held_.size() - heldPlayed_, static_cast<std::size_t>(bytes)));
    std::memcpy(buffer, held_.data() + heldPlayed_, static_cast<std::size_t>(n));
    heldPlayed_ += static_cast<std::size_t>(n);
    return n;
  }
  if (pendingBytes_ == 0 && !TakeSound()) return 0;
  const int n = std::min(bytes, pendingBytes_);
  std::memcpy(buffer, pending_, static_cast<size_t>(n));
  pending_ += n;
  pendingBytes_ -= n;
  return n;
}

// Takes frames until one gives sound; frames that give none (too long, undecodable, the frame that
// chose the decoder) are passed over. False when the queue ran empty.
bool CWave::TakeSound() {
  // Runs under lock_ and only when pendingBytes_ is 0: pending_ points straight into input_ or
  // output_, and a new frame overwrites them.
  while (source_) {
    int length = 0;
    if (!source_->TakeFrame(input_.data(), kInputBytes, &length)) return false;
    if (length <= 0 || length > kInputBytes) continue;
    if (pcm_) {
      pending_ = input_.data();
      pendingBytes_ = length;
      return true;
    }
    // The fallback is chosen from this frame's size and codec_, and the frame itself is not
    // played. If no decoder fits, every frame is passed over until the queue is empty.
    if (!decoder_) {
      decoder_ = CreateFallbackDecoder(codec_, input_.data(), length, mp4_);
      if (decoder_) {
        if (format_.nSamplesPerSec > 0)
          decoder_->SetOutputFormat(static_cast<int>(format_.nSamplesPerSec), format_.nChannels);
        decoder_->Open();
      }
      continue;
    }
    int count = kOutputSamples;
    decoder_->Decode(input_.data(), length, output_.data(), &count);
    if (count <= 0) continue;
    pending_ = reinterpret_cast<const std::uint8_t*>(output_.data());
    // count is in samples and pendingBytes_ in bytes: 320 samples become 640 bytes.
    pendingBytes_ = std::min(count, kOutputSamples) * 2;
    return true;
  }
  return false;
}

}  // namespace kestra
