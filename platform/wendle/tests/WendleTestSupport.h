// What the map tests share: their own Mercator formula, solid-colour tiles that encode their position,
// a private cache folder per test, a python3 http.server on a free loopback port, and the pictures
// they keep.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

// python3 -m http.server on a free loopback port, serving a folder; its request log is kept.
class PythonHttpServer {
 public:
  explicit PythonHttpServer(const fs::path& root) : log_(fs::temp_directory_path() / LogName()) {
    const std::string python = Tool("OSTREL_PYTHON", "python3");
    std::vector<std::string> args = {python, "-u",          "-m",       "http.server", "0",
                                     "--bind", "127.0.0.1", "--directory", root.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // "Serving HTTP on 127.0.0.1 port 40123 (...)" once it listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < until) {
      const std::string text = Log();
      const std::size_t at = text.find(" port ");
      if (at != std::string::npos && text.find(' ', at + 6) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 6);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~PythonHttpServer() {
    Stop();
    std::error_code ec;
    fs::remove(log_, ec);
  }
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  int port() const { return port_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The request lines the server has logged.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  static std::string LogName() {
    static int serial = 0;
    return "wendle-http-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  }

  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace wendle::test
