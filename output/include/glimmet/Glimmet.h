// libglimmet: video and sound output of the playback engine.
// Every export returns 0 on success and 1 for a null or closed handle unless its comment says otherwise,
// and never throws.
#pragma once

#include <cstdint>

#include "compat/Platform.h"

// The platform's PCM format record, 20 bytes as the reader plug-ins copy it (the last two are padding).
#ifndef OSTREL_WAVEFORMATEX_DEFINED
#define OSTREL_WAVEFORMATEX_DEFINED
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
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12 && offsetof(WAVEFORMATEX, cbSize) == 16);
constexpr WORD WAVE_FORMAT_PCM = 1;
#endif

// Fills `buffer` with up to `bytes` bytes of sound and returns how many it filled.
// Runs on the sound device's thread.
typedef int(CALLBACK* WaveWriteCB)(char* buffer, int bytes, void* user);

namespace glimmet {
class WavePlayer;
}
using WavePlayer = glimmet::WavePlayer;

// Converts a YV12 frame to 24-bit B,G,R rows of dstWidth pixels (BT.601 studio range). A negative
// height flips the picture vertically. Odd sizes are handled; at most dstWidth columns are written.
// 1 for a null plane or destination, a zero size or a dstWidth below 1.
OSTREL_API int WINAPI GLIMMET_yv12_to_rgb24_c(std::uint8_t* dst, int dstWidth, const std::uint8_t* y,
                                              const std::uint8_t* u, const std::uint8_t* v, int yPitch,
                                              int uvPitch, int width, int height) noexcept;

// Wave players: one sound device each, two buffers refilled through the write callback.
OSTREL_API int WINAPI GLIMMET_WVOpenWave(WavePlayer** out) noexcept;
// Takes PCM only (tag 1, 8 or 16 bits, 1 or 2 channels, a rate above 0) when it is played; a buffer
// size of 0 or less is refused with 1 and changes nothing.
OSTREL_API int WINAPI GLIMMET_WVSetWaveFormat(WavePlayer* player, const WAVEFORMATEX* format,
                                              int bufferBytes) noexcept;
OSTREL_API int WINAPI GLIMMET_WVSetWriteWaveCB(WavePlayer* player, void* user, WaveWriteCB callback) noexcept;
OSTREL_API int WINAPI GLIMMET_WVPlayWave(WavePlayer* player) noexcept;
OSTREL_API int WINAPI GLIMMET_WVPauseWave(WavePlayer* player, int pause) noexcept;
// Volume in percent of full level (100), kept by the player across stop and play.
OSTREL_API int WINAPI GLIMMET_WVSetVolume(WavePlayer* player, int volume) noexcept;
OSTREL_API int WINAPI GLIMMET_WVStopWave(WavePlayer* player) noexcept;
OSTREL_API int WINAPI GLIMMET_WVCloseWave(WavePlayer* player) noexcept;
