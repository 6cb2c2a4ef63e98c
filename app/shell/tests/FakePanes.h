// Panes that record what the main window does with them: its calls, and the messages that reach them
// through the program's queue.
#pragma once

#include <QDialog>
#include <QWidget>

#include <cstdio>
#include <string>
#include <vector>

#include "shell/MessageQueue.h"
#include "shell/Panes.h"

namespace apptest {

// Fakes that stand in for the main window's panes and turn calls on them into text in a shared
// PaneLog. FakePanes owns the log and hands a reference to the panes it creates, while
// FakePaneHost and RecordingListFake are given one by the test. Tests set some log fields, such as
// listBusy or volume, to script what the panes answer, and read the others afterwards. Destructors
// write to the log too, so it must outlive the panes built on it.
struct Received {
  int pane;  // template id
  Message message;
};

// Video area, control bar, list, navigation and export calls share one vector, so a test can check
// their order across panes. The track-information pane writes to its own, which keeps its calls
// out of those comparisons.
struct PaneLog {
  std::vector<std::string> events;  // "create 131", "destroy 131", ...
  bool listBusy = false;
  // Not owned; the video area hands it out as its picture-in-picture view, null until a test sets
  // it.
  QWidget* pictureInPicture = nullptr;
  std::vector<Received> received;  // in order of arrival, the message as it came
  std::intptr_t result = 0;        // what every pane answers a message
  std::vector<std::string> calls;  // the track-information pane's calls
  // The group calls of the video area, its control bar, the navigation pane and the export dialog.
  std::vector<std::string> groups;
  // A full copy, so a test can check the fields that Describe leaves out.
  FileGroupInfo lastGroup{};  // the last one opened, reopened or loaded for export
  // Both an answer and a record: the navigation pane returns it and overwrites it, without an
  // entry in groups.
  int mapTrackId = -1;
  // Not owned. The test must keep the list alive as long as the window may ask for it.
  RecordingList* currentList = nullptr;
  // What the control bar's switches and volume read.
  bool pictureInPictureSwitch = false;
  bool soundSwitch = false;
  int volume = 0;
};

// Prints only the first path and channel, whatever the count. One file "/rec/b.avi" of 2000 ms
// with the other fields zero gives "1 /rec/b.avi ch0 2000ms kind0".
inline std::string Describe(const FileGroupInfo& group) {
  return std::to_string(group.count) + " " + group.paths[0] + " ch" + std::to_string(group.channels[0]) + " " +
         std::to_string(group.lengthMs) + "ms kind" + std::to_string(group.recordType);
}

// A window of the program's queue that keeps what reaches it in the log.
class RecordingReceiver {
 public:
  // The handler keeps a reference to the log but its own copy of the pane id, so the log must live
  // as long as the receiver.
  RecordingReceiver(PaneLog& log, int pane)
      : receiver_([&log, pane](Message& message) {
          // Moved, not copied, because a payload can own its data, as a file group does through a
          // unique_ptr. The message the handler was given is left moved-from.
          log.received.push_back({pane, std::move(message)});
          return log.result;
        }) {}
  MsgWindow Handle() const { return receiver_.Handle(); }

 private:
  MessageReceiver receiver_;
};

// A list of the recording browser; its messages reach the log as those of pane kPane.
struct RecordingListFake : RecordingList {
  static constexpr int kPane = 120;
  explicit RecordingListFake(PaneLog& log) : log_(log), receiver_(log, kPane) {}
  MsgWindow Handle() override { return receiver_.Handle(); }
  void ClearHighlights() override { log_.groups.push_back("ClearHighlights"); }
  void ContinueAtTime(std::int64_t time, int forward) override {
    log_.groups.push_back("ContinueAtTime " + std::to_string(time) + " " + std::to_string(forward));
  }
  // The argument is ignored; the test decides through moreToPlay.
  bool HasMoreToPlay(int) override { return moreToPlay; }

  bool moreToPlay = false;

 private:
  PaneLog& log_;
  RecordingReceiver receiver_;
};

// Joins a Qt class, QWidget or QDialog here, with a pane interface, and logs the creation and
// destruction of the result. Derived fakes add only the calls of their own interface.
template <class Base, class Interface>
class Recorded : public Base, public Interface {
 public:
  Recorded(QWidget* parent, PaneLog& log, int templateId)
      : Base(parent), log_(log), id_(templateId), receiver_(log, templateId) {
    // The name follows the template id, so 131 gives "dlg_131" and the pane can be found among a
    // window's children. The explicit this is needed because Base depends on a template parameter.
    this->setObjectName(QStringLiteral("dlg_%1").arg(templateId));
    log_.events.push_back("create " + std::to_string(id_));
  }
  // Runs after the derived part is gone, and still needs the log to be alive.
  ~Recorded() override { log_.events.push_back("destroy " + std::to_string(id_)); }
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }

 protected:
  PaneLog& log_;
  int id_;

 private:
  RecordingReceiver receiver_;
};

// Not built on Recorded, so its creation and destruction leave no entry in events; it comes and
// goes with the video area that is its parent.
class FakeControlBar : public QWidget, public ControlBar {
 public:
  FakeControlBar(QWidget* parent, PaneLog& log)
      : QWidget(parent), log_(log), receiver_(log, kTemplateControlBar) {}
  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  void SetPlayState(int flag) override { log_.groups.push_back("SetPlayState " + std::to_string(flag)); }
  void ShowPlayRate(int code) override { log_.groups.push_back("ShowPlayRate " + std::to_string(code)); }
  void SetRateText(const QString& text) override { log_.groups.push_back("SetRateText " + text.toStdString()); }
  void SetFileTimes(const RecFileInfo& info) override {
    log_.groups.push_back("SetFileTimes " + std::to_string(info.lengthMs));
  }
  void SetGroup(const FileGroupInfo& group) override { log_.groups.push_back("SetGroup " + Describe(group)); }
  void UpdateSplitBox() override { log_.groups.push_back("UpdateSplitBox"); }
  void ResetFrameMode() override { log_.groups.push_back("ResetFrameMode"); }
  void StartTimer() override { log_.groups.push_back("StartTimer"); }
  void SelectLayoutItem(int layout) override { log_.groups.push_back("SelectLayoutItem " + std::to_string(layout)); }
  // Read from the log at each call, so a test can flip the switch after the bar exists. The query
  // itself is not recorded, and the same holds for sound and volume.
  bool PictureInPictureOn() const override { return log_.pictureInPictureSwitch; }
  bool SoundOn() const override { return log_.soundSwitch; }
  int Volume() const override { return log_.volume; }
  void ApplySoundSource() override { log_.groups.push_back("ApplySoundSource"); }
  void StopTimer() override { log_.groups.push_back("StopTimer"); }
  void ResetSeekBar() override { log_.groups.push_back("ResetSeekBar"); }

 private:
  PaneLog& log_;
  RecordingReceiver receiver_;
};

// The main window as a pane sees it: messages reach the log as the main window's (template 102).
struct FakePaneHost : PaneHost {
  explicit FakePaneHost(PaneLog& log) : receiver(log, kTemplateMainWindow) {}
  MsgWindow Handle() const override { return receiver.Handle(); }
  int LayoutFlag() const override { return layoutFlag; }
  const _tagBRINNGPSInfo_S& LastGpsRecord() const override { return gps; }
  const TerminalStatus& GetTerminalStatus() const override { return status; }
  // Hands out the host's own object, so what a pane writes there can be read back from terminal.
  TerminalInfo& GetTerminalInfo() override { return terminal; }
  void ShowMapTab() override { ++mapTabs; }
  TrackInfoPane* GetTrackInfo() const override { return trackInfo; }
  RecordingList* CurrentList() override { return list; }
  void SetFullScreen(bool on) override { fullScreen.push_back(on); }

  RecordingReceiver receiver;
  // This pointer and list are not owned and stay null until a test sets them.
  TrackInfoPane* trackInfo = nullptr;
  RecordingList* list = nullptr;
  std::vector<bool> fullScreen;  // every call, in order
  _tagBRINNGPSInfo_S gps{};
  TerminalStatus status{};
  TerminalInfo terminal{};
  int mapTabs = 0;
  int layoutFlag = 1;
};

class FakeVideoArea : public Recorded<QWidget, VideoArea> {
 public:
  FakeVideoArea(QWidget* parent, PaneLog& log, int templateId)
      : Recorded(parent, log, templateId), bar_(new FakeControlBar(this, log)) {}
  void OpenFileGroup(std::unique_ptr<FileGroupInfo> group) override { Took("OpenFileGroup", std::move(group)); }
  void ReopenFileGroup(std::unique_ptr<FileGroupInfo> group) override { Took("ReopenFileGroup", std::move(group)); }
  // A writable reference: the main window can change the group in place, and a later call sees the
  // change.
  FileGroupInfo& CurrentGroup() override { return group_; }
  QWidget* PictureInPictureView() override { return log_.pictureInPicture; }
  ControlBar* GetControlBar() override { return bar_; }
  void StopPlayback() override { log_.groups.push_back("StopPlayback"); }
  void ShowSinglePicture(const std::string& path) override { log_.groups.push_back("ShowSinglePicture " + path); }

 private:
  // The group must not be null. It is freed on return, so what remains are the text and the two
  // copies.
  void Took(const char* call, std::unique_ptr<FileGroupInfo> group) {
    log_.groups.push_back(std::string(call) + " " + Describe(*group));
    // Assigns group_ first, then lastGroup from it. Clearing the current group through
    // CurrentGroup later leaves lastGroup as it was opened.
    log_.lastGroup = group_ = *group;
  }

  FileGroupInfo group_{};
  // A child widget of the video area, so Qt deletes it with its parent and no delete is needed
  // here.
  FakeControlBar* bar_;
};

class FakeTrackInfo : public Recorded<QWidget, TrackInfoPane> {
 public:
  using Recorded::Recorded;
  void ClearSensorSamples() override { Call("ClearSensorSamples"); }
  // Keeps the code only; the event's other fields do not reach the log.
  void AddEvent(const EventRecord& event) override { Call("AddEvent " + std::to_string(event.code)); }
  void SetSpeedPoint(std::int64_t seconds, int speed, int unit) override {
    Call("SetSpeedPoint " + std::to_string(seconds) + " " + std::to_string(speed) + " " + std::to_string(unit));
  }
  void SetSpeedUnitLabel(const QString& label) override { Call("SetSpeedUnitLabel " + label.toStdString()); }
  void RepaintSpeedPlot() override { Call("RepaintSpeedPlot"); }
  void SetCurrentSample(std::int64_t timeUs, int x, int y, int z) override {
    Call("SetCurrentSample " + std::to_string(timeUs) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
         std::to_string(z));
  }
  // Pads the fields with zeros and stops at seconds, for example "SetCurrentTime 2015-01-09
  // 08:05:03".
  void SetCurrentTime(const SYSTEMTIME& t) override {
    char text[80];
    std::snprintf(text, sizeof(text), "SetCurrentTime %04d-%02d-%02d %02d:%02d:%02d", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    Call(text);
  }

 private:
  void Call(const std::string& call) { log_.calls.push_back(call); }
};

class FakeExport : public Recorded<QDialog, ExportDialog> {
 public:
  using Recorded::Recorded;
  void LoadFileGroup(const FileGroupInfo& group, int flag) override {
    log_.groups.push_back("LoadFileGroup " + Describe(group) + " flag" + std::to_string(flag));
    // Copied because the caller keeps the group and may change it after the call.
    log_.lastGroup = group;
  }
};

class FakeNavigation : public Recorded<QWidget, NavigationPane> {
 public:
  // Gives the pane a known starting width, which tests can compare with kWidth.
  FakeNavigation(QWidget* parent, PaneLog& log, int templateId) : Recorded(parent, log, templateId) {
    resize(kWidth, 100);
  }
  bool IsListBusy() const override { return log_.listBusy; }
  RecordingList* CurrentList() override { return log_.currentList; }
  void SetListFolder(const std::string& folder) override { log_.groups.push_back("SetListFolder " + folder); }
  int MapTrackId() const override { return log_.mapTrackId; }
  void SetMapTrackId(int id) override { log_.mapTrackId = id; }
  void SelectMapTab() override { log_.groups.push_back("SelectMapTab"); }

  static constexpr int kWidth = 300;
};

class FakeDeviceSearch : public Recorded<QDialog, Pane> {
 public:
  // As big as its controls would make it, so that centring it shows.
  FakeDeviceSearch(QWidget* parent, PaneLog& log, int templateId) : Recorded(parent, log, templateId) {
    setMinimumSize(320, 240);
  }

 protected:
  // Logs each show event, so a dialog hidden and shown again appears twice. The base call keeps
  // QDialog's own handling.
  void showEvent(QShowEvent* event) override {
    log_.events.push_back("show " + std::to_string(id_));
    QDialog::showEvent(event);
  }
};

// Builds the fakes on its own log and ignores the host, so a fake never calls back into the main
// window.
class FakePanes : public PaneFactory {
 public:
  // The pane has two possible deleters, the returned pointer and its Qt parent. The pointer must
  // be released before the parent deletes its children; deleting the pane first detaches it from
  // the parent.
  std::unique_ptr<VideoArea> CreateVideoArea(QWidget* parent, PaneHost&) const override {
    return std::make_unique<FakeVideoArea>(parent, log, kTemplateVideoArea);
  }
  std::unique_ptr<TrackInfoPane> CreateTrackInfo(QWidget* parent, PaneHost&) const override {
    return std::make_unique<FakeTrackInfo>(parent, log, kTemplateTrackInfo);
  }
  std::unique_ptr<ExportDialog> CreateExportDialog(QWidget* parent, PaneHost&) const override {
    return std::make_unique<FakeExport>(parent, log, kTemplateExport);
  }
  std::unique_ptr<NavigationPane> CreateNavigation(QWidget* parent, PaneHost&) const override {
    return std::make_unique<FakeNavigation>(parent, log, kTemplateNavigation);
  }
  std::unique_ptr<Pane> CreateDeviceSearch(QWidget* parent, PaneHost&) const override {
    return std::make_unique<FakeDeviceSearch>(parent, log, kTemplateDeviceSearch);
  }

  // Mutable because the create methods are const while the panes need a log they can write to.
  // Panes keep its address, so this factory must stay in place until they are gone.
  mutable PaneLog log;
};

}  // namespace apptest
