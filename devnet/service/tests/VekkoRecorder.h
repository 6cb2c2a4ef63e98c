// A key-exchange module for the binding's tests (built as "vekko-crypto.so" of its own folder): it
// has fourteen of the fifteen names, all but vekko_pk_verify; each records its call and answers a
// value of its own. With VEKKO_RECORDER_LOG naming a file, it also appends a line for its load, its
// unload and each key-file load, with its own path, so copies in different folders tell apart.
#pragma once

#include <cstdint>

struct VekkoRecordedCall {
  char name[32];
  std::intptr_t args[5];
  char text[512];  // the path of a key-file load
};

// The calls so far, oldest first (at most kVekkoRecorderCalls are kept).
inline constexpr int kVekkoRecorderCalls = 64;
using VekkoRecorderCallsFn = const VekkoRecordedCall* (*)(int* count);

// What each recording function answers.
inline constexpr std::intptr_t kRecordedContext = 0x7E5700000000C001;
inline constexpr std::intptr_t kRecordedPublicKey = 0x7E5700000000B001;
inline constexpr std::intptr_t kRecordedPrivateKey = 0x7E5700000000A001;
inline constexpr std::intptr_t kRecordedAesCreate = 0x7E5700000000D001;
inline constexpr std::intptr_t kRecordedAesLoad = 0x7E5700000000D002;
inline constexpr int kRecordedGenerate = 11;
inline constexpr int kRecordedDerive = 12;
