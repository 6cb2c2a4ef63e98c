/*
 * Supplies the main window with the player's own panes and runs the whole program for a caller
 * that brings a guest object. The factory creates panes on request, and RunProgramWithGuest hands
 * it to RunProgram after setting up signals, log, Qt and the program folders, in that order.
 */
#include "player/PlayerPanes.h"

#include <QApplication>
#include <QObject>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Module.h"

#include "player/DlgConvert.h"
#include "player/DlgDeviceSearch.h"
#include "player/DlgPaneNav.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneTrackInfo.h"
#include "player/DlgPreviewCtrl.h"
#include "shell/PlayerApp.h"
#include "shell/Seams.h"
#include "shell/StartupObjects.h"

namespace {

class Panes : public PaneFactory {
 public:
  std::unique_ptr<VideoArea> CreateVideoArea(QWidget* parent, PaneHost& host) const override {
    // The lambda keeps a reference to host, so host must outlive the area. Its cast relies on
    // being handed the CDlgPanePreview itself.
    return std::make_unique<CDlgPanePreview>(parent, host, [&host](QWidget* area) {
      return std::make_unique<CDlgPreviewCtrl>(*static_cast<CDlgPanePreview*>(area), host);
    });
  }
  std::unique_ptr<TrackInfoPane> CreateTrackInfo(QWidget* parent, PaneHost& host) const override {
    return std::make_unique<CDlgPaneTrackInfo>(parent, host);
  }
  std::unique_ptr<ExportDialog> CreateExportDialog(QWidget* parent, PaneHost&) const override {
    return std::make_unique<CDlgConvert>(parent);
  }
  // The main window makes the track-information pane first and destroys it last: the lists' workers
  // add to its curves.
  std::unique_ptr<NavigationPane> CreateNavigation(QWidget* parent, PaneHost& host) const override {
    // The cast gives null when the host has no track pane or one of another class.
    return std::make_unique<CDlgPaneNav>(parent, host, dynamic_cast<CDlgPaneTrackInfo*>(host.GetTrackInfo()));
  }
  std::unique_ptr<Pane> CreateDeviceSearch(QWidget* parent, PaneHost&) const override {
    return std::make_unique<CDlgDeviceSearch>(parent);
  }
};

}  // namespace

const PaneFactory& PlayerPanes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Panes factory;
  return factory;
}

int RunProgramWithGuest(int argc, char* argv[], const std::function<std::string(int argc, char** argv)>& folder,
                        const std::function<std::unique_ptr<QObject>()>& guest) {
  compat::IgnoreFileSizeSignal();
  GetLogWriter();
  GetTimeStat();
  QApplication qt(argc, argv);
  EndSessionOnSignals();
  const ProgramFolders folders{folder(argc, argv), false};
  SetProgramFolders(&folders);
  const int status = RunProgram(PlayerPanes(), {argv[0]}, guest);
  // The registered pointer leads to a local object, so it is withdrawn before the function
  // returns.
  SetProgramFolders(nullptr);
  return status;
}
