// Saving a window as a BMP file: what an independent reader makes of it, its header and rows, and
// what is left after a failing write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QPainter>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "lumbra/Lumbra.h"
#include "shell/WindowBmp.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"

namespace {

using apptest::ReadFile;

// Grey, with marked corners and a marked last column of the part that is kept (x 639).
class MarkedWidget : public QWidget {
 public:
  static constexpr QRgb kTopLeft = qRgb(10, 20, 30);
  static constexpr QRgb kBottomLeft = qRgb(40, 50, 60);
  static constexpr QRgb kKeptEdge = qRgb(70, 80, 90);
  static constexpr QRgb kCutOff = qRgb(200, 0, 0);

  MarkedWidget() { resize(643, 101); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(128, 128, 128));
    painter.fillRect(639, 0, 1, height(), QColor(kKeptEdge));
    painter.fillRect(640, 0, 3, height(), QColor(kCutOff));
    painter.fillRect(0, 0, 1, 1, QColor(kTopLeft));
    painter.fillRect(0, height() - 1, 1, 1, QColor(kBottomLeft));
  }
};

std::uint32_t Le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

// The file's pixel (x, row) as a colour, row 0 being the first row in the file.
QRgb FilePixel(const std::string& bytes, int width, int x, int row) {
  const std::size_t at = 54 + (static_cast<std::size_t>(row) * width + x) * 3;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
  return qRgb(byte(2), byte(1), byte(0));
}

TEST(WindowBmp, A643PixelWideWindowSavesAs640WithTheHeaderAndBottomUpRows) {
  apptest::TempDir dir;
  const std::string path = dir.Path() + "window.bmp";
  MarkedWidget widget;
  ASSERT_EQ(SaveWindowToBmp(path, &widget), 1);

  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 640u * 101 * 3 + 54);
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"identify", "-format", "%m %w %h", path}, &out), 0);
  EXPECT_EQ(out, "BMP3 640 101");

  EXPECT_EQ(bytes.substr(0, 2), "BM");
  EXPECT_EQ(Le32(bytes, 2), bytes.size());
  EXPECT_EQ(Le32(bytes, 6), 0u);
  EXPECT_EQ(Le32(bytes, 10), 54u);
  EXPECT_EQ(Le32(bytes, 14), 40u);
  EXPECT_EQ(Le32(bytes, 18), 640u);
  EXPECT_EQ(Le32(bytes, 22), 101u);
  EXPECT_EQ(Le32(bytes, 26), 1u | 24u << 16);  // planes, bits per pixel
  EXPECT_EQ(bytes.substr(30, 24), std::string(24, '\0'));

  EXPECT_EQ(FilePixel(bytes, 640, 0, 100), MarkedWidget::kTopLeft);
  EXPECT_EQ(FilePixel(bytes, 640, 0, 0), MarkedWidget::kBottomLeft);
  // The cut is at the right, nothing is scaled.
  EXPECT_EQ(FilePixel(bytes, 640, 639, 50), MarkedWidget::kKeptEdge);
  EXPECT_EQ(FilePixel(bytes, 640, 638, 50), qRgb(128, 128, 128));
}

TEST(WindowBmp, ARectangleIsCopiedOneToOneAndWhatLiesOutsideStaysBlack) {
  apptest::TempDir dir;
  std::vector<std::uint8_t> pixels(4 * 4 * 4, 0);
  for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i + 2] = 255;  // red, B,G,R,X
  LumbraPicture dc{pixels.data(), 16, 4, 4, LUMBRA_PIXEL_BGRX};
  // Two columns inside the picture, two beyond its right edge; the bottom row beyond its end.
  const std::string path = dir.Path() + "part.bmp";
  ASSERT_EQ(CaptureDCToBmp(&dc, RECT{2, 1, 6, 5}, path), 1);
  const std::string bytes = ReadFile(path);
  ASSERT_EQ(bytes.size(), 4u * 4 * 3 + 54);
  EXPECT_EQ(FilePixel(bytes, 4, 0, 0), qRgb(0, 0, 0));  // picture row 4 does not exist
  EXPECT_EQ(FilePixel(bytes, 4, 1, 1), qRgb(255, 0, 0));
  EXPECT_EQ(FilePixel(bytes, 4, 2, 1), qRgb(0, 0, 0));

  // Nothing to capture: no file.
  for (const RECT& empty : {RECT{0, 0, 0, 4}, RECT{0, 3, 4, 3}, RECT{4, 0, 0, 4}}) {
    EXPECT_EQ(CaptureDCToBmp(&dc, empty, path + "x"), 0);
  }
  EXPECT_EQ(CaptureDCToBmp(nullptr, RECT{0, 0, 4, 4}, path + "x"), 0);
  EXPECT_FALSE(std::filesystem::exists(path + "x"));
}

TEST(WindowBmp, AFailingWriteAnswers0AndLeavesNoDamagedFile) {
  apptest::TempDir dir;
  const std::vector<std::uint8_t> pixels(64 * 64 * 3, 0x55);
  // A new file and one the write replaces; both lose the write at 4096 bytes.
  for (const bool existed : {false, true}) {
    const std::string path = dir.Path() + (existed ? "old.bmp" : "new.bmp");
    if (existed) apptest::WriteFile(path, "an older picture");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      ::_exit(WriteBmpFile(64, 64, path, pixels.data()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success, existed " << existed;
    EXPECT_FALSE(std::filesystem::exists(path)) << existed;
  }

  // A device is no picture file: refused, and left as it is.
  EXPECT_EQ(WriteBmpFile(4, 4, "/dev/full", pixels.data()), 0);
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
  // No file for what the header cannot describe, nor where no file can be made.
  EXPECT_EQ(WriteBmpFile(0, 4, dir.Path() + "empty.bmp", pixels.data()), 0);
  EXPECT_EQ(WriteBmpFile(65536, 65536, dir.Path() + "huge.bmp", pixels.data()), 0);
  EXPECT_EQ(WriteBmpFile(4, 4, dir.Path() + "missing/x.bmp", pixels.data()), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(WindowBmp, ATargetThatIsNoRegularFileIsRefusedWithoutWaitingAndStaysAsItWas) {
  apptest::TempDir dir;
  const std::vector<std::uint8_t> pixels(4 * 4 * 3, 0x55);
  const std::string fifo = dir.Path() + "pipe.bmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int answer = -1;
  // Nobody reads the FIFO: a blocking open would wait for a reader for good.
  EXPECT_TRUE(testsupport::ReturnsWithin(fifo, std::chrono::seconds(5),
                                         [&] { answer = WriteBmpFile(4, 4, fifo, pixels.data()); }));
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  const std::string folder = dir.Path() + "folder.bmp";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(WriteBmpFile(4, 4, folder, pixels.data()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(WindowBmp, APictureAnotherWriterStillWritesIsNotTakenOver) {
  apptest::TempDir dir;
  const std::vector<std::uint8_t> pixels(4 * 4 * 3, 0x55);
  const std::string path = dir.Path() + "shot.bmp";
  apptest::WriteFile(path, "half of another copy's picture");
  // Another copy of the program writes this file: it holds it as a writer does.
  const int other = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(WriteBmpFile(4, 4, path, pixels.data()), 0);
  EXPECT_EQ(ReadFile(path), "half of another copy's picture");
  ::close(other);
  EXPECT_EQ(WriteBmpFile(4, 4, path, pixels.data()), 1);
  EXPECT_EQ(ReadFile(path).size(), 4u * 4 * 3 + 54);
}

TEST(WindowBmp, ALongPathIsWrittenWhole) {
  apptest::TempDir dir;
  std::string folder = dir.Path();
  for (char c : {'a', 'b', 'c', 'd'}) folder += std::string(100, c) + "/";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "window.bmp";
  ASSERT_GE(path.size(), 400u);
  QWidget widget;
  widget.resize(8, 2);
  ASSERT_EQ(SaveWindowToBmp(path, &widget), 1);
  EXPECT_EQ(ReadFile(path).size(), 8u * 2 * 3 + 54);
}

}  // namespace
