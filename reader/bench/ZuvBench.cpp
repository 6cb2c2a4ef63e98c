// Reads every frame of a one-hour recording through the plug-in and, in the same run, the same file
// with `cat` into /dev/null; both report bytes per second of the file. The recording is made once
// by mkrec and kept in the build tree.
//
// Opens the sample recording of `make run` grown with zeros to 1000 MB, as a recorder lays a file out at its
// full size before it fills it, beside `cat` of the same file: the open is to take at most 1.5 times as long
// as reading the file once from the page cache. The zeros are left as a hole (argument 0) or written
// (argument 1).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "reader/BrinnApi.h"

extern char** environ;

namespace {

int Spawn(std::vector<std::string> args, const char* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& Recording() {
  static const std::string path = [] {
    const std::string p = ZUV_BENCH_DATA "/zuv-1h.avi";
    if (!std::filesystem::exists(p)) {
      std::filesystem::create_directories(ZUV_BENCH_DATA);
      std::fprintf(stderr, "making a one-hour recording (once)...\n");
      if (Spawn({MKREC_PATH, "-o", p + ".tmp", "--duration", "3600", "--size", "320x240", "--info", "sensor"},
                "/dev/null") != 0) {
        std::fprintf(stderr, "mkrec failed\n");
        std::exit(1);
      }
      std::filesystem::rename(p + ".tmp", p);
    }
    return p;
  }();
  return path;
}

// The sample recording grown to 1000 MB; the written one is made for the run and removed after it.
const std::string& ZeroTailed(bool written) {
  struct Files {
    std::string sparse = ZUV_BENCH_DATA "/zuv-sample-tail-hole.avi";
    std::string full = ZUV_BENCH_DATA "/zuv-sample-tail-written.avi";
    Files() {
      const std::string sample = ZUV_BENCH_DATA "/zuv-sample.avi";
      if (!std::filesystem::exists(sample)) {
        std::filesystem::create_directories(ZUV_BENCH_DATA);
        if (Spawn({MKREC_PATH, "-o", sample + ".tmp", "--duration", "20", "--size", "640x360", "--audio", "aac",
                   "--info", "sensor"},
                  "/dev/null") != 0) {
          std::fprintf(stderr, "mkrec failed\n");
          std::exit(1);
        }
        std::filesystem::rename(sample + ".tmp", sample);
      }
      const std::uintmax_t size = std::uintmax_t(1000) << 20;
      std::filesystem::copy_file(sample, sparse, std::filesystem::copy_options::overwrite_existing);
      std::filesystem::resize_file(sparse, size);
      std::filesystem::copy_file(sample, full, std::filesystem::copy_options::overwrite_existing);
      FILE* out = std::fopen(full.c_str(), "ab");
      const std::vector<char> zeros(1 << 20, 0);
      for (std::uintmax_t at = std::filesystem::file_size(sample); at < size; at += zeros.size()) {
        std::fwrite(zeros.data(), 1, std::min<std::uintmax_t>(zeros.size(), size - at), out);
      }
      std::fclose(out);
    }
    ~Files() { std::filesystem::remove(full); }
  };
  static const Files files;
  return written ? files.full : files.sparse;
}

struct Plugin {
  void* module = dlopen(ZUV_PATH, RTLD_NOW | RTLD_LOCAL);
  PFN_BRINN_FEOpenFile open = reinterpret_cast<PFN_BRINN_FEOpenFile>(dlsym(module, "BRINN_FEOpenFile"));
  PFN_BRINN_FEReadFrame read = reinterpret_cast<PFN_BRINN_FEReadFrame>(dlsym(module, "BRINN_FEReadFrame"));
  PFN_BRINN_FECloseFile close = reinterpret_cast<PFN_BRINN_FECloseFile>(dlsym(module, "BRINN_FECloseFile"));
};

void BM_ReadEveryFrame(benchmark::State& state) {
  static Plugin plugin;
  if (!plugin.module) {
    state.SkipWithError("cannot load the plug-in");
    return;
  }
  const std::int64_t size = std::int64_t(std::filesystem::file_size(Recording()));
  std::int64_t frames = 0;
  for (auto _ : state) {
    BrinnHandle h = nullptr;
    if (plugin.open(Recording().c_str(), 0, nullptr, 0, 0, &h) != 0) {
      state.SkipWithError("cannot open the recording");
      return;
    }
    FrameRecord f{}, request{};
    while (plugin.read(h, &f, &request) == 0) {
      benchmark::DoNotOptimize(f.data);
      ++frames;
    }
    plugin.close(h);
  }
  state.SetBytesProcessed(size * std::int64_t(state.iterations()));
  state.counters["frames"] = benchmark::Counter(double(frames) / double(state.iterations()));
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::int64_t size = std::int64_t(std::filesystem::file_size(Recording()));
  for (auto _ : state) {
    if (Spawn({"/bin/cat", Recording()}, "/dev/null") != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(size * std::int64_t(state.iterations()));
}

// Warm the page cache before either runs.
void BM_Warm(benchmark::State& state) {
  for (auto _ : state) Spawn({"/bin/cat", Recording()}, "/dev/null");
}

void BM_CatZeroTailed(benchmark::State& state) {
  const std::string& path = ZeroTailed(state.range(0) != 0);
  Spawn({"/bin/cat", path}, "/dev/null");
  for (auto _ : state) {
    if (Spawn({"/bin/cat", path}, "/dev/null") != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(std::int64_t(std::filesystem::file_size(path)) * std::int64_t(state.iterations()));
}

void BM_OpenZeroTailed(benchmark::State& state) {
  static Plugin plugin;
  if (!plugin.module) {
    state.SkipWithError("cannot load the plug-in");
    return;
  }
  const std::string& path = ZeroTailed(state.range(0) != 0);
  Spawn({"/bin/cat", path}, "/dev/null");
  for (auto _ : state) {
    BrinnHandle h = nullptr;
    if (plugin.open(path.c_str(), 0, nullptr, 0, 0, &h) != 0) {
      state.SkipWithError("cannot open the recording");
      return;
    }
    plugin.close(h);
  }
  state.SetBytesProcessed(std::int64_t(std::filesystem::file_size(path)) * std::int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Warm)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatZeroTailed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenZeroTailed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
