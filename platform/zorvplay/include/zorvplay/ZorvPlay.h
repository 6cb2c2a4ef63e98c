// libzorvplay: decodes and shows the live media that the device library receives.
//
// What callers may rely on:
// - play and audio handles are non-zero 32-bit ids; 0, a closed id and every call outside
//   ZORVPLAY_Initialize .. ZORVPLAY_UnInitialize answer 1 and touch nothing;
// - a play handle decodes on a thread of its own, from a queue of at most the buffer size given to
//   ZORVPLAY_OpenStream; H.264 or H.265 is told from the frames themselves;
// - a window is a libglimmet render target; the callbacks are libglimmet's display and decode
//   callbacks, and run on the handle's decoding thread, which holds none of the handle's locks while
//   they run: they may call the exports, on their own handle too;
// - sound is played where the head names a codec the player knows: 10, G.711 A-law (8 kHz, mono).
#pragma once

#include <cstdint>

#include "compat/Platform.h"
#include "glimmet/Glimmet.h"

// Frame kinds of ZORVPLAY_InputFrameData: the little-endian words of "00dc", "01dc", "02dc" and "09dc".
constexpr int ZORVPLAY_FRAME_KEY = 0x63643030;
constexpr int ZORVPLAY_FRAME_PREDICTED = 0x63643130;
constexpr int ZORVPLAY_FRAME_AUDIO = 0x63643230;
constexpr int ZORVPLAY_FRAME_USER = 0x63643930;

// The head's codec number of G.711 A-law sound.
constexpr std::uint32_t ZORVPLAY_CODEC_ALAW = 10;

// Answer of ZORVPLAY_InputFrameData when the frame does not fit into the queue.
constexpr int ZORVPLAY_INPUT_FULL = -3;

// Each "09dc" frame, when the decoder reaches it in the stream.
typedef void(CALLBACK* ZorvPlayUsrDataCB)(const std::uint8_t* data, int length, std::uint32_t timeLow,
                                          std::uint32_t timeHigh, void* user);

OSTREL_API int WINAPI ZORVPLAY_Initialize() noexcept;
// Closes every handle still open, and waits for the threads of those closed from their own callbacks;
// later calls answer 1 until the next ZORVPLAY_Initialize. Refused with 1 from a play handle's
// callbacks, which the close would wait for.
OSTREL_API int WINAPI ZORVPLAY_UnInitialize() noexcept;

OSTREL_API int WINAPI ZORVPLAY_OpenPlayHandle(std::uint32_t* out) noexcept;
// Starts the decoding thread. head and mode are not used; 1 when the buffer size is below 1 or the
// stream is open already.
OSTREL_API int WINAPI ZORVPLAY_OpenStream(std::uint32_t play, const void* head, int headLength, int bufferBytes,
                                          int mode) noexcept;
OSTREL_API int WINAPI ZORVPLAY_SetPlayWnd(std::uint32_t play, HWND window) noexcept;
OSTREL_API int WINAPI ZORVPLAY_SetDisplayCallBack(std::uint32_t play, void* user, DrawDisplayCB callback) noexcept;
// The decode callback gets each picture as YV12 (Y, V, U planes, mode 3) at its size rounded up to 4.
OSTREL_API int WINAPI ZORVPLAY_SetDecCallBack(std::uint32_t play, void* user, DrawDecodeCB callback) noexcept;
OSTREL_API int WINAPI ZORVPLAY_SetUsrDataBack(std::uint32_t play, void* user, ZorvPlayUsrDataCB callback) noexcept;
// Keeps the 512-byte stream head; 1 for a shorter one.
OSTREL_API int WINAPI ZORVPLAY_SetStreamAttr(std::uint32_t play, const void* head, int length) noexcept;
// 0 queued; ZORVPLAY_INPUT_FULL when the frame does not fit; 1 before ZORVPLAY_OpenStream, for an
// unknown kind or an empty frame.
OSTREL_API int WINAPI ZORVPLAY_InputFrameData(std::uint32_t play, const void* data, int length, int kind,
                                              std::uint32_t timeLow, std::uint32_t timeHigh) noexcept;
// Drops the queue and the decoder's state; the next picture is a key frame's. Waits for a decoding under
// way but not for the callbacks: a picture they are being handed may still be shown as it returns.
OSTREL_API int WINAPI ZORVPLAY_ResetStream(std::uint32_t play) noexcept;
// Waits for the decoding thread; from the handle's own callbacks it does not: nothing more is called
// back, and the thread ends once the callback has returned.
OSTREL_API int WINAPI ZORVPLAY_ClosePlayHandle(std::uint32_t play) noexcept;
OSTREL_API int WINAPI ZORVPLAY_AdjustedWndRect(std::uint32_t play) noexcept;
// Each picture is shown once decoded: modes 0 and 1 answer 0, others 1.
OSTREL_API int WINAPI ZORVPLAY_SetStreamMode(std::uint32_t play, int mode) noexcept;
// 0 stops decoding video (frames are dropped); non-zero resumes it from the next key frame.
OSTREL_API int WINAPI ZORVPLAY_SetDecodeVideo(std::uint32_t play, int decode) noexcept;
OSTREL_API int WINAPI ZORVPLAY_PlaySound(std::uint32_t play) noexcept;
OSTREL_API int WINAPI ZORVPLAY_StopSound(std::uint32_t play) noexcept;
// 0xFFFF is full level.
OSTREL_API int WINAPI ZORVPLAY_SetVolume(std::uint32_t play, std::uint16_t volume) noexcept;
// The last picture into the file; 1 before the first picture or when the file could not be written,
// and then no file is left under that name.
OSTREL_API int WINAPI ZORVPLAY_CaptureBMP(std::uint32_t play, const char* path) noexcept;
OSTREL_API int WINAPI ZORVPLAY_CaptureJPEG(std::uint32_t play, const char* path) noexcept;

OSTREL_API int WINAPI ZORVPLAY_OpenAudioPlayer(std::uint32_t* out) noexcept;
// A 512-byte audio head: its 16-bit codec number at byte 4 says how the data is played.
OSTREL_API int WINAPI ZORVPLAY_InputAudioHead(std::uint32_t audio, const void* head, int length) noexcept;
// One record: a 12-byte head (data length, time low, time high) and the data; 1 for a record shorter
// than its head.
OSTREL_API int WINAPI ZORVPLAY_InputAudioData(std::uint32_t audio, const void* data, int length,
                                              std::uint32_t timeLow, std::uint32_t timeHigh) noexcept;
OSTREL_API int WINAPI ZORVPLAY_ResetAudioPlayer(std::uint32_t audio) noexcept;
OSTREL_API int WINAPI ZORVPLAY_PlayAudioSound(std::uint32_t audio, int on) noexcept;
OSTREL_API int WINAPI ZORVPLAY_SetAudioVolume(std::uint32_t audio, std::uint16_t volume) noexcept;
OSTREL_API int WINAPI ZORVPLAY_CloseAudioPlayer(std::uint32_t audio) noexcept;
