/*
 * Makes test streams with ffmpeg, cuts them into packets and produces the reference hashes that
 * decoded pictures are compared with. On the receiving side, a table of recording draw functions
 * stands in for the real drawing, and a sink hashes each picture handed to its callback. Both hash
 * paths cover the same bytes, so their strings can be compared directly. State that several
 * threads may touch is either atomic or guarded by the object's own mutex.
 */
#include "TestKit.h"

#include "testsupport/RunProgram.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/md5.h>
}


namespace kestra::test {

bool RunTool(const std::vector<std::string>& argv) {
  return testsupport::RunProgram(argv, nullptr, nullptr, "/dev/null") == 0;
}

std::string Tool(const char* envName, const char* fallback) {
  const char* v = std::getenv(envName);
  // A variable that is set but empty counts as unset.
  return v && *v ? v : fallback;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestra-decode-XXXXXX").string();
  // mkdtemp writes the final name over the X's in the string's own buffer. On failure path_ stays
  // empty, which the destructor takes as nothing to remove.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, as an exception leaving a
  // destructor would end the test program.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, so callers notice it by checking the size.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<AccessUnit> SplitStream(const std::string& path) {
  std::vector<AccessUnit> units;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return units;
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    // The bytes are copied out because the packet is reused and its data released by the unref
    // below.
    units.push_back({std::vector<std::uint8_t>(pkt->data, pkt->data + pkt->size), (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return units;
}

bool MakeStream(const std::string& path, const std::string& codec, int width, int height, int frames, int gop,
                const std::string& pixFmt) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // Without B-frames, packets come in display order, so unit i is picture i. Equal maximum and
  // minimum key intervals, with scene cuts off below, fix the key frames: 30 frames with gop 10
  // have them at 0, 10 and 20.
  std::vector<std::string> argv = {Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=25", "-frames:v", std::to_string(frames),
                                   "-pix_fmt", pixFmt, "-c:v", codec, "-preset", "ultrafast", "-bf", "0",
                                   "-g", std::to_string(gop), "-keyint_min", std::to_string(gop)};
  // x265 takes these settings through its own parameter string, while x264 uses ffmpeg's general
  // options.
  if (codec == "libx265") {
    argv.insert(argv.end(), {"-x265-params", "log-level=error:bframes=0:keyint=" + std::to_string(gop) +
                                                 ":min-keyint=" + std::to_string(gop) + ":scenecut=0"});
  } else {
    argv.insert(argv.end(), {"-sc_threshold", "0"});
  }
  argv.insert(argv.end(), {"-f", codec == "libx265" ? "hevc" : "h264", path});
  return RunTool(argv);
}

std::vector<std::string> FfmpegFrameMd5s(const std::string& stream, const TempDir& dir) {
  const std::string out = dir.Path("framemd5.txt");
  std::vector<std::string> md5s;
  if (!RunTool({Ffmpeg(), "-hide_banner", "-loglevel", "error", "-y", "-threads", "1", "-i", stream, "-f", "framemd5",
            "-pix_fmt", "yuv420p", out}))
    return md5s;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Header lines start with '#'. In a picture's line the hash is the field after the last comma,
    // with leading blanks to strip.
    if (line.empty() || line[0] == '#') continue;
    const auto comma = line.rfind(',');
    std::string md5 = line.substr(comma + 1);
    md5.erase(0, md5.find_first_not_of(' '));
    md5s.push_back(md5);
  }
  return md5s;
}

std::string PictureMd5(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                       int w, int h) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  // Hashing row by row takes only w bytes of each pitch, which leaves the padding out.
  for (int r = 0; r < h; ++r) av_md5_update(md5, y + static_cast<size_t>(r) * yPitch, w);
  // Chroma sizes round up, so an odd width of 5 has 3 chroma samples per row.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (const std::uint8_t* plane : {u, v})
    for (int r = 0; r < ch; ++r) av_md5_update(md5, plane + static_cast<size_t>(r) * uvPitch, cw);
  std::uint8_t digest[16];
  av_md5_final(md5, digest);
  av_free(md5);
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last one ends
  // at hex[32], hence 33 bytes.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return hex;
}

// ---- FakeDraw ------------------------------------------------------------------------------------

namespace {
// The open function has no context argument, so the fake to hand out travels through this
// variable. Being thread_local, it keeps fakes built on different threads apart.
thread_local FakeDraw* g_opening = nullptr;
FakeDraw* F(void* h) { return static_cast<FakeDraw*>(h); }

// The entries are matched to DrawApi's fields by position, so their order must follow that struct.
// 0 stands for success; entries that record nothing just return it.
const DrawApi kFake = {
    [](void** out) {
      *out = g_opening;
      if (g_opening) ++g_opening->opens;
      return g_opening ? 0 : 1;
    },
    [](void* h) { return ++F(h)->closes, 0; },
    [](void*, DrawWindow) { return 0; },
    [](void*, int) { return 0; },
    [](void*, void*, DrawDisplayCB) { return 0; },
    [](void* h, int w, int ht, int) {
      std::lock_guard<std::mutex> lock(F(h)->m);
      F(h)->initSizes.emplace_back(w, ht);
      return ++F(h)->inits, 0;
    },
    [](void* h) { return ++F(h)->frees, 0; },
    [](void*) { return 0; },
    [](void* h, const std::uint8_t* y, int yPitch, const std::uint8_t*, const std::uint8_t*, int, int reserved, int,
       int) {
      FakeDraw* f = F(h);
      // A redraw is counted in both redraws and draws.
      if (reserved == 1) ++f->redraws;
      ++f->draws;
      {
        std::lock_guard<std::mutex> lock(f->m);
        f->lastY.assign(y, y + yPitch);
      }
      int fail = f->failNextDraws.load();
      // Takes one failure from the budget without letting it fall below zero when draws overlap. A
      // failed exchange reloads fail and tries again. With a budget of 1, the first draw lowers it
      // to 0 and returns 1; the next finds 0 and succeeds.
      while (fail > 0 && !f->failNextDraws.compare_exchange_weak(fail, fail - 1)) {
      }
      return fail > 0 ? 1 : 0;
    },
    [](void*, int, const char*, int, int, int, std::uint32_t) { return 0; },
    [](void*, const DrawRect*) { return 0; },
    [](void*, int) { return 0; },
    [](void*, int, int, int) { return 0; },
    [](void*, int, int, int, int) { return 0; },
    [](void*, int, int) { return 0; },
    [](void*, int) { return 0; },
    [](void*, int, int, int) { return 0; },
    [](void*, int, int) { return 0; },
    [](void*, int) { return 0; },
};

const DrawApi* OpenFor(FakeDraw* fake) {
  g_opening = fake;
  return &kFake;
}
}  // namespace

FakeDraw::FakeDraw() = default;
const DrawApi* FakeDraw::Api() { return &kFake; }

// OpenFor runs before the base constructor, so an open made during that construction finds the
// fake. The body then clears the pointer, and a later open on this thread would fail.
FakeCDraw::FakeCDraw(FakeDraw* fake) : CDraw(OpenFor(fake)) { g_opening = nullptr; }

// ---- PictureSink ---------------------------------------------------------------------------------

void PictureSink::PostSizeMessage(int width, int height) {
  std::lock_guard<std::mutex> lock(m);
  sizes.emplace_back(width, height);
}

void PictureSink::SetRealSize(int w, int h) {
  std::lock_guard<std::mutex> lock(m);
  realW = w;
  realH = h;
}

void PictureSink::Callback(const std::uint8_t* y, int yPitch, const std::uint8_t* u, const std::uint8_t* v,
                           int uvPitch, int width, int height, std::int64_t time, int, void* context) {
  auto* sink = static_cast<PictureSink*>(context);
  std::lock_guard<std::mutex> lock(sink->m);
  // A real size of 0 means none was set, and the reported size is used. For a 1918x1078 stream
  // reported as 1920x1080, the hash must cover 1918x1078 to equal ffmpeg's.
  const int w = sink->realW ? sink->realW : width, h = sink->realH ? sink->realH : height;
  sink->md5s.push_back(PictureMd5(y, yPitch, u, v, uvPitch, w, h));
  sink->times.push_back(time);
}

double Psnr(const std::uint8_t* a, const std::uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical input would divide by zero, so 99 stands for a perfect match. If every byte is off
  // by 2, the mean square error is 4 and the result about 42.1 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

double Snr(const std::int16_t* ref, const std::int16_t* test, size_t n) {
  double s = 0, e = 0;
  for (size_t i = 0; i < n; ++i) {
    s += double(ref[i]) * ref[i];
    const double d = double(ref[i]) - test[i];
    e += d * d;
  }
  if (e == 0) return 99;
  // Both sums run over the same n samples, so the count cancels out and no mean is needed.
  return 10 * std::log10(s / e);
}

}  // namespace kestra::test
