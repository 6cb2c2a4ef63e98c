// libglimmet: video and sound output of the playback engine.
// Every export returns 0 on success and 1 for a null or closed handle unless its comment says otherwise,
// and never throws.
#pragma once

#include <cstdint>

#include "compat/Platform.h"

// Fills `buffer` with up to `bytes` bytes of sound and returns how many it filled.
// Runs on the sound device's thread.
typedef int(CALLBACK* WaveWriteCB)(char* buffer, int bytes, void* user);

namespace glimmet {
class WavePlayer;
}
using WavePlayer = glimmet::WavePlayer;

// Pixel layouts of a picture, named by their bytes in memory (the values match the image library's).
enum GlimmetPixelFormat : std::int32_t {
  GLIMMET_PIXEL_BGRX = 1,  // the fourth byte is not read
};

// A picture somebody else owns: what a device context stands for.
struct GlimmetPicture {
  std::uint8_t* pixels;
  std::int32_t stride;  // bytes from one row to the next
  std::int32_t width;
  std::int32_t height;
  std::int32_t format;  // GlimmetPixelFormat
};
typedef GlimmetPicture* HDC;

// The planes of one YV12 frame as a draw was given them.
struct GlimmetYv12Planes {
  const std::uint8_t* y;
  const std::uint8_t* u;
  const std::uint8_t* v;
  std::int32_t yPitch;
  std::int32_t uvPitch;
  std::int32_t width;
  std::int32_t height;
};

// Where a draw handle shows its pictures: a target the caller registers and passes as the "window".
// The caller keeps it at one address and alive for as long as any draw handle uses it.
// `size` is asked at every draw; a width or height of 0 (a hidden view) draws nothing.
// `present` receives the composed B,G,R,X picture of that size; the pixels are valid only during the call.
// It may run on any channel thread, concurrently for different handles, must not wait for the UI thread
// and must not call into the libraries; a non-zero result is a failed draw.
// `frame` (may be null) receives the planes each draw was given, before anything is done to them.
#define GLIMMET_RENDER_TARGET_MAGIC 0x54524C47u  // "GLRT"
#define GLIMMET_RENDER_TARGET_VERSION 1u
struct GlimmetRenderTarget {
  std::uint32_t magic;
  std::uint32_t version;
  void (*size)(void* user, std::int32_t* width, std::int32_t* height);
  std::int32_t (*present)(void* user, const GlimmetPicture* picture);
  void (*frame)(void* user, const GlimmetYv12Planes* planes);
  void* user;
};
typedef GlimmetRenderTarget* HWND;

// A draw handle: one channel's displayer.
struct DrawHandle;

// Called after each frame with a picture of the frame's size (what the window will show, before it is
// scaled to the window) that the callback may draw into; the window size is the target's.
typedef void(CALLBACK* DrawDisplayCB)(int index, HDC dc, int frameWidth, int frameHeight, int timeLow,
                                      int timeHigh, int windowWidth, int windowHeight, int mirrorFlags,
                                      void* user);
// Called with each frame's surface bytes before it is shown. Mode 3: YV12 (Y, V, U planes) or UYVY,
// mode 2: RGB 5-6-5.
typedef void(CALLBACK* DrawDecodeCB)(void* bits, int bytes, int width, int height, int timeMs, int mode,
                                     void* user);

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
// Refused with 1 from inside the player's own write callback, which the close would free.
OSTREL_API int WINAPI GLIMMET_WVCloseWave(WavePlayer* player) noexcept;

// Library set-up: reads libglimmet.ini beside the library to decide whether Direct3D may be used.
OSTREL_API int WINAPI GLIMMET_Initialize() noexcept;
// Returns 1.
OSTREL_API int WINAPI GLIMMET_UnInitialize() noexcept;
// 1 while Direct3D is usable.
OSTREL_API int WINAPI GLIMMET_IsSupport() noexcept;
// Non-zero makes later handles use the DirectDraw/GDI displayer.
OSTREL_API int WINAPI GLIMMET_SetDdrawMode(int flag) noexcept;

// Draw handles. Every call below returns 1 for a null, unknown or closed handle; a close waits for the
// calls in progress on the handle.
OSTREL_API int WINAPI GLIMMET_DWOpenDraw(DrawHandle** out) noexcept;
// Refused with 1 from inside a callback of the handle's own draw, which the close would wait for.
OSTREL_API int WINAPI GLIMMET_DWCloseDraw(DrawHandle* handle) noexcept;
// 1 for an open handle with a Direct3D displayer, else 0.
OSTREL_API int WINAPI GLIMMET_IsDrawD3D(DrawHandle* handle) noexcept;
// A null window is accepted: nothing is composed until a target is set.
OSTREL_API int WINAPI GLIMMET_DWSetHwnd(DrawHandle* handle, HWND window) noexcept;
// DirectDraw only: the window, the part of it to draw into (all of it when null) and whether to draw.
OSTREL_API int WINAPI GLIMMET_DWSetHwndEx(DrawHandle* handle, HWND window, const RECT* rect,
                                          int drawEnabled) noexcept;
OSTREL_API int WINAPI GLIMMET_DWSetIndex(DrawHandle* handle, int index) noexcept;
// Direct3D: 0, 1 for a size of 0 or 16, 0x2004 for a size it cannot hold. DirectDraw: 0.
OSTREL_API int WINAPI GLIMMET_DWInitDraw(DrawHandle* handle, int width, int height, int forceGdi) noexcept;
OSTREL_API int WINAPI GLIMMET_DWFreeDraw(DrawHandle* handle) noexcept;
OSTREL_API int WINAPI GLIMMET_DWAdjustedWnd(DrawHandle* handle) noexcept;
// Direct3D: 0, 0x2001 before InitDraw, 0x2FFF when the target refused the picture (these two make later
// handles use DirectDraw/GDI) or is more than 16384 pixels wide or high (a failed draw of this handle only). DirectDraw: 0, -1 before InitDraw or while drawing is disabled, -3 when the target
// refused the picture. Both: 1 for missing planes or pitches below the frame's width; 0 without a
// target or with a target of size 0.
OSTREL_API int WINAPI GLIMMET_DWDrawYUV420(DrawHandle* handle, const std::uint8_t* y, int yPitch,
                                           const std::uint8_t* u, const std::uint8_t* v, int uvPitch,
                                           int reserved, int timeLow, int timeHigh) noexcept;
// Line 0..5 (others are ignored), at most 511 bytes of UTF-8; an empty or null text clears the line.
// x and y in frame pixels; fromBottom 1 measures y from the bottom edge.
OSTREL_API int WINAPI GLIMMET_DWSetOSDText(DrawHandle* handle, int line, const char* text, int x, int y,
                                           int fromBottom, COLORREF colour) noexcept;
// DirectDraw only: source crop in frame pixels; null or a rectangle not inside the frame removes it.
OSTREL_API int WINAPI GLIMMET_DWSetPlayRect(DrawHandle* handle, const RECT* rect) noexcept;
// Zoom around a per-mille point of the shown picture: 2..8 times, or 101..799 per cent; 1 turns zoom off.
OSTREL_API int WINAPI GLIMMET_DWSetZoom(DrawHandle* handle, int x, int y, int factor) noexcept;
// 0x01 mirror left-right, 0x02 180, 0x04 90, 0x08 270 degrees, 0x10 flip top-bottom, 0x20 keep aspect.
OSTREL_API int WINAPI GLIMMET_DWSetMirrorMode(DrawHandle* handle, int flags) noexcept;
OSTREL_API int WINAPI GLIMMET_SetColorParams(DrawHandle* handle, int brightness, int contrast, int saturation,
                                             int hue, int reset) noexcept;
OSTREL_API int WINAPI GLIMMET_GetColorParams(DrawHandle* handle, int* brightness, int* contrast,
                                             int* saturation, int* hue) noexcept;
// The pending privacy mosaic in per mille of the shown picture: 0, or 1 when it is no proper rectangle.
OSTREL_API int WINAPI GLIMMET_DWSetMosaics(DrawHandle* handle, int left, int top, int right,
                                           int bottom) noexcept;
// Picks the mosaic under the point: 0 when one was found, else 1.
OSTREL_API int WINAPI GLIMMET_DWSetRClickPt(DrawHandle* handle, int x, int y) noexcept;
// Non-zero commits the pending mosaic; 0 deletes the picked one.
OSTREL_API int WINAPI GLIMMET_DWUpdateMosaics(DrawHandle* handle, int add) noexcept;
// Starts (pressed) or ends a pan drag of the zoomed picture: 0, or 1 when the picture is not zoomed.
OSTREL_API int WINAPI GLIMMET_DWSetOffsetStart(DrawHandle* handle, int pressed, int x, int y) noexcept;
OSTREL_API int WINAPI GLIMMET_DWSetOffsetEnd(DrawHandle* handle, int x, int y) noexcept;
OSTREL_API int WINAPI GLIMMET_SplitScreen(DrawHandle* handle, int value) noexcept;
OSTREL_API int WINAPI GLIMMET_DWSetDisplayCB(DrawHandle* handle, void* user, DrawDisplayCB callback) noexcept;
OSTREL_API int WINAPI GLIMMET_DWSetDecCB(DrawHandle* handle, void* user, DrawDecodeCB callback) noexcept;
// There is no hardware device to hand out or to take pictures from: 0x2004 for a Direct3D handle, 0 without
// effect for a DirectDraw/GDI handle.
OSTREL_API int WINAPI GLIMMET_InitDxva2Device(DrawHandle* handle, void** device) noexcept;
OSTREL_API int WINAPI GLIMMET_Dxva2RetrieveData(DrawHandle* handle, int reserved, void* surface) noexcept;
