/*
 * Runs the control bar under the video: it turns buttons, boxes, sliders and shortcut keys into
 * engine calls or messages to the video area and the recording list, and shows the state that
 * results. Clicks, box changes and command messages meet in `OnCommand`; slider moves, shortcuts
 * and zoom requests come through `WindowProc`. While the timer runs, `OnTimer` moves the seek bar
 * and clock, lets the list go on to later files and reports the end of playback. Most actions need
 * an open play handle, and `selecting_` must be set while code changes a box, or the change is
 * taken for a user's choice. Mirror modes and zoom steps are kept per channel until a play-state
 * message resets them.
 */
#include "player/DlgPreviewCtrl.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPainter>

#include <algorithm>
#include <string>

#include "base/Trace.h"
#include "lumbra/Lumbra.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneView.h"
#include "shell/Controls.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"
#include "ui/Theme.h"
#include "ui/TipSmart.h"

namespace {

// Limits the rate code in both directions, not the factor shown: `RateText` turns code 6 into 64X.
constexpr int kMaxRate = 6;
constexpr int kMaxZoomStep = 8;
constexpr int kBoxWidth = 100;
constexpr int kBoxHeight = 22;
constexpr int kSplitFour = 4;
constexpr int kSplitTwo = 2;

// The button row, left to right.
constexpr int kRow[] = {CDlgPreviewCtrl::kPlay,       CDlgPreviewCtrl::kStop,          CDlgPreviewCtrl::kSlower,
                        CDlgPreviewCtrl::kFaster,     CDlgPreviewCtrl::kBackward,      CDlgPreviewCtrl::kForward,
                        CDlgPreviewCtrl::kPreviousGroup, CDlgPreviewCtrl::kNextGroup,  CDlgPreviewCtrl::kEfficient,
                        CDlgPreviewCtrl::kFullScreen, CDlgPreviewCtrl::kSnapshot,      CDlgPreviewCtrl::kMirror,
                        CDlgPreviewCtrl::kZoomIn,     CDlgPreviewCtrl::kZoomOut,       CDlgPreviewCtrl::kMosaic,
                        CDlgPreviewCtrl::kPictureInPicture};

// The keys of the bar's shortcuts (virtual-key codes).
constexpr std::uint32_t kKeyEnter = 0x0D, kKeyEscape = 0x1B, kKeySpace = 0x20, kKeyLeft = 0x25, kKeyUp = 0x26,
                        kKeyRight = 0x27, kKeyDown = 0x28, kKey1 = 0x31, kKey8 = 0x38, kKeyA = 0x41, kKeyB = 0x42,
                        kKeyR = 0x52, kKeyS = 0x53, kKeyPlus = 0xBB, kKeyMinus = 0xBD;
constexpr std::uint32_t kShortcutKeys[] = {kKeyEnter, kKeyEscape, kKeySpace, kKeyLeft, kKeyUp, kKeyRight, kKeyDown,
                                           kKey1,     kKey1 + 1,  kKey1 + 2, kKey1 + 3, kKey1 + 4, kKey1 + 5,
                                           kKey1 + 6, kKey8,      kKeyA,     kKeyB,     kKeyR,     kKeyS,
                                           kKeyPlus,  kKeyMinus};
static_assert(std::size(kShortcutKeys) == 21);

struct BoxItem {
  int text;
  int value;
};
// `LayoutItemFor` returns positions in this table, so the order of the rows matters as well as
// their values.
constexpr BoxItem kLayoutItems[] = {{kTextLayout1, 1}, {kTextLayout2, 2}, {kTextLayout4, 4}, {kTextLayout9, 9}};
constexpr BoxItem kSplitFourItems[] = {
    {kTextSplitWhole, 0}, {kTextSplitFour1, 5}, {kTextSplitFour2, 6}, {kTextSplitFour3, 9}, {kTextSplitFour4, 10}};
constexpr BoxItem kSplitTwoItems[] = {{kTextSplitWhole, 0}, {kTextSplitTwo1, 1}, {kTextSplitTwo2, 2}};

CKestraer& Playback() { return *CKestraer::Instance(); }

std::u16string U16(const std::string& path) { return QString::fromStdString(path).toStdU16String(); }

// Rounds a layout up to the next one offered: 3 selects the item for 4, and 5 or more the item for
// 9. Zero and below select the single view.
int LayoutItemFor(int layout) { return layout <= 1 ? 0 : layout == 2 ? 1 : layout <= 4 ? 2 : 3; }

// Clearing and refilling changes the current index, so a caller whose box is already connected has
// to set `selecting_` first. Each value travels as item data, which lets the handlers read the
// choice without knowing its position.
template <std::size_t N>
void Fill(QComboBox* box, const BoxItem (&items)[N]) {
  box->clear();
  for (const BoxItem& item : items) box->addItem(Text(item.text), item.value);
}

}  // namespace

// Adds the length to the start field by field with carries, and wraps at midnight. A start of
// 23:59:50 with 15500 ms gives 65 seconds, then 60 minutes, then 24 hours, shown as 00:00:05. Part
// seconds are dropped.
QString FileEndText(const RecFileInfo& info) {
  const std::int64_t length = info.lengthMs;
  const std::int64_t seconds = info.start.wSecond + (length % 60000) / 1000;
  const std::int64_t minutes = info.start.wMinute + (length % 3600000) / 60000 + seconds / 60;
  const std::int64_t hours = info.start.wHour + length / 3600000 + minutes / 60;
  return QString::asprintf("%02d:%02d:%02d", static_cast<int>(hours % 24), static_cast<int>(minutes % 60),
                           static_cast<int>(seconds % 60));
}

// Both times are in milliseconds and the result is in thousandths: 90000 of 600000 gives 150. A
// file of unknown or zero length stays at 0.
std::int64_t SeekBarPosition(std::int64_t t, std::int64_t length) { return length > 0 ? t * 1000 / length : 0; }

// Codes from 0 up are powers of two, so 0 is 1X and 3 is 8X. Negative codes count up by one
// instead: -1 is -2X and -3 is -4X.
QString RateText(int code) {
  return code >= 0 ? QStringLiteral("%1X").arg(1 << std::min(code, kMaxRate))
                   : QStringLiteral("-%1X").arg(1 - std::max(code, -kMaxRate));
}

// --- Construction ---

CDlgPreviewCtrl::CDlgPreviewCtrl(CDlgPanePreview& area, PaneHost& host)
    : QWidget(&area),
      area_(area),
      host_(host),
      m_sliderImage(std::make_unique<CLumbra>()),
      tips_(std::make_unique<CTipSmart>()),
      receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateControlBar));
  const std::string style = GetThemeFolder();
  CSetting* setting = CSetting::Instance();

  // The boxes; the layout box shows the stored layout.
  layoutBox_ = MakeBox(kLayoutBox);
  soundBox_ = MakeBox(kSoundSourceBox);
  splitBox_ = MakeBox(kSplitBox);
  selecting_ = true;
  Fill(layoutBox_, kLayoutItems);
  soundBox_->addItem(Text(kTextSoundCurrent), 0);
  for (int v = 1; v <= 9; ++v) soundBox_->addItem(Text(kTextSoundChannel1 + v - 1), v);
  soundBox_->setCurrentIndex(0);
  // Player version 1 starts with a single view whatever is stored. A stored number that matches no
  // row leaves `item` at 0, the single view.
  const int stored = setting->m_nPlayerVersion == 1
                         ? 1
                         : setting->ReadInt("VIDEO", "WNDNUM", 4);
  int item = 0;
  for (int i = 0; i < static_cast<int>(std::size(kLayoutItems)); ++i)
    if (kLayoutItems[i].value == stored) item = i;
  layoutBox_->setCurrentIndex(item);
  selecting_ = false;
  UpdateSplitBox();
  connect(layoutBox_, &QComboBox::currentIndexChanged, this, [this] { OnCommand(kLayoutBox); });
  connect(soundBox_, &QComboBox::currentIndexChanged, this, [this] { OnCommand(kSoundSourceBox); });
  connect(splitBox_, &QComboBox::currentIndexChanged, this, [this] { OnCommand(kSplitBox); });
  PostMessage(Handle(), {WM_GROUP_OPENED, 0, 0, {}});

  // The buttons with their tooltip texts and images.
  const struct {
    int id, tip;
    const char* images;
  } buttons[] = {
      {kPlay, kTextTipPlay, "play"},
      {kStop, kTextStop, "stop"},
      {kSlower, kTextTipSlower, "fast_back"},
      {kFaster, kTextTipFaster, "fast_foward"},
      {kBackward, kTextTipBackward, "backward"},
      {kForward, kTextTipForward, "forward"},
      {kPreviousGroup, kTextTipPreviousGroup, "frame_back"},
      {kNextGroup, kTextTipNextGroup, "frame_foward"},
      {kEfficient, kTextTipEfficient, "efficient"},
      {kFullScreen, kTextTipFullScreen, "full"},
      {kSnapshot, kTextTipSnapshot, "snap"},
      {kMirror, kTextTipMirror, "left_right"},
      {kZoomIn, kTextTipZoomIn, "plus"},
      {kZoomOut, kTextTipZoomOut, "less"},
      {kMosaic, kTextTipMosaic, "mosaic"},
      {kPictureInPicture, kTextTipPictureInPicture, "pip"},
      {kVoice, kTextTipSound, "voice"},
      {kPause, kTextPause, nullptr},
      {kSpare, kTextTipSpare, nullptr},
      {kSound, kTextTipSound, nullptr},
  };
  for (const auto& b : buttons) {
    MakeButton(b.id, b.tip);
    // The rows without a name are the pause and spare buttons, which are hidden below, and the
    // sound button, whose picture `SetSoundButton` sets.
    if (b.images) ShowImages(b.id, b.images, false);
  }
  tips_->Create(this);

  // The stored efficient mode, written back and handed to the engine.
  Playback().SetEfficient(setting->ReadInt("VIDEO", "EFFICIENT", 0));
  // Reads the mode back after `SetEfficient`, so the button shows the mode the playback object
  // holds and not merely the stored one.
  ShowImages(kEfficient, "efficient", Playback().m_nEfficient != 0);

  // Buttons the bar keeps hidden.
  Button(kPause)->hide();
  Button(kVoice)->hide();
  Button(kSpare)->hide();

  // The seek bar and the volume slider.
  seek_ = new CStaticProgress(this, kSeekBar);
  // The range matches the thousandths that `SeekBarPosition` produces and `SeekTo` expects; all
  // three must change together.
  seek_->m_nMin = 0;
  seek_->m_nMax = 1000;
  const std::u16string progress = U16(style + "progress_sel.bmp");
  seek_->SetBitmaps(progress.c_str(), progress.c_str());
  volume_ = new CStaticProgress(this, kVolumeSlider);
  volume_->m_nMin = 0;
  volume_->m_nMax = 100;
  volume_->SetBitmaps(U16(style + "slider_sound.bmp").c_str(), U16(style + "slider_sound_sel.bmp").c_str());
  for (auto [slider, thumb] : {std::pair{seek_, "progress_thumb.bmp"}, std::pair{volume_, "slider_sound_thumb.bmp"}}) {
    CLumbra image;
    // The slider gets its own copy of the pixels, as the loaded image is gone at the end of this
    // pass. A picture that fails to load leaves the slider's thumb as it was.
    if (image.LoadFileA((style + thumb).c_str())) slider->m_bmpThumb = LumbraImageView(&image).copy();
    slider->m_hNotify = Handle();
    slider->show();
  }
  if (m_nVolume >= 0 && m_nVolume <= 100) volume_->m_nPos = m_nVolume;
  m_sliderImage->LoadFileA((style + "slider_button_sel.jpg").c_str());

  // The sound button and the labels.
  SetSoundButton(m_bSound);
  MakeLabel(kRateLabel, "1X");
  MakeLabel(kStartLabel, "00:00:00");
  MakeLabel(kEndLabel, "00:00:00");
  MakeLabel(kClockLabel, "/ 00:00:00");
  // A label that takes a longer or shorter text moves its neighbours along.
  for (int id : {kRateLabel, kStartLabel, kEndLabel, kClockLabel}) Label(id)->installEventFilter(this);

  // The keyboard shortcuts.
  RegisterShortcuts();

  // Only connected here; the timer is not started during construction.
  connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });
}

// The shortcut entries hold this bar's handle, so they must leave the program's table before the
// bar is gone. Entries aimed at other windows stay.
CDlgPreviewCtrl::~CDlgPreviewCtrl() {
  timer_.stop();
  if (HotKeyTable* table = HotKeyTable::Program()) {
    const MsgWindow self = Handle();
    std::erase_if(table->Entries(), [self](const HotKeyEntry& entry) { return entry.targetWindow == self; });
  }
}

CCxButton* CDlgPreviewCtrl::MakeButton(int id, int tipTextId) {
  auto* button = new CCxButton(this);
  button->setObjectName(QStringLiteral("ctl_%1").arg(id));
  // The window text is the tip; the skinned button draws only its images.
  button->setText(Text(tipTextId));
  connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
  return button;
}

QLabel* CDlgPreviewCtrl::MakeLabel(int id, const char* text) {
  auto* label = PlainLabel(this, QString::fromLatin1(text));
  label->setObjectName(QStringLiteral("ctl_%1").arg(id));
  label->adjustSize();
  return label;
}

QComboBox* CDlgPreviewCtrl::MakeBox(int id) {
  auto* box = new QComboBox(this);
  box->setObjectName(QStringLiteral("ctl_%1").arg(id));
  box->resize(kBoxWidth, kBoxHeight);
  return box;
}

// Looks the button up by the object name `MakeButton` gave it. The result is null before the
// button exists, which is why `PlaceRow` and `ShowImages` test for it.
CCxButton* CDlgPreviewCtrl::Button(int id) const { return findChild<CCxButton*>(QStringLiteral("ctl_%1").arg(id)); }

QLabel* CDlgPreviewCtrl::Label(int id) const { return findChild<QLabel*>(QStringLiteral("ctl_%1").arg(id)); }

// A button that is on swaps its normal and over pictures: it looks lit at rest and plain under the
// pointer. The `look` property records the name and state last shown.
void CDlgPreviewCtrl::ShowImages(int id, const char* name, bool on) {
  CCxButton* button = Button(id);
  if (!button) return;
  const std::string base = GetThemeFolder() + name;
  const std::u16string normal = U16(base + "_normal.jpg"), over = U16(base + "_over.jpg");
  // The file name for "play" is spelled `_foucs.jpg` and must match the file on disk; the other
  // names, "pause" included, use `_focus.jpg`.
  const std::u16string focus = U16(base + (std::string(name) == "play" ? "_foucs.jpg" : "_focus.jpg"));
  if (on)
    button->SetImages(over.c_str(), focus.c_str(), normal.c_str());
  else
    button->SetImages(normal.c_str(), focus.c_str(), over.c_str());
  button->setProperty("look", QString::fromStdString(std::string(name) + (on ? "_over" : "_normal")));
}

void CDlgPreviewCtrl::SetSoundButton(int on) {
  const std::u16string image = U16(GetThemeFolder() + (on ? "play_sound.jpg" : "stop_sound.jpg"));
  CCxButton* button = Button(kSound);
  button->SetImages(image.c_str(), image.c_str(), image.c_str());
  button->setProperty("look", on ? QStringLiteral("play_sound") : QStringLiteral("stop_sound"));
}

// At most one of the two buttons is lit: mode 1 lights backward, mode 2 forward, and 0 neither.
void CDlgPreviewCtrl::ShowFrameMode(int mode) {
  ShowImages(kBackward, "backward", mode == 1);
  ShowImages(kForward, "forward", mode == 2);
}

// Mode 0 shows the left-right picture unlit, mode 1 the same one lit, and mode 2 the up-down
// picture lit.
void CDlgPreviewCtrl::ShowMirror(int mode) { ShowImages(kMirror, mode == 2 ? "up_down" : "left_right", mode != 0); }

void CDlgPreviewCtrl::ShowZoomButtons() {
  ShowImages(kZoomIn, "plus", m_nZoomMode == 1);
  ShowImages(kZoomOut, "less", m_nZoomMode == 2);
}

// All keys share one message, and the key code goes along in `wParam` for `OnShortcutKey` to tell
// them apart. A key added to the table therefore also needs a case there.
void CDlgPreviewCtrl::RegisterShortcuts() {
  HotKeyTable* table = HotKeyTable::Program();
  if (!table) return;
  for (std::uint32_t key : kShortcutKeys) {
    HotKeyEntry entry;
    entry.id = -1;
    entry.flags = kHotKeyEnabled;
    entry.key = key;
    entry.targetWindow = Handle();
    entry.message = WM_SHORTCUT_KEY;
    entry.wParam = key;
    entry.lParam = 0;
    table->Add(entry);
  }
}

// --- Drawing and layout ---

void CDlgPreviewCtrl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(240, 240, 240));
  const QWidget* play = Button(kPlay);
  // The strip starts at 5 and is 18 button widths less 3 long, so it ends before the boxes, which
  // `PlaceRow` starts at 18 widths plus 19.
  DrawLumbraImage(&painter, m_sliderImage.get(), QRect(5, play->y(), 18 * play->width() - 3, play->height()));
}

void CDlgPreviewCtrl::resizeEvent(QResizeEvent*) {
  // The order matters: the sound button is placed from the volume slider, the seek bar from both,
  // and the time labels from the seek bar's end. At a width of 800 with a sound button 20 wide,
  // the slider starts at 710, the button at 685, and the seek bar runs from 5 to 680.
  const int clientWidth = width();
  Label(kRateLabel)->move(5, 5);
  volume_->setGeometry(clientWidth - 90, 5 + Label(kStartLabel)->height() + 2, 80, 10);
  CCxButton* sound = Button(kSound);
  sound->move(volume_->x() - 5 - sound->width(), volume_->y() - 1);
  seek_->setGeometry(5, volume_->y(), clientWidth - sound->width() - 105, volume_->height());
  PlaceTimeLabels();
  PlaceRow();
}

// The button row and the boxes at their places; what would run past the bar's right edge is left out
// whole, so a narrow window shows fewer buttons rather than cut ones.
void CDlgPreviewCtrl::PlaceRow() {
  CCxButton* play = Button(kPlay);
  // `UpdateSplitBox` can lead here, so the row may be asked for before the buttons are made.
  if (!play) return;
  const int clientWidth = width();
  const int w = play->width();
  int x = w + 1;
  for (int id : kRow) {
    CCxButton* button = Button(id);
    button->setGeometry(x, 40, w, play->height());
    button->setVisible(x + w <= clientWidth);
    x += w;
  }
  // Each box as wide as the layout box's width, or as its widest item needs; the next one 30 pixels on.
  const int h = layoutBox_->height();
  int boxX = 18 * w + 19;
  // The split box is measured over the texts of both its lists, so its width does not depend on
  // which list `UpdateSplitBox` last filled in.
  QStringList splitTexts;
  for (const BoxItem& item : kSplitFourItems) splitTexts.push_back(Text(item.text));
  for (const BoxItem& item : kSplitTwoItems) splitTexts.push_back(Text(item.text));
  const struct {
    QComboBox* box;
    int need;
    bool wanted;
  } boxes[] = {{layoutBox_, WholeTextWidth(layoutBox_), true},
               {soundBox_, WholeTextWidth(soundBox_), true},
               {splitBox_, WholeTextWidth(splitBox_, splitTexts), splitWanted_}};
  for (const auto& [box, need, wanted] : boxes) {
    box->setGeometry(boxX, 44, std::max(kBoxWidth, need), h);
    // `right()` is the last pixel inside the box, so a box that ends exactly at the bar's edge
    // still counts as fitting.
    box->setVisible(wanted && box->geometry().right() < clientWidth);
    boxX += box->width() + 30;
  }
}

// The rate and start labels from the left, the end and clock labels right-aligned to the seek bar's
// end, each pair two blanks apart: the texts change length as they play, and must not run together.
// Where the line is too short, the end and clock labels move right up to the bar's edge, and then the
// start, the end and the rate label are left out whole, in that order; the clock goes last.
void CDlgPreviewCtrl::PlaceTimeLabels() {
  QLabel* rate = Label(kRateLabel);
  QLabel* start = Label(kStartLabel);
  QLabel* end = Label(kEndLabel);
  QLabel* clock = Label(kClockLabel);
  if (!rate || !start || !end || !clock || !seek_) return;
  const int gap = 2 * fontMetrics().horizontalAdvance(QLatin1Char(' '));
  const int seekEnd = seek_->x() + seek_->width();
  const int lineEnd = width() - 5;
  struct Shown {
    bool rate, start, end, clock;
  };
  // Tried from top to bottom, and the first that fits is taken. The last row shows no clock and so
  // is always accepted, which means the loop always places the labels.
  const Shown choices[] = {{true, true, true, true},
                           {true, false, true, true},
                           {true, false, false, true},
                           {false, false, false, true},
                           {false, false, false, false}};
  for (const Shown& shown : choices) {
    const int left = (shown.rate ? rate->width() : 0) + (shown.start ? gap + start->width() : 0);
    const int right = (shown.end ? end->width() + gap : 0) + (shown.clock ? clock->width() : 0);
    const int need = 5 + left + (left > 0 ? gap : 0) + right;
    // The clock ends at the seek bar's end, or further right if the texts need it, but never past
    // `lineEnd`. Take a width of 200, a gap of 8, a seek bar ending at 80 and labels of 20, 50, 50
    // and 60: all four need 209 but get 195, so the start label goes; the rest need 151 and end
    // there.
    const int clockEnd = std::min(lineEnd, std::max(seekEnd, need));
    if (shown.clock && need > clockEnd) continue;
    rate->setVisible(shown.rate);
    start->setVisible(shown.start);
    end->setVisible(shown.end);
    clock->setVisible(shown.clock);
    start->move(rate->geometry().right() + 1 + gap, 5);
    clock->move(clockEnd - clock->width(), 5);
    end->move(clock->x() - gap - end->width(), 5);
    return;
  }
}

bool CDlgPreviewCtrl::eventFilter(QObject* watched, QEvent* event) {
  // The labels' `adjustSize` calls land here whenever a text changes length. `PlaceTimeLabels`
  // only moves, shows and hides labels and never resizes them, so it does not set off this branch
  // again.
  if (event->type() == QEvent::Resize) PlaceTimeLabels();
  return QWidget::eventFilter(watched, event);
}

bool CDlgPreviewCtrl::event(QEvent* event) {
  tips_->RelayEvent(event);
  return QWidget::event(event);
}

// --- Labels ---

void CDlgPreviewCtrl::ShowPlayRate(int code) { SetRateText(RateText(code)); }

void CDlgPreviewCtrl::SetRateText(const QString& text) {
  QLabel* rate = Label(kRateLabel);
  rate->setText(text);
  rate->adjustSize();
}

void CDlgPreviewCtrl::SetFileTimes(const RecFileInfo& info) {
  m_fileInfo = info;
  ShowFileTimes();
}

void CDlgPreviewCtrl::ShowFileTimes() {
  const SYSTEMTIME& s = m_fileInfo.start;
  Label(kStartLabel)->setText(QString::asprintf("%02d:%02d:%02d", s.wHour, s.wMinute, s.wSecond));
  Label(kEndLabel)->setText(FileEndText(m_fileInfo));
  Label(kStartLabel)->adjustSize();
  Label(kEndLabel)->adjustSize();
}

// The copy is what `OnPlay` reopens after a stop and what `CurrentSlot` searches. The span,
// however, is read from the video area's own group, so that group must already be current when
// this is called.
void CDlgPreviewCtrl::SetGroup(const FileGroupInfo& group) {
  m_group = group;
  playedSpan_ = OpenFilesSpan();
}

void CDlgPreviewCtrl::SetPlayState(int flag) {
  // Set at the first start and not cleared here, so the play button can reopen the group after a
  // stop; until then `OnPlay` ignores it.
  if (flag == 1) m_bGroupPlayed = 1;
  ShowImages(kPlay, flag == 1 ? "pause" : "play", false);
}

// --- Timer and seeking ---

void CDlgPreviewCtrl::OnTimer() {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  const int t = playback.GetPlayTime(-1);
  RecFileInfo info{};
  Libraries().KESTRA_GetFileInfo(playback.m_hPlay, playback.m_nCurChannel, &info);
  const std::int64_t position = SeekBarPosition(t, info.lengthMs);
  // A position outside the bar's range is ignored and the bar keeps its last place.
  if (position >= seek_->m_nMin && position <= seek_->m_nMax) seek_->m_nPos = static_cast<int>(position);
  seek_->update();
  DebugTrace("OnTimer ==== %d / %d", t, info.lengthMs);

  const SYSTEMTIME clock = playback.GetPositionTime();
  const std::optional<Span> open = OpenFilesSpan();
  // The last known span is kept when no file answers any more, because the end of playback is
  // shown from it after the channels have closed.
  if (open) playedSpan_ = open;
  const int forward = playback.m_hPlay && playback.m_nFrameMode == 1 ? 0 : 1;
  RecordingList* list = host_.CurrentList();
  // Done before `over` is worked out: the list may go on to another file here, and the test must
  // see the group as it stands afterwards.
  if (list) list->ContinueAtTime(compat::UtcToUnix(clock), forward);
  // The engine keeps its clock running after the last channel's end, and the list goes on by it to a
  // later file; with no file left in the group and none for the list to go on with, the playback is over
  // and the window shows it stopped.
  const bool over = area_.CurrentGroup().count == 0 && !(list && list->HasMoreToPlay(forward));
  // The time shown stays within the files that play, and the playback that ran out shows the end it ran
  // into, not the engine's clock up to a tick past it.
  SYSTEMTIME shown = clock;
  // With files from 10:00:00 to 10:05:00, an engine clock of 10:05:01 is shown as 10:05:00. When
  // playback is over, the end it ran into is used: the last second going forward, the first going
  // backward.
  std::int64_t seconds = compat::UtcToUnix(clock);
  if (over && playedSpan_)
    seconds = forward ? playedSpan_->last : playedSpan_->first;
  else if (open)
    seconds = std::clamp(seconds, open->first, open->last);
  if (seconds != compat::UtcToUnix(clock)) compat::UnixToUtc(seconds, &shown);
  if (TrackInfoPane* track = host_.GetTrackInfo()) track->SetCurrentTime(shown);
  QLabel* label = Label(kClockLabel);
  label->setText(QString::asprintf("/ %02d:%02d:%02d", shown.wHour % 24, shown.wMinute % 60, shown.wSecond % 60));
  label->adjustSize();
  // Sent last, so the clock label and the track pane already hold the final time when the video
  // area learns of the end.
  if (over) SendMessage(area_.Handle(), {WM_PLAYBACK_ENDED, 0, 0, {}});
}

// Joins the files of the area's group into one span, from the earliest start to the latest end.
// Files starting at 10:00:00 for 300 s and at 10:00:02 for 310 s give 10:00:00 to 10:05:12. The
// result is empty without a play handle or when no file gives a usable time.
std::optional<CDlgPreviewCtrl::Span> CDlgPreviewCtrl::OpenFilesSpan() {
  const CKestraer& playback = Playback();
  const FileGroupInfo& group = area_.CurrentGroup();
  std::optional<Span> span;
  if (!playback.m_hPlay) return span;
  for (int s = 0; s < BRINN_GROUP_MAX_FILES; ++s) {
    // An empty path marks a free slot. Slots and channels are numbered separately, so the engine
    // is asked by `channels[s]`.
    if (!group.paths[s][0]) continue;
    RecFileInfo info{};
    // A channel the engine has closed already answers with no file.
    if (Libraries().KESTRA_GetFileInfo(playback.m_hPlay, group.channels[s], &info) != 0 || info.lengthMs <= 0 ||
        info.start.wYear <= 1970)
      continue;
    const std::int64_t first = compat::UtcToUnix(info.start);
    const std::int64_t last = first + info.lengthMs / 1000;
    span = span ? Span{std::min(span->first, first), std::max(span->last, last)} : Span{first, last};
  }
  return span;
}

void CDlgPreviewCtrl::SeekTo(int perMille) {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  RecFileInfo info{};
  Libraries().KESTRA_GetFileInfo(playback.m_hPlay, playback.m_nCurChannel, &info);
  if (info.lengthMs == 0) return;
  if (TrackInfoPane* track = host_.GetTrackInfo()) track->RepaintSpeedPlot();
  // Position 250 in a file of 600000 ms gives second 150; the engine is given whole seconds. The
  // 64-bit product matters, since 1000 times the length passes the 32-bit range at about 36
  // minutes.
  const std::int64_t seconds = static_cast<std::int64_t>(perMille) * info.lengthMs / 1000 / 1000;
  Libraries().KESTRA_SetPlayTime(playback.m_hPlay, playback.m_nCurChannel, static_cast<std::int32_t>(seconds));
}

void CDlgPreviewCtrl::ResetSeekBar() {
  if (seek_->m_nMin <= 0 && seek_->m_nMax >= 0) seek_->m_nPos = 0;
  seek_->update();
}

// --- Commands ---

void CDlgPreviewCtrl::OnCommand(int id) {
  switch (id) {
    case kPlay: return OnPlay();
    case kStop: return OnStop();
    case kSound: return OnSoundSwitch();
    case kLayoutBox: return OnLayoutChosen();
    case kFaster: return ChangeRate(1);
    case kSlower: return ChangeRate(-1);
    case kPause: return TogglePause();
    case kBackward: return ToggleFrameMode(1);
    case kForward: return ToggleFrameMode(2);
    case kNextGroup:
    case kPreviousGroup:
      // Without a current list the two group buttons do nothing.
      if (RecordingList* list = host_.CurrentList())
        PostMessage(list->Handle(), {id == kNextGroup ? WM_NEXT_GROUP : WM_PREV_GROUP, 0, 0, {}});
      return;
    case kEfficient: return OnEfficient();
    case kSnapshot:
      PostMessage(area_.Handle(), {WM_CAPTURE_PICTURE, 0, 0, {}});
      return;
    case kMirror: return OnMirror();
    case kMosaic: return OnMosaic();
    case kZoomIn: return OnZoomButton(1);
    case kZoomOut: return OnZoomButton(2);
    case kPictureInPicture: return OnPictureInPicture();
    case kFullScreen: return ToggleFullScreen();
    case kSoundSourceBox: return OnSoundSourceChosen();
    case kSplitBox: return OnSplitChosen();
    default: return;  // 1, 1009 and 1019 do nothing
  }
}

void CDlgPreviewCtrl::OnPlay() {
  if (!m_bGroupPlayed) return;
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) {
    // After a stop: the last group from its start.
    area_.ReopenFileGroup(std::make_unique<FileGroupInfo>(m_group));
    return;
  }
  const int paused = Libraries().KESTRA_IsPause(playback.m_hPlay);
  // `paused` is the state before the click, so a paused playback gets the playing look here and is
  // resumed by the next line.
  SetPlayState(paused ? 1 : 0);
  Libraries().KESTRA_Pause(playback.m_hPlay, !paused);
  playback.m_bPaused = !paused;
}

void CDlgPreviewCtrl::OnStop() {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  ResetSeekBar();
  ShowFrameMode(playback.m_nFrameMode);
  area_.StopPlayback();
  timer_.stop();
  SetPlayState(0);
  // This message to the bar itself clears the mirror modes and zoom steps, and the mirror button
  // is redrawn to match. `m_bGroupPlayed` is left set, so the play button can start the group
  // again.
  SendMessage(Handle(), {WM_PLAY_STATE, 0, 0, {}});
  ShowMirror(0);
  // The kept rate stays for the next merging open.
  ShowPlayRate(0);
}

void CDlgPreviewCtrl::OnSoundSwitch() {
  // The switch and its picture change even with nothing open; only the engine calls below need a
  // play handle.
  m_bSound = !m_bSound;
  SetSoundButton(m_bSound);
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  if (m_bSound) {
    if (playback.m_bSoundOn) return;
    // The level comes from the slider, because switching off sets the playback object's volume to
    // 0 while the slider keeps its place.
    m_nVolume = volume_->m_nPos;
    playback.m_nVolume = m_nVolume;
    playback.SetSoundChannel(-1);
    Libraries().KESTRA_SetVolume(playback.m_hPlay, m_nVolume);
  } else {
    Libraries().KESTRA_SetVolume(playback.m_hPlay, 0);
    playback.m_nVolume = 0;
    Libraries().KESTRA_StopSound(playback.m_hPlay);
    playback.m_bSoundOn = 0;
  }
}

void CDlgPreviewCtrl::OnLayoutChosen() {
  // `selecting_` is set while code fills or changes the box; such changes must not lay out the
  // views or save a number.
  if (selecting_ || layoutBox_->currentIndex() < 0) return;
  const int value = layoutBox_->currentData().toInt();
  area_.SetLayoutFor(value);
  CSetting::Instance()->SaveWndNum(value);
  PostMessage(Handle(), {WM_GROUP_OPENED, 0, 0, {}});
}

// Makes the box follow a layout already chosen elsewhere. The guard keeps `OnLayoutChosen` from
// setting the layout a second time. What is saved is the item's value, so a layout of 3 is stored
// as 4.
void CDlgPreviewCtrl::SelectLayoutItem(int layout) {
  selecting_ = true;
  layoutBox_->setCurrentIndex(LayoutItemFor(layout));
  selecting_ = false;
  CSetting::Instance()->SaveWndNum(layoutBox_->currentData().toInt());
  PostMessage(Handle(), {WM_GROUP_OPENED, 0, 0, {}});
}

void CDlgPreviewCtrl::ChangeRate(int step) {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  // At a limit the code stays put: a step up from 6 sends 6 again.
  const int rate = std::clamp(playback.m_nRate + step, -kMaxRate, kMaxRate);
  Libraries().KESTRA_SetPlayRate(playback.m_hPlay, rate);
  playback.m_nRate = rate;
  ShowPlayRate(rate);
}

void CDlgPreviewCtrl::TogglePause() {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  const int paused = Libraries().KESTRA_IsPause(playback.m_hPlay);
  Libraries().KESTRA_Pause(playback.m_hPlay, !paused);
  playback.m_bPaused = !paused;
}

void CDlgPreviewCtrl::ToggleFrameMode(int mode) {
  CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  // Pressing the button of the mode in force returns to 0; pressing the other one switches
  // straight over.
  const int next = playback.m_nFrameMode == mode ? 0 : mode;
  Libraries().KESTRA_SetFrameMode(playback.m_hPlay, next);
  playback.m_nFrameMode = next;
  ShowFrameMode(next);
}

void CDlgPreviewCtrl::OnEfficient() {
  CKestraer& playback = Playback();
  playback.SetEfficient(playback.m_nEfficient ? 0 : 1);
  ShowImages(kEfficient, "efficient", playback.m_nEfficient != 0);
}

// Finds the slot of the group whose file plays on the current channel, or -1 when none does.
// Callers must test for -1 before they index `paths`.
int CDlgPreviewCtrl::CurrentSlot() const {
  const int channel = Playback().m_nCurChannel;
  for (int s = 0; s < kViewCount; ++s)
    if (m_group.paths[s][0] && m_group.channels[s] == channel) return s;
  return -1;
}

namespace {
// The current channel when a view shows it (mirror and zoom are kept per view).
int ViewChannel() {
  const int channel = Playback().m_nCurChannel;
  return channel >= 0 && channel < kViewCount ? channel : -1;
}
}  // namespace

void CDlgPreviewCtrl::OnMirror() {
  CKestraer& playback = Playback();
  const int channel = ViewChannel();
  if (!playback.m_hPlay || channel < 0) return;
  std::int32_t& mode = m_nMirror[static_cast<std::size_t>(channel)];
  // Steps 0, 1, 2 and back to 0. `mode` refers to the channel's own entry, so each view keeps its
  // mirror mode when another becomes current.
  mode = (mode + 1) % 3;
  Libraries().KESTRA_SetMirrorMode(playback.m_hPlay, channel, mode);
  ShowMirror(mode);
}

// The flag, the video area's drawing mode and the button's look change together here, so mosaic
// drawing should be switched through this method alone.
void CDlgPreviewCtrl::SetMosaic(bool on) {
  m_bMosaic = on ? 1 : 0;
  PostMessage(area_.Handle(), {WM_MOSAIC_DRAW_MODE, static_cast<std::uintptr_t>(m_bMosaic), 0, {}});
  ShowImages(kMosaic, "mosaic", on);
}

void CDlgPreviewCtrl::OnMosaic() {
  if (!Playback().m_hPlay) return;
  SetMosaic(!m_bMosaic);
}

void CDlgPreviewCtrl::OnZoomButton(int mode) {
  if (!Playback().m_hPlay) return;
  // Mosaic drawing ends before a zoom mode starts, so the video area hears of the two changes in
  // that order.
  if (m_bMosaic) SetMosaic(false);
  m_nZoomMode = m_nZoomMode == mode ? 0 : mode;
  PostMessage(area_.Handle(), {WM_ZOOM_MODE, static_cast<std::uintptr_t>(m_nZoomMode), 0, {}});
  ShowZoomButtons();
}

// Modes 1 and 2 change the channel's step by one, 3 keeps the step and only moves the point, and
// any other value ends the zoom mode. The result is 1 when nothing plays or no view shows the
// channel, otherwise 0.
std::intptr_t CDlgPreviewCtrl::OnZoomMode(int mode, std::intptr_t point) {
  CKestraer& playback = Playback();
  const int channel = ViewChannel();
  if (!playback.m_hPlay || channel < 0) return 1;
  std::int32_t& step = m_nZoomStep[static_cast<std::size_t>(channel)];
  if (mode == 1) {
    ++step;
  } else if (mode == 2) {
    --step;
  } else if (mode != 3) {
    m_nZoomMode = 0;
    ShowZoomButtons();
    return 0;
  }
  // Clamped after the change, so zooming in at step 8 goes to 9 and back to 8. The call below is
  // still made, which lets the point move at the limit.
  step = std::clamp(step, 1, kMaxZoomStep);
  const int x = static_cast<int>(point & 0xFFFF), y = static_cast<int>((point >> 16) & 0xFFFF);
  Libraries().KESTRA_SetZoom(playback.m_hPlay, channel, x, y, step);
  return 0;
}

void CDlgPreviewCtrl::ZoomStepBy(int delta) {
  CKestraer& playback = Playback();
  const int channel = ViewChannel();
  if (!playback.m_hPlay || channel < 0) return;
  std::int32_t& step = m_nZoomStep[static_cast<std::size_t>(channel)];
  step = std::clamp(step + delta, 1, kMaxZoomStep);
  // A key brings no pointer position, so the zoom always uses the fixed point 500, 500.
  Libraries().KESTRA_SetZoom(playback.m_hPlay, channel, 500, 500, step);
}

void CDlgPreviewCtrl::OnPictureInPicture() {
  m_bPictureInPicture = !m_bPictureInPicture;
  ShowImages(kPictureInPicture, "pip", m_bPictureInPicture != 0);
  // Only the single-view layout is laid out again at once; in the others just the flag and the
  // button change.
  if (area_.Layout() == 1) area_.LayoutViews();
}

void CDlgPreviewCtrl::ToggleFullScreen() {
  if (!m_bFullScreen) {
    // The views are marked before full screen is entered and, in the other branch, after it is
    // left, so both times the main window is out of full screen.
    area_.MarkPlayingViews();
    host_.SetFullScreen(true);
    m_bFullScreen = 1;
  } else {
    host_.SetFullScreen(false);
    area_.MarkPlayingViews();
    m_bFullScreen = 0;
  }
}

void CDlgPreviewCtrl::ApplySoundSource() { OnSoundSourceChosen(); }

void CDlgPreviewCtrl::OnSoundSourceChosen() {
  if (selecting_ || soundBox_->currentIndex() < 0) return;
  const int value = soundBox_->currentData().toInt();
  CKestraer& playback = Playback();
  const int slot = CurrentSlot();
  // One byte inside the path buffer marks a file that holds several cameras' pictures. For such a
  // file the choice goes to the engine only, and the stored sound channel is left alone.
  if (slot >= 0 && m_group.paths[slot][BRINN_PATH_SPLIT_SCREEN_BYTE] != 0) {
    // One file carries the pictures of several cameras: the choice is one of its parts.
    if (playback.m_hPlay)
      Libraries().KESTRA_SetSplitScreenSound(playback.m_hPlay, playback.m_nCurChannel, value - 1);
    return;
  }
  CSetting* setting = CSetting::Instance();
  // The stored channel is one less than the item's value: the first item, 0, is stored as -1 and
  // channel item 3 as 2. An unchanged choice stops here.
  if (value == setting->SoundChannel + 1) return;
  setting->SoundChannel = value - 1;
  playback.SetSoundChannel(value - 1);
}

void CDlgPreviewCtrl::UpdateSplitBox() {
  const int slot = CurrentSlot();
  const int marker = slot >= 0 ? m_group.paths[slot][BRINN_PATH_SPLIT_SCREEN_BYTE] : 0;
  // `PlaceRow` reads this flag to decide whether the box may be shown, so it is set before the row
  // is placed below.
  splitWanted_ = marker == kSplitFour || marker == kSplitTwo;
  if (!splitWanted_) {
    splitBox_->hide();
    return;
  }
  const int previous = splitBox_->currentIndex();
  selecting_ = true;
  if (marker == kSplitFour)
    Fill(splitBox_, kSplitFourItems);
  else
    Fill(splitBox_, kSplitTwoItems);
  // The earlier position is kept if the new list has it: position 4 of the four-part list does not
  // exist among the three items of the two-part list and falls back to 0, the whole picture. The
  // guard is still set, so the engine is not told of this selection.
  splitBox_->setCurrentIndex(previous > 0 && previous < splitBox_->count() ? previous : 0);
  selecting_ = false;
  PlaceRow();
}

void CDlgPreviewCtrl::OnSplitChosen() {
  if (selecting_ || splitBox_->currentIndex() < 0) return;
  CKestraer& playback = Playback();
  if (playback.m_hPlay)
    Libraries().KESTRA_SplitScreen(playback.m_hPlay, playback.m_nCurChannel, splitBox_->currentData().toInt());
}

// --- Keys and messages ---

void CDlgPreviewCtrl::OnEscape() {
  // Each press undoes one thing, in this order: full screen, then mosaic drawing, then the single
  // view.
  if (m_bFullScreen) {
    ToggleFullScreen();
  } else if (m_bMosaic) {
    SetMosaic(false);
  } else if (area_.Layout() == 1) {
    PostMessage(area_.Handle(), {WM_VIEW_CLICK, kViewDoubleClick, area_.SelectedView(), {}});
  }
}

void CDlgPreviewCtrl::OnShortcutKey(std::uint32_t key) {
  CKestraer& playback = Playback();
  switch (key) {
    case kKeyEnter:
      setFocus();
      return ToggleFullScreen();
    case kKeyEscape: return OnEscape();
    case kKeySpace: return TogglePause();
    case kKeyLeft: return ChangeRate(-1);
    case kKeyRight: return ChangeRate(1);
    // One picture forward, or back to the key frame before.
    case kKeyUp:
      if (playback.m_hPlay) Libraries().KESTRA_PlayOneFrame(playback.m_hPlay, 0, 0);
      return;
    case kKeyDown:
      if (playback.m_hPlay) Libraries().KESTRA_PlayOneFrame(playback.m_hPlay, 1, 1);
      return;
    case kKeyA:
      // Moves on one item and wraps from the last to the first. The box's change signal then
      // applies the choice, just as a click would.
      if (soundBox_->count() > 0) soundBox_->setCurrentIndex((soundBox_->currentIndex() + 1) % soundBox_->count());
      return;
    case kKeyB: return OnMosaic();
    case kKeyR: return OnMirror();
    case kKeyS: return OnCommand(kSnapshot);
    case kKeyPlus: return ZoomStepBy(1);
    case kKeyMinus: return ZoomStepBy(-1);
    default: break;
  }
  if (key >= kKey1 && key <= kKey8) {
    const int channel = static_cast<int>(key - kKey1);
    const bool alone = area_.Layout() == 1 && area_.SelectedView() == channel;
    // Keys 1 to 8 stand for channels 0 to 7. A channel without a play time above 0 is skipped, and
    // so is one already shown alone, since `OnEscape` uses this same message on a view that fills
    // the area.
    if (playback.GetPlayTime(channel) > 0 && !alone)
      PostMessage(area_.Handle(), {WM_VIEW_CLICK, kViewDoubleClick, channel, {}});
  }
}

std::intptr_t CDlgPreviewCtrl::WindowProc(Message& message) {
  CKestraer& playback = Playback();
  switch (message.number) {
    case WM_COMMAND:
      OnCommand(static_cast<int>(message.wparam & 0xFFFF));
      return 0;
    case WM_SLIDER_POS:
      if (message.wparam == kSeekBar) {
        RecFileInfo info{};
        if (playback.m_hPlay) Libraries().KESTRA_GetFileInfo(playback.m_hPlay, playback.m_nCurChannel, &info);
        // Left before the timer is touched, so a drag with nothing to seek in does not start it.
        if (!playback.m_hPlay || info.lengthMs <= 0) return 0;
        // No tick moves the bar back while the engine seeks.
        timer_.stop();
        SeekTo(seek_->m_nPos);
        timer_.start(timerMs_);
      } else if (message.wparam == kVolumeSlider) {
        m_nVolume = volume_->m_nPos;
        if (playback.m_hPlay) {
          Libraries().KESTRA_SetVolume(playback.m_hPlay, m_nVolume);
          playback.m_nVolume = m_nVolume;
        }
      }
      return 0;
    case WM_TIME_CHOSEN:
      if (playback.m_hPlay) {
        // The engine takes no -1 for its current channel.
        const int channel = message.lparam == -1 ? playback.m_nCurChannel : static_cast<int>(message.lparam);
        // The time arrives in whole seconds, the same unit `SeekTo` passes.
        Libraries().KESTRA_SetPlayTime(playback.m_hPlay, channel, static_cast<std::int32_t>(message.wparam));
      }
      return 0;
    case WM_PLAY_STATE:
      // The message's wparam is not looked at: any play-state message resets the mirror modes, and
      // through the next line the zoom steps.
      m_nMirror.fill(0);
      SendMessage(Handle(), {WM_RESET_ZOOM, 0, 0, {}});
      return 0;
    case WM_RESET_ZOOM:
      // 1 is the lowest step the zoom methods allow, so a reset channel can only be zoomed in.
      m_nZoomStep.fill(1);
      return 0;
    case WM_ZOOM_MODE:
      return OnZoomMode(static_cast<int>(message.wparam), message.lparam);
    case WM_SHORTCUT_KEY:
      OnShortcutKey(static_cast<std::uint32_t>(message.wparam));
      return 0;
    case WM_KEYDOWN:
      // An Escape the shortcut table did not take.
      if (message.wparam == VK_ESCAPE && m_bFullScreen) ToggleFullScreen();
      return 0;
    default:
      return 0;
  }
}
