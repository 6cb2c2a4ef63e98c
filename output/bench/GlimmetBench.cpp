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

namespace {

constexpr int kW = 1920, kH = 1080;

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

void Fps(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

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
  ctx.hue = saturation ? 30 : 0;
  ctx.mosaics = mosaics;
  glimmet::FrameProcessor p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Process(ctx, dst.Target()));
    benchmark::ClobberMemory();
  }
  Fps(state);
}
BENCHMARK_CAPTURE(Pipeline, copy, 0, 1, 0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, colour, 0, 1, 20, 40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Pipeline, colour_rot90_mirror, glimmet::kRotate90 | glimmet::kMirrorLeftRight, 1, 20, 40)
    ->Unit(benchmark::kMillisecond);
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

}  // namespace

BENCHMARK_MAIN();
