// The navigation pane's map page: hosts the map dialog, fills it, and gives it the main window's side
// of things (the playback time, the last status, the open recording's terminal record and group, the
// GPS export and the restart). GPS points relayed to the page go on to the map dialog; the map's track
// is what the main window deletes when it closes a recording.
#pragma once

#include <QWidget>

#include <memory>

#include "player/DlgMap.h"
#include "shell/MessageQueue.h"
#include "shell/Panes.h"

inline constexpr int kTemplateMapPane = 139;

class CDlgPaneMap : public QWidget, private MapHost {
 public:
  // Creates the map dialog as its child and shows it.
  CDlgPaneMap(QWidget* parent, PaneHost& host);
  ~CDlgPaneMap() override;

  MsgWindow Handle() const { return receiver_.Handle(); }
  CDlgMap* Map() const { return m_map.get(); }
  // The map's track, -1 when it has none.
  int TrackId() const { return m_map ? m_map->TrackId() : -1; }
  void SetTrackId(int id) {
    if (m_map) m_map->SetTrackId(id);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  SYSTEMTIME PlaybackTime() const override;
  const TerminalStatus& LastTerminalStatus() const override;
  const TerminalInfo& OpenTerminalInfo() const override;
  const FileGroupInfo& OpenFileGroup() const override;
  void StartGpsExport(const FileGroupInfo& group, int type) override;
  void RestartProgram() override;

  PaneHost& host_;
  std::unique_ptr<CDlgMap> m_map;
  MessageReceiver receiver_;
};
