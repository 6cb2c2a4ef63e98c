// The live player's operations as the live sessions call them: one table, so tests put a recording
// fake in the player's place.
#pragma once

#include <cstdint>

#include "zorvplay/ZorvPlay.h"

// Calls go through plain function pointers, so a caller holding a table reaches whichever
// functions it was filled with. OpenPlayHandle and OpenAudioPlayer hand out a 32-bit number
// through `out`, and the other entries take such a number first. The members have no default
// values: an entry left out of a braced initializer is null and must not be called.
struct ZorvPlayApi {
  int (*OpenPlayHandle)(std::uint32_t* out);
  int (*OpenStream)(std::uint32_t play, const void* head, int headLength, int bufferBytes, int mode);
  int (*SetPlayWnd)(std::uint32_t play, HWND window);
  int (*SetDisplayCallBack)(std::uint32_t play, void* user, DrawDisplayCB callback);
  int (*SetDecCallBack)(std::uint32_t play, void* user, DrawDecodeCB callback);
  int (*SetUsrDataBack)(std::uint32_t play, void* user, ZorvPlayUsrDataCB callback);
  int (*SetStreamAttr)(std::uint32_t play, const void* head, int length);
  int (*InputFrameData)(std::uint32_t play, const void* data, int length, int kind, std::uint32_t timeLow,
                        std::uint32_t timeHigh);
  int (*ResetStream)(std::uint32_t play);
  int (*ClosePlayHandle)(std::uint32_t play);
  int (*AdjustedWndRect)(std::uint32_t play);
  int (*SetStreamMode)(std::uint32_t play, int mode);
  int (*SetDecodeVideo)(std::uint32_t play, int decode);
  int (*PlaySound)(std::uint32_t play);
  int (*StopSound)(std::uint32_t play);
  int (*SetVolume)(std::uint32_t play, std::uint16_t volume);
  // Same signature as CaptureJPEG: in a table filled by position, swapping the two still compiles.
  int (*CaptureBMP)(std::uint32_t play, const char* path);
  int (*CaptureJPEG)(std::uint32_t play, const char* path);
  // Audio numbers have the same C++ type as play numbers, so the compiler cannot catch one passed
  // for the other.
  int (*OpenAudioPlayer)(std::uint32_t* out);
  int (*InputAudioHead)(std::uint32_t audio, const void* head, int length);
  int (*InputAudioData)(std::uint32_t audio, const void* data, int length, std::uint32_t timeLow,
                        std::uint32_t timeHigh);
  int (*ResetAudioPlayer)(std::uint32_t audio);
  int (*PlayAudioSound)(std::uint32_t audio, int on);
  int (*SetAudioVolume)(std::uint32_t audio, std::uint16_t volume);
  int (*CloseAudioPlayer)(std::uint32_t audio);
};

// libzorvplay's own exports.
const ZorvPlayApi* LibraryZorvPlayApi();
