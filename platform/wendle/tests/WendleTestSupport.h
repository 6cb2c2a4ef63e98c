// What the map tests share: their own Mercator formula, solid-colour tiles that encode their position,
// a private cache folder per test, a python3 http.server on a free loopback port, and the pictures
// they keep.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QTest>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "testsupport/PythonHttpServer.h"

namespace wendle::test {

namespace fs = std::filesystem;

// The standard Web-Mercator formula, in world pixels at a zoom.
struct Pixel {
  double x, y;
};
inline Pixel Mercator(double lon, double lat, int zoom) {
  const double n = std::ldexp(256.0, zoom);
  const double phi = lat * std::numbers::pi / 180.0;
  return {(lon + 180.0) / 360.0 * n, (1.0 - std::asinh(std::tan(phi)) / std::numbers::pi) / 2.0 * n};
}

// The colour of tile (x, y): red and green carry the low bytes of the position.
inline QRgb TileColour(int x, int y) { return qRgb(x & 0xFF, y & 0xFF, 0x5A); }

inline QByteArray TilePng(int x, int y) {
  QImage image(256, 256, QImage::Format_RGB32);
  image.fill(TileColour(x, y));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return png;
}

// Tiles of zoom z, columns x0..x1 and rows y0..y1, as <dir>/<z>/<x>/<y>.png.
inline void WriteTiles(const fs::path& dir, int z, int x0, int x1, int y0, int y1) {
  for (int x = x0; x <= x1; ++x) {
    for (int y = y0; y <= y1; ++y) {
      const fs::path folder = dir / std::to_string(z) / std::to_string(x);
      fs::create_directories(folder);
      std::ofstream(folder / (std::to_string(y) + ".png"), std::ios::binary) << TilePng(x, y).toStdString();
    }
  }
}

// How many pixels of the picture have exactly the colour.
inline int CountPixels(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += image.pixel(x, y) == colour;
  }
  return n;
}

// A fresh folder for one test (removed at the end) under the test's own temporary space.
class TempDir {
 public:
  explicit TempDir(const std::string& what) {
    static int serial = 0;
    path_ = fs::temp_directory_path() /
            ("wendle-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points XDG_CACHE_HOME at a folder of its own while it lives.
class CacheHome {
 public:
  CacheHome() : dir_("cache"), old_(std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "") {
    setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
  }
  ~CacheHome() { setenv("XDG_CACHE_HOME", old_.c_str(), 1); }
  const fs::path& path() const { return dir_.path(); }
  // Every file of the tile cache.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    if (!fs::exists(dir_.path() / "wendle")) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "wendle")) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    return files;
  }

 private:
  TempDir dir_;
  std::string old_;
};

inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }

// Keeps a picture in the build tree's test-pictures/ for a person to look at.
inline void KeepPicture(const QImage& image, const std::string& name) {
  const char* dir = std::getenv("OSTREL_TEST_PICTURES");
  const fs::path folder = dir && *dir ? fs::path(dir) : fs::temp_directory_path() / "test-pictures";
  fs::create_directories(folder);
  image.save(QString::fromStdString((folder / ("wendle-" + name + ".png")).string()));
}

inline std::string Tool(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value && *value ? value : fallback;
}

using testsupport::PythonHttpServer;

}  // namespace wendle::test
