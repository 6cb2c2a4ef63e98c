// The picture codecs and the compositor behind CLumbra. Every decoder refuses damaged or truncated
// data and sizes beyond the limits below instead of producing a partial picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lumbra/Lumbra.h"

namespace lumbra {

// Largest picture accepted from a file: keeps a damaged header from asking for gigabytes.
constexpr std::int64_t kMaxSide = 32767;
constexpr std::int64_t kMaxPixels = std::int64_t{1} << 26;

bool SizeAcceptable(std::int64_t width, std::int64_t height);
// Fills `out` with the picture; false leaves it empty.
bool DecodeBmp(const std::uint8_t* data, std::size_t size, LumbraImage& out);
bool DecodePng(const std::uint8_t* data, std::size_t size, LumbraImage& out);
bool DecodeJpeg(const std::uint8_t* data, std::size_t size, LumbraImage& out);
// Picks the decoder by the data's signature.
bool DecodeImage(const std::uint8_t* data, std::size_t size, LumbraImage& out);

// 24-bit bottom-up rows for an opaque image, 32-bit with an alpha mask otherwise.
bool EncodeBmp(const LumbraImage& image, std::vector<std::uint8_t>& out);
// RGB for an opaque image, RGBA otherwise.
bool EncodePng(const LumbraImage& image, std::vector<std::uint8_t>& out);
// 4:4:4, alpha dropped.
bool EncodeJpeg(const LumbraImage& image, int quality, std::vector<std::uint8_t>& out);

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out);
// Writes and syncs the file; a failed write removes what was written and returns false.
bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& data);

// Draws `src` scaled bilinearly (edges clamped) into the rectangle (x, y, width, height) of `dst`,
// source over. Nothing outside the rectangle and the target changes. False for an unusable target.
bool DrawScaled(const LumbraImage& src, const LumbraPicture& dst, std::int64_t x, std::int64_t y,
                std::int64_t width, std::int64_t height);

}  // namespace lumbra
