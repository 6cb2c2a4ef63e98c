// Test fixtures: a scratch folder, BMP bytes built by hand, pictures and a way to run checking tools.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lumbra/Lumbra.h"
#include "testsupport/RunProgram.h"

namespace lumbra_test {

struct Bgra {
  std::uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "(b" << int(p.b) << " g" << int(p.g) << " r" << int(p.r) << " a" << int(p.a) << ")";
}

using PixelFn = std::function<Bgra(int x, int y)>;

inline Bgra Opaque(int x, int y) {
  return {std::uint8_t(x * 15), std::uint8_t(y * 19 + 3), std::uint8_t((x * y * 7 + 40) & 255), 255};
}
inline Bgra Translucent(int x, int y) {
  Bgra p = Opaque(x, y);
  p.a = std::uint8_t(20 + 9 * (x + y));
  return p;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumbra-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void Put(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) v[at + i] = std::uint8_t(value >> (8 * i));
}

// A BMP with the given depth and row order; `masks` writes a 32-bit file with bit-field masks and
// an alpha mask in a 108-byte header.
inline std::vector<std::uint8_t> MakeBmp(int w, int h, int bits, bool topDown, bool masks, const PixelFn& px) {
  const std::uint32_t header = masks ? 108 : 40;
  const std::uint32_t rowBytes = (w * bits + 31) / 32 * 4;
  const std::uint32_t offset = 14 + header;
  std::vector<std::uint8_t> v(offset + rowBytes * h, 0);
  v[0] = 'B';
  v[1] = 'M';
  Put(v, 2, std::uint32_t(v.size()), 4);
  Put(v, 10, offset, 4);
  Put(v, 14, header, 4);
  Put(v, 18, std::uint32_t(w), 4);
  Put(v, 22, std::uint32_t(topDown ? -h : h), 4);
  Put(v, 26, 1, 2);
  Put(v, 28, std::uint32_t(bits), 2);
  Put(v, 30, masks ? 3 : 0, 4);
  if (masks) {
    Put(v, 54, 0x00FF0000, 4);
    Put(v, 58, 0x0000FF00, 4);
    Put(v, 62, 0x000000FF, 4);
    Put(v, 66, 0xFF000000, 4);
  }
  for (int y = 0; y < h; ++y) {
    const int fileRow = topDown ? y : h - 1 - y;
    for (int x = 0; x < w; ++x) {
      const Bgra p = px(x, y);
      std::uint8_t* d = v.data() + offset + fileRow * rowBytes + x * (bits / 8);
      d[0] = p.b;
      d[1] = p.g;
      d[2] = p.r;
      if (bits == 32) d[3] = masks ? p.a : 0x5A;  // a plain 32-bit file's fourth byte is padding
    }
  }
  return v;
}

inline bool Load(CLumbra& img, std::vector<std::uint8_t> bytes) {
  return img.LoadBuf(reinterpret_cast<char*>(bytes.data()), int(bytes.size()), 0) == 1;
}

// An image loaded from a BMP made of the pixel function: opaque as 24-bit, translucent with masks.
inline void MakeImage(CLumbra& img, int w, int h, const PixelFn& px, bool alpha = false) {
  ASSERT_TRUE(Load(img, MakeBmp(w, h, alpha ? 32 : 24, false, alpha, px)));
  ASSERT_TRUE(img.HasPic());
}

inline Bgra At(const LumbraImage& img, int x, int y) {
  const std::uint8_t* p = img.pixels.data() + (y * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

struct ToolResult {
  int status = -1;
  std::string out, err;
};

// Runs a program without a shell and collects its output and errors.
inline ToolResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolResult result;
  result.status = testsupport::RunProgram(argv, &result.out, &result.err);
  return result;
}

// The path of an installed checking tool handed over by the build; a missing tool fails the test.
inline std::string Tool(const char* variable) {
  const char* path = std::getenv(variable);
  return path && *path && std::string(path).find("NOTFOUND") == std::string::npos ? path : std::string();
}

}  // namespace lumbra_test
