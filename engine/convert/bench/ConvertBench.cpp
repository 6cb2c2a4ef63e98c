// convert_bench: times one export through the conversion, for bench/convert-bench.sh.
//   convert_bench PLUGIN OUT.avi copy IN.avi
//   convert_bench PLUGIN OUT.avi reencode IN1.avi IN2.avi ...
// Prints the wall time in seconds.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compat/Module.h"
#include "convert/AVConvert.h"

namespace {

// Looks up the reader entry points in the plug-in named on the command line and times CAVConvert
// exporting recordings through them. The opener is installed before Open, which reaches the files
// through it, and the callback before Start, so the end of the run cannot be missed. main then
// polls a flag that the callback sets. A symbol the plug-in lacks stays a null entry.
kestra::BrinnFileEntries Bind(void* module) {
  kestra::BrinnFileEntries e;
  e.open = reinterpret_cast<PFN_BRINN_FEOpenFile>(dlsym(module, "BRINN_FEOpenFile"));
  e.close = reinterpret_cast<PFN_BRINN_FECloseFile>(dlsym(module, "BRINN_FECloseFile"));
  e.getWaveFormat = reinterpret_cast<PFN_BRINN_FEGetWaveFormat>(dlsym(module, "BRINN_FEGetWaveFormat"));
  e.getFileInfo = reinterpret_cast<PFN_BRINN_FEGetFileInfo>(dlsym(module, "BRINN_FEGetFileInfo"));
  e.getVideoDecode = reinterpret_cast<PFN_BRINN_FEGetVideoDecode>(dlsym(module, "BRINN_FEGetVideoDecode"));
  e.seekBegin = reinterpret_cast<PFN_BRINN_FESeekBegin>(dlsym(module, "BRINN_FESeekBegin"));
  e.readFrame = reinterpret_cast<PFN_BRINN_FEReadFrame>(dlsym(module, "BRINN_FEReadFrame"));
  e.seekIFrame = reinterpret_cast<PFN_BRINN_FESeekIFrame>(dlsym(module, "BRINN_FESeekIFrame"));
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  if (argc < 5) {
    std::fprintf(stderr, "usage: convert_bench PLUGIN OUT.avi copy|reencode IN.avi...\n");
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 2;
  }
  // Static storage lets the captureless lambda below use the entries and keeps them alive longer
  // than any reader, as OpenBrinnFile requires.
  static const kestra::BrinnFileEntries entries = Bind(module);
  kestra::SetSrcOpener([](const char*, const char* path, int channel, PasswordEntry* passwords, int count,
                          int checkFlag, int* result) {
    return kestra::OpenBrinnFile(entries, "libbrinn_zuv.so", path, channel, passwords, count, checkFlag, result);
  });
  // Any other word selects copy mode, in which Open refuses several inputs.
  const bool reencode = std::strcmp(argv[3], "reencode") == 0;
  const int count = argc - 4;
  std::vector<char[CAVConvert::kPathSlot]> slots(static_cast<std::size_t>(count));
  std::vector<std::int32_t> channels(static_cast<std::size_t>(count), 1);
  for (int i = 0; i < count; ++i) {
    // strncpy writes at most 259 bytes, so the last zero always ends the path. For shorter paths,
    // the byte at kWholeRecordByte (255) also stays 0.
    std::memset(slots[i], 0, CAVConvert::kPathSlot);
    std::strncpy(slots[i], argv[4 + i], CAVConvert::kPathSlot - 1);
  }

  const auto begin = std::chrono::steady_clock::now();
  CAVConvert convert;
  if (convert.Open(nullptr, slots.data(), channels.data(), count, reencode, 0, nullptr, 0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::atomic<bool> ended{false};
  // Only code 1 marks the end; other codes are ignored.
  convert.SetCallBack(&ended, [](int code, int, void* user) {
    if (code == 1) static_cast<std::atomic<bool>*>(user)->store(true);
  });
  // The range is one day, 86,400,000 ms, which fits in 32 bits.
  if (convert.Start(0, 24 * 3600 * 1000, argv[2], 0) != 0) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Closing comes before the clock is read, so its cost is part of the measured time.
  convert.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%.3f\n", seconds);
  return 0;
}
