// The exported C functions: argument checks and the translation to the library's objects. Nothing is
// thrown across this boundary.
#include <new>

#include "Converters.h"
#include "WavePlayer.h"
#include "compat/Guarded.h"
#include "compat/Trace.h"
#include "glimmet/Glimmet.h"

using compat::Guarded;

OSTREL_API int WINAPI GLIMMET_yv12_to_rgb24_c(std::uint8_t* dst, int dstWidth, const std::uint8_t* y,
                                              const std::uint8_t* u, const std::uint8_t* v, int yPitch,
                                              int uvPitch, int width, int height) noexcept {
  // The braces build the source view with the planes first and the pitches after them, an order
  // that differs from the argument list.
  return Guarded([&] {
    return glimmet::Yv12ToRgb24(dst, dstWidth, {y, u, v, yPitch, uvPitch}, width, height);
  });
}

OSTREL_API int WINAPI GLIMMET_WVOpenWave(WavePlayer** out) noexcept {
  if (!out) return 1;
  *out = new (std::nothrow) WavePlayer();
  // The nothrow form gives null when memory runs out, so the caller finds a null player along with
  // result 1.
  return *out ? 0 : 1;
}

OSTREL_API int WINAPI GLIMMET_WVSetWaveFormat(WavePlayer* player, const WAVEFORMATEX* format,
                                              int bufferBytes) noexcept {
  // The format is passed on as a reference, so null has to be caught before it is dereferenced.
  if (!player || !format) return 1;
  // SetWaveFormat reports success as true, which becomes result 0 here.
  return Guarded([&] { return player->SetWaveFormat(*format, bufferBytes) ? 0 : 1; });
}

OSTREL_API int WINAPI GLIMMET_WVSetWriteWaveCB(WavePlayer* player, void* user,
                                               WaveWriteCB callback) noexcept {
  if (!player) return 1;
  return Guarded([&] {
    player->SetWriteCallback(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI GLIMMET_WVPlayWave(WavePlayer* player) noexcept {
  if (!player) return 1;
  return Guarded([&] {
    // Play's outcome is not passed on: 0 says that the call was made, not that sound is playing.
    player->Play();
    return 0;
  });
}

OSTREL_API int WINAPI GLIMMET_WVPauseWave(WavePlayer* player, int pause) noexcept {
  if (!player) return 1;
  // Any nonzero value pauses and 0 resumes.
  player->Pause(pause != 0);
  return 0;
}

OSTREL_API int WINAPI GLIMMET_WVSetVolume(WavePlayer* player, int volume) noexcept {
  if (!player) return 1;
  return Guarded([&] {
    player->SetVolume(volume);
    return 0;
  });
}

OSTREL_API int WINAPI GLIMMET_WVStopWave(WavePlayer* player) noexcept {
  if (!player) return 1;
  return Guarded([&] {
    player->Stop();
    return 0;
  });
}

OSTREL_API int WINAPI GLIMMET_WVCloseWave(WavePlayer* player) noexcept {
  if (!player) return 1;
  // Has to be asked before the delete, while the player still exists.
  if (player->InOwnCallback()) {
    // The callback runs on the player's device thread with the player's buffer: freeing them under it
    // would pull both away from the running refill.
    compat::OutputDebugString("GLIMMET_WVCloseWave: refused inside the player's own write callback");
    return 1;
  }
  return Guarded([&] {
    // A player is a plain pointer with no table behind it, unlike a draw handle. The caller must
    // see to it that no other call uses it during or after this one.
    delete player;
    return 0;
  });
}
