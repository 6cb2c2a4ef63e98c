// Linux stand-ins for the handful of platform words that the exported interfaces are written in.
#pragma once

#include <cstddef>
#include <cstdint>

// The exported functions keep their calling-convention marker; on this platform it means nothing.
#define WINAPI
#define CALLBACK
#define STDCALL

// Visibility of a module's exports. Everything else in a module is hidden by the build.
#define OSTREL_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define OSTREL_API extern "C" OSTREL_EXPORT
#else
#define OSTREL_API OSTREL_EXPORT
#endif

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// A rectangle in pixels or per mille, as the drawing calls and the image class take it.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// 0x00BBGGRR: red in the low byte.
typedef DWORD COLORREF;

// The PCM format record, 20 bytes as the reader plug-ins copy it out (the last two are padding that
// the reader keeps zero).
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  WORD cbSize;
};
static_assert(sizeof(WAVEFORMATEX) == 20);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4 && offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, wBitsPerSample) == 14 && offsetof(WAVEFORMATEX, cbSize) == 16);
constexpr WORD WAVE_FORMAT_PCM = 1;

// Fixed path fields of stored and exported records. Paths held in memory are never cut to this.
constexpr int MAX_PATH = 260;
constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
