/*
 * Plays a group of recorded files in a grid of views, one view per channel number, with the
 * control bar below them. m_group holds the slots in play: opening a group fills them, the
 * engine's end callback leads to their being freed one by one, and a filled slot's channel picks
 * the view that shows it. The engine's callbacks during playback only post messages, so slots and
 * widgets change on the receiving side, in WindowProc. The playback object must exist before the
 * views are laid out or a group is opened. A separate offline pass reads a group's GPS and sensor
 * data into curves without any window.
 */
#include "player/DlgPanePreview.h"

#include <QCursor>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/LogWriter.h"
#include "compat/Path.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneTrackInfo.h"
#include "player/DlgPaneView.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Theme.h"

namespace {

// A channel's end, from the engine's thread: wparam the channel, lparam the handle's serial.
constexpr std::uint32_t kMsgChannelEnd = WM_USER + 0x7E02;
constexpr int kCmdStop = 1004;

// Built on the first call; C++ makes that construction thread-safe, even when the first call comes
// from an engine callback.
InfoFrameLeader& ProgramLeader() {
  static InfoFrameLeader leader;
  return leader;
}

// The smallest layout that holds n views: 3 gives 4 and 5 gives 9. Zero and negative counts give
// 1, counts above nine give 9.
int LayoutFor(int n) { return n <= 1 ? 1 : n <= 2 ? 2 : n <= 4 ? 4 : 9; }

// Channel numbers come from file records and index views_, so they pass this test before they are
// used as an index.
bool ViewExists(int channel) { return channel >= 0 && channel < kViewCount; }

// Dereferences the instance, so it must exist. The destructor asks for the pointer itself, because
// it may run without one.
CKestraer& Playback() { return *CKestraer::Instance(); }

// Hands the parts of one information frame on in flag-bit order: the GPS record, the ten sensor samples,
// the status. A part is read only when it lies wholly inside the `length` bytes; the first part that
// does not ends the frame.
template <class OnGps, class OnSensor, class OnStatus>
void ForEachInfoPart(const std::uint8_t* frame, int length, OnGps onGps, OnSensor onSensor, OnStatus onStatus) {
  // The parts start at offset 4, after a head whose first two bytes are the flags. A frame shorter
  // than that head holds nothing.
  if (!frame || length < 4) return;
  std::uint16_t flags = 0;
  std::memcpy(&flags, frame, sizeof(flags));
  std::size_t offset = 4;
  // Copies the next part out, since its offset need not suit the type's alignment. At offset 90 of
  // 100 bytes a 16-byte part would end at 106, so nothing is copied and the offset stays.
  auto take = [&](auto& part) {
    if (offset + sizeof(part) > static_cast<std::size_t>(length)) return false;
    std::memcpy(&part, frame + offset, sizeof(part));
    offset += sizeof(part);
    return true;
  };
  if (flags & INFO_FRAME_HAS_GPS) {
    _tagBRINNGPSInfo_S gps{};
    if (!take(gps)) return;
    onGps(gps);
  }
  if (flags & INFO_FRAME_HAS_SENSOR) {
    // Samples are handed on as they are read: a frame cut inside the third has already delivered
    // two, and its status is not looked for.
    for (int i = 0; i < INFO_FRAME_SENSOR_SAMPLES; ++i) {
      SensorSample sample{};
      if (!take(sample)) return;
      onSensor(sample);
    }
  }
  if (flags & INFO_FRAME_HAS_STATUS) {
    TerminalStatus status{};
    if (!take(status)) return;
    onStatus(status);
  }
}

// One snapshot sheet at a time, for every video area of the process.
bool& SheetOpen() {
  static bool open = false;
  return open;
}

// The style's cursor for a zoom mode; the arrow where the style has none.
QCursor ZoomCursor(const char* name) {
  const QPixmap picture(QString::fromStdString(compat::JoinPath(GetThemeFolder(), name)));
  if (picture.isNull()) return QCursor(Qt::ArrowCursor);
  // The hot spot is the picture's centre: a 32 by 32 picture points with pixel 16, 16.
  return QCursor(picture, picture.width() / 2, picture.height() / 2);
}

}  // namespace

// --- Information frames ---

bool InfoFrameLeader::Frame(int channel) {
  // Elects the channel whose GPS records count, and moves on when that one falls silent. A frame
  // of the leader sets the counter back to 0. A single other channel raises it fast, for example
  // 1, 4, 10, 22, and its fifth frame takes the lead; two others taking turns add only 1 each and
  // need twenty frames first. The lock keeps the three fields consistent when frames arrive on
  // several threads.
  std::lock_guard<std::mutex> hold(lock_);
  if (counter_ >= 20) {
    leader_ = channel;
    counter_ = 0;
  } else if (channel == leader_) {
    counter_ = 0;
  } else if (channel == lastOther_) {
    counter_ = 2 * counter_ + 2;
  } else {
    lastOther_ = channel;
    counter_ += 1;
  }
  return channel == leader_;
}

void PostInfoFrame(InfoFrameLeader& leader, MsgWindow mainWindow, int channel, const std::uint8_t* frame, int length,
                   std::int64_t timeUs) {
  // Counted for each frame, also one without a GPS record: the lead goes by which channels deliver
  // frames, not by what is in them.
  const bool leads = leader.Frame(channel);
  ForEachInfoPart(
      frame, length,
      [&](const _tagBRINNGPSInfo_S& gps) {
        // GPS records go on only from the leading channel, so several channels of one recording do
        // not each report the position. Sensor samples and the status below go on from whichever
        // channel brings them.
        if (leads && gps.valid != 0) PostMessage(mainWindow, {WM_INFO_GPS, 0, 0, GpsInfoPayload{gps, timeUs}});
      },
      [&](const SensorSample& sample) {
        if (sample.divisor > 0) PostMessage(mainWindow, {WM_INFO_SENSOR, 0, 0, SensorInfoPayload{sample, timeUs}});
      },
      [&](const TerminalStatus& status) {
        PostMessage(mainWindow, {WM_INFO_STATUS, 0, 0, StatusInfoPayload{status, timeUs}});
      });
}

// --- Offline information pass ---

namespace {

// What one pass's callback knows: its own flag and the curves, nothing of any window.
struct OfflinePass {
  const InfoCurves& curves;
  int hasGps = 0;
};

}  // namespace

// Reads with a playback object of its own, so a group that is playing keeps its handle. The engine
// hands the frames to OnOfflineInfoFrame, which fills the curves and the flag in `pass`; that
// lives on this stack, so no frame may arrive after the return. The result is 1 when a valid GPS
// record was seen, and 0 when none was or the group did not open.
int CDlgPanePreview::ReadGroupInfoFrames(const FileGroupInfo& group, TerminalInfo* terminal,
                                         const InfoCurves& curves) {
  OfflinePass pass{curves};
  CKestraer reader;
  std::snprintf(reader.m_szPluginName, sizeof(reader.m_szPluginName), "%s", ReaderPluginName());
  reader.m_group = group;
  // The count comes with the record and is held to what the path, channel and window arrays can
  // take.
  const int count = std::clamp(group.count, 0, BRINN_GROUP_MAX_FILES);
  // The pass draws nothing: the engine gets no window for any channel.
  HWND windows[BRINN_GROUP_MAX_FILES] = {};
  Libraries().KESTRA_OpenFile(reader.m_szPluginName, reader.m_group.paths, reader.m_group.channels, windows, count,
                              nullptr, 1, 0, &reader.m_hPlay);
  if (!reader.m_hPlay) return 0;
  Libraries().KESTRA_SetBFrameCallBack(reader.m_hPlay, &pass, &CDlgPanePreview::OnOfflineInfoFrame);
  if (terminal) Libraries().KESTRA_GetTerminalInfo(reader.m_hPlay, 0, terminal);
  Libraries().KESTRA_ReadInfoFrame(reader.m_hPlay);
  reader.Close();
  return pass.hasGps;
}

void CALLBACK CDlgPanePreview::OnOfflineInfoFrame(int, const std::uint8_t* frame, int length, std::int64_t timeUs,
                                                  void* user) {
  auto* pass = static_cast<OfflinePass*>(user);
  if (!pass) return;
  ForEachInfoPart(
      frame, length,
      [&](const _tagBRINNGPSInfo_S& gps) {
        // An invalid record neither adds a speed nor counts as GPS. A valid one sets hasGps even
        // when the caller gave no speed curve.
        if (gps.valid == 0) return;
        if (pass->curves.speed) pass->curves.speed->AddSpeed(gps.speed / 100, timeUs, gps.speedUnit);
        pass->hasGps = 1;
      },
      [&](const SensorSample& sample) {
        const int d = sample.divisor;
        if (d <= 0 || !pass->curves.sensor) return;
        // Scales the axes to 1024 per divisor: 50 with a divisor of 200 gives 256. Multiplying
        // first matters in whole numbers, where 50 / 200 would already be 0. The test above keeps
        // the divisor from being zero.
        pass->curves.sensor->AddSample(timeUs, sample.x * 1024 / d, sample.y * 1024 / d, sample.z * 1024 / d);
      },
      [](const TerminalStatus&) {});
}

// --- CDlgPanePreview ---

CDlgPanePreview::CDlgPanePreview(QWidget* parent, PaneHost& host, BarMaker makeBar)
    : QWidget(parent), host_(host), receiver_([this](Message& message) { return WindowProc(message); }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateVideoArea));
  const CSetting* setting = CSetting::Instance();
  // A stored count that is not a layout gets the layout that holds it.
  m_nLayout = setting->m_nPlayerVersion == 1
                  ? 1
                  : LayoutFor(setting->ReadInt("VIDEO", "WNDNUM", 4));
  m_nSavedLayout = m_nLayout;
  for (int i = 0; i < kViewCount; ++i) {
    // The views are created in channel order and get this area's handle to report to, which the
    // initialiser list has already made.
    views_[static_cast<std::size_t>(i)] = new CDlgPaneView(this, Handle());
    views_[static_cast<std::size_t>(i)]->SetIndex(i);
  }
  bar_ = makeBar ? makeBar(this) : MakePlaceholderControlBar(this);
  bar_->Window()->setParent(this);
  bar_->Window()->show();
  Libraries().KESTRA_Initialize();
  UpdateCursor();
}

CDlgPanePreview::~CDlgPanePreview() {
  // The engine goes first: it holds the views' windows and a pointer to context_, both of which
  // are about to go.
  if (CKestraer* playback = CKestraer::Instance()) playback->Close();
  bar_.reset();
  // A floating view has no parent to take it along.
  for (CDlgPaneView*& view : views_) {
    // Deleting a docked view also takes it out of its parent's children, so the QWidget destructor
    // does not delete it a second time.
    delete view;
    view = nullptr;
  }
}

QWidget* CDlgPanePreview::PictureInPictureView() {
  return m_nPipView >= 0 ? views_[static_cast<std::size_t>(m_nPipView)] : nullptr;
}

void CDlgPanePreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
}

void CDlgPanePreview::resizeEvent(QResizeEvent*) {
  // The first view stands for all of them: a resize that comes before they are made has nothing to
  // lay out.
  if (views_[0]) LayoutViews();
}

// --- Layout ---

void CDlgPanePreview::LayoutViews() {
  // The side of the square grid: 1, 2 or 3 for layouts 1, 4 and 9. Layout 2 is no square and gets
  // its own columns and rows below.
  const int k = static_cast<int>(std::sqrt(static_cast<double>(m_nLayout)));
  // All views start hidden and without a frame, so only those placed below end up visible.
  for (CDlgPaneView* view : views_) {
    view->hide();
    view->SetFrame(0);
  }
  const QRect client = rect();
  // QRect::bottom() is the last row inside, hence the 1: in an area 600 pixels high it is 599, and
  // the video ends at 600 less the bar's height.
  const int videoBottom = client.bottom() + 1 - kControlBarHeight;
  const CKestraer& playback = Playback();
  CDlgPaneView* selected = views_[static_cast<std::size_t>(m_nSelected)];
  if (m_nLayout == 1) {
    selected->setGeometry(client.left(), client.top(), client.width(), videoBottom - client.top());
    selected->show();
    int other = -1;
    bool found = false;
    // Picture in picture needs exactly two files in a playing group, one of them on the selected
    // channel; the other channel's view then floats over it.
    if (bar_->PictureInPictureOn() && playback.m_hPlay && m_group.count == 2) {
      for (int s = 0; s < kViewCount; ++s) {
        if (!Filled(m_group, s)) continue;
        if (m_group.channels[s] == m_nSelected)
          found = true;
        else
          other = m_group.channels[s];
      }
    }
    if (found && ViewExists(other)) {
      // m_nPipView remembers one floating view only, so the previous one is docked before another
      // takes its place.
      if (m_nPipView >= 0 && m_nPipView != other) views_[static_cast<std::size_t>(m_nPipView)]->Dock(this);
      const QPoint corner = selected->mapToGlobal(QPoint(0, 0));
      const int l = corner.x(), t = corner.y(), r = l + selected->width(), b = t + selected->height();
      // The floating view covers the lower right quarter, in screen coordinates because it is a
      // window of its own. Over a view 801 wide from 0, left is 2 * 200 = 400 and the floating
      // width 401: the remainder goes to it, so the right edges meet.
      const int left = l + 2 * ((r - l) / 4), top = t + 2 * ((b - t) / 4);
      CDlgPaneView* floating = views_[static_cast<std::size_t>(other)];
      floating->Float(QRect(left, top, r - left, b - top));
      floating->show();
      floating->raise();
      m_nPipView = other;
    } else if (m_nPipView >= 0) {
      views_[static_cast<std::size_t>(m_nPipView)]->Dock(this);
      m_nPipView = -1;
    }
  } else {
    if (m_nPipView >= 0) {
      views_[static_cast<std::size_t>(m_nPipView)]->Dock(this);
      m_nPipView = -1;
    }
    // Finds the page of views that holds the selected one. In layout 4, selecting view 6 shows 4
    // to 7. View 8 would start a page at 8 that runs past the last of the nine views, so it is
    // pulled back to show 5 to 8.
    int first = 0;
    while (first + m_nLayout <= m_nSelected) first += m_nLayout;
    if (first + m_nLayout > kViewCount) first = kViewCount - m_nLayout;
    const int columns = m_nLayout == 2 ? 2 : k;
    const int rows = m_nLayout == 2 ? 1 : k;
    const int w = client.width() / columns;
    const int h = (videoBottom - client.top()) / rows;
    for (int i = 0; i < m_nLayout; ++i) {
      const int c = i % columns, r = i / columns;
      CDlgPaneView* view = views_[static_cast<std::size_t>(first + i)];
      // A margin of one pixel on each side separates neighbours: a cell 200 wide holds a view of
      // 198.
      view->setGeometry(1 + c * w, r * h + 1, w - 2, h - 2);
      view->show();
    }
    // Only a grid marks the selected view; a view that fills the area needs no frame.
    selected->SetFrame(1);
  }
  bar_->Window()->setGeometry(client.left(), videoBottom, client.width(), kControlBarHeight);
  MarkPlayingViews();
  for (CDlgPaneView* view : views_) view->AdjustDrawArea();
  // Last, when the views and their draw areas have their final sizes, since the engine is told
  // here that its windows changed.
  if (playback.m_hPlay) Libraries().KESTRA_AdjustedWnd(playback.m_hPlay);
}

void CDlgPanePreview::SetLayoutFor(int n) {
  // Both values change, so a double click that leaves the single view comes back to the layout
  // chosen here and not to an older one.
  m_nLayout = m_nSavedLayout = LayoutFor(n);
  LayoutViews();
}

// Clears the last picture of each view that no filled slot names. Without a handle nothing is
// touched.
void CDlgPanePreview::MarkPlayingViews() {
  if (!Playback().m_hPlay) return;
  bool playing[kViewCount] = {};
  for (int s = 0; s < kViewCount; ++s) {
    if (!Filled(m_group, s)) continue;
    const int channel = m_group.channels[s];
    if (ViewExists(channel))
      playing[channel] = true;
    else
      GetLogWriter()->WriteLog(2, "video area: slot %d has channel %d, which no view shows", s, channel);
  }
  for (int v = 0; v < kViewCount; ++v)
    if (!playing[v]) views_[static_cast<std::size_t>(v)]->DrawArea()->DropPicture();
}

// A double click switches between the grid and a single view, then falls through to the selection
// below, as a single click does. The selection changes the current channel, the frame, and the
// file times on the bar.
void CDlgPanePreview::OnViewClick(int kind, int view) {
  if (!ViewExists(view)) return;
  if (kind == kViewDoubleClick) {
    if (view != m_nSelected) {
      const int old = m_nSelected;
      // Already in the single view, the click came from another view, such as the floating one;
      // the grid to return to then stays as saved.
      if (m_nLayout != 1) m_nSavedLayout = m_nLayout;
      m_nLayout = 1;
      m_nSelected = view;
      LayoutViews();
      // LayoutViews had to see the new view as selected. The old one is put back so that the
      // comparison below still finds a change and carries out the rest of the selection.
      m_nSelected = old;
    } else if (m_nLayout == 1) {
      if (m_nSavedLayout != 1) {
        m_nLayout = m_nSavedLayout;
        LayoutViews();
      }
    } else {
      m_nSavedLayout = m_nLayout;
      m_nLayout = 1;
      LayoutViews();
    }
  }
  // The selected view has nothing more to do, also after a double click that only changed the
  // layout.
  if (view == m_nSelected) return;
  CKestraer& playback = Playback();
  playback.SetCurrentChannel(view);
  views_[static_cast<std::size_t>(m_nSelected)]->SetFrame(0);
  m_nSelected = view;
  views_[static_cast<std::size_t>(view)]->SetFrame(1);
  if (playback.m_hPlay) Libraries().KESTRA_GetFileInfo(playback.m_hPlay, playback.m_nCurChannel, &m_fileInfo);
  bar_->SetFileTimes(m_fileInfo);
  bar_->UpdateSplitBox();
}

// --- Opening ---

int CDlgPanePreview::OpenGroup(HWND* slotWindows) {
  // Opens the files of m_group and returns the engine's result, 0 for success. slotWindows runs
  // parallel to the slots of m_group: a window marks a file just added, null one that is already
  // playing. On success context_ is ready for the callbacks; on failure m_group is empty, so the
  // callers just return.
  CKestraer& playback = Playback();
  CSetting* setting = CSetting::Instance();
  // The engine gets the filled slots packed, each with its own window; a free slot in between would
  // hand it an empty path. A handle that plays already gets only the new files (those with a window):
  // it may have ended a channel whose end is still on its way here, and handed that channel's file
  // again it would play it once more, whose second end would then clear the channel's next file.
  FileGroupInfo packed{}, added{};
  HWND windows[BRINN_GROUP_MAX_FILES] = {}, addedWindows[BRINN_GROUP_MAX_FILES] = {};
  auto append = [&](FileGroupInfo& to, HWND* toWindows, int s) {
    std::memcpy(to.paths[to.count], m_group.paths[s], MAX_PATH);
    to.channels[to.count] = m_group.channels[s];
    toWindows[to.count++] = slotWindows[s];
  };
  for (int s = 0; s < kViewCount; ++s) {
    if (!Filled(m_group, s)) continue;
    // With slots 0 and 3 filled and only 3 new, `packed` gets two files and `added` one. The
    // playback object keeps the packed group in either case.
    append(packed, windows, s);
    if (slotWindows[s] != nullptr) append(added, addedWindows, s);
  }
  std::memcpy(playback.m_szPluginName, CBrinnFactory::Instance()->m_szPluginName, sizeof(playback.m_szPluginName));
  playback.m_group = packed;
  bool fresh = playback.m_hPlay == nullptr;
  auto open = [&](int passwordCount) {
    // After a failed open the engine has closed every channel: a new handle gets the whole group.
    const FileGroupInfo& files = fresh ? playback.m_group : added;
    const int rc = Libraries().KESTRA_OpenFile(playback.m_szPluginName, files.paths, files.channels,
                                               fresh ? windows : addedWindows, files.count,
                                               setting->m_pPasswordList, passwordCount, 1, &playback.m_hPlay);
    // A failed open has closed the handle it was given, with all its channels.
    if (rc != 0) {
      playback.m_hPlay = nullptr;
      playback.m_bPlaying = playback.m_bPaused = playback.m_bSoundOn = 0;
      fresh = true;
    }
    return rc;
  };
  // With nothing to show and no handle the engine would make one that plays nothing and never ends.
  int rc = packed.count == 0 && fresh ? 1 : open(1);
  // Result 2 leads to the password prompt. Each answer is tried once; if the engine still returns
  // 2, the stored password is cleared and the user is asked whether to try again. Cancelling
  // either dialog leaves the 2 in rc, which the code below treats like any failed open.
  while (rc == 2) {
    if (ProgramSeams().passwordPrompt->AskPassword(this) != IDOK) break;
    rc = open(setting->m_nPasswordKept);
    if (rc != 2) break;
    setting->ClearStoredPassword();
    if (ShowMessageTipById(kTextPasswordRetry, kTipConfirm, this) != IDOK) break;
  }
  // The password was needed for the retries, so one the user does not want saved is dropped only
  // after the open succeeded.
  if (rc == 0 && setting->IsSavePassword() == 0 && setting->m_nPasswordKept) setting->ClearStoredPassword();
  if (rc != 0) {
    // Nothing plays: no slot stays taken.
    m_group = FileGroupInfo{};
    DropPictures();
    return rc;
  }
  // Files added to a running handle keep its context and serial, so an end of that handle still in
  // the queue stays valid.
  if (fresh || !context_) {
    // The handle is new: ends still queued from an earlier one are stale.
    context_ = std::make_unique<CallbackContext>(CallbackContext{Handle(), host_.Handle(), ++serial_});
  }
  return rc;
}

CDlgPanePreview::CallbackContext* CDlgPanePreview::CurrentContext() { return context_.get(); }

bool CDlgPanePreview::ViewChannel(int channel, const char* path) {
  // A slot with an empty path is a free one: taking it would count a file that is not there.
  if (path[0] == 0) {
    GetLogWriter()->WriteLog(2, "video area: a file without a path skipped, channel %d", channel);
    return false;
  }
  if (ViewExists(channel)) return true;
  GetLogWriter()->WriteLog(2, "video area: %.*s skipped, channel %d has no view",
                           static_cast<int>(strnlen(path, MAX_PATH)), path, channel);
  return false;
}

int CDlgPanePreview::FirstFilledChannel() const {
  for (int s = 0; s < kViewCount; ++s)
    if (Filled(m_group, s)) return m_group.channels[s];
  return -1;
}

// Merges the record into the slots without stopping what plays. A file is skipped when it has no
// path, no view, no free slot, or a channel that a filled slot already has.
void CDlgPanePreview::OpenFileGroup(std::unique_ptr<FileGroupInfo> record) {
  if (!record) return;
  HWND windows[kViewCount] = {};
  const int files = std::clamp(record->count, 0, BRINN_GROUP_MAX_FILES);
  for (int i = 0; i < files; ++i) {
    const int channel = record->channels[i];
    if (!ViewChannel(channel, record->paths[i])) continue;
    int free = -1;
    bool shown = false;
    // The search goes on past the first free slot, because the channel may sit in a later one.
    // With channel 0 in slot 0, slot 1 free and channel 3 in slot 2, a file for channel 3 is
    // skipped and one for channel 1 takes slot 1.
    for (int s = 0; s < kViewCount && !shown; ++s) {
      if (Filled(m_group, s))
        shown = m_group.channels[s] == channel;
      else if (free < 0)
        free = s;
    }
    if (shown || free < 0) continue;
    std::memcpy(m_group.paths[free], record->paths[i], MAX_PATH);
    m_group.channels[free] = channel;
    // The window marks the slot as new for OpenGroup; slots that were already filled keep null.
    windows[free] = views_[static_cast<std::size_t>(channel)]->Target();
    ++m_group.count;
  }
  record.reset();

  // Files merged into a group that already plays (the browser moving each channel on to its next file)
  // must not take the navigation pane away from where the user put it.
  const bool starts = Playback().m_hPlay == nullptr;
  if (OpenGroup(windows) != 0) return;
  CKestraer& playback = Playback();
  const PlayHandle handle = playback.m_hPlay;
  LibraryCalls& engine = Libraries();
  // Set before Play, so an end reported right after the start already has a receiver.
  engine.KESTRA_SetEndCallBack(handle, CurrentContext(), &CDlgPanePreview::OnChannelEnd);
  engine.KESTRA_Play(handle);
  playback.m_bPlaying = 1;
  playback.m_bPaused = 0;
  ShowOpenedGroup();
  bar_->UpdateSplitBox();
  bar_->SetPlayState(1);
  bar_->StartTimer();

  engine.KESTRA_SetBFrameCallBack(handle, CurrentContext(), &CDlgPanePreview::OnInfoFrame);
  const int first = FirstFilledChannel();
  // The current channel need not have a file in this group, so the first filled one supplies the
  // information posted to the main window. It replaces what ShowOpenedGroup read.
  engine.KESTRA_GetFileInfo(handle, first == -1 ? playback.m_nCurChannel : first, &m_fileInfo);
  PostMessage(host_.Handle(), {WM_FILE_INFO_READY, 0, 0, m_fileInfo});

  ApplySoundAndPlayMode(true);
  // The rate and frame mode chosen earlier are applied to the handle again; ReopenFileGroup sets
  // both back to 0 instead.
  engine.KESTRA_SetPlayRate(handle, playback.m_nRate);
  engine.KESTRA_SetFrameMode(handle, playback.m_nFrameMode);
  playback.SetCurrentChannel(m_nSelected);
  PostMessage(bar_->Handle(), {WM_PLAY_STATE, 0, 0, {}});
  // The group may just have got its second file, the condition for the floating view, so the
  // single view is laid out again.
  if (bar_->PictureInPictureOn() && m_nLayout == 1) LayoutViews();
  // Only the first filled slot decides about the map tab: the loop ends there whether or not its
  // path carries the GPS mark.
  for (int s = 0; s < kViewCount && starts; ++s) {
    if (!Filled(m_group, s)) continue;
    if (m_group.paths[s][BRINN_PATH_HAS_GPS_BYTE]) host_.ShowMapTab();
    break;
  }
}

// Replaces the group, where OpenFileGroup adds to it: playback is stopped, the slots are filled
// anew, and the result runs on a fresh handle.
void CDlgPanePreview::ReopenFileGroup(std::unique_ptr<FileGroupInfo> record) {
  if (!record) return;
  // Sent, not posted, so the bar has dealt with the stop before the handle is closed.
  SendMessage(bar_->Handle(), {WM_COMMAND, kCmdStop, 0, {}});
  StopPlayback();

  CKestraer& playback = Playback();
  // The new handle plays at the normal rate, forward; the kept codes follow it.
  playback.m_nRate = 0;
  playback.m_nFrameMode = 0;
  bar_->ResetFrameMode();

  const FileGroupInfo given = *record;
  record.reset();
  // The whole record is taken over first, so what it holds besides the slots is kept; the slots
  // are then cleared and refilled.
  m_group = given;
  // Only the first nine slots are the group's; each file is on a channel a view shows.
  std::memset(m_group.paths, 0, sizeof(m_group.paths));
  std::memset(m_group.channels, 0, sizeof(m_group.channels));
  m_group.count = 0;
  HWND windows[kViewCount] = {};
  const int files = std::clamp(given.count, 0, BRINN_GROUP_MAX_FILES);
  for (int i = 0; i < files && m_group.count < kViewCount; ++i) {
    const int channel = given.channels[i];
    if (!ViewChannel(channel, given.paths[i])) continue;
    // A slot is taken only for a file that passed the check, so no gaps arise: channels 2, 12 and
    // 5 end up as 2 and 5 in slots 0 and 1.
    const int s = m_group.count++;
    std::memcpy(m_group.paths[s], given.paths[i], MAX_PATH);
    m_group.channels[s] = channel;
    windows[s] = views_[static_cast<std::size_t>(channel)]->Target();
  }

  if (OpenGroup(windows) != 0) return;
  const PlayHandle handle = playback.m_hPlay;
  LibraryCalls& engine = Libraries();
  engine.KESTRA_Play(handle);
  playback.m_bPlaying = 1;
  playback.m_bPaused = 0;
  engine.KESTRA_SetEndCallBack(handle, CurrentContext(), &CDlgPanePreview::OnChannelEnd);
  ShowOpenedGroup();
  bar_->SetPlayState(1);
  bar_->StartTimer();
  engine.KESTRA_SetBFrameCallBack(handle, CurrentContext(), &CDlgPanePreview::OnInfoFrame);
  PostMessage(host_.Handle(), {WM_FILE_INFO_READY, 0, 0, m_fileInfo});

  ApplySoundAndPlayMode(false);
  playback.SetCurrentChannel(m_nSelected);
  PostMessage(bar_->Handle(), {WM_PLAY_STATE, 0, 0, {}});
  // The layout is the smallest whose first page shows the selected view: view 2 gives layout 4,
  // view 5 gives 9, view 0 the single view. The bar's layout box is then set to match.
  SetLayoutFor(m_nSelected + 1);
  bar_->SelectLayoutItem(m_nLayout);
}

void CDlgPanePreview::ShowOpenedGroup() {
  const CKestraer& playback = Playback();
  Libraries().KESTRA_GetFileInfo(playback.m_hPlay, playback.m_nCurChannel, &m_fileInfo);
  Libraries().KESTRA_GetTerminalInfo(playback.m_hPlay, playback.m_nCurChannel, &m_terminalInfo);
  // Writes through the reference into the main window's own record, the one the map page and the
  // snapshot sheet read.
  host_.GetTerminalInfo() = m_terminalInfo;
  bar_->SetFileTimes(m_fileInfo);
  bar_->SetGroup(m_group);
  PostMessage(bar_->Handle(), {WM_GROUP_OPENED, 0, 0, {}});
}

void CDlgPanePreview::ApplySoundAndPlayMode(bool soundSource) {
  CKestraer& playback = Playback();
  // With the sound off, the handle's volume and sound channel are left alone. soundSource also
  // applies the bar's choice of source, which only OpenFileGroup asks for.
  if (bar_->SoundOn()) {
    playback.m_nVolume = bar_->Volume();
    Libraries().KESTRA_SetVolume(playback.m_hPlay, playback.m_nVolume);
    playback.SetSoundChannel(-1);
    if (soundSource) bar_->ApplySoundSource();
  }
  if (playback.m_nEfficient) {
    // Any value but 0 becomes 1 and is saved that way, so the setting and the engine's play mode
    // agree.
    playback.m_nEfficient = 1;
    CSetting::Instance()->SaveEfficient(1);
    Libraries().KESTRA_SetPlayMode(playback.m_hPlay, playback.m_nCurChannel, 1);
  }
}

// Closes the handle and clears the pictures but leaves m_group as it is: whoever needs the slots
// free clears them, as ReopenFileGroup does.
void CDlgPanePreview::StopPlayback() {
  Playback().Close();
  DropPictures();
  update();
}

void CDlgPanePreview::DropPictures() {
  for (CDlgPaneView* view : views_) view->DrawArea()->DropPicture();
}

// --- Mouse: mosaics, zoom and panning ---

QPoint CDlgPanePreview::PerMilleOfView(const QPoint& point) const {
  // Turns a screen point into thousandths of the selected view: with the left edge at 100 and a
  // width of 400, x 300 gives 500. Points outside come out below 0 or above 1000. An empty view
  // gives 0, 0, which also avoids dividing by zero.
  const CDlgPaneView* view = views_[static_cast<std::size_t>(m_nSelected)];
  const QRect window(view->mapToGlobal(QPoint(0, 0)), view->size());
  if (window.isEmpty()) return {};
  return {(point.x() - window.left()) * 1000 / window.width(), (point.y() - window.top()) * 1000 / window.height()};
}

void CDlgPanePreview::UpdateCursor() {
  QCursor cursor(Qt::ArrowCursor);
  // Drawing mosaics takes precedence over a zoom mode, here as in OnLButtonDown.
  if (m_bMosaicMode)
    cursor = QCursor(Qt::CrossCursor);
  else if (m_nZoomMode == 1)
    cursor = ZoomCursor("zoom_in.png");
  else if (m_nZoomMode == 2)
    cursor = ZoomCursor("zoom_out.png");
  setCursor(cursor);
  // A floating view is no child of the area, so each view gets its own.
  for (CDlgPaneView* view : views_) view->setCursor(cursor);
}

void CDlgPanePreview::OnLButtonDown(const QPoint& point) {
  if (m_bMosaicMode) {
    m_bDragging = 1;
    // Both points are kept in screen coordinates; OnMouseMove converts them to the picture's.
    m_ptDragStart = m_ptCursor = point;
  } else if (m_nZoomMode == 1 || m_nZoomMode == 2) {
    const QPoint at = PerMilleOfView(point);
    PostMessage(bar_->Handle(),
                {WM_ZOOM_MODE, static_cast<std::uintptr_t>(m_nZoomMode), PointParam(at.x(), at.y()), {}});
  }
}

void CDlgPanePreview::OnMouseMove(std::uintptr_t flags, const QPoint& point) {
  if (!m_bDragging) return;
  // The button was released where this area did not hear of it, so the drag ends with the first
  // move that shows it up.
  if (!(flags & MK_LBUTTON)) {
    EndDrag();
    return;
  }
  m_ptCursor = point;
  const CVideoDrawArea* picture = views_[static_cast<std::size_t>(m_nSelected)]->DrawArea();
  if (picture->width() <= 0 || picture->height() <= 0) return;
  // The smaller and larger coordinates make the corners, so a drag may run in any direction. On a
  // picture 500 wide, dragging from x 400 back to 100 gives a mosaic from 200 to 800 thousandths.
  const QPoint topLeft = picture->mapFromGlobal(QPoint(std::min(m_ptDragStart.x(), point.x()),
                                                      std::min(m_ptDragStart.y(), point.y())));
  const QPoint bottomRight = picture->mapFromGlobal(QPoint(std::max(m_ptDragStart.x(), point.x()),
                                                          std::max(m_ptDragStart.y(), point.y())));
  const int w = picture->width(), h = picture->height();
  m_bMosaicSet = Playback().SetMosaics(topLeft.x() * 1000 / w, topLeft.y() * 1000 / h, bottomRight.x() * 1000 / w,
                                       bottomRight.y() * 1000 / h);
  PostMessage(bar_->Handle(), {WM_MOSAIC_MODE, 1, 0, {}});
}

void CDlgPanePreview::EndDrag() {
  // Cleared before the question is shown, as mouse messages that arrive while it is open must not
  // go on with the drag.
  m_bDragging = 0;
  // Without a move that set a mosaic, such as after a plain click, there is nothing to confirm.
  if (!m_bMosaicSet) return;
  CKestraer& playback = Playback();
  // Declining sets an empty rectangle; the update that follows runs for either answer.
  if (ShowMessageTipById(kTextMosaicConfirm, kTipConfirm, this) != IDOK) playback.SetMosaics(0, 0, 0, 0);
  playback.UpdateMosaics(1);
  m_bMosaicSet = 0;
}

void CDlgPanePreview::OnMouseWheel(int delta, const QPoint& point) {
  // The wheel zooms only in the single view. Turning it forward posts mode 1, backward mode 2,
  // with the pointer's place in thousandths.
  if (m_nLayout != 1 || delta == 0) return;
  const QPoint at = PerMilleOfView(point);
  PostMessage(bar_->Handle(), {WM_ZOOM_MODE, delta > 0 ? 1u : 2u, PointParam(at.x(), at.y()), {}});
}

void CDlgPanePreview::OnZoomPoint(std::uintptr_t wparam, std::intptr_t lparam) {
  const QPoint at = PerMilleOfView(QPoint(PointParamX(lparam), PointParamY(lparam)));
  // A point right of or below the view counts as its edge.
  const int x = std::min(at.x(), 1000), y = std::min(at.y(), 1000);
  GetLogWriter()->WriteLog(2, "%d,%d,%d,%d", static_cast<int>(wparam >> 16 & 0xFFFF), static_cast<int>(wparam & 0xFFFF),
                           static_cast<int>(lparam >> 16 & 0xFFFF), static_cast<int>(lparam & 0xFFFF));
  const CKestraer& playback = Playback();
  if (!playback.m_hPlay) return;
  // The high word tells an end point from a start point, and for a start the low word goes to the
  // engine as well: 0x10000 sets the end, 2 sets the start with 2.
  if (wparam >> 16 & 0xFFFF)
    Libraries().KESTRA_SetOffsetEnd(playback.m_hPlay, playback.m_nCurChannel, x, y);
  else
    Libraries().KESTRA_SetOffsetStart(playback.m_hPlay, playback.m_nCurChannel, static_cast<int>(wparam & 0xFFFF), x,
                                      y);
}

// --- Snapshots ---

void CDlgPanePreview::TakeSnapshots() {
  CKestraer& playback = Playback();
  // The sheet is modal but messages still arrive while it is open, so a second request must be
  // turned away here.
  if (!playback.m_hPlay || SheetOpen()) return;
  std::vector<std::string> pictures;
  // No more pictures than the layout has views: six files in layout 4 give the first four filled
  // slots.
  const int wanted = std::min(m_group.count, m_nLayout);
  for (int s = 0, taken = 0; s < kViewCount && taken < wanted; ++s) {
    if (!Filled(m_group, s)) continue;
    // Counted before the capture, so a failed one is not made up for by a later slot.
    ++taken;
    const std::string base = MakeTempFileName("player", "");
    if (base.empty()) continue;
    if (playback.Capture(m_group.channels[s], base)) {
      pictures.push_back(base);
      continue;
    }
    // What a failed capture wrote is no one's.
    for (const char* extension : {".jpg", ".bmp", ""}) std::remove((base + extension).c_str());
  }
  // Set before the notice as well as the sheet, because either one keeps handling messages while
  // it is open.
  SheetOpen() = true;
  if (pictures.empty() && wanted > 0) {
    // Not one picture could be written (a full temporary folder): an empty sheet would pass for black
    // pictures.
    ShowMessageTipById(kTextExportFailed, kTipNotice, this);
  } else if (viewer_) {
    // A viewer set from outside gets the pictures in place of the sheet.
    viewer_(pictures);
  } else {
    const SheetRecords records{host_.LastGpsRecord(), host_.GetTerminalInfo(), host_.GetTerminalStatus()};
    CDlgGetPicture sheet(records, window(), CDlgGetPicture::kSheet);
    sheet.AddPictures(pictures);
    sheet.DoModal();
  }
  SheetOpen() = false;
}

void CDlgPanePreview::ShowSinglePicture(const std::string& path) {
  CDlgGetPicture viewer(SheetRecords{}, window(), CDlgGetPicture::kSinglePicture);
  viewer.SetPicture(path);
  viewer.DoModal();
}

// --- Callbacks and messages ---

void CALLBACK CDlgPanePreview::OnChannelEnd(int channel, void* user) {
  const auto* context = static_cast<const CallbackContext*>(user);
  // Does nothing but post, as it runs on the engine's thread. The serial lets ChannelEnded
  // recognise the handle the end belongs to.
  if (context) PostMessage(context->area, {kMsgChannelEnd, static_cast<std::uintptr_t>(channel), context->serial, {}});
}

void CALLBACK CDlgPanePreview::OnInfoFrame(int channel, const std::uint8_t* frame, int length, std::int64_t timeUs,
                                           void* user) {
  const auto* context = static_cast<const CallbackContext*>(user);
  if (context) PostInfoFrame(ProgramLeader(), context->mainWindow, channel, frame, length, timeUs);
}

void CDlgPanePreview::ChannelEnded(int channel, std::uint32_t serial) {
  // An end queued by an earlier handle is ignored: one with serial 4 that arrives after serial 5
  // was opened must not free a slot of the new group.
  if (!Playback().m_hPlay || !context_ || serial != serial_) return;
  for (int s = 0; s < kViewCount; ++s) {
    if (!Filled(m_group, s) || m_group.channels[s] != channel) continue;
    // The slot is emptied in place and the others do not move up. OpenFileGroup can fill the gap
    // with the channel's next file.
    std::memset(m_group.paths[s], 0, MAX_PATH);
    m_group.channels[s] = 0;
    --m_group.count;
    if (ViewExists(channel)) views_[static_cast<std::size_t>(channel)]->DrawArea()->DropPicture();
    update();
    break;
  }
  // The slot is free before the browser hears of the end.
  PostMessage(host_.Handle(), {WM_CHANNEL_ENDED, static_cast<std::uintptr_t>(channel), 0, {}});
}

std::intptr_t CDlgPanePreview::WindowProc(Message& message) {
  switch (message.number) {
    case kMsgChannelEnd:
      ChannelEnded(static_cast<int>(message.wparam), static_cast<std::uint32_t>(message.lparam));
      return 0;
    case WM_VIEW_CLICK:
      OnViewClick(static_cast<int>(message.wparam), static_cast<int>(message.lparam));
      return 0;
    // The views keep their places here; only their draw areas are fitted again and the engine
    // told.
    case WM_RELAYOUT_VIEWS:
      MarkPlayingViews();
      for (CDlgPaneView* view : views_) view->AdjustDrawArea();
      if (Playback().m_hPlay) Libraries().KESTRA_AdjustedWnd(Playback().m_hPlay);
      return 0;
    case WM_PLAY_SELECTED:
      PostMessage(host_.Handle(), {WM_PLAY_SELECTED, 0, 0, {}});
      return 0;
    case WM_TIME_CHOSEN:
      PostMessage(bar_->Handle(), std::move(message));
      return 0;
    case WM_MOSAIC_DRAW_MODE:
      m_bMosaicMode = message.wparam ? 1 : 0;
      UpdateCursor();
      return 0;
    case WM_ZOOM_MODE:
      // A zoom mode ends the drawing of mosaics, and the bar is told so that its button can
      // follow.
      if (m_bMosaicMode) {
        m_bMosaicMode = 0;
        PostMessage(bar_->Handle(), {WM_MOSAIC_MODE, 0, 0, {}});
      }
      // Values above 2 leave the mode as it was; 0 turns zooming off.
      if (message.wparam <= 2) m_nZoomMode = static_cast<int>(message.wparam);
      UpdateCursor();
      return 0;
    case WM_CAPTURE_PICTURE:
      TakeSnapshots();
      return 0;
    case WM_ZOOM_POINT:
      OnZoomPoint(message.wparam, message.lparam);
      return 0;
    case WM_LBUTTONDOWN:
      OnLButtonDown(QPoint(PointParamX(message.lparam), PointParamY(message.lparam)));
      return 0;
    case WM_LBUTTONUP:
      // A release without a drag, such as after a zoom click, is ignored.
      if (m_bDragging) EndDrag();
      return 0;
    case WM_MOUSEMOVE:
      OnMouseMove(message.wparam, QPoint(PointParamX(message.lparam), PointParamY(message.lparam)));
      return 0;
    case WM_MOUSEWHEEL:
      // The distance is the signed high word: 0xFF88 is -120, a turn backward. Without the cast it
      // would count as a large forward turn.
      OnMouseWheel(static_cast<std::int16_t>(message.wparam >> 16 & 0xFFFF),
                   QPoint(PointParamX(message.lparam), PointParamY(message.lparam)));
      return 0;
    case WM_PLAYBACK_ENDED:
      // The timer stops before the stop command and the seek bar's reset, so no tick moves the bar
      // in between. The main window then hears of it as an end of channel 0.
      bar_->StopTimer();
      SendMessage(bar_->Handle(), {WM_COMMAND, kCmdStop, 0, {}});
      bar_->ResetSeekBar();
      PostMessage(host_.Handle(), {WM_CHANNEL_ENDED, 0, 0, {}});
      return 0;
    default:
      return 0;
  }
}
