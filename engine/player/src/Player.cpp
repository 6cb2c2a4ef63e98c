#include "player/Player.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>

#include "Engine.h"
#include "FrameQueue.h"
#include "base/TimeUtil.h"
#include "base/Trace.h"
#include "compat/Sync.h"

namespace kestra {

bool IsFrameDue(std::int64_t frameTime, std::uint64_t clock, int frameMode) {
  const __int128 gap = static_cast<__int128>(frameTime) - static_cast<__int128>(clock);
  if (frameMode == 1) return gap > 0;
  return gap < 0 || gap / 1000 <= 50;
}

}  // namespace kestra

namespace {

constexpr int kFrameBufferStart = 409600;
constexpr std::uint32_t kFrameBufferLimit = 4194304;
constexpr int kVideoFrames = 300;
constexpr int kAudioFrames = 1000;
constexpr int kKeepAudioFrames = 50;
constexpr std::uint32_t kRedrawMs = 500;
constexpr std::uint32_t kNoPictureEndMs = 3000;
constexpr int kRestMs = 10;
constexpr std::size_t kSparePictures = 4;

bool IsVideo(int type) { return type == BRINN_FRAME_KEY_VIDEO || type == BRINN_FRAME_VIDEO; }

bool EndsWithMp4(const char* path) {
  const std::size_t n = path ? std::strlen(path) : 0;
  return n >= 5 && strcasecmp(path + n - 4, ".mp4") == 0;
}

}  // namespace

CPlayer::CPlayer(kestra::ChannelHost* owner, int channel, const kestra::ChannelParts& parts)
    : owner_(owner),
      channel_(channel),
      parts_(parts),
      video_(std::make_unique<CFrameQueue>()),
      audio_(std::make_unique<CFrameQueue>()),
      draw_(std::make_unique<kestra::CDraw>(parts.drawApi)),
      wave_(std::make_unique<kestra::CWave>()),
      frame_(kFrameBufferStart) {}

CPlayer::~CPlayer() { Close(); }

int CPlayer::Open(const char* pluginName, int position, const char* path, int channel, kestra::DrawWindow window,
                  PasswordEntry* passwords, int passwordCount, int checkFlag) {
  int result = 1;
  std::unique_ptr<kestra::ChannelReader> reader;
  if (parts_.openReader) reader = parts_.openReader(pluginName, path, channel, passwords, passwordCount, checkFlag, &result);
  if (!reader) return result == 0 ? 1 : result;

  CAutoLock lock(&lock_);
  if (reader_) reader_->Close();
  reader_ = std::move(reader);
  RecFileInfo info{};
  reader_->GetFileInfo(&info);
  info_ = info;
  startTime_ = info.startUs;
  endTime_ = info.startUs + std::int64_t{info.lengthMs} * 1000;
  ended_ = false;
  sawVideo_ = false;
  noPictures_ = false;
  gaveInfo_ = false;
  // Play starts the count again; stepped without a thread, a channel counts from its open.
  lastPictureTick_ = compat::GetTickCount();

  WAVEFORMATEX format{};
  std::int32_t blockBytes = 0, audioCodec = 0, codecParam = 0;
  reader_->GetWaveFormat(&format, &blockBytes, &audioCodec, &codecParam);
  mp4_ = EndsWithMp4(path);
  pcm_ = audioCodec == BRINN_AUDIO_CODEC_PCM;

  const int videoCodec = info.videoCodec != 0 ? info.videoCodec : reader_->GetVideoDecode();
  if (decoder_) decoder_->Close();
  decoder_ = parts_.makeVideoDecoder ? parts_.makeVideoDecoder(videoCodec) : nullptr;
  if (decoder_) {
    decoder_->Open(0);
    decoder_->SetOwner(this);
    decoder_->SetDraw(draw_.get());
    CAutoLock callbackLock(&callbackLock_);
    if (decCallBack_) decoder_->SetPictureCB(&CPlayer::PictureReady, this);
  }

  video_->Reset(kVideoFrames, 1536000);
  audio_->Reset(kAudioFrames, 512000);
  std::unique_ptr<kestra::CADEC> audioDecoder = kestra::CreateAudioDecoder(audioCodec, codecParam, mp4_);
  if (audioDecoder) audioDecoder->Open();
  wave_->SetCodec(audioCodec, mp4_);
  wave_->SetPcm(pcm_);
  wave_->SetDecoder(std::move(audioDecoder));
  wave_->SetFormat(&format, blockBytes);
  wave_->SetSource(this);

  draw_->SetHwnd(window);
  draw_->SetIndex(position);
  return 0;
}

int CPlayer::Close() {
  {
    std::lock_guard<std::mutex> control(threadControl_);
    closed_ = true;
    StopThreadLocked();
  }
  // A sound switched on without a thread (before Play) still plays from the queue.
  wave_->Stop();
  soundOn_ = false;
  CAutoLock lock(&lock_);
  if (reader_) reader_->Close();
  reader_.reset();
  if (decoder_) decoder_->Close();
  decoder_.reset();
  wave_->SetDecoder(nullptr);
  lock.Unlock();
  // What the last steps decoded still reaches the callback, before any end report of the channel.
  DeliverPending();
  return 0;
}

int CPlayer::Start() {
  std::lock_guard<std::mutex> control(threadControl_);
  if (closed_) return 1;
  StopThreadLocked();
  {
    CAutoLock lock(&lock_);
    if (!reader_) return 1;
    shown_ = false;
    video_->Clear();
    audio_->Clear();
  }
  kestra::ChannelHost* owner = owner_.load();
  if (soundOn_ && owner && owner->Rate() == 0) wave_->Play();
  lastPictureTick_ = compat::GetTickCount();
  thread_.StartThread(&CPlayer::ThreadProc, this);
  return 0;
}

int CPlayer::StopThread() {
  std::lock_guard<std::mutex> control(threadControl_);
  return StopThreadLocked();
}

int CPlayer::StopThreadLocked() {
  if (thread_.StopThread(-1) == 0) return 1;
  draw_->FreeDraw();
  if (soundOn_) {
    wave_->Stop();
    soundOn_ = false;
  }
  return 0;
}

DWORD CPlayer::ThreadProc(void* self) {
  static_cast<CPlayer*>(self)->ThreadLoop();
  return 0;
}

void CPlayer::ThreadLoop() {
  OwnThreadMark mark(owner_.load());
  lastPictureTick_ = compat::GetTickCount();
  while (!thread_.WaitForStop(0)) {
    const bool rest = ChannelStep();
    DeliverPending();
    const std::uint32_t tick = lastPictureTick_.load();
    // The tick moves on only with a picture, shown or redrawn: a channel that never shows one ends by it.
    // Outside the channel lock: exports wait on it while a redraw runs on the drawing's own locks.
    if (IsTickElapsed(&tick, kRedrawMs) && decoder_ && decoder_->IsDrawSetUp()) {
      decoder_->Redraw();
      lastPictureTick_ = compat::GetTickCount();
    }
    if (rest) thread_.WaitForStop(kRestMs);
  }
}

bool CPlayer::ChannelStep() {
  CAutoLock lock(&lock_);
  kestra::ChannelHost* owner = owner_.load();
  if (!owner || owner->StepState() || !reader_) return true;
  int read = 0;
  if (owner->IsKeyOnly(channel_)) {
    if (owner->FrameMode() == 1) {
      if (video_->Count() == 0) read = ReadPrevKey();
    } else if (video_->Count() == 0) {
      read = ReadFrames(1, false, true);
    }
  } else if (video_->Count() < 10) {
    read = ReadFrames(1, false, false);
  }
  // Before the first picture, pictures show at once with the information frames ahead of them;
  // information frames with no picture behind them wait for their time.
  if ((shown_ || (HeadIsInfo() && !HasQueuedPicture())) && !IsDue()) return true;
  bool took = false;
  Show(&took);
  return !took && read == 0;
}

void CPlayer::DeliverPending() {
  {
    CAutoLock lock(&lock_);
    if (delivering_ || pending_.empty()) return;
    delivering_ = true;
  }
  std::vector<Pending> batch;
  for (;;) {
    {
      CAutoLock lock(&lock_);
      for (Pending& item : batch) {
        if (!item.picture || spare_.size() >= kSparePictures) continue;
        try {
          spare_.push_back(std::move(item.data));
        } catch (const std::bad_alloc&) {
        }
      }
      batch.clear();
      if (pending_.empty()) {
        delivering_ = false;
        return;
      }
      batch.swap(pending_);
    }
    DecCallBack callback;
    void* user;
    {
      CAutoLock callbackLock(&callbackLock_);
      callback = decCallBack_;
      user = decUser_;
    }
    // Pictures go out even when the handle has let go of the channel: the last ones of an ended
    // channel are due before its end report.
    kestra::ChannelHost* owner = owner_.load();
    for (const Pending& item : batch) {
      const std::uint8_t* data = item.data.data();
      if (item.picture) {
        if (!callback) continue;
        const std::size_t ySize = static_cast<std::size_t>(item.yPitch) * item.height;
        const std::size_t uvSize = static_cast<std::size_t>(item.uvPitch) * ((item.height + 1) / 2);
        callback(channel_, data, item.yPitch, data + ySize, data + ySize + uvSize, item.uvPitch, item.width,
                 item.height, item.time, 0, user);
      } else if (owner) {
        owner->DeliverInfoFrame(channel_, data, static_cast<int>(item.data.size()), item.time);
      }
    }
  }
}

bool CPlayer::EnsureBuffer(std::uint32_t length) {
  if (length <= frame_.size()) return true;
  if (length > kFrameBufferLimit) return false;
  std::size_t size;
  int queueBytes;
  if (length <= 819199) {
    size = 819200;
    queueBytes = 5120000;
  } else if (length > 2097151) {
    size = 4194304;
    queueBytes = 25600000;
  } else {
    size = 2097152;
    queueBytes = 12800000;
  }
  try {
    std::vector<std::uint8_t> bigger(size);
    if (!video_->Grow(kVideoFrames, queueBytes)) return false;
    frame_.swap(bigger);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CPlayer::PushFrame(const FrameRecord& record) {
  if (record.length == 0 || !record.data) return;
  const int length = static_cast<int>(record.length);
  if (record.type == BRINN_FRAME_AUDIO) {
    auto push = [&](const std::uint8_t* data, int bytes) {
      if (audio_->Push(BRINN_FRAME_AUDIO, bytes, lastVideoTime_, data)) return;
      if (!pcm_)
        DebugTrace("CAudioPlayer InputAudioData WriteFrame Failed(%d,%d)", audio_->Count(), audio_->FreeBytes());
      audio_->DropTo(kKeepAudioFrames);
      audio_->Push(BRINN_FRAME_AUDIO, bytes, lastVideoTime_, data);
    };
    if (!pcm_ && length >= 3 && record.data[0] == 0x00 && record.data[1] == 0x01) {
      // A run of voice frames of one length, each with its 4-byte header.
      const int voiceLength = record.data[2] * 2 + 4;
      for (int offset = 0; offset + voiceLength <= length; offset += voiceLength) push(record.data + offset, voiceLength);
      return;
    }
    push(record.data, length);
    return;
  }
  if (IsVideo(record.type)) lastVideoTime_ = record.time;
  if (IsVideo(record.type) || record.type == BRINN_FRAME_INFO)
    video_->Push(record.type, length, record.time, record.data);
}

int CPlayer::ReadPair(FrameRecord* frame, FrameRecord* request, bool previousKey) {
  *frame = FrameRecord{};
  *request = FrameRecord{};
  request->type = FRAME_READ_AUDIO_CHANNEL;
  request->time = static_cast<std::int64_t>(splitSound_);
  return previousKey ? reader_->PrevKeyFrame(frame, request) : reader_->ReadFrame(frame, request);
}

int CPlayer::ReadFrames(int count, bool fromKey, bool keyOnly) {
  int counted = 0;
  int infoRun = 0;  // information frames read since the last picture
  bool keySeen = false;
  FrameRecord frame, request;
  while (counted < count) {
    if (ReadPair(&frame, &request, false) != 0) {
      ended_ = true;
      break;
    }
    if (!EnsureBuffer(std::max(frame.length, request.length))) continue;
    if (keyOnly) {
      if (frame.type == BRINN_FRAME_KEY_VIDEO || frame.type == BRINN_FRAME_INFO) {
        PushFrame(frame);
        ++counted;
      }
    } else if (fromKey && !keySeen) {
      if (frame.type == BRINN_FRAME_KEY_VIDEO && frame.length > 0) {
        PushFrame(frame);
        ++counted;
        keySeen = true;
      }
    } else {
      PushFrame(frame);
      if (IsVideo(frame.type) && frame.length > 0) {
        ++counted;
        infoRun = 0;
      } else if (frame.type == BRINN_FRAME_INFO && frame.length > 0 && ++infoRun > 1) {
        // Information frames with no picture between them count too: a channel without pictures
        // reads up to its next one, not to the file's end.
        ++counted;
      }
    }
    if (IsVideo(frame.type)) sawVideo_ = true;
    PushFrame(request);
    ended_ = false;
  }
  return counted;
}

int CPlayer::ReadFromKey(int count, const std::function<void()>& rewind) {
  if (noPictures_) return ReadFrames(count, false, false);
  const int read = ReadFrames(count, true, false);
  if (read > 0 || !ended_ || sawVideo_) return read;
  // The whole file held no picture to start from: it is read from the same place without one.
  noPictures_ = true;
  rewind();
  return ReadFrames(count, false, false);
}

bool CPlayer::HeadIsInfo() {
  int type = 0;
  return video_->PeekType(&type) && type == BRINN_FRAME_INFO;
}

bool CPlayer::HasQueuedPicture() {
  static const int kPictureTypes[] = {BRINN_FRAME_KEY_VIDEO, BRINN_FRAME_VIDEO};
  std::int64_t time = 0;
  return video_->FindTime(&time, kPictureTypes, 2);
}

int CPlayer::ReadOne(bool keyOnly, bool videoOnly) {
  FrameRecord frame, request;
  for (;;) {
    if (ReadPair(&frame, &request, false) != 0) {
      ended_ = true;
      return 0;
    }
    const bool wanted = keyOnly ? frame.type == BRINN_FRAME_KEY_VIDEO : (!videoOnly || IsVideo(frame.type));
    if (!wanted || frame.length == 0) continue;
    if (!EnsureBuffer(std::max(frame.length, request.length))) continue;
    PushFrame(frame);
    PushFrame(request);
    ended_ = false;
    return 1;
  }
}

int CPlayer::ReadPrevKey(std::int64_t before) {
  FrameRecord frame, request;
  for (;;) {
    if (ReadPair(&frame, &request, true) != 0) return 0;
    if (frame.type != BRINN_FRAME_KEY_VIDEO || frame.length == 0 || frame.time >= before) continue;
    if (!EnsureBuffer(std::max(frame.length, request.length))) continue;
    PushFrame(frame);
    PushFrame(request);
    ended_ = frame.time <= startTime_;
    return 1;
  }
}

bool CPlayer::IsDue() {
  static const int kShownTypes[] = {BRINN_FRAME_KEY_VIDEO, BRINN_FRAME_VIDEO, BRINN_FRAME_INFO};
  std::int64_t time = 0;
  if (!video_->FindTime(&time, kShownTypes, 3)) {
    if (video_->Count() > 0) video_->Clear();
    return false;
  }
  kestra::ChannelHost* owner = owner_.load();
  if (!owner) return false;
  const std::uint64_t clock = owner->Clock();
  const int mode = owner->FrameMode();
  // Backward, the clock stops at the earliest start: the key frame at that start is due once it is there.
  if (mode == 1 && time <= startTime_ && static_cast<std::int64_t>(clock) <= startTime_) return true;
  return kestra::IsFrameDue(time, clock, mode);
}

int CPlayer::Show(bool* took) {
  if (took) *took = false;
  int type = 0, size = 0;
  std::int64_t time = 0;
  for (;;) {
    size = static_cast<int>(frame_.size());
    if (!video_->PopIfFits(&type, &size, &time, frame_.data())) {
      if (size == 0) return 0;
      int skipped = 0;
      video_->Pop(&type, &skipped, &time, nullptr);  // larger than any frame we let in: drop it
      continue;
    }
    if (took) *took = true;
    if (type != BRINN_FRAME_INFO) break;
    try {
      Pending info;
      info.data.assign(frame_.data(), frame_.data() + size);
      info.time = time;
      pending_.push_back(std::move(info));
      gaveInfo_ = true;
    } catch (const std::bad_alloc&) {
    }
    // A later information frame right behind waits for its own time (ChannelStep).
    int nextType = 0;
    std::int64_t nextTime = 0;
    if (video_->PeekTypeTime(&nextType, &nextTime) && nextType == BRINN_FRAME_INFO && nextTime > time) return 0;
  }

  if (!KestraWatermarkDisplay()) {
    draw_->SetOSDText(5, "", 20, 10, 0, 0xFFFFFFu);
  } else if (reader_->HasWaterMark()) {
    const bool valid = reader_->CheckWaterMark(frame_.data(), size) != 0;
    draw_->SetWaterMarkText(valid ? "WaterMark: Valid" : "WaterMark: UnValid", valid);
  }

  const int result = decoder_ ? decoder_->Decode(type, frame_.data(), size, time, 1) : 0;
  if (result) shown_ = true;
  lastPictureTick_ = compat::GetTickCount();
  lastShown_ = time;
  return result;
}

int CPlayer::IsEnded() {
  // Seeks run outside the handle's lock, beside the synchronisation thread that asks this: a reader still
  // at the end with its queue just emptied by a seek back is no end.
  const unsigned seeks = seeks_.load();
  if (seeking_.load() != 0) return 0;
  // Frames still queued are shown first: the reader hits the end well before the screen does. The
  // sound lags the pictures by the queue and the device's buffers; the end closes the channel, so it
  // waits for that tail to be played.
  const bool end = ended_.load() && video_->Count() == 0 &&
                   (!soundOn_ || wave_->Drained(audio_->Count() == 0)) && seeking_.load() == 0 &&
                   seeks_.load() == seeks;
  if (lastShown_.load() != 0) return end ? 1 : 0;
  const std::uint32_t tick = lastPictureTick_.load();
  if (!end || !IsTickElapsed(&tick, kNoPictureEndMs)) return 0;
  // Without pictures, a channel whose information frames went out at their times ends when the play
  // clock leaves its file, as a channel with pictures ends after its last one.
  kestra::ChannelHost* owner = owner_.load();
  if (gaveInfo_.load() && owner && owner->FrameMode() != 1 &&
      static_cast<__int128>(owner->Clock()) < endTime_.load())
    return 0;
  return 1;
}

int CPlayer::Seek(std::int64_t timeUs) {
  CAutoLock lock(&lock_);
  if (!reader_) return 1;
  ++seeking_;
  struct Done {
    CPlayer& player;
    ~Done() {
      ++player.seeks_;
      --player.seeking_;
    }
  } done{*this};
  video_->Clear();
  audio_->Clear();
  reader_->SeekIFrame(timeUs);
  ReadFromKey(1, [&] { reader_->SeekIFrame(timeUs); });
  Show();
  reader_->SeekIFrame(timeUs);
  video_->Clear();
  audio_->Clear();
  // The output still holds sound of the old place; the refill takes only the queue's lock, so the
  // restart may wait for it here.
  wave_->Restart();
  return 0;
}

int CPlayer::PreRead(int firstFrame) {
  CAutoLock lock(&lock_);
  if (!reader_) return 1;
  if (!firstFrame) {
    ReadFromKey(1, [] {});
    Show();
    return 0;
  }
  reader_->SeekBegin();
  ReadFromKey(5, [&] { reader_->SeekBegin(); });
  if (video_->Count() < 5 && audio_->Count() < 25) ReadFromKey(5, [] {});
  // Tries for the first picture; information frames go out one at a time, at their times.
  for (int i = 0; i < 5; ++i)
    if (Show() || !HasQueuedPicture()) break;
  return 0;
}

int CPlayer::StepFrame(int backward, int keyFrame) {
  CAutoLock lock(&lock_);
  if (!reader_) return 1;
  if (backward) {
    // The reader runs ahead of the screen by the queued frames: its previous key frame can lie after
    // the picture shown, so the walk back goes on until it is behind that picture.
    video_->Clear();
    const std::int64_t shown = lastShown_.load();
    if (ReadPrevKey(shown != 0 ? shown : INT64_MAX)) Show();
  } else if (keyFrame) {
    int type = 0;
    while (video_->PeekType(&type) && type != BRINN_FRAME_KEY_VIDEO) {
      int length = 0;
      std::int64_t time = 0;
      video_->Pop(&type, &length, &time, nullptr);
    }
    if (video_->Count() == 0) {
      if (ReadOne(true, false)) Show();
    } else {
      Show();
    }
  } else if (video_->Count() > 0) {
    Show();
  } else if (ReadOne(false, true)) {
    Show();
  }
  return 0;
}

int CPlayer::SoundOn() {
  if (soundOn_) return 1;
  kestra::ChannelHost* owner = owner_.load();
  if (owner && owner->Rate() == 0) {
    audio_->DropUntil(static_cast<std::int64_t>(owner->Clock()));
    wave_->Play();
  }
  soundOn_ = true;
  return 0;
}

int CPlayer::SoundOff() {
  if (!soundOn_) return 1;
  wave_->Stop();
  soundOn_ = false;
  return 0;
}

void CPlayer::PauseSound(int pause) {
  CAutoLock lock(&lock_);
  if (soundOn_) wave_->Pause(pause);
}

void CPlayer::ApplyRate(int rate) {
  if (!soundOn_) return;
  if (rate != 0) {
    wave_->Stop();
    return;
  }
  // What piled up while the sound was off lies behind the clock.
  kestra::ChannelHost* owner = owner_.load();
  if (owner) audio_->DropUntil(static_cast<std::int64_t>(owner->Clock()));
  wave_->Play();
}

int CPlayer::SetVolume(int volume) { return wave_->SetVolume(volume); }

void CPlayer::FlushQueues() {
  CAutoLock lock(&lock_);
  video_->Clear();
  audio_->Clear();
}

int CPlayer::ReadInfoFrames() {
  std::vector<std::uint8_t> copy;
  for (;;) {
    std::int64_t time = 0;
    bool got = false;
    {
      CAutoLock lock(&lock_);
      if (!reader_) break;
      FrameRecord frame{}, request{};
      request.type = FRAME_READ_INFO_ONLY;
      if (reader_->ReadFrame(&frame, &request) != 0) break;
      if (frame.type == BRINN_FRAME_INFO && frame.length > 0 && frame.data) {
        copy.assign(frame.data, frame.data + frame.length);
        time = frame.time;
        got = true;
      }
    }
    kestra::ChannelHost* owner = owner_.load();
    if (got && owner) owner->DeliverInfoFrame(channel_, copy.data(), static_cast<int>(copy.size()), time);
  }
  return 0;
}

int CPlayer::ReadFirstGPS(int frameCount, _tagBRINNGPSInfo_S* gps) {
  CAutoLock lock(&lock_);
  if (!reader_ || !gps) return 1;
  constexpr std::uint32_t kGpsEnd = offsetof(InfoFrame, parts) + sizeof(_tagBRINNGPSInfo_S);
  FrameRecord frame, request;
  for (int i = 0; i < frameCount; ++i) {
    if (ReadPair(&frame, &request, false) != 0) break;
    const FrameRecord* record = nullptr;
    if (frame.type == BRINN_FRAME_INFO && frame.length > 0 && frame.data) record = &frame;
    else if (request.type == BRINN_FRAME_INFO && request.length > 0 && request.data) record = &request;
    if (!record || record->length < kGpsEnd) continue;
    const std::uint16_t flags = static_cast<std::uint16_t>(record->data[0] | (record->data[1] << 8));
    if (!(flags & INFO_FRAME_HAS_GPS)) continue;
    _tagBRINNGPSInfo_S found;
    std::memcpy(&found, record->data + offsetof(InfoFrame, parts), sizeof found);
    if (found.valid == 0) continue;
    *gps = found;
    return 0;
  }
  return 1;
}

void CPlayer::SetDecCallBack(void* user, DecCallBack callback) {
  {
    CAutoLock callbackLock(&callbackLock_);
    decCallBack_ = callback;
    decUser_ = user;
    wantPictures_ = callback != nullptr;
  }
  CAutoLock lock(&lock_);
  if (decoder_) decoder_->SetPictureCB(callback ? &CPlayer::PictureReady : nullptr, callback ? this : nullptr);
}

void CPlayer::PictureReady(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                           int uvPitch, int width, int height, std::int64_t time, int reserved, void* context) {
  // Inside Decode, under the channel lock: a callback run here that called an export could wait on a
  // lock held by a thread that waits on this channel. The picture is kept for DeliverPending instead.
  auto* self = static_cast<CPlayer*>(context);
  if (!self->wantPictures_.load() || !y || !u || !v || width <= 0 || height <= 0 || yPitch < width ||
      uvPitch < (width + 1) / 2)
    return;
  const std::size_t ySize = static_cast<std::size_t>(yPitch) * height;
  const std::size_t uvSize = static_cast<std::size_t>(uvPitch) * ((height + 1) / 2);
  try {
    Pending picture;
    if (!self->spare_.empty()) {
      picture.data.swap(self->spare_.back());
      self->spare_.pop_back();
    }
    picture.data.resize(ySize + 2 * uvSize);
    std::memcpy(picture.data.data(), y, ySize);
    std::memcpy(picture.data.data() + ySize, u, uvSize);
    std::memcpy(picture.data.data() + ySize + uvSize, v, uvSize);
    picture.picture = true;
    picture.time = time;
    picture.yPitch = yPitch;
    picture.uvPitch = uvPitch;
    picture.width = width;
    picture.height = height;
    self->pending_.push_back(std::move(picture));
  } catch (const std::bad_alloc&) {
  }
}

int CPlayer::SetSplitSound(int part) {
  if (part < 0 || part > 4) return 1;
  CAutoLock lock(&lock_);
  splitSound_ = part;
  return 0;
}

int CPlayer::GetFileInfo(RecFileInfo* info) {
  CAutoLock lock(&lock_);
  *info = info_;
  return 0;
}

int CPlayer::GetTerminalInfo(TerminalInfo* info) {
  CAutoLock lock(&lock_);
  return reader_ ? reader_->GetTerminalInfo(info) : 0;
}

int CPlayer::GetIOName(IoNameInfo* info) {
  CAutoLock lock(&lock_);
  return reader_ ? reader_->GetIOName(info) : 0;
}

void CPlayer::GetVideoSize(int* width, int* height) {
  CAutoLock lock(&lock_);
  int w = 352, h = 288;
  if (decoder_ && decoder_->Width() > 0) {
    w = decoder_->Width();
    h = decoder_->Height();
  }
  if (width) *width = w;
  if (height) *height = h;
}

int CPlayer::CaptureBMP(const char* path) {
  CAutoLock lock(&lock_);
  return decoder_ && path ? decoder_->CaptureBMP(path) : 0;
}

int CPlayer::CaptureJPEG(const char* path) {
  CAutoLock lock(&lock_);
  return decoder_ && path ? decoder_->CaptureJPEG(path) : 0;
}

int CPlayer::QueuedVideo() { return video_->Count(); }
int CPlayer::QueuedAudio() { return audio_->Count(); }

void CPlayer::PostSizeMessage(int width, int height) {
  kestra::ChannelHost* owner = owner_.load();
  if (owner) owner->PostSizeMessage(channel_);
}

int CPlayer::TakeFrame(std::uint8_t* buffer, int capacity, int* length) {
  int type = 0, size = capacity;
  std::int64_t time = 0;
  if (audio_->PopIfFits(&type, &size, &time, buffer)) {
    *length = size;
    return 1;
  }
  if (size == 0) return 0;
  // Too long for the sound output's buffer: taken out unread.
  int skipped = 0;
  if (!audio_->Pop(&type, &skipped, &time, nullptr)) return 0;
  *length = skipped;
  return 1;
}
