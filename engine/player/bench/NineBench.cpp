// kestra_nine_bench: plays a group of recordings (nine channels for run-nine-bench) through libkestra as a
// caller loads it, each channel drawn into a memory target, and counts the decoded pictures from
// KESTRA_Play to the last channel's end report.
//   kestra_nine_bench [--library libkestra.so] [--rate CODE] [--target WxH] [--timeout S] FILE...
// The i-th file plays as channel i. Prints one line per channel and a summary line
//   pictures=N seconds=S pictures_per_second=P ends=E size_messages=M presented=D
// Exit code 0 when every channel reported its end within the timeout, 1 otherwise, 2 on bad use.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/Module.h"
#include "glimmet/Glimmet.h"
#include "kestra/Kestra.h"
#include "testsupport/MemoryTarget.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxChannels = 10;
// Posted for a new picture size; the number only has to be one the sink recognises.
constexpr std::uint32_t kSizeMessage = 0x0400 + 77;
// Any non-null value: the sink is the only one that reads it.
void* const kSizeWindow = reinterpret_cast<void*>(std::uintptr_t{0x6e696e65});

std::atomic<int> gSizeMessages{0};

// What the channels hand out while the group plays.
struct Tally {
  std::array<std::atomic<long long>, kMaxChannels> pictures{};
  std::array<std::atomic<int>, kMaxChannels> widths{}, heights{};
  std::mutex lock;
  std::condition_variable changed;
  std::array<int, kMaxChannels> ends{};
  int endCount = 0;
  Clock::time_point lastEnd;
};

void OnPicture(int channel, const std::uint8_t*, int, const std::uint8_t*, const std::uint8_t*, int, int width,
               int height, std::int64_t, int, void* user) {
  auto* t = static_cast<Tally*>(user);
  if (channel < 0 || channel >= kMaxChannels) return;
  t->pictures[channel].fetch_add(1, std::memory_order_relaxed);
  t->widths[channel].store(width, std::memory_order_relaxed);
  t->heights[channel].store(height, std::memory_order_relaxed);
}

void OnEnd(int channel, void* user) {
  auto* t = static_cast<Tally*>(user);
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(t->lock);
  if (channel >= 0 && channel < kMaxChannels) ++t->ends[channel];
  ++t->endCount;
  t->lastEnd = now;
  t->changed.notify_all();
}

[[noreturn]] void Usage() {
  std::fputs("usage: kestra_nine_bench [--library libkestra.so] [--rate CODE] [--target WxH] [--timeout S] FILE...\n",
             stderr);
  std::exit(2);
}

template <typename F>
F* Export(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (!symbol) {
    std::fprintf(stderr, "kestra_nine_bench: libkestra lacks %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F*>(symbol);
}
#define EXPORT(name) Export<decltype(name)>(library, #name)

}  // namespace

// The host's message hook, as the program exports it: the engine posts a size message for each channel
// whose decoder meets its first picture size.
extern "C" __attribute__((visibility("default"))) int OstrelPostMessage(void* window, std::uint32_t message,
                                                                       std::uintptr_t, std::intptr_t) {
  if (window != kSizeWindow || message != kSizeMessage) return 0;
  gSizeMessages.fetch_add(1);
  return 1;
}

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  std::string libraryPath = KESTRA_LIBRARY;
  int rate = 6;
  int targetWidth = 704, targetHeight = 576;
  int timeoutSeconds = 600;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--library" && hasValue) libraryPath = argv[++i];
    else if (arg == "--rate" && hasValue) rate = std::atoi(argv[++i]);
    else if (arg == "--timeout" && hasValue) timeoutSeconds = std::atoi(argv[++i]);
    else if (arg == "--target" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &targetWidth, &targetHeight) != 2 || targetWidth <= 0 || targetHeight <= 0)
        Usage();
    } else if (!arg.empty() && arg[0] == '-') {
      Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() > kMaxChannels) Usage();
  for (const std::string& f : files) {
    if (f.size() >= MAX_PATH) {
      std::fprintf(stderr, "kestra_nine_bench: path too long for a slot: %s\n", f.c_str());
      return 2;
    }
  }

  // As a caller loads it: the reader plug-ins are found beside the library, libglimmet comes along.
  void* library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "kestra_nine_bench: %s\n", dlerror());
    return 2;
  }
  if (EXPORT(KESTRA_Initialize)() != 0) {
    std::fprintf(stderr, "kestra_nine_bench: KESTRA_Initialize failed\n");
    return 2;
  }

  const int count = static_cast<int>(files.size());
  std::vector<std::unique_ptr<testsupport::MemoryTarget>> memory;
  std::vector<HWND> targets(files.size());
  std::vector<KestraPathSlot> paths(files.size());
  std::vector<std::int32_t> channels(files.size());
  for (int i = 0; i < count; ++i) {
    memory.push_back(std::make_unique<testsupport::MemoryTarget>(targetWidth, targetHeight));
    targets[i] = memory.back()->get();
    std::memset(paths[i], 0, sizeof paths[i]);
    std::memcpy(paths[i], files[i].c_str(), files[i].size());
    channels[i] = i;
  }
  PlayHandle h = nullptr;
  const int opened =
      EXPORT(KESTRA_OpenFile)(nullptr, paths.data(), channels.data(), targets.data(), count, nullptr, 0, 0, &h);
  if (opened != 0) {
    std::fprintf(stderr, "kestra_nine_bench: KESTRA_OpenFile answered %d\n", opened);
    return 2;
  }

  Tally tally;
  EXPORT(KESTRA_SetMsgInitDraw)(h, kSizeWindow, kSizeMessage);
  EXPORT(KESTRA_SetDecCallBack)(h, &tally, OnPicture);
  EXPORT(KESTRA_SetEndCallBack)(h, &tally, OnEnd);

  // Play starts the clock at the normal rate; the rate is the caller's next step, as the program does it.
  const Clock::time_point begin = Clock::now();
  if (EXPORT(KESTRA_Play)(h) != 0 || EXPORT(KESTRA_SetPlayRate)(h, rate) != 0) {
    std::fprintf(stderr, "kestra_nine_bench: KESTRA_Play or KESTRA_SetPlayRate failed\n");
    EXPORT(KESTRA_CloseFile)(h);  // before the targets go
    return 2;
  }
  bool allEnded;
  Clock::time_point end;
  {
    std::unique_lock<std::mutex> lock(tally.lock);
    allEnded = tally.changed.wait_for(lock, std::chrono::seconds(timeoutSeconds),
                                      [&] { return tally.endCount >= count; });
    end = allEnded ? tally.lastEnd : Clock::now();
  }
  EXPORT(KESTRA_CloseFile)(h);

  long long pictures = 0;
  long long presented = 0;
  for (int i = 0; i < count; ++i) {
    const long long got = tally.pictures[i].load();
    pictures += got;
    const int shown = memory[i]->Pictures();
    presented += shown;
    std::printf("channel=%d pictures=%lld size=%dx%d ends=%d presented=%d file=%s\n", i, got, tally.widths[i].load(),
                tally.heights[i].load(), tally.ends[i], shown, files[i].c_str());
  }
  const double seconds = std::chrono::duration<double>(end - begin).count();
  std::printf("pictures=%lld seconds=%.3f pictures_per_second=%.1f ends=%d size_messages=%d presented=%lld\n",
              pictures, seconds, seconds > 0 ? pictures / seconds : 0.0, tally.endCount, gSizeMessages.load(),
              presented);
  EXPORT(KESTRA_UnInitialize)();
  if (!allEnded) std::fprintf(stderr, "kestra_nine_bench: only %d of %d channels ended within %d s\n",
                              tally.endCount, count, timeoutSeconds);
  return allEnded ? 0 : 1;
}
