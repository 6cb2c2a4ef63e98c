// Panes that hold the main window's places until the player's own panes exist: each is an empty
// framed area under its template's name that does what the main window asks of it without showing
// anything of it. They take no messages.
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

#include <cstring>

#include "shell/Panes.h"
#include "shell/Seams.h"
#include "shell/SharedHelpers.h"
#include "ui/SkinnedWindows.h"

namespace {

// Every pane gets its object name from its template number, in the form "dlg_" plus the number, so
// a widget can be found by template. The background defaults to light grey; the control bar and
// the video area pass their own.
void Frame(QFrame* frame, int templateId, QColor background = QColor(239, 239, 239)) {
  frame->setObjectName(QStringLiteral("dlg_%1").arg(templateId));
  frame->setFrameShape(QFrame::StyledPanel);
  QPalette colours = frame->palette();
  colours.setColor(QPalette::Window, background);
  frame->setPalette(colours);
  // Qt lets a child widget show its parent's background unless this is set, so the palette colour
  // would otherwise not appear.
  frame->setAutoFillBackground(true);
}

// Only the rate label reacts to calls. The other setters drop what they are given and the getters
// answer as if everything were off. The null handle means a message posted to this pane reaches
// nothing.
class PlaceholderControlBar : public QFrame, public ControlBar {
 public:
  explicit PlaceholderControlBar(QWidget* parent) : QFrame(parent) {
    Frame(this, kTemplateControlBar, QColor(240, 240, 240));
    // The main window's full-screen layout makes the video area taller by exactly this constant to
    // push the bar below the screen's edge, so the bar must keep this height.
    setFixedHeight(kControlBarHeight);
    rate_ = PlainLabel(this);
    rate_->setObjectName(QStringLiteral("ctl_1055"));
    rate_->move(10, 30);
  }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
  void SetPlayState(int) override {}
  // The code is a power of two, its sign the direction: 0 gives "1X", 3 gives "8X" and -2 gives
  // "-4X". The playback rate runs from -6 to 6, so the largest shift is 64.
  void ShowPlayRate(int code) override {
    SetRateText(code >= 0 ? QStringLiteral("%1X").arg(1 << code) : QStringLiteral("-%1X").arg(1 << -code));
  }
  void SetRateText(const QString& text) override {
    rate_->setText(text);
    // No layout manages the label, so it must be resized by hand; "-64X" set after "1X" would be
    // cut.
    rate_->adjustSize();
  }
  void SetFileTimes(const RecFileInfo&) override {}
  void SetGroup(const FileGroupInfo&) override {}
  void UpdateSplitBox() override {}
  void ResetFrameMode() override {}
  void StartTimer() override {}
  void SelectLayoutItem(int) override {}
  bool PictureInPictureOn() const override { return false; }
  bool SoundOn() const override { return false; }
  int Volume() const override { return 0; }
  void ApplySoundSource() override {}
  void StopTimer() override {}
  void ResetSeekBar() override {}

 private:
  QLabel* rate_;
};

// Where the video views will be: the first path and the length of the group it was given.
class GroupSummary : public QWidget {
 public:
  GroupSummary(QWidget* parent, const FileGroupInfo& group) : QWidget(parent), group_(group) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    // An empty group has a count of 0, both before the first open and after the main window has
    // cleared it, and then only the area's dark background shows.
    if (group_.count <= 0) return;
    // A negative length counts as 0, and part seconds are dropped: 12999 ms gives 12.
    const unsigned seconds = static_cast<unsigned>(group_.lengthMs > 0 ? group_.lengthMs / 1000 : 0);
    QPainter dc(this);
    dc.setPen(Qt::white);
    // A path may have no spaces to break at, so the text may wrap at any character.
    dc.drawText(rect().adjusted(20, 20, -20, -20), Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere,
                QString::fromUtf8(group_.paths[0]) + QLatin1Char('\n') + FormatDuration(seconds));
  }

 private:
  // This refers to the video area's own group and is no copy, so a change to that group shows at
  // the next paint.
  const FileGroupInfo& group_;
};

// Opening and reopening both end in Show, which copies the group into current_; the record passed
// in is freed on return. CurrentGroup hands out current_ itself for writing, and whoever changes
// it that way must ask for the repaint, as the main window does when it closes a group.
class PlaceholderVideoArea : public QFrame, public VideoArea {
 public:
  explicit PlaceholderVideoArea(QWidget* parent) : QFrame(parent) {
    Frame(this, kTemplateVideoArea, QColor(40, 40, 40));
    auto* views = new GroupSummary(this, current_);
    bar_ = new PlaceholderControlBar(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The stretch of 1 gives the views all the height that the fixed-height bar leaves.
    column->addWidget(views, 1);
    column->addWidget(bar_);
    // The engine comes up with the video area, whose views it draws into.
    Libraries().KESTRA_Initialize();
  }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
  void OpenFileGroup(std::unique_ptr<FileGroupInfo> group) override { Show(*group); }
  void ReopenFileGroup(std::unique_ptr<FileGroupInfo> group) override { Show(*group); }
  FileGroupInfo& CurrentGroup() override { return current_; }
  QWidget* PictureInPictureView() override { return nullptr; }
  ControlBar* GetControlBar() override { return bar_; }
  void StopPlayback() override {}

 private:
  void Show(const FileGroupInfo& group) {
    current_ = group;
    // Qt redraws the children inside the updated region too, so the summary is drawn from the new
    // group.
    update();
  }

  FileGroupInfo current_{};
  // Owned by this pane as its Qt parent; GetControlBar only lends it.
  PlaceholderControlBar* bar_;
};

class PlaceholderTrackInfo : public QFrame, public TrackInfoPane {
 public:
  explicit PlaceholderTrackInfo(QWidget* parent) : QFrame(parent) { Frame(this, kTemplateTrackInfo); }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
  void ClearSensorSamples() override {}
  void AddEvent(const EventRecord&) override {}
  void SetSpeedPoint(std::int64_t, int, int) override {}
  void SetSpeedUnitLabel(const QString&) override {}
  void RepaintSpeedPlot() override {}
  void SetCurrentSample(std::int64_t, int, int, int) override {}
  void SetCurrentTime(const SYSTEMTIME&) override {}
};

class PlaceholderNavigation : public QFrame, public NavigationPane {
 public:
  explicit PlaceholderNavigation(QWidget* parent) : QFrame(parent) {
    Frame(this, kTemplateNavigation);
    // Only the width matters here: the main window reads it back to divide its client area and
    // sets the height itself.
    resize(kNavigationWidth, height());
  }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
  bool IsListBusy() const override { return false; }
  // The main window checks for null before it uses the list.
  RecordingList* CurrentList() override { return nullptr; }
  void SetListFolder(const std::string&) override {}
  // -1 stands for no track, so closing a group leaves the map alone.
  int MapTrackId() const override { return -1; }
  void SetMapTrackId(int) override {}
  void SelectMapTab() override {}
};

// A dialog, not a frame, because the main window shows it as a separate window and makes it
// window-modal.
class PlaceholderExport : public QDialog, public ExportDialog {
 public:
  explicit PlaceholderExport(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dlg_%1").arg(kTemplateExport));
  }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
  void LoadFileGroup(const FileGroupInfo&, int) override {}
};

class PlaceholderDeviceSearch : public QDialog, public Pane {
 public:
  explicit PlaceholderDeviceSearch(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("dlg_%1").arg(kTemplateDeviceSearch));
  }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return nullptr; }
};

// The panes ignore the host they are offered, so they never call back into the main window. The
// returned pointer owns a pane that also has a Qt parent: it must be released before that parent
// is destroyed, or the pane would be deleted twice.
class Placeholders : public PaneFactory {
 public:
  std::unique_ptr<VideoArea> CreateVideoArea(QWidget* parent, PaneHost&) const override {
    return std::make_unique<PlaceholderVideoArea>(parent);
  }
  std::unique_ptr<TrackInfoPane> CreateTrackInfo(QWidget* parent, PaneHost&) const override {
    return std::make_unique<PlaceholderTrackInfo>(parent);
  }
  std::unique_ptr<ExportDialog> CreateExportDialog(QWidget* parent, PaneHost&) const override {
    return std::make_unique<PlaceholderExport>(parent);
  }
  std::unique_ptr<NavigationPane> CreateNavigation(QWidget* parent, PaneHost&) const override {
    return std::make_unique<PlaceholderNavigation>(parent);
  }
  std::unique_ptr<Pane> CreateDeviceSearch(QWidget* parent, PaneHost&) const override {
    return std::make_unique<PlaceholderDeviceSearch>(parent);
  }
};

}  // namespace

std::unique_ptr<ControlBar> MakePlaceholderControlBar(QWidget* parent) {
  return std::make_unique<PlaceholderControlBar>(parent);
}

const PaneFactory& PlaceholderPanes() {
  // Made at the first call and kept until the process ends, so callers may hold the reference, as
  // the application object and main window do.
  static const Placeholders factory;
  return factory;
}
