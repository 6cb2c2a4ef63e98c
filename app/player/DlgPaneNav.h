// The navigation pane in the right-hand column: the recordings list, the map page and the
// exported-files list under one row of tabs at the bottom, and the relays between them and the main
// window: the lists' open requests go up, the playing messages and the GPS points come down.
#pragma once

#include <QWidget>

#include <array>
#include <memory>

#include "player/DlgPaneFilelist.h"
#include "player/DlgPaneMap.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

class QTabWidget;

inline constexpr int kCtlNavTabs = 1001;
inline constexpr int kNavTabRecordings = 0;
inline constexpr int kNavTabMap = 1;
inline constexpr int kNavTabExported = 2;

class CDlgPaneNav : public QWidget, public NavigationPane {
 public:
  // Creates the recordings list, the map page and the exported-files list, in that order; the
  // recordings tab is shown. The lists feed the track-information pane, which must outlive this one.
  CDlgPaneNav(QWidget* parent, PaneHost& host, CDlgPaneTrackInfo* trackInfo, FilelistPlaying* playing = nullptr,
              int turnMs = 50);
  // The exported-files list, the map page and the recordings list go in that order, each list
  // joining its worker.
  ~CDlgPaneNav() override;

  QWidget* Window() override { return this; }
  MsgWindow Handle() override { return receiver_.Handle(); }
  bool IsListBusy() const override { return m_recordings->IsBusy(); }
  RecordingList* CurrentList() override { return CDlgPaneFilelist::Current(); }
  void SetListFolder(const std::string& folder) override { m_recordings->Core().SetFolderPath(folder); }
  int MapTrackId() const override { return m_map->TrackId(); }
  void SetMapTrackId(int id) override { m_map->SetTrackId(id); }
  void SelectMapTab() override;

  // Shows the page of the current tab and hides the other two.
  void ShowCurrentPage();
  // Shows the page of the tab, hiding the other two; any other index changes nothing.
  void ShowPage(int tab);

  QTabWidget* Tabs() const { return m_tabs; }
  CDlgPaneFilelist& Recordings() const { return *m_recordings; }
  CDlgPaneMap& MapPage() const { return *m_map; }
  CDlgPaneFilelist& ExportedFiles() const { return *m_exported; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::intptr_t WindowProc(Message& message);

  PaneHost& host_;
  QTabWidget* m_tabs;
  MessageReceiver receiver_;
  // In the order of creation; destroyed the other way round.
  std::unique_ptr<CDlgPaneFilelist> m_recordings;
  std::unique_ptr<CDlgPaneMap> m_map;
  std::unique_ptr<CDlgPaneFilelist> m_exported;
  // What the tabs show: each list in a scroll area of its own, the map page as it is.
  std::array<QWidget*, 3> m_frames{};
};
