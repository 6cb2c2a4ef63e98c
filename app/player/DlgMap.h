// The map window of the navigation pane's map page: the map library's view over control 1045, fed with
// the main window's GPS records (WM_GPS_POINT), and button 1054 with the copy-GPS menu under it.
#pragma once

#include <QTimer>
#include <QWidget>

#include <memory>

#include "player/GMap.h"
#include "shell/MessageQueue.h"

class QMenu;
class QPushButton;

// What the map window reads from and asks of the main window; the map page gives the real one.
class MapHost {
 public:
  virtual ~MapHost() = default;
  // The current playback time.
  virtual SYSTEMTIME PlaybackTime() const = 0;
  virtual const TerminalStatus& LastTerminalStatus() const = 0;
  // Of the open recording.
  virtual const TerminalInfo& OpenTerminalInfo() const = 0;
  virtual const FileGroupInfo& OpenFileGroup() const = 0;
  // The main window's GPS export of a group: type 2 KML, 4 text.
  virtual void StartGpsExport(const FileGroupInfo& group, int type) = 0;
  // Sets the program's restart flag and posts WM_CLOSE to the main window.
  virtual void RestartProgram() = 0;
};

inline constexpr int kTemplateMapDialog = 149;
inline constexpr int kCtlMapHost = 1045;
inline constexpr int kCtlMapMenuButton = 1054;
inline constexpr int kCmdCopyGpsKml = 32805;
inline constexpr int kCmdCopyGpsTxt = 32804;

class CDlgMap : public QWidget {
 public:
  // Runs the dialog's initialisation: the view, its map-type callback and timer 1.
  CDlgMap(QWidget* parent, MapHost& host);
  ~CDlgMap() override;

  MsgWindow Handle() const { return receiver_.Handle(); }
  // The track, for the main window's close of a recording (which deletes it and sets -1).
  int TrackId() const { return m_map.m_nTrackId; }
  void SetTrackId(int id) { m_map.m_nTrackId = id; }
  const CGMap& Map() const { return m_map; }
  bool LoadTimerActive() const { return loadTimer_.isActive(); }
  // The copy-GPS menu once button 1054 has shown it.
  QMenu* CopyGpsMenu() const { return copyMenu_; }

  void OnGpsPoint(const _tagBRINNGPSInfo_S& gps);
  bool IsTrackTime() const;
  void OnMapTypePicked(int type);
  void OnMapMenu();
  void OnCopyGps(int command);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  static void CALLBACK MapTypePicked(void* user, const char16_t* type, const char16_t* name,
                                     const char16_t* longitude, const char16_t* latitude);
  void ShowPoint(const QString& longitude, const QString& latitude, const _tagBRINNGPSInfo_S& gps);
  void SaveCenter(const QString& longitude, const QString& latitude);
  void OnLoadTimer();

  CGMap m_map;
  std::int32_t m_nLastSpeed = 0;  // tenths of the record's unit
  std::int32_t m_nLastUnit = 0;
  QWidget* m_mapHost;
  QPushButton* m_button;
  MapHost& host_;
  QTimer loadTimer_;
  QMenu* copyMenu_ = nullptr;
  MessageReceiver receiver_;
};
