// The control bar inside the real video area, against the recording engine table and fakes of the main
// window, the track pane and the current list: labels and the seek arithmetic, the position timer,
// play, pause and stop, sound, the boxes, every mode button and the shortcut keys.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>

#include <cstring>
#include <ctime>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneView.h"
#include "player/DlgPreviewCtrl.h"
#include "shell/Controls.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "ui/CxButton.h"
#include "ui/Language.h"

namespace {

using apptest::EngineFake;
using Bar = CDlgPreviewCtrl;
using Calls = std::vector<std::string>;

SYSTEMTIME Time(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year), t.wMonth = static_cast<WORD>(month), t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour), t.wMinute = static_cast<WORD>(minute), t.wSecond = static_cast<WORD>(second);
  return t;
}

RecFileInfo FileOf(const SYSTEMTIME& start, std::int32_t lengthMs) {
  RecFileInfo info{};
  info.start = start;
  info.lengthMs = lengthMs;
  return info;
}

TEST(ControlBarTextTest, EndTimesSeekPositionsAndRates) {
  const struct {
    SYSTEMTIME start;
    std::int32_t length;
    const char* end;
  } files[] = {
      {Time(2026, 12, 15, 23, 30, 0), 90 * 60000, "01:00:00"},
      {Time(2026, 12, 15, 10, 59, 59), 1000, "11:00:00"},     // seconds carry into minutes and hours
      {Time(2026, 12, 15, 10, 30, 50), 29 * 60000 + 15000, "11:00:05"},
      {Time(2026, 12, 15, 23, 59, 30), 45000, "00:00:15"},
      {Time(2026, 12, 15, 8, 0, 0), 0, "08:00:00"},
  };
  for (const auto& f : files) EXPECT_EQ(FileEndText(FileOf(f.start, f.length)).toStdString(), f.end) << f.end;

  EXPECT_EQ(SeekBarPosition(45000, 90000), 500);
  EXPECT_EQ(SeekBarPosition(40 * 60000, 60 * 60000), 666);
  EXPECT_EQ(SeekBarPosition(5000, 0), 0);
  // Past 35.8 minutes t x 1000 leaves 32 bits.
  EXPECT_EQ(SeekBarPosition(3 * 3600000 - 1000, 3 * 3600000), 999);

  for (auto [code, text] : {std::pair{0, "1X"}, {1, "2X"}, {6, "64X"}, {-1, "-2X"}, {-2, "-3X"}, {-6, "-7X"}})
    EXPECT_EQ(RateText(code).toStdString(), text) << code;
}

class ControlBarTest : public ::testing::Test {
 protected:
  ControlBarTest() {
    Libraries().KESTRA_Initialize = [] { return 0; };
    host.trackInfo = &track;
    host.list = &list;
    Engine().fileInfo = FileOf(Time(2026, 12, 15, 23, 30, 0), 90 * 60000);
    area = std::make_unique<CDlgPanePreview>(nullptr, host, [this](QWidget* parent) {
      return std::make_unique<Bar>(*static_cast<CDlgPanePreview*>(parent), host);
    });
    area->resize(1200, 680);
    area->show();
    bar = static_cast<Bar*>(area->GetControlBar());
    bar->SetTimerInterval(3600 * 1000);  // the tests tick it themselves
    apptest::DrainQueue();
  }
  ~ControlBarTest() override { area.reset(); }
  EngineFake& Engine() { return engine_.engine; }
  Calls TakeCalls() {
    apptest::DrainQueue();
    return std::exchange(Engine().calls, {});
  }
  // Opens a group of one file per channel (merging), then forgets the calls.
  void Open(std::initializer_list<int> channels, std::uint8_t splitMarker = 0) {
    // After a stop the area still holds the stopped group; this one takes its place.
    if (!playback.m_hPlay) area->CurrentGroup() = FileGroupInfo{};
    auto group = std::make_unique<FileGroupInfo>();
    for (int channel : channels) {
      std::snprintf(group->paths[group->count], MAX_PATH, "/rec/ch%d.avi", channel);
      group->paths[group->count][BRINN_PATH_SPLIT_SCREEN_BYTE] = static_cast<char>(splitMarker);
      group->channels[group->count++] = channel;
    }
    area->OpenFileGroup(std::move(group));
    TakeCalls();
    log.groups.clear();
    log.calls.clear();
    log.received.clear();
  }
  void Press(int id) {
    bar->OnCommand(id);
    apptest::DrainQueue();
  }
  void Key(std::uint32_t key) {
    ASSERT_TRUE(HotKeyTable::Program()->Dispatch(WM_KEYDOWN, key, 0)) << key;
    apptest::DrainQueue();
  }
  std::string Rate() const { return bar->Label(Bar::kRateLabel)->text().toStdString(); }
  std::string Look(int id) const { return bar->Button(id)->property("look").toString().toStdString(); }
  std::string Setting(const char* key) {
    return apptest::Crudini(CSetting::Instance()->m_strIniPath, "VIDEO", key).value_or("-");
  }
  std::vector<int> Values(QComboBox* box) {
    std::vector<int> values;
    for (int i = 0; i < box->count(); ++i) values.push_back(box->itemData(i).toInt());
    return values;
  }
  Calls Received(int pane) {
    apptest::DrainQueue();
    Calls messages;
    for (const apptest::Received& r : log.received)
      if (r.pane == pane)
        messages.push_back(std::to_string(r.message.number - WM_USER) + " " + std::to_string(r.message.wparam) +
                           " " + std::to_string(r.message.lparam));
    return messages;
  }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedEngine engine_;
  ProgramHotKeys hotKeys;
  CKestraer& playback = program.playback;
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
  apptest::FakeTrackInfo track{nullptr, log, kTemplateTrackInfo};
  apptest::RecordingListFake list{log};
  std::unique_ptr<CDlgPanePreview> area;
  Bar* bar = nullptr;
};

TEST_F(ControlBarTest, StartsWithItsControlsAndTwentyOneKeys) {
  EXPECT_EQ(bar->objectName(), "dlg_135");
  apptest::ExpectPlainLabels(*bar);
  EXPECT_EQ(Rate(), "1X");
  EXPECT_EQ(bar->Label(Bar::kStartLabel)->text(), "00:00:00");
  EXPECT_EQ(bar->Label(Bar::kClockLabel)->text(), "/ 00:00:00");
  EXPECT_EQ(Values(bar->LayoutBox()), (std::vector<int>{1, 2, 4, 9}));
  EXPECT_EQ(bar->LayoutBox()->currentIndex(), 2);  // no WNDNUM: 4
  EXPECT_EQ(Values(bar->SoundSourceBox()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(bar->SoundSourceBox()->currentIndex(), 0);
  EXPECT_FALSE(bar->SplitBox()->isVisible());
  EXPECT_FALSE(bar->Button(Bar::kPause)->isVisible());
  EXPECT_FALSE(bar->Button(Bar::kVoice)->isVisible());
  EXPECT_EQ(bar->Button(Bar::kPlay)->text(), CLanguage::GetInstance()->GetString(10014));
  EXPECT_EQ(bar->Button(Bar::kPlay)->toolTip(), bar->Button(Bar::kPlay)->text());
  EXPECT_EQ(bar->SeekBar()->m_nMax, 1000);
  EXPECT_EQ(bar->VolumeSlider()->m_nPos, 50);
  EXPECT_TRUE(bar->SoundOn());
  EXPECT_EQ(Setting("EFFICIENT"), "0");  // written back

  const std::vector<HotKeyEntry>& keys = HotKeyTable::Program()->Entries();
  ASSERT_EQ(keys.size(), 21u);
  for (const HotKeyEntry& key : keys) {
    EXPECT_EQ(key.id, -1);
    EXPECT_EQ(key.flags, 0x40u);
    EXPECT_EQ(key.targetWindow, bar->Handle());
    EXPECT_EQ(key.message, WM_SHORTCUT_KEY);
    EXPECT_EQ(key.wParam, key.key);
  }
  // A bar that goes takes its keys along, so the next one can register them again.
  area.reset();
  EXPECT_TRUE(HotKeyTable::Program()->Entries().empty());
}

TEST_F(ControlBarTest, LaysOutItsRowAndBoxesForTheWidth) {
  bar->Button(Bar::kPlay)->resize(26, 26);
  bar->resize(1100, 80);
  const int row[] = {1002, 1004, 1018, 1017, 1015, 1020, 1016, 1007, 1008, 1005, 1006, 1010, 1012, 1014, 1011, 1021};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bar->Button(row[i])->geometry(), QRect(27 + 26 * i, 40, 26, 26)) << row[i];
  // The layout box keeps its width where its texts fit; the sound-source box is as wide as its longest
  // item needs, and each box stands 30 pixels after the one before.
  const int b = bar->LayoutBox()->width();
  EXPECT_EQ(b, 100);
  EXPECT_GT(bar->SoundSourceBox()->width(), b);
  EXPECT_EQ(bar->LayoutBox()->pos(), QPoint(18 * 26 + 19, 44));
  EXPECT_EQ(bar->SoundSourceBox()->pos(), QPoint(18 * 26 + 19 + b + 30, 44));
  EXPECT_EQ(bar->SplitBox()->pos(), QPoint(bar->SoundSourceBox()->geometry().right() + 1 + 30, 44));
  EXPECT_EQ(bar->VolumeSlider()->geometry().x(), 1100 - 90);
  EXPECT_EQ(bar->VolumeSlider()->size(), QSize(80, 10));
  const QWidget* sound = bar->Button(Bar::kSound);
  EXPECT_EQ(sound->geometry().right() + 1, 1100 - 90 - 5);
  EXPECT_EQ(bar->SeekBar()->geometry(), QRect(5, bar->VolumeSlider()->y(), 1100 - sound->width() - 105, 10));
  EXPECT_EQ(bar->Label(Bar::kClockLabel)->geometry().right() + 1, 5 + bar->SeekBar()->width());

  // Narrower, what has no room is left out whole: the buttons past the edge, the boxes, and the time
  // labels but the clock, which moves right to the bar's edge.
  RecFileInfo file{};
  file.start = Time(2024, 3, 5, 23, 30, 0);
  file.lengthMs = 3600000;
  bar->SetFileTimes(file);
  bar->resize(300, 80);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bar->Button(row[i])->isVisible(), 27 + 26 * i + 26 <= 300) << row[i];
  for (const QWidget* box : {bar->LayoutBox(), bar->SoundSourceBox(), bar->SplitBox()}) EXPECT_FALSE(box->isVisible());
  const QLabel* clock = bar->Label(Bar::kClockLabel);
  EXPECT_TRUE(clock->isVisible());
  EXPECT_LE(clock->geometry().right() + 1, 300 - 5);
  int left = 0;
  for (const int id : {Bar::kRateLabel, Bar::kStartLabel, Bar::kEndLabel, Bar::kClockLabel}) {
    const QLabel* label = bar->Label(id);
    if (!label->isVisible()) continue;
    EXPECT_GE(label->x(), left) << id;
    left = label->geometry().right() + 1 + label->fontMetrics().horizontalAdvance(QLatin1Char(' '));
  }
}

TEST_F(ControlBarTest, TimerMovesTheSeekBarAndHandsOnTheClockTime) {
  Open({0});
  EXPECT_TRUE(bar->TimerActive());
  EXPECT_EQ(bar->Label(Bar::kStartLabel)->text(), "23:30:00");
  EXPECT_EQ(bar->Label(Bar::kEndLabel)->text(), "01:00:00");

  Engine().playTimeMs = 45 * 60000;
  Engine().fullTimeUs = 45ull * 60 * 1000000;  // the file starts at engine time 0
  bar->OnTimer();
  EXPECT_EQ(bar->SeekBar()->m_nPos, 500);
  EXPECT_EQ(bar->Label(Bar::kClockLabel)->text(), "/ 00:15:00");
  std::tm fields{};
  fields.tm_year = 2026 - 1900, fields.tm_mon = 11, fields.tm_mday = 16, fields.tm_min = 15;
  const std::string utc = std::to_string(timegm(&fields));
  EXPECT_EQ(log.calls, Calls{"SetCurrentTime 2026-12-16 00:15:00"});
  EXPECT_EQ(log.groups, Calls{"ContinueAtTime " + utc + " 1"});

  // Backward by key frames is the only mode that does not go forward.
  log.groups.clear();
  for (int button : {Bar::kBackward, Bar::kForward}) {
    Press(button);
    bar->OnTimer();
  }
  EXPECT_EQ(log.groups, (Calls{"ContinueAtTime " + utc + " 0", "ContinueAtTime " + utc + " 1"}));

  Engine().fileInfo.lengthMs = 0;
  bar->OnTimer();
  EXPECT_EQ(bar->SeekBar()->m_nPos, 0);
}

// Seeks watch the timer from inside the engine call.
Bar* g_seekingBar = nullptr;
std::vector<bool> g_timerDuringSeek;

TEST_F(ControlBarTest, ReleasedSeekBarSeeksWithTheTimerStopped) {
  Open({0});
  g_seekingBar = bar;
  g_timerDuringSeek.clear();
  Libraries().KESTRA_SetPlayTime = [](PlayHandle, int channel, std::int32_t seconds) {
    g_timerDuringSeek.push_back(g_seekingBar->TimerActive());
    return EngineFake::Log("SetPlayTime %d %d", channel, seconds), 0;
  };
  const struct {
    std::int32_t length;
    int position;
    const char* call;
  } cases[] = {
      {120000, 250, "SetPlayTime 0 30"},
      {3 * 3600000, 999, "SetPlayTime 0 10789"},  // p x L needs 64 bits
      {0, 500, nullptr},                          // no length: no seek
  };
  for (const auto& c : cases) {
    Engine().fileInfo.lengthMs = c.length;
    bar->SeekBar()->m_nPos = c.position;
    SendMessage(bar->Handle(), {WM_SLIDER_POS, Bar::kSeekBar, c.position, {}});
    Calls seeks;
    for (const std::string& call : TakeCalls())
      if (call.rfind("SetPlayTime", 0) == 0) seeks.push_back(call);
    EXPECT_EQ(seeks, c.call ? Calls{c.call} : Calls{}) << c.position;
    EXPECT_TRUE(bar->TimerActive());
  }
  EXPECT_EQ(g_timerDuringSeek, (std::vector<bool>{false, false}));

  // A time chosen for "the current channel" names it.
  playback.SetCurrentChannel(2);
  TakeCalls();
  SendMessage(bar->Handle(), {WM_TIME_CHOSEN, 75, -1, {}});
  SendMessage(bar->Handle(), {WM_TIME_CHOSEN, 80, 1, {}});
  EXPECT_EQ(TakeCalls(), (Calls{"SetPlayTime 2 75", "SetPlayTime 1 80"}));
}

TEST_F(ControlBarTest, PlayPauseStopAndPlayAgain) {
  Press(Bar::kPlay);  // nothing was opened yet
  EXPECT_EQ(TakeCalls(), Calls{});

  Open({0});
  for (int i = 0; i < 2; ++i) Press(Bar::kFaster);
  Press(Bar::kMirror);
  SendMessage(bar->Handle(), {WM_ZOOM_MODE, 1, 0, {}});
  Press(Bar::kPlay);
  Press(Bar::kPlay);
  EXPECT_EQ(Look(Bar::kPlay), "pause_normal");
  TakeCalls();

  bar->SeekBar()->m_nPos = 700;
  Press(Bar::kStop);
  EXPECT_EQ(TakeCalls(), (Calls{"Stop", "CloseFile"}));
  EXPECT_EQ(playback.m_hPlay, nullptr);
  EXPECT_EQ(bar->SeekBar()->m_nPos, 0);
  EXPECT_FALSE(bar->TimerActive());
  EXPECT_EQ(bar->MirrorMode(0), 0);
  EXPECT_EQ(bar->ZoomStep(0), 1);
  EXPECT_EQ(Look(Bar::kMirror), "left_right_normal");
  EXPECT_EQ(Look(Bar::kPlay), "play_normal");
  EXPECT_EQ(Rate(), "1X");
  EXPECT_EQ(playback.m_nRate, 2);  // kept for the next merging open
  Press(Bar::kStop);
  EXPECT_EQ(TakeCalls(), Calls{});

  // Play after a stop opens the last group again, from its start.
  Press(Bar::kPlay);
  const Calls calls = TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "OpenFile");
  EXPECT_STREQ(Engine().openedPaths.paths[0], "/rec/ch0.avi");
  EXPECT_NE(playback.m_hPlay, nullptr);
  EXPECT_TRUE(bar->TimerActive());
}

TEST_F(ControlBarTest, PlayButtonAndSpaceToggleThePause) {
  Open({0});
  Press(Bar::kPlay);
  EXPECT_EQ(Look(Bar::kPlay), "play_normal");
  Press(Bar::kPlay);
  EXPECT_EQ(Look(Bar::kPlay), "pause_normal");
  Key(0x20);
  EXPECT_EQ(TakeCalls(), (Calls{"Pause 1", "Pause 0", "Pause 1"}));
  EXPECT_EQ(playback.m_bPaused, 1);
  EXPECT_EQ(Look(Bar::kPlay), "pause_normal");  // Space leaves the button as it is
}

TEST_F(ControlBarTest, SoundSwitchAndVolume) {
  Open({0});
  Press(Bar::kSound);
  EXPECT_EQ(TakeCalls(), (Calls{"SetVolume 0", "StopSound"}));
  EXPECT_EQ(Look(Bar::kSound), "stop_sound");
  EXPECT_EQ(playback.m_bSoundOn, 0);
  Press(Bar::kSound);
  Calls calls = TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "PlaySound 0");
  EXPECT_EQ(calls.back(), "SetVolume 50");
  EXPECT_EQ(Look(Bar::kSound), "play_sound");

  bar->VolumeSlider()->m_nPos = 70;
  SendMessage(bar->Handle(), {WM_SLIDER_POS, Bar::kVolumeSlider, 70, {}});
  EXPECT_EQ(TakeCalls(), Calls{"SetVolume 70"});
  EXPECT_EQ(bar->Volume(), 70);
  EXPECT_EQ(playback.m_nVolume, 70);
}

TEST_F(ControlBarTest, LayoutBoxLaysOutAndStoresTheCount) {
  bar->LayoutBox()->setCurrentIndex(3);
  EXPECT_EQ(area->Layout(), 9);
  EXPECT_EQ(Setting("WNDNUM"), "9");
  bar->SelectLayoutItem(3);
  EXPECT_EQ(bar->LayoutBox()->currentIndex(), 2);
  EXPECT_EQ(Setting("WNDNUM"), "4");
  EXPECT_EQ(area->Layout(), 9);  // the video area lays itself out
}

TEST_F(ControlBarTest, RateAndFrameModes) {
  Press(Bar::kFaster);  // no handle
  EXPECT_EQ(TakeCalls(), Calls{});
  Open({0});
  for (int i = 0; i < 6; ++i) Press(Bar::kFaster);
  EXPECT_EQ(Rate(), "64X");
  Press(Bar::kFaster);
  EXPECT_EQ(Rate(), "64X");
  EXPECT_EQ(playback.m_nRate, 6);
  playback.m_nRate = 0;
  for (int i = 0; i < 6; ++i) Press(Bar::kSlower);
  EXPECT_EQ(Rate(), "-7X");
  EXPECT_EQ(playback.m_nRate, -6);
  TakeCalls();

  const struct {
    std::vector<int> presses;
    int mode;
    const char* backward;
    const char* forward;
  } cases[] = {
      {{Bar::kBackward}, 1, "backward_over", "forward_normal"},
      {{Bar::kBackward, Bar::kBackward}, 0, "backward_normal", "forward_normal"},
      {{Bar::kBackward, Bar::kForward}, 2, "backward_normal", "forward_over"},
      {{Bar::kForward, Bar::kForward}, 0, "backward_normal", "forward_normal"},
  };
  for (const auto& c : cases) {
    playback.m_nFrameMode = 0;
    for (int button : c.presses) Press(button);
    EXPECT_EQ(playback.m_nFrameMode, c.mode);
    EXPECT_EQ(TakeCalls().back(), "SetFrameMode " + std::to_string(c.mode));
    EXPECT_EQ(Look(Bar::kBackward), c.backward);
    EXPECT_EQ(Look(Bar::kForward), c.forward);
  }
}

TEST_F(ControlBarTest, AZoomClickOnTheSelectedViewZoomsAtItsPoint) {
  Open({0, 1});
  Press(Bar::kZoomIn);
  // The centre of view 0, clicked on its drawing child.
  CVideoDrawArea* picture = area->View(0)->DrawArea();
  const QPoint centre(area->View(0)->width() / 2, area->View(0)->height() / 2);
  auto press = [&] {
    const QPoint at = centre - picture->pos();
    QMouseEvent event(QEvent::MouseButtonPress, QPointF(at), QPointF(picture->mapToGlobal(at)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(picture, &event);
  };
  // A wheel event made by hand reaches only its receiver: the view.
  auto wheel = [&] {
    CDlgPaneView* view = area->View(0);
    QWheelEvent event(QPointF(centre), QPointF(view->mapToGlobal(centre)), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view, &event);
  };
  press();
  EXPECT_EQ(TakeCalls(), Calls{"SetZoom 0 500 500 2"});
  // The wheel zooms in single view only.
  wheel();
  EXPECT_EQ(TakeCalls(), Calls{});
  area->SetLayoutFor(1);
  TakeCalls();
  wheel();
  const Calls calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rfind("SetZoom 0 ", 0), 0u) << calls[0];
  EXPECT_EQ(calls[0].substr(calls[0].size() - 2), " 3");
}

TEST_F(ControlBarTest, EfficientMirrorMosaicZoomAndPictureInPicture) {
  Press(Bar::kEfficient);  // works without a handle
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(Setting("EFFICIENT"), "1");
  EXPECT_EQ(Look(Bar::kEfficient), "efficient_over");
  Press(Bar::kMirror);
  Press(Bar::kMosaic);
  Press(Bar::kZoomIn);
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(SendMessage(bar->Handle(), {WM_ZOOM_MODE, 1, 0, {}}), 1);

  Open({0, 1});
  Press(Bar::kEfficient);
  EXPECT_EQ(TakeCalls(), Calls{"SetPlayMode 0 0"});
  EXPECT_EQ(Setting("EFFICIENT"), "0");

  const char* looks[] = {"left_right_over", "up_down_over", "left_right_normal"};
  for (int mode : {1, 2, 0}) {
    Press(Bar::kMirror);
    EXPECT_EQ(TakeCalls(), Calls{"SetMirrorMode 0 " + std::to_string(mode)});
    EXPECT_EQ(Look(Bar::kMirror), looks[mode == 0 ? 2 : mode - 1]);
  }

  Press(Bar::kMosaic);
  EXPECT_TRUE(bar->MosaicOn());
  Press(Bar::kZoomIn);  // mosaic drawing ends first
  EXPECT_FALSE(bar->MosaicOn());
  EXPECT_EQ(bar->ZoomMode(), 1);
  Press(Bar::kZoomOut);
  EXPECT_EQ(bar->ZoomMode(), 2);
  EXPECT_EQ(Look(Bar::kZoomIn), "plus_normal");
  EXPECT_EQ(Look(Bar::kZoomOut), "less_over");
  Press(Bar::kZoomOut);
  EXPECT_EQ(bar->ZoomMode(), 0);

  // Zoom at a point: (y << 16) | x.
  const std::intptr_t point = (300 << 16) | 200;
  for (int i = 0; i < 9; ++i) SendMessage(bar->Handle(), {WM_ZOOM_MODE, 1, point, {}});
  EXPECT_EQ(bar->ZoomStep(0), 8);
  EXPECT_EQ(TakeCalls().back(), "SetZoom 0 200 300 8");
  SendMessage(bar->Handle(), {WM_ZOOM_MODE, 2, point, {}});
  SendMessage(bar->Handle(), {WM_ZOOM_MODE, 3, point, {}});
  EXPECT_EQ(TakeCalls(), (Calls{"SetZoom 0 200 300 7", "SetZoom 0 200 300 7"}));
  Press(Bar::kZoomIn);
  EXPECT_EQ(SendMessage(bar->Handle(), {WM_ZOOM_MODE, 0, point, {}}), 0);
  EXPECT_EQ(bar->ZoomMode(), 0);
  EXPECT_EQ(TakeCalls(), Calls{});
  for (int i = 0; i < 12; ++i) SendMessage(bar->Handle(), {WM_ZOOM_MODE, 2, point, {}});
  EXPECT_EQ(bar->ZoomStep(0), 1);

  // Picture-in-picture in single view floats the other channel's view.
  area->SetLayoutFor(1);
  EXPECT_EQ(area->PictureInPictureView(), nullptr);
  Press(Bar::kPictureInPicture);
  EXPECT_TRUE(bar->PictureInPictureOn());
  EXPECT_EQ(Look(Bar::kPictureInPicture), "pip_over");
  EXPECT_EQ(area->PictureInPictureView(), area->View(1));
  Press(Bar::kPictureInPicture);
  EXPECT_EQ(area->PictureInPictureView(), nullptr);
}

TEST_F(ControlBarTest, SplitScreenBox) {
  const struct {
    std::uint8_t marker;
    std::vector<int> values;
  } cases[] = {{4, {0, 5, 6, 9, 10}}, {2, {0, 1, 2}}, {0, {}}};
  // The skin's button size, so that the box has its room.
  bar->Button(Bar::kPlay)->resize(26, 26);
  bar->resize(1100, 80);
  for (const auto& c : cases) {
    Press(Bar::kStop);
    Open({0}, c.marker);
    EXPECT_EQ(bar->SplitBox()->isVisible(), !c.values.empty()) << int(c.marker);
    if (!c.values.empty()) {
      EXPECT_EQ(Values(bar->SplitBox()), c.values);
    }
  }
  Press(Bar::kStop);
  Open({0}, 4);
  bar->SplitBox()->setCurrentIndex(3);
  EXPECT_EQ(TakeCalls(), Calls{"SplitScreen 0 9"});
  bar->UpdateSplitBox();  // the choice stays
  EXPECT_EQ(bar->SplitBox()->currentIndex(), 3);
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(ControlBarTest, SoundSourceBox) {
  Open({0}, 4);
  bar->SoundSourceBox()->setCurrentIndex(2);  // a split file: one of its parts
  EXPECT_EQ(TakeCalls(), Calls{"SetSplitScreenSound 0 1"});
  EXPECT_EQ(CSetting::Instance()->SoundChannel, -1);

  bar->SoundSourceBox()->setCurrentIndex(0);
  Press(Bar::kStop);
  Open({0, 1});
  bar->SoundSourceBox()->setCurrentIndex(2);
  EXPECT_EQ(CSetting::Instance()->SoundChannel, 1);
  EXPECT_EQ(TakeCalls().front(), "PlaySound 1");
  bar->ApplySoundSource();  // the same value again
  EXPECT_EQ(TakeCalls(), Calls{});
  Key(0x41);  // A: the next item, applied
  EXPECT_EQ(bar->SoundSourceBox()->currentIndex(), 3);
  EXPECT_EQ(CSetting::Instance()->SoundChannel, 2);
  EXPECT_EQ(TakeCalls().front(), "PlaySound 2");
  bar->SoundSourceBox()->setCurrentIndex(9);
  Key(0x41);  // after the last, the first
  EXPECT_EQ(bar->SoundSourceBox()->currentIndex(), 0);
  EXPECT_EQ(CSetting::Instance()->SoundChannel, -1);
}

TEST_F(ControlBarTest, ShortcutKeys) {
  const struct {
    std::uint32_t key;
    Calls withHandle;
  } keys[] = {
      {0x20, {"Pause 1"}},
      {0x25, {"SetPlayRate -1"}},
      {0x27, {"SetPlayRate 0"}},
      {0x26, {"PlayOneFrame 0 0"}},  // the next picture
      {0x28, {"PlayOneFrame 1 1"}},  // back to the key frame before
      {0x52, {"SetMirrorMode 0 1"}},
      {0xBB, {"SetZoom 0 500 500 2"}},
      {0xBD, {"SetZoom 0 500 500 1"}},
      {0x53, {}},
      {0x42, {}},
  };
  for (const auto& k : keys) {
    Key(k.key);
    EXPECT_EQ(TakeCalls(), Calls{}) << "no handle " << k.key;
  }
  Open({0, 1});
  std::vector<std::size_t> sheets;
  area->SetSnapshotViewer([&](const std::vector<std::string>& pictures) { sheets.push_back(pictures.size()); });
  for (const auto& k : keys) {
    Key(k.key);
    Calls calls = TakeCalls();
    // S: a JPEG and a BMP of both channels, named afresh each time, then the sheet.
    if (k.key == 0x53) {
      EXPECT_EQ(calls.size(), 4u);
      calls.clear();
    }
    EXPECT_EQ(calls, k.withHandle) << k.key;
  }
  EXPECT_EQ(sheets, std::vector<std::size_t>{2});
  EXPECT_TRUE(bar->MosaicOn());  // B

  // Escape: mosaic mode first, then the single view goes back to its layout.
  Key(0x1B);
  EXPECT_FALSE(bar->MosaicOn());
  EXPECT_EQ(area->Layout(), 4);
  // A channel's number shows it alone while it plays.
  Engine().playTimeMs = 0;
  Key(0x35);
  EXPECT_EQ(area->Layout(), 4);
  Engine().playTimeMs = 1000;
  Key(0x32);
  EXPECT_EQ(area->Layout(), 1);
  EXPECT_EQ(area->View(1)->isVisible(), true);
  Key(0x1B);
  EXPECT_EQ(area->Layout(), 4);

  // Enter switches full screen, also without a handle; Escape leaves it before anything else.
  Press(Bar::kStop);
  Key(0x0D);
  EXPECT_TRUE(bar->IsFullScreen());
  Key(0x0D);
  Key(0x0D);
  Key(0x1B);
  EXPECT_FALSE(bar->IsFullScreen());
  EXPECT_EQ(host.fullScreen, (std::vector<bool>{true, false, true, false}));
  // An Escape the table did not take leaves it too.
  Press(Bar::kFullScreen);
  SendMessage(bar->Handle(), {WM_KEYDOWN, 0x1B, 1, {}});
  EXPECT_FALSE(bar->IsFullScreen());
}

TEST_F(ControlBarTest, GroupStepsArePostedToTheCurrentList) {
  Press(Bar::kNextGroup);
  Press(Bar::kPreviousGroup);
  EXPECT_EQ(Received(apptest::RecordingListFake::kPane),
            (Calls{std::to_string(WM_NEXT_GROUP - WM_USER) + " 0 0", std::to_string(WM_PREV_GROUP - WM_USER) + " 0 0"}));
}

// The engine's clock runs on after its channels' ends; the tick after the last one finds the group empty.
// With nothing for the current list to go on with, the playback ends as the stop button ends it: the
// handle closed, the timer and with it the clock label, the track cursor and the seek bar still, and the
// play button with its play look; the clock and the cursor show the end of the files (01:00:00), not the
// engine's clock. While the list has a file to follow, the clock goes on to it.
TEST_F(ControlBarTest, PlaybackEndsAfterTheLastChannelUnlessTheListGoesOn) {
  for (const bool listGoesOn : {false, true}) {
    SCOPED_TRACE(listGoesOn);
    Open({0, 1});
    list.moreToPlay = listGoesOn;
    Engine().FireEnd(1);
    apptest::DrainQueue();
    bar->OnTimer();
    EXPECT_TRUE(bar->TimerActive()) << "one channel still plays";

    Engine().FireEnd(0);
    apptest::DrainQueue();
    EXPECT_EQ(area->CurrentGroup().count, 0);
    Engine().playTimeMs = 70 * 60000;
    Engine().fullTimeUs = 70ull * 60 * 1000000;
    TakeCalls();
    log.calls.clear();
    bar->OnTimer();
    apptest::DrainQueue();
    EXPECT_EQ(bar->TimerActive(), listGoesOn);
    EXPECT_EQ(playback.m_hPlay != nullptr, listGoesOn);
    Calls closes;
    for (const std::string& call : TakeCalls())
      if (call.rfind("Get", 0) != 0) closes.push_back(call);
    EXPECT_EQ(closes, listGoesOn ? Calls{} : (Calls{"Stop", "CloseFile"}));
    EXPECT_EQ(Look(Bar::kPlay), listGoesOn ? "pause_normal" : "play_normal");
    if (!listGoesOn) {
      const QString clock = bar->Label(Bar::kClockLabel)->text();
      EXPECT_EQ(bar->SeekBar()->m_nPos, 0);
      Engine().playTimeMs = 80 * 60000;
      Engine().fullTimeUs = 80ull * 60 * 1000000;
      bar->OnTimer();
      EXPECT_EQ(bar->Label(Bar::kClockLabel)->text(), clock);
      EXPECT_EQ(clock, "/ 01:00:00");
      EXPECT_EQ(log.calls, Calls{"SetCurrentTime 2026-12-16 01:00:00"}) << "the cursor moved after the end";
    }
    Press(Bar::kStop);
  }
}

TEST_F(ControlBarTest, PlaybackEndedStopsEverything) {
  Open({0});
  bar->SeekBar()->m_nPos = 400;
  SendMessage(area->Handle(), {WM_PLAYBACK_ENDED, 0, 0, {}});
  EXPECT_FALSE(bar->TimerActive());
  EXPECT_EQ(TakeCalls(), (Calls{"Stop", "CloseFile"}));
  EXPECT_EQ(bar->SeekBar()->m_nPos, 0);
  EXPECT_EQ(Received(kTemplateMainWindow), Calls{std::to_string(WM_CHANNEL_ENDED - WM_USER) + " 0 0"});
}

}  // namespace
