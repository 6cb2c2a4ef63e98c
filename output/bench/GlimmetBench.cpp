// Run: glimmet_bench. Each benchmark reports frames per second ("fps") for one 1920x1080 frame.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <random>
#include <vector>

#include "Converters.h"
#include "FrameProcess.h"
#include "glimmet/Glimmet.h"

namespace {

constexpr int kW = 1920, kH = 1080;

// Planes filled from a fixed seed, so each run converts the same noise. Y has 1920 * 1080 =
// 2073600 bytes, U and V 518400 each. View and Target only point into the vectors, so the Frame
// must outlive what they return.
struct Frame {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(kW * kH),
                            u = std::vector<std::uint8_t>(kW * kH / 4),
                            v = std::vector<std::uint8_t>(kW * kH / 4);
  Frame() {
    std::mt19937 rng(1);
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = std::uint8_t(rng());
  }
  glimmet::Yv12View View() const { return {y.data(), u.data(), v.data(), kW, kW / 2}; }
  glimmet::Yv12Target Target() { return {y.data(), u.data(), v.data(), kW, kW / 2}; }
};

// kIsRate divides the count by the measured time: 300 iterations in 2 seconds show as 150. Call it
// after the timing loop, when the iterations are done.
void Fps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Times Process alone: the frames, the context and the processor are set up once and reused by
// each iteration. The mosaic is passed in every row, copy included, so copy is the baseline with a
// mosaic and not a bare plane copy.
void Pipeline(benchmark::State& state, int flags, int zoom, int brightness, int saturation) {
  Frame src, dst;
  const glimmet::PerMilleRect mosaics[] = {{100, 100, 300, 300}};
  glimmet::FrameContext ctx;
  ctx.width = kW;
  ctx.height = kH;
  ctx.source = src.View();
  ctx.flags = flags;
  ctx.zoomFactor = zoom;
  ctx.zoomLeft = ctx.zoomTop = 200;
  ctx.brightness = brightness;
  ctx.saturation = saturation;
  // Hue follows saturation, so a row with zeros for brightness and saturation asks for no hue
  // change either, while 20, 40 also sets hue 30.
  ctx.hue = saturation ? 30 : 0;
  ctx.mosaics = mosaics;
  glimmet::FrameProcessor p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Process(ctx, dst.Target()));
    // Makes the compiler treat the pixels in dst as read, so their writes cannot be dropped as
    // unused.
    benchmark::ClobberMemory();
  }
  Fps(state);
}
// The arguments after the name are flags, zoom, brightness and saturation.
BENCHMARK_CAPTURE(Pipeline, copy, 0, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, colour, 0, 1, 20, 40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, colour_rot90_mirror, glimmet::kRotate90 | glimmet::kMirrorLeftRight, 1, 20, 40)
    ->Unit(benchmark::kMillisecond);
// Each turn or mirror alone, to set against copy (and its colour cost, colour minus copy).
BENCHMARK_CAPTURE(Pipeline, rot90, glimmet::kRotate90, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, rot180, glimmet::kRotate180, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, rot270, glimmet::kRotate270, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, mirror, glimmet::kMirrorLeftRight, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, flip, glimmet::kFlipTopBottom, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, zoom2_rot180, glimmet::kRotate180, 2, 0, 0)->Unit(benchmark::kMillisecond);

void Yv12ToBgr(benchmark::State& state) {
  Frame src;
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 3);
  for (auto _ : state) {
    glimmet::Yv12ToRgb24(out.data(), kW, src.View(), kW, kH);
    benchmark::ClobberMemory();
  }
  Fps(state);
}
BENCHMARK(Yv12ToBgr)->Unit(benchmark::kMillisecond);

// The libswscale counterpart of Yv12ToBgr, with the same frame and output size. Source and
// destination sizes are equal, so the work is colour conversion without scaling; the context is
// made outside the timed loop.
void Yv12ToBgrSwscale(benchmark::State& state) {
  Frame src;
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 3);
  SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_YUV420P, kW, kH, AV_PIX_FMT_BGR24, SWS_POINT, nullptr,
                                   nullptr, nullptr);
  const std::uint8_t* planes[3] = {src.y.data(), src.u.data(), src.v.data()};
  const int strides[3] = {kW, kW / 2, kW / 2};
  std::uint8_t* dst[1] = {out.data()};
  const int dstStride[1] = {kW * 3};
  for (auto _ : state) {
    sws_scale(sws, planes, strides, 0, kH, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  Fps(state);
}
BENCHMARK(Yv12ToBgrSwscale)->Unit(benchmark::kMillisecond);

void BmpEncode(benchmark::State& state) {
  Frame src;
  for (auto _ : state) benchmark::DoNotOptimize(glimmet::EncodeBmp(src.View(), kW, kH));
  Fps(state);
}
BENCHMARK(BmpEncode)->Unit(benchmark::kMillisecond);

// A target that takes every picture and keeps none, so only the composition is measured.
struct NullTarget {
  int width, height;
  // `user` holds this object's own address, which Size casts back. A copied or moved NullTarget
  // would still point at the old object, so build it in place.
  GlimmetRenderTarget target{GLIMMET_RENDER_TARGET_MAGIC, GLIMMET_RENDER_TARGET_VERSION, &Size, &Present,
                             nullptr, this};
  static void Size(void* user, std::int32_t* w, std::int32_t* h) {
    *w = static_cast<NullTarget*>(user)->width;
    *h = static_cast<NullTarget*>(user)->height;
  }
  static std::int32_t Present(void*, const GlimmetPicture* p) {
    benchmark::DoNotOptimize(p->pixels[0]);
    return 0;
  }
};

// w and h are declared before the planes because the initialisers read them: 704 x 576 gives
// 405504 bytes of Y and 101376 each of U and V. The seed is the width, so DrawYuv420 and BareScale
// get identical frames for the same size.
struct SizedFrame {
  int w, h;
  std::vector<std::uint8_t> y, u, v;
  SizedFrame(int width, int height)
      : w(width), h(height), y(std::size_t(w) * h), u(y.size() / 4), v(y.size() / 4) {
    std::mt19937 rng(w);
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = std::uint8_t(rng());
  }
};

// Frames per second of one draw handle (one per benchmark thread), with a text line on.
void DrawYuv420(benchmark::State& state, int w, int h, int tw, int th) {
  const SizedFrame f(w, h);
  NullTarget target{tw, th};
  DrawHandle* handle = nullptr;
  GLIMMET_DWOpenDraw(&handle);
  GLIMMET_DWSetHwnd(handle, &target.target);
  // Must come before the first draw, which otherwise returns an error code and composes nothing.
  GLIMMET_DWInitDraw(handle, w, h, 0);
  GLIMMET_DWSetOSDText(handle, 5, "2024-01-01 12:00:00 CH1", 20, 10, 0, 0xFFFFFF);
  for (auto _ : state)
    GLIMMET_DWDrawYUV420(handle, f.y.data(), w, f.u.data(), f.v.data(), w / 2, 0, 0, 0);
  // Closed while f and target still exist, since the target has to stay alive as long as a handle
  // uses it.
  GLIMMET_DWCloseDraw(handle);
  Fps(state);
}

// libswscale alone: the same scale and conversion of the same frames.
void BareScale(benchmark::State& state, int w, int h, int tw, int th) {
  const SizedFrame f(w, h);
  std::vector<std::uint8_t> out(std::size_t(tw) * th * 4);
  // BGR0 has the four-byte B,G,R,X layout that a render target receives.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, tw, th, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
  const std::uint8_t* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int strides[3] = {w, w / 2, w / 2};
  std::uint8_t* dst[1] = {out.data()};
  const int dstStride[1] = {tw * 4};
  for (auto _ : state) {
    sws_scale(sws, planes, strides, 0, h, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(sws);
  Fps(state);
}

// UseRealTime bases fps on the wall clock instead of the benchmark thread's CPU time, so time
// spent waiting for other threads counts. Compare with the BareScale row of the same name to see
// what a draw costs beyond scaling.
BENCHMARK_CAPTURE(DrawYuv420, hd_to_960x540, 1920, 1080, 960, 540)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BareScale, hd_to_960x540, 1920, 1080, 960, 540)->Unit(benchmark::kMillisecond)->UseRealTime();
// Nine threads run the function at once, each with its own frame, target and handle.
BENCHMARK_CAPTURE(DrawYuv420, nine_d1_to_640x360, 704, 576, 640, 360)
    ->Threads(9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BareScale, nine_d1_to_640x360, 704, 576, 640, 360)
    ->Threads(9)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
