// Shared helpers of the decoder tests: streams made by ffmpeg, split into access units; a recording
// fake of the draw exports; picture hashes over the real picture area.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "decode/Draw.h"
#include "decode/VideoDecoder.h"

namespace kestra::test {

// Runs a program (no shell) and waits; true when it exited with 0.
bool RunTool(const std::vector<std::string>& argv);
std::string Tool(const char* envName, const char* fallback);
inline std::string Ffmpeg() { return Tool("OSTREL_FFMPEG", "ffmpeg"); }
inline std::string Ffprobe() { return Tool("OSTREL_FFPROBE", "ffprobe"); }

// A folder removed with its contents at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

struct AccessUnit {
  std::vector<std::uint8_t> data;
  bool key = false;
};
// The access units of a raw H.264/H.265 stream, in stream order.
std::vector<AccessUnit> SplitStream(const std::string& path);

// Encodes `frames` frames of a moving test picture as a raw elementary stream.
// codec "libx264" or "libx265"; pixFmt e.g. "yuv420p", "gray", "yuv420p10le", "yuv422p".
bool MakeStream(const std::string& path, const std::string& codec, int width, int height, int frames, int gop,
                const std::string& pixFmt = "yuv420p");

// ffmpeg's own per-frame md5s of the stream decoded to yuv420p.
std::vector<std::string> FfmpegFrameMd5s(const std::string& stream, const TempDir& dir);

// md5 of a padded 4:2:0 picture over its real w x h area, laid out as ffmpeg's framemd5 hashes it.
std::string PictureMd5(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                       int w, int h);

// The draw exports, recorded. Each FakeDraw is its own handle.
class FakeDraw {
 public:
  FakeDraw();
  static const DrawApi* Api();

  std::atomic<int> opens{0}, closes{0}, inits{0}, frees{0}, draws{0}, redraws{0};
  std::atomic<int> failNextDraws{0};
  std::mutex m;
  std::vector<std::pair<int, int>> initSizes;
  std::vector<std::uint8_t> lastY;  // the first row of the last drawn Y plane
};
// A CDraw whose handle is `fake`.
class FakeCDraw : public CDraw {
 public:
  explicit FakeCDraw(FakeDraw* fake);
};

// Collects the size messages and the pictures of a decoder.
class PictureSink : public CVDECOwner {
 public:
  void PostSizeMessage(int width, int height) override;
  static void Callback(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                       int width, int height, std::int64_t time, int reserved, void* context);
  // The real size the md5s are taken over (the picture may be padded to multiples of 4).
  void SetRealSize(int w, int h);

  std::mutex m;
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::string> md5s;
  std::vector<std::int64_t> times;
  int realW = 0, realH = 0;
};

double Psnr(const std::uint8_t* a, const std::uint8_t* b, size_t n);
double Snr(const std::int16_t* ref, const std::int16_t* test, size_t n);

}  // namespace kestra::test
