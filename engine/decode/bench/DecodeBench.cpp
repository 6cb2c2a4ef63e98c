// Decodes a pre-split stream from memory: through the channel decoder (libavcodec plus the kept
// picture copy, no drawing) and through libavcodec alone, so the copy's cost shows on its own.
// The stream is named by KESTRA_BENCH_STREAM; KESTRA_BENCH_CODEC=4 selects H.265.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "TestKit.h"
#include "decode/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using kestra::test::AccessUnit;

// The stream is split once, on first use, and shared by all the benchmarks. They call this before
// their timed loop, so reading and splitting are not measured.
const std::vector<AccessUnit>& Units() {
  static const std::vector<AccessUnit> units = [] {
    const char* path = std::getenv("KESTRA_BENCH_STREAM");
    return path ? kestra::test::SplitStream(path) : std::vector<AccessUnit>{};
  }();
  return units;
}

// Unset or non-numeric text gives 0, which the libavcodec benchmark takes as H.264.
int Codec() {
  const char* c = std::getenv("KESTRA_BENCH_CODEC");
  return c ? std::atoi(c) : 0;
}

void Engine(benchmark::State& state) {
  const auto& units = Units();
  if (units.empty()) return state.SkipWithError("KESTRA_BENCH_STREAM names no stream");
  for (auto _ : state) {
    // A new decoder for each pass, so no state carries over; its creation is part of the measured
    // time, as in the benchmark below.
    auto decoder = kestra::CreateVideoDecoder(Codec());
    decoder->Open(0);
    int pictures = 0;
    for (const auto& au : units)
      pictures += decoder->Decode(au.key ? 0 : 1, au.data.data(), static_cast<int>(au.data.size()), 0, 1);
    // Keeps the otherwise unused sum from being optimised away.
    benchmark::DoNotOptimize(pictures);
  }
  // Counts the access units of one pass, not the pictures returned.
  state.counters["frames"] = static_cast<double>(units.size());
}

void LibavcodecOnly(benchmark::State& state) {
  const auto& units = Units();
  if (units.empty()) return state.SkipWithError("KESTRA_BENCH_STREAM names no stream");
  for (auto _ : state) {
    const AVCodec* codec = avcodec_find_decoder(Codec() == 4 || Codec() == 3 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One thread, so the figures do not depend on libavcodec's own threading.
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Kept across units so that its storage is reused.
    std::vector<std::uint8_t> input;
    for (const auto& au : units) {
      input.assign(au.data.begin(), au.data.end());
      // libavcodec may read past the end of a packet, so zeroed padding follows the data; the
      // packet size leaves it out. The pointer is taken afterwards because resizing can move the
      // buffer.
      input.resize(au.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = input.data();
      pkt->size = static_cast<int>(au.data.size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
}

}  // namespace

// Process CPU time includes work done on other threads, which the calling thread's time alone
// would miss.
BENCHMARK(Engine)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(LibavcodecOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
// One pass each, for instruction counts under callgrind.
BENCHMARK(Engine)->Name("EngineOnce")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibavcodecOnly)->Name("LibavcodecOnce")->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
