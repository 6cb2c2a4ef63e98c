// The video area on a real X server with the real engine and reader plug-in: two recordings made by
// mkrec play into two views, one floats, one ends, the views are resized and the area is closed while
// the other still plays; and S opens the snapshot sheet over two playing channels, whose files are
// read by independent tools.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>

#include <QTimer>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "player/DlgPanePreview.h"
#include "PrintFakes.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneView.h"
#include "player/DlgPreviewCtrl.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "testsupport/RunProgram.h"
#include "ui/Language.h"

namespace {

// Qt's warnings of the run, where an X error would show.
std::mutex warningsLock;
std::string warnings;
void KeepWarning(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> hold(warningsLock);
  warnings += text.toStdString() + "\n";
}

// Runs the UI thread for a while.
void RunFor(int ms) {
  QElapsedTimer clock;
  clock.start();
  apptest::RunUntil([&] { return clock.elapsed() >= ms; });
}

// Silent recordings of 160 x 120 made by mkrec in `dir`, each a name and its seconds.
bool MakeRecordings(const std::string& dir, std::initializer_list<std::pair<const char*, const char*>> files) {
  for (auto [name, seconds] : files)
    if (testsupport::RunProgram({MKREC, "--size", "160x120", "--fps", "25", "--audio", "none", "--duration", seconds,
                                 "-o", dir + name}) != 0)
      return false;
  return true;
}

// The video area with a stand-in control bar, shown.
std::unique_ptr<CDlgPanePreview> ShownArea(apptest::FakePaneHost& host, apptest::PaneLog& log) {
  auto area = std::make_unique<CDlgPanePreview>(
      nullptr, host, [&](QWidget* parent) { return std::make_unique<apptest::FakeControlBar>(parent, log); });
  area->resize(800, 680);
  area->show();
  return area;
}

TEST(VideoAreaEngineTest, TwoChannelsPlayIntoTheirViews) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs under xvfb-run";
  apptest::ScopedPlayerProgram program;
  const apptest::TempDir& dir = program.dir;
  CKestraer& playback = program.playback;
  ASSERT_TRUE(MakeRecordings(dir.Path(), {{"ch0.avi", "4"}, {"ch1.avi", "8"}}));
  const QtMessageHandler previous = qInstallMessageHandler(KeepWarning);

  apptest::PaneLog log;
  apptest::FakePaneHost host(log);
  auto area = ShownArea(host, log);
  auto group = std::make_unique<FileGroupInfo>();
  for (int c = 0; c < 2; ++c) {
    const std::string path = dir.Path() + "ch" + std::to_string(c) + ".avi";
    std::memcpy(group->paths[c], path.c_str(), path.size() + 1);
    group->channels[c] = c;
  }
  group->count = 2;
  area->OpenFileGroup(std::move(group));
  ASSERT_NE(playback.m_hPlay, nullptr);
  CVideoDrawArea* views[2] = {area->View(0)->DrawArea(), area->View(1)->DrawArea()};
  auto count = [&](int v) { return views[v]->PictureCount(); };

  // Both views get pictures, of their drawing child's size.
  ASSERT_TRUE(apptest::RunUntil([&] { return count(0) > 0 && count(1) > 0; }, 5000));
  EXPECT_EQ(views[1]->Picture().size(), views[1]->size() * views[1]->devicePixelRatio());

  // The other view floats over the selected one and keeps receiving; then it is a child again.
  log.pictureInPictureSwitch = true;
  area->SetLayoutFor(1);
  ASSERT_EQ(area->PictureInPictureView(), area->View(1));
  const int beforeFloating = count(1);
  ASSERT_TRUE(apptest::RunUntil([&] { return count(1) > beforeFloating + 5; }, 3000));
  area->SetLayoutFor(4);
  EXPECT_EQ(area->PictureInPictureView(), nullptr);

  // Channel 0 ends first: its slot is free, and only view 1 still gets pictures.
  auto ended = [&] {
    for (const apptest::Received& r : log.received)
      if (r.pane == kTemplateMainWindow && r.message.number == WM_CHANNEL_ENDED && r.message.wparam == 0) return true;
    return false;
  };
  ASSERT_TRUE(apptest::RunUntil(ended, 8000));
  EXPECT_EQ(area->CurrentGroup().count, 1);
  const int ended0 = count(0), ended1 = count(1);
  RunFor(600);
  EXPECT_EQ(count(0), ended0);
  EXPECT_GT(count(1), ended1);

  // After a resize the next picture has the new size.
  area->resize(1000, 780);
  const QSize wanted = views[1]->size() * views[1]->devicePixelRatio();
  ASSERT_TRUE(apptest::RunUntil([&] { return views[1]->Picture().size() == wanted; }, 3000));

  // Closed while channel 1 still plays.
  ASSERT_NE(playback.m_hPlay, nullptr);
  area.reset();
  EXPECT_EQ(playback.m_hPlay, nullptr);
  apptest::DrainQueue();
  qInstallMessageHandler(previous);
  std::lock_guard<std::mutex> hold(warningsLock);
  EXPECT_EQ(warnings.find("XCB error"), std::string::npos) << warnings;
}

// The engine empties a channel's slot before the end it posts reaches the area. A file merged in
// between must not bring the ended one back: played again, it would end a second time.
TEST(VideoAreaEngineTest, AMergeWhileAnEndIsQueuedLeavesTheEndedChannelAlone) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs under xvfb-run";
  apptest::ScopedPlayerProgram program;
  const std::string dir = program.dir.Path();
  CKestraer& playback = program.playback;
  ASSERT_TRUE(MakeRecordings(dir, {{"short.avi", "1"}, {"long.avi", "4"}}));
  apptest::PaneLog log;
  apptest::FakePaneHost host(log);
  auto area = ShownArea(host, log);
  auto group = [&](std::initializer_list<std::pair<const char*, int>> files) {
    auto g = std::make_unique<FileGroupInfo>();
    for (auto [name, channel] : files) {
      const std::string path = dir + name;
      std::memcpy(g->paths[g->count], path.c_str(), path.size() + 1);
      g->channels[g->count++] = channel;
    }
    return g;
  };
  area->OpenFileGroup(group({{"short.avi", 0}, {"long.avi", 1}}));
  ASSERT_NE(playback.m_hPlay, nullptr);
  auto engineHolds = [&](int channel) {
    RecFileInfo info{};
    Libraries().KESTRA_GetFileInfo(playback.m_hPlay, channel, &info);
    return info.lengthMs != 0;
  };

  // The program's queue is not run while waiting: the engine's end of channel 0 stays in it.
  QElapsedTimer clock;
  clock.start();
  while (engineHolds(0) && clock.elapsed() < 10000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(engineHolds(0));
  ASSERT_EQ(area->CurrentGroup().count, 2);
  area->OpenFileGroup(group({{"long.avi", 2}}));
  EXPECT_FALSE(engineHolds(0)) << "the ended file was opened again";
  EXPECT_TRUE(engineHolds(2));

  auto ends = [&](int channel) {
    int n = 0;
    for (const apptest::Received& r : log.received)
      n += r.pane == kTemplateMainWindow && r.message.number == WM_CHANNEL_ENDED &&
           r.message.wparam == static_cast<std::uintptr_t>(channel);
    return n;
  };
  ASSERT_TRUE(apptest::RunUntil([&] { return ends(1) == 1 && ends(2) == 1; }, 15000));
  EXPECT_EQ(ends(0), 1);
  EXPECT_EQ(area->CurrentGroup().count, 0);
  area.reset();
  apptest::DrainQueue();
}

// What identify reads of an image: "<format> <width>x<height>".
std::string Identify(const std::string& path) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({"identify", "-format", "%m %wx%h", path}, &out), 0) << path;
  return out;
}

// The bits per pixel in a BMP file's header.
int BmpBits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[30] = {};
  in.read(header, sizeof header);
  return static_cast<unsigned char>(header[28]) | static_cast<unsigned char>(header[29]) << 8;
}

struct SaveChooser : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList&) override { return {}; }
  std::string SaveFile(QWidget*, const std::string&, const QString&, const QString&) override { return answer; }
  std::string answer;
};

TEST(VideoAreaEngineTest, SnapshotSheetOfTwoPlayingChannels) {
  ASSERT_NE(qgetenv("DISPLAY"), QByteArray()) << "runs under xvfb-run";
  apptest::ScopedPlayerProgram program;
  const std::string dir = program.dir.Path();
  for (const char* name : {"ch0.avi", "ch1.avi"})
    ASSERT_EQ(testsupport::RunProgram({MKREC, "--size", "352x288", "--fps", "25", "--audio", "none", "--duration",
                                       "10", "-o", dir + name}),
              0);
  apptest::RecordingMapLayer map;
  SaveChooser chooser;
  apptest::PdfPrintDialog printer;
  ProgramSeams().map = &map;
  ProgramSeams().fileChooser = &chooser;
  ProgramSeams().printDialog = &printer;
  ProgramHotKeys hotKeys;
  apptest::PaneLog log;
  apptest::FakePaneHost host(log);
  auto area = std::make_unique<CDlgPanePreview>(nullptr, host, [&](QWidget* parent) {
    return std::make_unique<CDlgPreviewCtrl>(*static_cast<CDlgPanePreview*>(parent), host);
  });
  area->resize(800, 680);
  area->show();
  auto group = std::make_unique<FileGroupInfo>();
  for (int c = 0; c < 2; ++c) {
    const std::string path = dir + "ch" + std::to_string(c) + ".avi";
    std::memcpy(group->paths[c], path.c_str(), path.size() + 1);
    group->channels[c] = c;
  }
  group->count = 2;
  area->OpenFileGroup(std::move(group));
  ASSERT_NE(program.playback.m_hPlay, nullptr);
  ASSERT_TRUE(apptest::RunUntil(
      [&] { return area->View(0)->DrawArea()->PictureCount() > 0 && area->View(1)->DrawArea()->PictureCount() > 0; },
      5000));

  // While the sheet is open: its files, a print and two copies.
  std::vector<std::string> files;
  bool checked = false;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    CDlgGetPicture* sheet = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->isVisible() && window->objectName() == "dlg_151") sheet = dynamic_cast<CDlgGetPicture*>(window);
    if (!sheet || checked) return;
    checked = true;
    EXPECT_EQ(sheet->Pictures().size(), 2u);
    for (const std::string& base : sheet->Pictures()) {
      EXPECT_EQ(Identify(base + ".jpg"), "JPEG 352x288");
      EXPECT_EQ(Identify(base + ".bmp"), "BMP3 352x288");
      EXPECT_EQ(BmpBits(base + ".bmp"), 24) << base;
      files.insert(files.end(), {base, base + ".jpg", base + ".bmp"});
    }
    printer.output = dir + "sheet.pdf";
    sheet->Notes()->m_btnPrint->click();
    std::string info;
    EXPECT_EQ(testsupport::RunProgram({"pdfinfo", printer.output}, &info), 0);
    EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
    files.push_back(sheet->MapSnapshot());
    for (const char* copy : {"copy.jpg", "copy.bmp"}) {
      chooser.answer = dir + copy;
      sheet->Notes()->m_btnSaveAs->click();
    }
    EXPECT_EQ(Identify(dir + "copy.jpg"), "JPEG 352x288");
    EXPECT_EQ(Identify(dir + "copy.bmp"), "BMP3 352x288");
    sheet->close();
  });
  look.start(20);
  ASSERT_TRUE(HotKeyTable::Program()->Dispatch(WM_KEYDOWN, 0x53, 0));  // S
  ASSERT_TRUE(apptest::RunUntil([&] { return checked; }, 20000));
  // The sheet has gone with its files.
  ASSERT_TRUE(apptest::RunUntil([&] {
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->objectName() == "dlg_151") return false;
    return true;
  }, 5000));
  ASSERT_EQ(files.size(), 7u);
  for (const std::string& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
  look.stop();
  area.reset();
  apptest::DrainQueue();
}

}  // namespace
