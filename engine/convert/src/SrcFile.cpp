/*
 * Reads a recording through a pluggable reader and offers each video frame either decoded, as a
 * packed picture, or as raw bytes. Open gets the reader from the installed opener, creates a
 * decoder and probes for the first picture before seeking back to the start. After that ReadStep
 * pulls records, and TakeRecord sorts them into the decoder, the frame buffer or the callback. The
 * seek methods reposition the reader and read on through the same path. An opener has to be set
 * with SetSrcOpener before any Open can succeed.
 */
#include "convert/SrcFile.h"

#include <cstring>
#include <mutex>

#include "decode/VideoDecoder.h"

namespace kestra {

namespace {

// Presents a plug-in's table of C entry points as a CSrcReader. It owns the open handle and closes
// it on destruction. Entries may be missing: most calls then return 1 as a failure, while
// GetVideoDecode returns 0 for an unknown codec.
class CBrinnFileReader : public CSrcReader {
 public:
  CBrinnFileReader(const BrinnFileEntries& entries, std::string module, BrinnHandle handle)
      : entries_(entries), module_(std::move(module)), handle_(handle) {}
  ~CBrinnFileReader() override {
    if (entries_.close && handle_) entries_.close(handle_);
  }

  int GetFileInfo(RecFileInfo* info) override {
    return entries_.getFileInfo ? entries_.getFileInfo(handle_, info) : 1;
  }
  int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockSize, std::int32_t* audioCodec,
                    std::int32_t* codecParam) override {
    return entries_.getWaveFormat ? entries_.getWaveFormat(handle_, format, blockSize, audioCodec, codecParam) : 1;
  }
  int GetVideoDecode() override {
    if (!entries_.getVideoDecode) return 0;
    void* out = nullptr;
    entries_.getVideoDecode(handle_, &out);
    // The entry writes a number into the pointer-sized slot, not an address, so the value itself
    // is converted back.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(out));
  }
  int SeekBegin() override { return entries_.seekBegin ? entries_.seekBegin(handle_) : 1; }
  int SeekIFrame(std::int64_t timeUs) override { return entries_.seekIFrame ? entries_.seekIFrame(handle_, timeUs) : 1; }
  int ReadFrame(FrameRecord* frame, FrameRecord* request) override {
    if (!entries_.readFrame) return 1;
    // With both lengths at zero beforehand, a record the plug-in leaves untouched counts as empty
    // and TakeRecord skips it.
    frame->length = 0;
    request->length = 0;
    return entries_.readFrame(handle_, frame, request);
  }
  std::string ModuleFileName() const override { return module_; }

 private:
  BrinnFileEntries entries_;
  std::string module_;
  BrinnHandle handle_;
};

// The lock and the opener are function-local statics, created on first use, so an opener can be
// installed even during the start-up of other globals.
std::mutex& OpenerLock() {
  static std::mutex lock;
  return lock;
}

SrcOpener& Opener() {
  static SrcOpener opener;
  return opener;
}

}  // namespace

std::unique_ptr<CSrcReader> OpenBrinnFile(const BrinnFileEntries& entries, const std::string& moduleFileName,
                                          const char* path, int channel, PasswordEntry* passwords, int count,
                                          int checkFlag, int* result) {
  if (!entries.open) {
    *result = BRINN_FAILED;
    return nullptr;
  }
  BrinnHandle handle = nullptr;
  *result = entries.open(path, channel, passwords, count, checkFlag, &handle);
  if (*result != BRINN_OK) return nullptr;
  return std::make_unique<CBrinnFileReader>(entries, moduleFileName, handle);
}

void SetSrcOpener(SrcOpener opener) {
  std::lock_guard<std::mutex> guard(OpenerLock());
  Opener() = std::move(opener);
}

// Returns a copy, so the caller runs the opener without holding the lock, and replacing the opener
// meanwhile does not disturb a call in progress.
SrcOpener GetSrcOpener() {
  std::lock_guard<std::mutex> guard(OpenerLock());
  return Opener();
}

CSrcFile::CSrcFile() = default;

CSrcFile::~CSrcFile() { Close(); }

// The decoder goes before the reader, and because its picture callback points at this object it
// must not outlive it. Calling this twice does no harm, as both pointers are empty afterwards.
void CSrcFile::Close() {
  if (decoder_) decoder_->Close();
  decoder_.reset();
  reader_.reset();
}

int CSrcFile::Open(const char* pluginName, const char* path, int channel, bool decode, PasswordEntry* passwords,
                   int passwordCount) {
  Close();
  ended_ = false;
  currentUs_ = 0;
  endLimitUs_ = 0;
  frameLength_ = 0;
  picture_.clear();
  pictureWidth_ = pictureHeight_ = 0;
  const SrcOpener opener = GetSrcOpener();
  int result = BRINN_FAILED;
  if (!opener || !path) return result;
  reader_ = opener(pluginName, path, channel, passwords, passwordCount, 1, &result);
  // A missing reader must never look like success, so an opener that returns none but reports
  // BRINN_OK is turned into BRINN_FAILED.
  if (!reader_) return result == BRINN_OK ? BRINN_FAILED : result;

  // The fields start at zero, so whatever the reader does not fill in falls to the defaults below:
  // 25 frames per second, and the codec asked for separately.
  RecFileInfo info{};
  reader_->GetFileInfo(&info);
  startUs_ = info.startUs;
  stopUs_ = info.stopUs;
  lengthMs_ = info.lengthMs;
  frameRate_ = info.frameRate ? info.frameRate : 25;
  videoCodec_ = info.videoCodec ? info.videoCodec : reader_->GetVideoDecode();
  decoder_ = CreateVideoDecoder(videoCodec_);
  if (decoder_) {
    decoder_->SetPictureCB(&CSrcFile::OnPicture, this);
    decoder_->Open(0);
  }
  decode_ = decode;
  if (!decode && frame_.size() < (1u << 20)) frame_.resize(1 << 20);

  // The first picture tells the size; reading then starts over at the first key frame.
  reader_->SeekBegin();
  // The probe decodes even when the caller wants raw frames, since only a decoded picture sets the
  // width and height.
  ReadUntilFrame(true);
  hasVideo_ = tookVideo_;
  // The probe may have run to the end of the file, so its traces are cleared before the real
  // reading begins.
  ended_ = false;
  tookVideo_ = false;
  currentUs_ = 0;
  reader_->SeekIFrame(startUs_);
  return 0;
}

// Copies the picture row by row into one tight buffer, Y then U then V, dropping the padding that
// a pitch wider than the row brings. A 320 x 240 picture takes 76800 + 2 x 19200 = 115200 bytes.
// Odd sizes round the chroma planes down.
void CSrcFile::OnPicture(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                         int width, int height, std::int64_t, int, void* context) {
  auto* self = static_cast<CSrcFile*>(context);
  if (width <= 0 || height <= 0) return;
  const std::size_t ySize = std::size_t(width) * std::size_t(height);
  const int cw = width / 2, ch = height / 2;
  self->picture_.resize(ySize + 2 * std::size_t(cw) * std::size_t(ch));
  std::uint8_t* out = self->picture_.data();
  for (int r = 0; r < height; ++r) std::memcpy(out + std::size_t(r) * width, y + std::size_t(r) * yPitch, width);
  std::uint8_t* outU = out + ySize;
  std::uint8_t* outV = outU + std::size_t(cw) * ch;
  for (int r = 0; r < ch; ++r) {
    std::memcpy(outU + std::size_t(r) * cw, u + std::size_t(r) * uvPitch, cw);
    std::memcpy(outV + std::size_t(r) * cw, v + std::size_t(r) * uvPitch, cw);
  }
  self->pictureWidth_ = width;
  self->pictureHeight_ = height;
}

// The two flags differ: videoTaken says a video record went by, which ends the step, while taken
// says the caller got something. A frame the decoder accepts without giving a picture sets only
// the first.
void CSrcFile::TakeRecord(const FrameRecord& record, bool decode, bool* videoTaken, bool* taken) {
  if (record.length == 0 || !record.data) return;
  switch (record.type) {
    case BRINN_FRAME_KEY_VIDEO:
    case BRINN_FRAME_VIDEO:
      break;
    case BRINN_FRAME_AUDIO:
    case BRINN_FRAME_INFO:
      // Only the source with a callback uses them; the others never take them for video.
      if (callback_) {
        callback_(record.type, record.data, static_cast<int>(record.length), record.time, callbackUser_);
        *taken = true;
      }
      return;
    default:
      return;
  }
  *videoTaken = true;
  tookVideo_ = true;
  currentUs_ = record.time;
  const bool key = record.type == BRINN_FRAME_KEY_VIDEO;
  if (decode) {
    if (decoder_ && decoder_->Decode(key ? 0 : 1, record.data, static_cast<int>(record.length), record.time, 1) > 0) {
      *taken = true;
    }
    return;
  }
  // The buffer grows for an unusually large frame rather than cutting it.
  if (frame_.size() < record.length) frame_.resize(record.length);
  std::memcpy(frame_.data(), record.data, record.length);
  frameLength_ = record.length;
  frameKey_ = key;
  *taken = true;
}

// Reads until a video record has passed or the source ends, handing over audio and info records on
// the way. The result is 1 if anything was taken, which can also be the case in the step that sets
// ended_, so callers have to check both.
int CSrcFile::ReadStep(bool decode) {
  if (!reader_) {
    ended_ = true;
    return 0;
  }
  bool taken = false;
  for (;;) {
    FrameRecord frame{};
    FrameRecord request{};
    // The request record carries a question into the reader and may come back holding a record of
    // its own, which is why it is taken as well, before the main frame.
    request.type = FRAME_READ_AUDIO_CHANNEL;
    request.time = 0;
    if (reader_->ReadFrame(&frame, &request) != 0) {
      ended_ = true;
      break;
    }
    bool videoTaken = false;
    TakeRecord(request, decode, &videoTaken, &taken);
    TakeRecord(frame, decode, &videoTaken, &taken);
    // The limit is checked after the records are taken, so the frame that crosses it is still
    // delivered. A limit of 0 means none.
    if (endLimitUs_ && currentUs_ >= endLimitUs_) {
      ended_ = true;
      break;
    }
    if (videoTaken) break;
  }
  return taken ? 1 : 0;
}

void CSrcFile::ReadUntilFrame(bool decode) {
  while (!ended_) {
    if (ReadStep(decode)) break;
  }
}

// The time counts from the start of the recording: with startUs_ at 1000000, 2000 ms seeks to
// 3000000. One frame is then read, so the new position has a picture or raw frame ready.
void CSrcFile::SeekTo(std::int64_t ms) {
  if (!reader_) return;
  ended_ = false;
  tookVideo_ = false;
  reader_->SeekIFrame(startUs_ + ms * 1000);
  ReadUntilFrame(decode_);
}

// Takes an absolute time, unlike SeekTo. The reader is sent to a key frame and then read forward
// until it is at most 200 ms short of the target: for 5000000 it stops at the first frame from
// 4800000 on.
void CSrcFile::SeekNear(std::int64_t timeUs) {
  if (!reader_) return;
  ended_ = false;
  tookVideo_ = false;
  reader_->SeekIFrame(timeUs);
  ReadUntilFrame(decode_);
  while (!ended_ && currentUs_ < timeUs - 200000) ReadStep(decode_);
}

// Half a second is added to the wanted end: with startUs_ at 0, 10000 ms gives a limit of
// 10500000. An end equal to the full length switches the limit off, so reading goes on until the
// reader has no more.
void CSrcFile::SetEnd(std::int64_t ms) {
  endLimitUs_ = ms == lengthMs_ ? 0 : startUs_ + ms * 1000 + 500000;
}

}  // namespace kestra
