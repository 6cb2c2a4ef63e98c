// Panes that record what the main window does with them.
#pragma once

#include <QDialog>
#include <QWidget>

#include <string>
#include <vector>

#include "shell/Panes.h"

namespace apptest {

struct PaneLog {
  std::vector<std::string> events;  // "create 131", "destroy 131", ...
  bool listBusy = false;
  QWidget* pictureInPicture = nullptr;
};

template <class Base, class Interface>
class Recorded : public Base, public Interface {
 public:
  Recorded(QWidget* parent, PaneLog& log, int templateId) : Base(parent), log_(log), id_(templateId) {
    this->setObjectName(QStringLiteral("dlg_%1").arg(templateId));
    log_.events.push_back("create " + std::to_string(id_));
  }
  ~Recorded() override { log_.events.push_back("destroy " + std::to_string(id_)); }
  QWidget* Window() override { return this; }

 protected:
  PaneLog& log_;
  int id_;
};

class FakeVideoArea : public Recorded<QWidget, VideoArea> {
 public:
  using Recorded::Recorded;
  void OpenFileGroup(std::unique_ptr<FileGroupInfo>) override {}
  void ReopenFileGroup(std::unique_ptr<FileGroupInfo>) override {}
  FileGroupInfo& CurrentGroup() override { return group_; }
  QWidget* PictureInPictureView() override { return log_.pictureInPicture; }
  ControlBar* GetControlBar() override { return nullptr; }

 private:
  FileGroupInfo group_{};
};

class FakeTrackInfo : public Recorded<QWidget, TrackInfoPane> {
 public:
  using Recorded::Recorded;
  void ClearSensorSamples() override {}
  void AddEvent(const EventRecord&) override {}
  void SetSpeedPoint(std::int64_t, int, int) override {}
  void SetSpeedUnitLabel(const QString&) override {}
  void RepaintSpeedPlot() override {}
  void SetCurrentSample(std::int64_t, int, int, int) override {}
};

class FakeExport : public Recorded<QDialog, ExportDialog> {
 public:
  using Recorded::Recorded;
  void LoadFileGroup(const FileGroupInfo&, int) override {}
};

class FakeNavigation : public Recorded<QWidget, NavigationPane> {
 public:
  FakeNavigation(QWidget* parent, PaneLog& log, int templateId) : Recorded(parent, log, templateId) {
    resize(kWidth, 100);
  }
  bool IsListBusy() const override { return log_.listBusy; }
  RecordingList* CurrentList() override { return nullptr; }
  void SetListFolder(const std::string&) override {}
  int MapTrackId() const override { return -1; }
  void SetMapTrackId(int) override {}

  static constexpr int kWidth = 300;
};

class FakePanes : public PaneFactory {
 public:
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

  mutable PaneLog log;
};

}  // namespace apptest
