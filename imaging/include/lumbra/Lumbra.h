// libLumbra: the image class of the program and the playback engine (load, draw, compose and save
// JPEG, BMP and PNG pictures) and the process-wide cache of images loaded once by path.
// Pictures are 32-bit B,G,R,A rows in memory; a drawing target is a picture descriptor, so the program
// can wrap a toolkit image around either without this library linking a GUI toolkit.
#pragma once

#include <cstdint>
#include <vector>

#include "compat/Platform.h"

// Pixel layouts of a drawing target, named by their bytes in memory.
enum LumbraPixelFormat : std::int32_t {
  LUMBRA_PIXEL_BGRX = 1,                // the fourth byte is ignored and left as it is (Qt Format_RGB32)
  LUMBRA_PIXEL_BGRA = 2,                // straight alpha (Qt Format_ARGB32)
  LUMBRA_PIXEL_BGRA_PREMULTIPLIED = 3,  // premultiplied alpha (Qt Format_ARGB32_Premultiplied)
};

// A drawing target: somebody else's pixels. Stands where a device context stands.
struct LumbraPicture {
  std::uint8_t* pixels;
  std::int32_t stride;  // bytes from the start of one row to the next, at least width * 4
  std::int32_t width;
  std::int32_t height;
  std::int32_t format;  // LumbraPixelFormat
};

// Image types, as GetType reports them.
constexpr int LUMBRA_IMAGE_TYPE_UNKNOWN = 0;
constexpr int LUMBRA_IMAGE_TYPE_BITMAP = 1;

// File formats: the save types and the format numbers that GetEncoderClsid hands out.
constexpr int LUMBRA_FORMAT_JPEG = 1;
constexpr int LUMBRA_FORMAT_BMP = 2;
constexpr int LUMBRA_FORMAT_PNG = 3;

// The image a CLumbra holds: B,G,R,A bytes with straight alpha, rows top-down without gaps.
// An image read from a file without transparency has every alpha byte at 255 and hasAlpha false;
// it is then saved without an alpha channel.
struct LumbraImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool hasAlpha = false;
  std::vector<std::uint8_t> pixels;

  std::int32_t Stride() const { return width * 4; }
  LumbraPicture Picture() { return {pixels.data(), Stride(), width, height, LUMBRA_PIXEL_BGRA}; }
};

class OSTREL_EXPORT CLumbra {
 public:
  CLumbra() noexcept;
  // Copies clone the image; a copy never has a load buffer of its own.
  CLumbra(const CLumbra& other) noexcept;
  CLumbra& operator=(const CLumbra& other) noexcept;
  virtual ~CLumbra();

  // The image subsystem's start and stop. SCreateImage and the bound-image cache work only while it
  // is started; SFreeGuidPlus also deletes every cached image.
  static int SInitGuidPlus() noexcept;
  static void SFreeGuidPlus() noexcept;
  static CLumbra* SCreateImage() noexcept;

  // 1 whenever the image object could be made, also for a missing or damaged file: HasPic tells.
  int LoadFileA(const char* path) noexcept;
  int LoadFileW(const char16_t* path) noexcept;
  int LoadBuf(char* data, int bytes, int reserved) noexcept;

  LumbraImage* GetImage() noexcept { return m_pImage; }
  UINT GetWidth() const noexcept;
  UINT GetHeight() const noexcept;
  int GetType() const noexcept;
  int HasPic() const noexcept;

  // Draws the whole image into (x, y, width, height) of the target, scaled bilinearly and blended over
  // it; a width or height of -1 is the image's own. 0 when done; 1 without a picture or a usable
  // target. The source rectangle is not used.
  int Draw(LumbraPicture* dc, long x, long y, long width, long height, RECT* source = nullptr) noexcept;
  int Draw(LumbraPicture* dc, const RECT& destination, RECT* source = nullptr) noexcept;

  // type: LUMBRA_FORMAT_JPEG (quality 100), LUMBRA_FORMAT_BMP or LUMBRA_FORMAT_PNG.
  int SaveToFileA(int type, const char* path) noexcept;
  int SaveToFileW(int type, const char16_t* path) noexcept;
  int SaveToJPGFileA(const char* path) noexcept;
  int SaveToJPGFileW(const char16_t* path) noexcept;
  int SaveToBMPFileA(const char* path) noexcept;
  int SaveToBMPFileW(const char16_t* path) noexcept;
  int SaveToPNGFileA(const char* path) noexcept;
  int SaveToPNGFileW(const char16_t* path) noexcept;
  // Saves the image scaled to width x height; 0 or less keeps the image's own size in that direction.
  int SaveAndChangeSizeToFileA(int type, const char* path, int width, int height) noexcept;
  int SaveAndChangeSizeToFileW(int type, const char16_t* path, int width, int height) noexcept;

  // Draws the other image stretched over the whole of this one.
  int AppendDrawImage(CLumbra* other) noexcept;
  int AppendDrawImage(LumbraImage* other) noexcept;

  void FreeImg() noexcept;

  // Index of the encoder for the MIME type ("image/bmp", "image/jpeg", "image/png") and its format
  // number in *format; -1 when there is none.
  static int GetEncoderClsid(const char16_t* mime, int* format) noexcept;

 private:
  LumbraImage* m_pImage;
  // The copy of the bytes the last LoadBuf read the image from; null after a file load.
  std::vector<std::uint8_t>* m_hBuffer;
};

// The bound-image cache: images loaded once by path (compared code unit by code unit) and owned by
// the cache until SFreeGuidPlus or the library's unloading. Callers never delete what they get.
OSTREL_API void AddBindImgW(const char16_t* path);
OSTREL_API void AddBindImgA(const char* path);
// The cached image for the path; with `add` non-zero an image not yet cached is loaded first.
// Null when the path is not cached and cannot be (unreadable, or the image subsystem not started).
OSTREL_API CLumbra* LoadImgByFileW(const char16_t* path, int add);
OSTREL_API CLumbra* LoadImgByFileA(const char* path, int add);
