// A scripted recording, a decoder that logs what it is given and a drawing that logs its texts, so the
// players run without plug-ins, codecs or a screen.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decode/Draw.h"
#include "decode/VideoDecoder.h"
#include "player/ChannelReader.h"
#include "player/PlayParts.h"

namespace fake {

constexpr std::int64_t kBase = 1'425'373'502'000'000;  // 2015-03-03 09:05:02 UTC in microseconds

struct Frame {
  // Pictures() writes 0 for a key frame, 1 for the pictures between keys and 3 for an information
  // frame.
  int type;
  std::int64_t time;
  std::vector<std::uint8_t> bytes;
};

struct Recording {
  std::vector<Frame> frames;
  RecFileInfo info{};
  // Anything but 0 makes the Library's opener fail with this value, and no Reader is made.
  int openResult = 0;
  bool watermark = false;
  int audioCodec = -1;
};

// One picture every 40 ms from `start`, a key frame every `gop`, an information frame before each key.
inline Recording Pictures(std::int64_t start, int count, int gop = 5, int lengthMs = 0) {
  Recording r;
  for (int i = 0; i < count; ++i) {
    const std::int64_t t = start + std::int64_t{i} * 40000;
    // The information frame goes in first and shares its key frame's time. With a gop of 5, frame
    // 0 is information, 1 to 5 are pictures 0 to 4, frame 6 is information and frame 7 is the next
    // key.
    if (i % gop == 0) {
      std::vector<std::uint8_t> info(4 + 44, 0);
      info[0] = 1;  // a GPS part
      std::int32_t valid = 1;
      std::memcpy(info.data() + 4, &valid, 4);
      std::memcpy(info.data() + 16, &i, 4);  // the longitude's low bytes number the point
      r.frames.push_back({3, t, info});
    }
    // The picture's number fills all its bytes, wrapping at 256. Even-numbered pictures therefore
    // pass CheckWaterMark, and picture 238 (0xEE) is one that Decoder refuses.
    r.frames.push_back({i % gop == 0 ? 0 : 1, t, std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i))});
  }
  r.info.startUs = start;
  // A length of 0 means one derived from the pictures: 20 of them give 800 ms, which is 40 ms past
  // the time of the last one.
  r.info.lengthMs = lengthMs ? lengthMs : count * 40;
  r.info.stopUs = start + std::int64_t{r.info.lengthMs} * 1000;
  return r;
}

class Reader : public kestra::ChannelReader {
 public:
  explicit Reader(Recording recording) : r_(std::move(recording)) {}
  int Close() override { return 0; }
  int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* block, std::int32_t* codec, std::int32_t* param) override {
    *format = WAVEFORMATEX{1, 1, 8000, 16000, 2, 16, 0};
    *block = 320;
    *codec = r_.audioCodec;
    *param = 0;
    return 0;
  }
  int GetFileInfo(RecFileInfo* info) override {
    *info = r_.info;
    return 0;
  }
  int GetIOName(IoNameInfo* io) override {
    std::memset(io, 7, sizeof *io);
    return 0;
  }
  int GetTerminalInfo(TerminalInfo* t) override {
    std::memset(t, 0, sizeof *t);
    t->watermark = r_.watermark;
    return 0;
  }
  int HasWaterMark() override { return r_.watermark; }
  // The length is tested first, so data[0] is not read for an empty frame.
  int CheckWaterMark(const std::uint8_t* data, int length) override { return length > 0 && data[0] % 2 == 0; }
  int GetVideoDecode() override { return 0; }
  int SeekBegin() override {
    next_ = 0;
    return 0;
  }
  int ReadFrame(FrameRecord* frame, FrameRecord* extra) override {
    // At the end the frame and the position stay as they were, so further reads return 1 until a
    // seek moves back.
    if (next_ >= r_.frames.size()) return 1;
    Fill(frame, next_++);
    return 0;
  }
  // To the key frame at or before the time.
  int SeekIFrame(std::int64_t t) override {
    // The scan stops at the first later frame, so times must not decrease. For 250 ms into a
    // Pictures() recording with a gop of 5 it picks picture 5, at 200 ms, and the next read skips
    // the information frame before it. A time before the first key leaves the position at frame 0.
    std::size_t key = 0;
    for (std::size_t i = 0; i < r_.frames.size() && r_.frames[i].time <= t; ++i)
      if (r_.frames[i].type == 0) key = i;
    next_ = key;
    return 0;
  }
  int PrevKeyFrame(FrameRecord* frame, FrameRecord* extra) override {
    // The key frame before the one read last.
    std::size_t from = next_ >= 2 ? next_ - 2 : 0;
    // Counts down from the frame before the one read last, frame 0 included; testing before the
    // decrement keeps the unsigned index from wrapping. If frame 7 was read last, next_ is 8 and
    // the search starts at 6.
    for (std::size_t i = from + 1; i-- > 0;) {
      if (r_.frames[i].type != 0) continue;
      // With only frame 0 read, the search starts at that same frame, which must not be returned
      // again.
      if (i + 1 == next_) continue;
      Fill(frame, i);
      next_ = i + 1;
      return 0;
    }
    return 1;
  }

 private:
  // The record points into this reader's own recording, so its data is valid only while the Reader
  // lives.
  void Fill(FrameRecord* frame, std::size_t i) {
    Frame& f = r_.frames[i];
    frame->type = f.type;
    frame->time = f.time;
    frame->data = f.bytes.data();
    frame->length = static_cast<std::uint32_t>(f.bytes.size());
  }

  Recording r_;
  // Index of the frame ReadFrame gives next; the seeks and PrevKeyFrame move it too.
  std::size_t next_ = 0;
};

// Files by path; unknown paths fail with 1.
class Library {
 public:
  void Add(const std::string& path, Recording r) { files_[path] = std::move(r); }
  kestra::ReaderOpener Opener() {
    // The opener keeps a plain pointer to this Library, which must outlive it. The map has no
    // lock, so add all recordings before another thread may open one.
    return [this](const char*, const char* path, int, PasswordEntry*, int, int,
                  int* result) -> std::unique_ptr<kestra::ChannelReader> {
      auto it = files_.find(path);
      if (it == files_.end()) {
        *result = 1;
        return nullptr;
      }
      if (it->second.openResult != 0) {
        *result = it->second.openResult;
        return nullptr;
      }
      *result = 0;
      // Each open copies the recording, so readers of the same path keep separate positions.
      return std::make_unique<Reader>(it->second);
    };
  }

 private:
  std::map<std::string, Recording> files_;
};

// What the decoders were given, by channel position in the log.
struct DecodeLog {
  std::mutex lock;
  std::vector<std::pair<int, std::int64_t>> frames;  // type, time
  void Add(int type, std::int64_t t) {
    std::lock_guard<std::mutex> g(lock);
    frames.push_back({type, t});
  }
  std::vector<std::int64_t> Times() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::int64_t> out;
    for (auto& f : frames) out.push_back(f.second);
    return out;
  }
};

// Every frame gives a picture, except those whose first byte is 0xEE.
class Decoder : public kestra::CVDEC {
 public:
  explicit Decoder(DecodeLog* log) : log_(log) {}
  int Open(int) override { return 1; }
  int Close() override { return 1; }
  // The frame is logged before it is judged, so refused and empty frames appear in the log too.
  int Decode(int type, const std::uint8_t* data, int length, std::int64_t time, int) override {
    log_->Add(type, time);
    return length > 0 && data[0] != 0xEE;
  }

 private:
  DecodeLog* log_;
};

// A drawing table that keeps the last text of each line.
struct DrawLog {
  static std::mutex lock;
  static std::map<int, std::pair<std::string, std::uint32_t>> lines;
  // The entries are plain function pointers without captures, so what they record has to be
  // static. All drawings share it, and it stays from one test to the next unless cleared.
  static const kestra::DrawApi* Api() {
    static const kestra::DrawApi api = {
        [](void** out) {
          *out = reinterpret_cast<void*>(1);
          return 0;
        },
        [](void*) { return 0; },
        [](void*, kestra::DrawWindow) { return 0; },
        [](void*, int) { return 0; },
        [](void*, void*, kestra::DrawDisplayCB) { return 0; },
        [](void*, int, int, int) { return 0; },
        [](void*) { return 0; },
        [](void*) { return 0; },
        [](void*, const std::uint8_t*, int, const std::uint8_t*, const std::uint8_t*, int, int, int, int) {
          return 0;
        },
        [](void*, int line, const char* text, int, int, int, std::uint32_t colour) {
          std::lock_guard<std::mutex> g(lock);
          // A null text is kept as an empty one, since std::string cannot be built from null.
          lines[line] = {text ? text : "", colour};
          return 0;
        },
        [](void*, const kestra::DrawRect*) { return 0; },
        [](void*, int) { return 0; },
        [](void*, int, int, int) { return 0; },
        [](void*, int, int, int, int) { return 0; },
        [](void*, int, int) { return 0; },
        [](void*, int) { return 0; },
        [](void*, int, int, int) { return 0; },
        [](void*, int, int) { return 0; },
        [](void*, int) { return 0; },
    };
    return &api;
  }
};
inline std::mutex DrawLog::lock;
inline std::map<int, std::pair<std::string, std::uint32_t>> DrawLog::lines;

// The parts hold plain pointers to both arguments, so library and log must outlive every reader
// opener and decoder made from them.
inline kestra::ChannelParts Parts(Library* library, DecodeLog* log) {
  kestra::ChannelParts parts;
  parts.openReader = library->Opener();
  parts.makeVideoDecoder = [log](int) { return std::make_unique<Decoder>(log); };
  parts.drawApi = DrawLog::Api();
  return parts;
}

}  // namespace fake
