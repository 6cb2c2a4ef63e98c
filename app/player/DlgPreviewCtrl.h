// The control bar under the video views: play, stop and mode buttons, the seek bar and the volume
// slider, the rate, start, end and clock labels, the layout, sound-source and split-screen boxes, the
// one-second position timer and the bar's keyboard shortcuts. Every engine call goes through the
// program-wide CKestraer and its play handle; most actions do nothing while no handle is open.
#pragma once

#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class CCxButton;
class CDlgPanePreview;
class CLumbra;
class CStaticProgress;
class CTipSmart;
class QComboBox;
class QLabel;

// The end label of a file from its start and length: "%02d:%02d:%02d", carried through minutes and
// hours and taken modulo a day.
QString FileEndText(const RecFileInfo& info);
// The seek bar's position for a play time t of a file of length L (both ms): t x 1000 / L, 0 for L 0.
std::int64_t SeekBarPosition(std::int64_t t, std::int64_t length);
// The rate label of a rate code: "%dX" with 2^code from 0 up, "-%dX" with 1 - code below (the engine
// plays code n < 0 at 1/(1 - n) of the normal speed).
QString RateText(int code);

class CDlgPreviewCtrl : public QWidget, public ControlBar {
 public:
  // Control ids of the bar.
  enum : int {
    kPlay = 1002,
    kPause = 1003,
    kStop = 1004,
    kFullScreen = 1005,
    kSnapshot = 1006,
    kNextGroup = 1007,
    kEfficient = 1008,
    kSpare = 1009,
    kMirror = 1010,
    kMosaic = 1011,
    kZoomIn = 1012,
    kLayoutBox = 1013,
    kZoomOut = 1014,
    kBackward = 1015,
    kPreviousGroup = 1016,
    kFaster = 1017,
    kSlower = 1018,
    kVoice = 1019,
    kForward = 1020,
    kPictureInPicture = 1021,
    kSoundSourceBox = 1022,
    kSplitBox = 1023,
    kStartLabel = 1051,
    kEndLabel = 1052,
    kClockLabel = 1053,
    kSound = 1054,
    kRateLabel = 1055,
    kSeekBar = 2025,
    kVolumeSlider = 2026,
  };
  static constexpr int kTimerMs = 1000;

  // A child of the video area (template 135), initialised at once: the boxes, images, tooltips,
  // efficient mode, sliders, sound button, rate label and the shortcut keys.
  CDlgPreviewCtrl(CDlgPanePreview& area, PaneHost& host);
  // Takes its shortcut keys out of the program's table.
  ~CDlgPreviewCtrl() override;

  // --- ControlBar ---
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  void SetPlayState(int flag) override;
  void ShowPlayRate(int code) override;
  void SetRateText(const QString& text) override;
  void SetFileTimes(const RecFileInfo& info) override;
  void SetGroup(const FileGroupInfo& group) override;
  void UpdateSplitBox() override;
  void ResetFrameMode() override { ShowFrameMode(0); }
  void StartTimer() override { timer_.start(timerMs_); }
  void SelectLayoutItem(int layout) override;
  bool PictureInPictureOn() const override { return m_bPictureInPicture != 0; }
  bool SoundOn() const override { return m_bSound != 0; }
  int Volume() const override { return m_nVolume; }
  void ApplySoundSource() override;
  void StopTimer() override { timer_.stop(); }
  void ResetSeekBar() override;

  // Fills labels 1051 and 1052 from the kept file information.
  void ShowFileTimes();
  void SetSoundButton(int on);
  // Seeks the current channel to p per mille of its file.
  void SeekTo(int perMille);
  // The position timer's tick.
  void OnTimer();
  // A command of a button or a box, as its click or selection.
  void OnCommand(int id);
  // The bar's window messages; the result goes back to a sender.
  std::intptr_t WindowProc(Message& message);

  bool TimerActive() const { return timer_.isActive(); }
  // Tests slow the timer down and tick it themselves.
  void SetTimerInterval(int ms) { timerMs_ = ms; }
  bool IsFullScreen() const { return m_bFullScreen != 0; }
  int MirrorMode(int channel) const { return m_nMirror[static_cast<std::size_t>(channel)]; }
  int ZoomStep(int channel) const { return m_nZoomStep[static_cast<std::size_t>(channel)]; }
  int ZoomMode() const { return m_nZoomMode; }
  bool MosaicOn() const { return m_bMosaic != 0; }
  CCxButton* Button(int id) const;
  CStaticProgress* SeekBar() const { return seek_; }
  CStaticProgress* VolumeSlider() const { return volume_; }
  QComboBox* LayoutBox() const { return layoutBox_; }
  QComboBox* SoundSourceBox() const { return soundBox_; }
  QComboBox* SplitBox() const { return splitBox_; }
  QLabel* Label(int id) const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CCxButton* MakeButton(int id, int tipTextId);
  QLabel* MakeLabel(int id, const char* text);
  QComboBox* MakeBox(int id);
  // The button's three images from the style folder: "<name>_normal.jpg", "_focus.jpg" and "_over.jpg"
  // (the play button's pressed image is spelled "play_foucs.jpg"), in reverse while `on`.
  void ShowImages(int id, const char* name, bool on);
  void PlaceTimeLabels();
  void PlaceRow();
  void ShowFrameMode(int mode);
  void ShowMirror(int mode);
  void ShowZoomButtons();
  void RegisterShortcuts();
  void OnShortcutKey(std::uint32_t key);
  std::intptr_t OnZoomMode(int mode, std::intptr_t point);

  void OnPlay();
  void OnStop();
  void OnSoundSwitch();
  void OnLayoutChosen();
  void ChangeRate(int step);
  void TogglePause();
  void ToggleFrameMode(int mode);
  void OnEfficient();
  void OnMirror();
  void OnMosaic();
  void SetMosaic(bool on);
  void OnZoomButton(int mode);
  void OnPictureInPicture();
  void ToggleFullScreen();
  void OnSoundSourceChosen();
  void OnSplitChosen();
  void OnEscape();
  void ZoomStepBy(int step);
  // The filled slot of the current channel in the group copy, -1 when there is none.
  int CurrentSlot() const;
  // From the earliest start to the latest end of the files the video area's group still plays, in
  // seconds of their local times read as UTC, each end counted as the end label counts it; none while
  // no file is left.
  struct Span {
    std::int64_t first;
    std::int64_t last;
  };
  std::optional<Span> OpenFilesSpan();

  CDlgPanePreview& area_;
  PaneHost& host_;

  RecFileInfo m_fileInfo{};
  FileGroupInfo m_group{};
  std::int32_t m_bGroupPlayed = 0;
  std::int32_t m_bSound = 1;
  std::int32_t m_nVolume = 50;
  std::array<std::int32_t, 9> m_nMirror{};
  std::int32_t m_bMosaic = 0;
  std::array<std::int32_t, 9> m_nZoomStep{1, 1, 1, 1, 1, 1, 1, 1, 1};
  std::int32_t m_nZoomMode = 0;
  std::unique_ptr<CLumbra> m_sliderImage;
  std::int32_t m_bFullScreen = 0;
  std::int32_t m_bPictureInPicture = 0;

  CStaticProgress* seek_ = nullptr;
  CStaticProgress* volume_ = nullptr;
  QComboBox* layoutBox_ = nullptr;
  QComboBox* soundBox_ = nullptr;
  QComboBox* splitBox_ = nullptr;
  std::unique_ptr<CTipSmart> tips_;
  QTimer timer_;
  int timerMs_ = kTimerMs;
  // True while the program itself selects a box item: no choice of the user to act on.
  bool selecting_ = false;
  // Whether the current file is split into parts the split box chooses between.
  bool splitWanted_ = false;
  // The span of the files as the last tick with files left found it: where the playback ran out.
  std::optional<Span> playedSpan_;
  // Last, so it goes first.
  MessageReceiver receiver_;
};
