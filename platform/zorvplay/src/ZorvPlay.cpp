// libzorvplay: play handles (a frame queue and a decoding thread over the engine's decoders and
// libglimmet's drawing), audio players (G.711 A-law to a libglimmet wave player) and the table of ids
// that the exports reach them through.
#include "zorvplay/ZorvPlay.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZorvPlayHooks.h"
#include "compat/Sync.h"
#include "decode/AudioDecoder.h"
#include "decode/Draw.h"
#include "decode/VideoDecoder.h"

namespace zorvplay {

std::atomic<bool> gFailCaptureWrites{false};

namespace {

constexpr int kHeadBytes = 512;
constexpr int kAudioRate = 8000;
// 40 ms of 8 kHz 16-bit mono per wave buffer; at most two seconds wait to be played.
constexpr int kWaveBufferBytes = 640;
constexpr std::size_t kMaxPendingSamples = 2 * kAudioRate;

// Set on every play handle's decoding thread: its callbacks must not end the library, whose close of
// that handle would wait for the very thread it runs on.
thread_local bool tOnDecodingThread = false;

// Decoding threads still running. One closed from its own callback ends by itself, after the close
// returned: the library's end waits for it.
std::mutex gThreadsLock;
std::condition_variable gThreadsEnded;
int gThreads = 0;

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// ---- Sound ---------------------------------------------------------------------------------------

// G.711 A-law decoded into a queue that a wave player drains. The wave player runs only while the
// sound is on; data arriving while it is off is dropped, so turning it on never plays stale sound.
class SoundOut {
 public:
  ~SoundOut() { Stop(); }

  int Start() {
    std::lock_guard control(control_);
    if (wave_) return 0;
    WavePlayer* wave = nullptr;
    if (GLIMMET_WVOpenWave(&wave) != 0 || !wave) return 1;
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = kAudioRate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 2;
    f.nAvgBytesPerSec = kAudioRate * 2;
    GLIMMET_WVSetWaveFormat(wave, &f, kWaveBufferBytes);
    GLIMMET_WVSetWriteWaveCB(wave, this, &SoundOut::Write);
    GLIMMET_WVSetVolume(wave, volume_.load());
    on_ = true;
    if (GLIMMET_WVPlayWave(wave) != 0) {
      on_ = false;
      GLIMMET_WVCloseWave(wave);
      return 1;
    }
    wave_ = wave;
    return 0;
  }

  int Stop() {
    std::lock_guard control(control_);
    on_ = false;
    if (wave_) {
      GLIMMET_WVStopWave(wave_);
      GLIMMET_WVCloseWave(wave_);
      wave_ = nullptr;
    }
    Clear();
    return 0;
  }

  // volume: 0xFFFF is full level.
  void SetVolume(std::uint16_t volume) {
    volume_ = (int(volume) * 100 + 0xFFFF / 2) / 0xFFFF;
    std::lock_guard control(control_);
    if (wave_) GLIMMET_WVSetVolume(wave_, volume_.load());
  }

  void PushAlaw(const std::uint8_t* data, int length) {
    if (!on_ || length <= 0) return;
    std::vector<std::int16_t> pcm(static_cast<std::size_t>(length));
    int count = length;
    decoder_.Decode(data, length, pcm.data(), &count);
    std::lock_guard lock(queueLock_);
    const std::size_t room = kMaxPendingSamples - std::min(kMaxPendingSamples, queue_.size());
    queue_.insert(queue_.end(), pcm.begin(), pcm.begin() + std::min<std::size_t>(room, std::size_t(count)));
  }

  void Clear() {
    std::lock_guard lock(queueLock_);
    queue_.clear();
  }

 private:
  // On the sound device's thread. Always fills the whole buffer: what is not sound yet is silence.
  static int CALLBACK Write(char* buffer, int bytes, void* user) {
    auto* self = static_cast<SoundOut*>(user);
    const std::size_t samples = std::size_t(std::max(bytes, 0)) / 2;
    std::lock_guard lock(self->queueLock_);
    const std::size_t n = std::min(samples, self->queue_.size());
    std::copy_n(self->queue_.begin(), n, reinterpret_cast<std::int16_t*>(buffer));
    self->queue_.erase(self->queue_.begin(), self->queue_.begin() + std::ptrdiff_t(n));
    std::memset(buffer + n * 2, 0, std::size_t(std::max(bytes, 0)) - n * 2);
    return bytes;
  }

  std::mutex control_;
  WavePlayer* wave_ = nullptr;
  std::atomic<bool> on_{false};
  std::atomic<int> volume_{100};
  kestra::CADECG711 decoder_{kestra::kAudioAlaw};
  std::mutex queueLock_;
  std::deque<std::int16_t> queue_;
};

// ---- Video codec from the NAL headers ------------------------------------------------------------

enum class VideoCodec { kUnknown, kH264, kH265 };

// The parameter sets and key slices that start a key frame say which codec made it; the heads'
// codec numbers differ by vendor and do not.
VideoCodec DetectCodec(const std::uint8_t* p, int length) {
  for (int i = 0; i + 4 < length; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    const std::uint8_t b0 = p[i + 3], b1 = p[i + 4];
    if (b0 & 0x80) continue;  // forbidden bit
    const int h265Type = (b0 >> 1) & 0x3F;
    if (b1 == 0x01 && ((h265Type >= 32 && h265Type <= 34) || h265Type == 19 || h265Type == 20))
      return VideoCodec::kH265;
    const int h264Type = b0 & 0x1F;
    if (h264Type == 7 || h264Type == 8 || h264Type == 5) return VideoCodec::kH264;
  }
  return VideoCodec::kUnknown;
}

// ---- Play handle ---------------------------------------------------------------------------------

struct Frame {
  std::vector<std::uint8_t> data;
  int kind = 0;
  std::uint32_t timeLow = 0;
  std::uint32_t timeHigh = 0;
};

template <typename CB>
struct CallbackPair {
  void* user = nullptr;
  CB callback = nullptr;
};

class PlayHandle : public std::enable_shared_from_this<PlayHandle> {
 public:
  PlayHandle() = default;
  ~PlayHandle() { Close(); }
  PlayHandle(const PlayHandle&) = delete;
  PlayHandle& operator=(const PlayHandle&) = delete;

  bool OnOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

  int OpenStream(int bufferBytes) {
    if (bufferBytes < 1) return 1;
    std::lock_guard lock(queueLock_);
    // Closed first: a close from the thread's own callback lets go of the thread outside the lock.
    if (closed_ || thread_.joinable()) return 1;
    capacity_ = std::size_t(bufferBytes);
    // The program's signals go to the program's threads, whose handler may end the program.
    const compat::AsyncSignalsBlocked quiet;
    std::lock_guard threads(gThreadsLock);  // counted before the thread can count itself out
    thread_ = std::thread([this] {
      Run();
      // Closed from one of its callbacks, the handle ends here, where nobody joins the thread.
      std::shared_ptr<PlayHandle> last = std::move(closedInside_);
      last.reset();
      // The thread's last touch of the library's data.
      std::lock_guard threads(gThreadsLock);
      --gThreads;
      gThreadsEnded.notify_all();
    });
    ++gThreads;
    return 0;
  }

  int SetWindow(HWND window) { return draw_.SetHwnd(reinterpret_cast<kestra::DrawWindow>(window)); }

  // Taken up by the decoding thread before its next draw: the drawer holds its callback lock while
  // a display callback runs, which a setter here would wait for.
  int SetDisplayCallBack(void* user, DrawDisplayCB callback) {
    if (!draw_.IsOpen()) return 1;
    std::lock_guard lock(callbackLock_);
    display_ = {user, callback};
    return 0;
  }

  void SetDecCallBack(void* user, DrawDecodeCB callback) {
    std::lock_guard lock(callbackLock_);
    decode_ = {user, callback};
  }

  void SetUsrDataBack(void* user, ZorvPlayUsrDataCB callback) {
    std::lock_guard lock(callbackLock_);
    userData_ = {user, callback};
  }

  int SetStreamAttr(const void* head, int length) {
    if (!head || length < kHeadBytes) return 1;
    std::lock_guard lock(headLock_);
    std::memcpy(head_, head, kHeadBytes);
    audioCodec_ = ReadLe32(head_ + 8);
    return 0;
  }

  int Input(const void* data, int length, int kind, std::uint32_t timeLow, std::uint32_t timeHigh) {
    if (!data || length <= 0) return 1;
    if (kind != ZORVPLAY_FRAME_KEY && kind != ZORVPLAY_FRAME_PREDICTED && kind != ZORVPLAY_FRAME_AUDIO &&
        kind != ZORVPLAY_FRAME_USER)
      return 1;
    std::lock_guard lock(queueLock_);
    if (closed_ || !thread_.joinable()) return 1;
    if (queuedBytes_ + std::size_t(length) > capacity_) return ZORVPLAY_INPUT_FULL;
    Frame frame;
    try {
      const auto* p = static_cast<const std::uint8_t*>(data);
      frame.data.assign(p, p + length);
    } catch (const std::bad_alloc&) {
      return 1;
    }
    frame.kind = kind;
    frame.timeLow = timeLow;
    frame.timeHigh = timeHigh;
    queuedBytes_ += std::size_t(length);
    queue_.push_back(std::move(frame));
    wake_.notify_one();
    return 0;
  }

  // Waits for a decoding under way, never for the callbacks, which run outside the decoder's lock:
  // the caller may be what a callback waits for.
  int Reset() {
    {
      std::lock_guard lock(queueLock_);
      queue_.clear();
      queuedBytes_ = 0;
    }
    FlushDecoder();
    sound_.Clear();
    return 0;
  }

  int Close() {
    {
      std::lock_guard lock(queueLock_);
      closed_ = true;
      wake_.notify_one();
    }
    // From one of its callbacks: the thread calls nothing more and ends once the callback returns.
    if (OnOwnThread()) {
      closedInside_ = shared_from_this();
      thread_.detach();
      return 0;
    }
    if (thread_.joinable()) thread_.join();
    sound_.Stop();
    std::lock_guard lock(decoderLock_);
    decoder_.reset();
    return 0;
  }

  int AdjustedWnd() { return draw_.AdjustedWnd(); }
  void SetDecodeVideo(bool decode) { decodeVideo_ = decode; }
  int PlaySound() { return sound_.Start(); }
  int StopSound() { return sound_.Stop(); }
  void SetVolume(std::uint16_t volume) { sound_.SetVolume(volume); }

  int Capture(const char* path, bool jpeg) {
    if (!path || !*path) return 1;
    std::lock_guard lock(decoderLock_);
    if (!decoder_ || decoder_->Width() == 0) return 1;
    // Written under a temporary name in the same folder and renamed: never a partial file under the
    // name asked for.
    const std::string target = path;
    const std::size_t slash = target.rfind('/');
    const std::size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    std::string temp = target.substr(0, nameAt) + "." + target.substr(nameAt) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return 1;
    close(fd);
    const int written = jpeg ? decoder_->CaptureJPEG(temp.c_str()) : decoder_->CaptureBMP(temp.c_str());
    if (written != 1 || gFailCaptureWrites.load() || std::rename(temp.c_str(), path) != 0) {
      std::remove(temp.c_str());
      return 1;
    }
    return 0;
  }

 private:
  // A decoded picture in the decode callback's layout (Y, V, U planes without padding).
  struct Picture {
    std::vector<std::uint8_t> yv12;
    int width = 0;
    int height = 0;
    std::int64_t time = 0;
  };

  void Run() {
    threadId_ = std::this_thread::get_id();
    tOnDecodingThread = true;
    for (;;) {
      Frame frame;
      {
        std::unique_lock lock(queueLock_);
        wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (closed_) break;
        frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.data.size();
      }
      Process(frame);
    }
    threadId_ = std::thread::id();
  }

  // A callback of a handle closed meanwhile (by its own callback, so on this thread) is not called.
  bool Closed() {
    std::lock_guard lock(queueLock_);
    return closed_;
  }

  void FlushDecoder() {
    std::lock_guard lock(decoderLock_);
    decoder_.reset();
    codec_ = VideoCodec::kUnknown;
    awaitKey_ = true;
    ++resets_;
  }

  void Process(const Frame& frame) {
    const int length = int(frame.data.size());
    const std::uint8_t* data = frame.data.data();
    switch (frame.kind) {
      case ZORVPLAY_FRAME_KEY:
      case ZORVPLAY_FRAME_PREDICTED:
        DecodeVideo(frame);
        break;
      case ZORVPLAY_FRAME_AUDIO: {
        std::uint32_t codec;
        {
          std::lock_guard lock(headLock_);
          codec = audioCodec_;
        }
        if (codec == ZORVPLAY_CODEC_ALAW) sound_.PushAlaw(data, length);
        break;
      }
      case ZORVPLAY_FRAME_USER: {
        CallbackPair<ZorvPlayUsrDataCB> cb;
        {
          std::lock_guard lock(callbackLock_);
          cb = userData_;
        }
        if (cb.callback && !Closed()) cb.callback(data, length, frame.timeLow, frame.timeHigh, cb.user);
        break;
      }
      default:
        break;
    }
  }

  // The pictures are drawn and handed to the callbacks once the decoder's lock is released: captures
  // and resets, which take it, never wait for a callback.
  void DecodeVideo(const Frame& frame) {
    const bool key = frame.kind == ZORVPLAY_FRAME_KEY;
    const int length = int(frame.data.size());
    unsigned resets;
    {
      std::lock_guard lock(decoderLock_);
      if (!decodeVideo_) {
        awaitKey_ = true;
        return;
      }
      if (awaitKey_ && !key) return;
      if (key) {
        const VideoCodec codec = DetectCodec(frame.data.data(), length);
        if (codec != VideoCodec::kUnknown && (codec != codec_ || !decoder_)) {
          decoder_ = std::make_unique<kestra::CVDECH264>(codec == VideoCodec::kH265);
          decoder_->Open(0);
          decoder_->SetPictureCB(&PlayHandle::OnPicture, this);
          codec_ = codec;
        }
        if (!decoder_) return;
        awaitKey_ = false;
      }
      if (!decoder_) return;
      const std::int64_t time = std::int64_t(std::uint64_t(frame.timeHigh) << 32 | frame.timeLow);
      decoder_->Decode(key ? 0 : 1, frame.data.data(), length, time, 1);
      resets = resets_;
    }
    // A reset since drops what was decoded before it; a close from a callback, the rest.
    for (std::size_t i = 0; i < decoded_ && resets_ == resets && !Closed(); ++i) Show(pictures_[i]);
    decoded_ = 0;
  }

  // Inside Decode, with the decoder's picture copy: kept until the decoder's lock is released.
  static void OnPicture(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                        int uvPitch, int width, int height, std::int64_t time, int, void* context) {
    auto* self = static_cast<PlayHandle*>(context);
    if (self->decoded_ == self->pictures_.size()) self->pictures_.emplace_back();
    Picture& picture = self->pictures_[self->decoded_++];
    const int cw = width / 2, ch = height / 2;
    picture.yv12.resize(std::size_t(width) * height + 2 * std::size_t(cw) * ch);
    std::uint8_t* out = picture.yv12.data();
    for (int r = 0; r < height; ++r, out += width) std::memcpy(out, y + std::size_t(r) * yPitch, width);
    for (const std::uint8_t* plane : {v, u})
      for (int r = 0; r < ch; ++r, out += cw) std::memcpy(out, plane + std::size_t(r) * uvPitch, cw);
    picture.width = width;
    picture.height = height;
    picture.time = time;
  }

  // Draws the picture and hands it to the decode callback.
  void Show(Picture& picture) {
    const int width = picture.width, height = picture.height;
    if (width != drawWidth_ || height != drawHeight_) {
      if (drawWidth_) draw_.FreeDraw();
      draw_.InitDraw(width, height);
      drawWidth_ = width;
      drawHeight_ = height;
    }
    CallbackPair<DrawDisplayCB> display;
    CallbackPair<DrawDecodeCB> decode;
    {
      std::lock_guard lock(callbackLock_);
      display = display_;
      decode = decode_;
    }
    // The drawer calls the display callback only while one is set, and draws differently then.
    if ((display.callback != nullptr) != drawShowsDisplay_) {
      drawShowsDisplay_ = display.callback != nullptr;
      draw_.SetDisplayCB(drawShowsDisplay_ ? this : nullptr,
                         drawShowsDisplay_ ? reinterpret_cast<kestra::DrawDisplayCB>(&PlayHandle::OnDisplay) : nullptr);
    }
    std::uint8_t* y = picture.yv12.data();
    std::uint8_t* v = y + std::size_t(width) * height;
    std::uint8_t* u = v + std::size_t(width / 2) * (height / 2);
    draw_.DrawYUV420(y, width, u, v, width / 2, 0, picture.time);
    if (decode.callback && !Closed())
      decode.callback(y, int(picture.yv12.size()), width, height, int(picture.time), 3, decode.user);
  }

  // Inside a draw of the decoding thread.
  static void CALLBACK OnDisplay(int index, HDC dc, int frameWidth, int frameHeight, int timeLow, int timeHigh,
                                 int windowWidth, int windowHeight, int mirror, void* user) {
    auto* self = static_cast<PlayHandle*>(user);
    CallbackPair<DrawDisplayCB> cb;
    {
      std::lock_guard lock(self->callbackLock_);
      cb = self->display_;
    }
    if (cb.callback && !self->Closed())
      cb.callback(index, dc, frameWidth, frameHeight, timeLow, timeHigh, windowWidth, windowHeight, mirror, cb.user);
  }

  kestra::CDraw draw_;
  // Decoding thread only.
  int drawWidth_ = 0;
  int drawHeight_ = 0;
  bool drawShowsDisplay_ = false;
  std::vector<Picture> pictures_;
  std::size_t decoded_ = 0;  // pictures_ of the last Decode

  std::mutex queueLock_;
  std::condition_variable wake_;
  std::deque<Frame> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t capacity_ = 0;
  bool closed_ = false;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  std::shared_ptr<PlayHandle> closedInside_;  // decoding thread only

  std::mutex headLock_;
  std::uint8_t head_[kHeadBytes] = {};
  std::uint32_t audioCodec_ = 0;

  std::mutex callbackLock_;  // the pairs; never held while one is called
  CallbackPair<DrawDisplayCB> display_;
  CallbackPair<DrawDecodeCB> decode_;
  CallbackPair<ZorvPlayUsrDataCB> userData_;

  std::atomic<bool> decodeVideo_{true};
  // The decoder and its state are replaced on the decoding thread and by resets, and read by captures.
  std::mutex decoderLock_;
  std::unique_ptr<kestra::CVDEC> decoder_;
  bool awaitKey_ = true;
  VideoCodec codec_ = VideoCodec::kUnknown;
  std::atomic<unsigned> resets_{0};

  SoundOut sound_;
};

// ---- Audio player --------------------------------------------------------------------------------

class AudioPlayer {
 public:
  int InputHead(const void* head, int length) {
    if (!head || length < kHeadBytes) return 1;
    const auto* p = static_cast<const std::uint8_t*>(head);
    codec_ = std::uint32_t(p[4]) | std::uint32_t(p[5]) << 8;
    return 0;
  }

  int InputData(const void* data, int length) {
    constexpr int kRecordHead = 12;
    if (!data || length < kRecordHead) return 1;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const int n = int(std::min<std::uint32_t>(ReadLe32(p), std::uint32_t(length - kRecordHead)));
    if (codec_ == ZORVPLAY_CODEC_ALAW) sound_.PushAlaw(p + kRecordHead, n);
    return 0;
  }

  int Reset() {
    sound_.Clear();
    return 0;
  }
  int Play(bool on) { return on ? sound_.Start() : sound_.Stop(); }
  void SetVolume(std::uint16_t volume) { sound_.SetVolume(volume); }

 private:
  std::atomic<std::uint32_t> codec_{0};
  SoundOut sound_;
};

// ---- Handle table --------------------------------------------------------------------------------

// Ids are handed out from a counter that skips 0 and ids in use, so a closed id stays closed for a
// long while; every call holds its object for as long as it runs.
template <typename T>
class Table {
 public:
  std::uint32_t Add(std::shared_ptr<T> object) {
    std::lock_guard lock(lock_);
    if (!live_) return 0;
    do {
      ++next_;
    } while (next_ == 0 || objects_.count(next_));
    objects_[next_] = std::move(object);
    return next_;
  }
  std::shared_ptr<T> Find(std::uint32_t id) {
    std::lock_guard lock(lock_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(std::uint32_t id) {
    std::lock_guard lock(lock_);
    auto it = objects_.find(id);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }
  void SetLive(bool live) {
    std::lock_guard lock(lock_);
    live_ = live;
  }
  std::vector<std::shared_ptr<T>> TakeAll() {
    std::lock_guard lock(lock_);
    live_ = false;
    std::vector<std::shared_ptr<T>> all;
    for (auto& [id, object] : objects_) all.push_back(std::move(object));
    objects_.clear();
    return all;
  }

 private:
  std::mutex lock_;
  bool live_ = false;
  std::uint32_t next_ = 0;
  std::map<std::uint32_t, std::shared_ptr<T>> objects_;
};

Table<PlayHandle>& Plays() {
  static Table<PlayHandle> table;
  return table;
}
Table<AudioPlayer>& Audios() {
  static Table<AudioPlayer> table;
  return table;
}

template <typename T, typename F>
int With(Table<T>& table, std::uint32_t id, F f) noexcept {
  try {
    std::shared_ptr<T> object = table.Find(id);
    return object ? f(*object) : 1;
  } catch (...) {
    return 1;
  }
}

template <typename T>
int Open(Table<T>& table, std::uint32_t* out) noexcept {
  if (!out) return 1;
  try {
    const std::uint32_t id = table.Add(std::make_shared<T>());
    *out = id;
    return id ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace
}  // namespace zorvplay

using zorvplay::Audios;
using zorvplay::AudioPlayer;
using zorvplay::PlayHandle;
using zorvplay::Plays;
using zorvplay::With;

OSTREL_API int WINAPI ZORVPLAY_Initialize() noexcept {
  Plays().SetLive(true);
  Audios().SetLive(true);
  return 0;
}

OSTREL_API int WINAPI ZORVPLAY_UnInitialize() noexcept {
  if (zorvplay::tOnDecodingThread) return 1;
  try {
    // Closed outside the table's lock: a close waits for the handle's thread.
    for (auto& play : Plays().TakeAll()) play->Close();
    Audios().TakeAll();
    std::unique_lock threads(zorvplay::gThreadsLock);
    zorvplay::gThreadsEnded.wait(threads, [] { return zorvplay::gThreads == 0; });
  } catch (...) {
    return 1;
  }
  return 0;
}

OSTREL_API int WINAPI ZORVPLAY_OpenPlayHandle(std::uint32_t* out) noexcept {
  return zorvplay::Open(Plays(), out);
}

OSTREL_API int WINAPI ZORVPLAY_OpenStream(std::uint32_t play, const void*, int, int bufferBytes, int) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.OpenStream(bufferBytes); });
}

OSTREL_API int WINAPI ZORVPLAY_SetPlayWnd(std::uint32_t play, HWND window) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.SetWindow(window); });
}

OSTREL_API int WINAPI ZORVPLAY_SetDisplayCallBack(std::uint32_t play, void* user, DrawDisplayCB callback) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.SetDisplayCallBack(user, callback); });
}

OSTREL_API int WINAPI ZORVPLAY_SetDecCallBack(std::uint32_t play, void* user, DrawDecodeCB callback) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) {
    p.SetDecCallBack(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI ZORVPLAY_SetUsrDataBack(std::uint32_t play, void* user, ZorvPlayUsrDataCB callback) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) {
    p.SetUsrDataBack(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI ZORVPLAY_SetStreamAttr(std::uint32_t play, const void* head, int length) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.SetStreamAttr(head, length); });
}

OSTREL_API int WINAPI ZORVPLAY_InputFrameData(std::uint32_t play, const void* data, int length, int kind,
                                              std::uint32_t timeLow, std::uint32_t timeHigh) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.Input(data, length, kind, timeLow, timeHigh); });
}

OSTREL_API int WINAPI ZORVPLAY_ResetStream(std::uint32_t play) noexcept {
  return With(Plays(), play, [](PlayHandle& p) { return p.Reset(); });
}

OSTREL_API int WINAPI ZORVPLAY_ClosePlayHandle(std::uint32_t play) noexcept {
  try {
    const std::shared_ptr<PlayHandle> p = Plays().Remove(play);
    return p ? p->Close() : 1;
  } catch (...) {
    return 1;
  }
}

OSTREL_API int WINAPI ZORVPLAY_AdjustedWndRect(std::uint32_t play) noexcept {
  return With(Plays(), play, [](PlayHandle& p) { return p.AdjustedWnd(); });
}

OSTREL_API int WINAPI ZORVPLAY_SetStreamMode(std::uint32_t play, int mode) noexcept {
  return With(Plays(), play, [&](PlayHandle&) { return mode == 0 || mode == 1 ? 0 : 1; });
}

OSTREL_API int WINAPI ZORVPLAY_SetDecodeVideo(std::uint32_t play, int decode) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) {
    p.SetDecodeVideo(decode != 0);
    return 0;
  });
}

OSTREL_API int WINAPI ZORVPLAY_PlaySound(std::uint32_t play) noexcept {
  return With(Plays(), play, [](PlayHandle& p) { return p.PlaySound(); });
}

OSTREL_API int WINAPI ZORVPLAY_StopSound(std::uint32_t play) noexcept {
  return With(Plays(), play, [](PlayHandle& p) { return p.StopSound(); });
}

OSTREL_API int WINAPI ZORVPLAY_SetVolume(std::uint32_t play, std::uint16_t volume) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) {
    p.SetVolume(volume);
    return 0;
  });
}

OSTREL_API int WINAPI ZORVPLAY_CaptureBMP(std::uint32_t play, const char* path) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.Capture(path, false); });
}

OSTREL_API int WINAPI ZORVPLAY_CaptureJPEG(std::uint32_t play, const char* path) noexcept {
  return With(Plays(), play, [&](PlayHandle& p) { return p.Capture(path, true); });
}

OSTREL_API int WINAPI ZORVPLAY_OpenAudioPlayer(std::uint32_t* out) noexcept {
  return zorvplay::Open(Audios(), out);
}

OSTREL_API int WINAPI ZORVPLAY_InputAudioHead(std::uint32_t audio, const void* head, int length) noexcept {
  return With(Audios(), audio, [&](AudioPlayer& a) { return a.InputHead(head, length); });
}

OSTREL_API int WINAPI ZORVPLAY_InputAudioData(std::uint32_t audio, const void* data, int length, std::uint32_t,
                                              std::uint32_t) noexcept {
  return With(Audios(), audio, [&](AudioPlayer& a) { return a.InputData(data, length); });
}

OSTREL_API int WINAPI ZORVPLAY_ResetAudioPlayer(std::uint32_t audio) noexcept {
  return With(Audios(), audio, [](AudioPlayer& a) { return a.Reset(); });
}

OSTREL_API int WINAPI ZORVPLAY_PlayAudioSound(std::uint32_t audio, int on) noexcept {
  return With(Audios(), audio, [&](AudioPlayer& a) { return a.Play(on != 0); });
}

OSTREL_API int WINAPI ZORVPLAY_SetAudioVolume(std::uint32_t audio, std::uint16_t volume) noexcept {
  return With(Audios(), audio, [&](AudioPlayer& a) {
    a.SetVolume(volume);
    return 0;
  });
}

OSTREL_API int WINAPI ZORVPLAY_CloseAudioPlayer(std::uint32_t audio) noexcept {
  try {
    return Audios().Remove(audio) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}
