// The snapshot viewer. As a sheet it shows the snapshots of the playing channels as up to nine
// thumbnails with the vehicle's speed, its driver and a map with the vehicle at its position, next to
// the notes panel, which shows the chosen snapshot large and offers Print and Save As; the sheet owns
// the snapshot files and removes them when it goes. In its single-picture mode it shows one image file
// at the image's size, and is dragged by its picture.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QTimer>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "compat/SystemTime.h"
#include "player/GMap.h"
#include "reader/BrinnApi.h"
#include "shell/MessageQueue.h"
#include "shell/Printing.h"

class CLumbra;
class CWndImg;
class QLabel;
class QPushButton;

inline constexpr int kTemplateGetPicture = 151;
inline constexpr int kCtlSheetMap = 1045;
inline constexpr int kCtlSheetSpeed = 1077;
inline constexpr int kCtlSheetDriver = 1078;
inline constexpr int kCtlSheetNote = 1080;
inline constexpr int kCtlSheetCentre = 1081;

// What the sheet tells of the moment its snapshots were taken: the main window's last GPS record,
// the opened group's terminal record and the terminal status. The caller hands them over, so the
// viewer never reaches back into the window that opened it.
struct SheetRecords {
  _tagBRINNGPSInfo_S gps{};
  TerminalInfo terminal{};
  TerminalStatus status{};
};

// The thumbnails' rows and columns for a number of pictures.
struct SheetGrid {
  int rows;
  int columns;
};

class CDlgGetPicture : public QDialog, public PrintOwner {
 public:
  static constexpr int kSheet = 0;
  static constexpr int kSinglePicture = 1;
  static constexpr int kThumbnails = 9;

  // 1 row of n cells up to 2, 2 x 2 up to 4, 2 x 3 up to 6, else 3 x 3.
  static SheetGrid GridFor(int pictures);
  // The cells of the grid, row by row: each the grid's width / columns by height / rows, `gap` pixels
  // off the left and top of all but the first column and row; the last column and row take the rest.
  static std::vector<QRect> GridCells(const QRect& grid, SheetGrid shape, int gap);
  // While the size reaches 0.8 of the screen's width or height, both shrink to 0.9 (truncated).
  static QSize ShrinkToScreen(QSize size, QSize screen);

  // The records are the sheet's; mode 1 shows none of them.
  CDlgGetPicture(const SheetRecords& records, QWidget* parent, int mode);
  // Closing: mode 0 frees the map, destroys the notes panel and deletes every snapshot and the map
  // snapshot; mode 1 lets the image go.
  ~CDlgGetPicture() override;

  // Base paths of snapshots (the BMP and JPEG are the path with ".bmp" and ".jpg"), before the run.
  void AddPictures(const std::vector<std::string>& basePaths);
  // Mode 1: the one full image path.
  void SetPicture(const std::string& path);
  void OnInitDialog();
  // OnInitDialog, then window-modal over the parent until closed.
  int DoModal();

  // The notes panel's buttons and the print job's page renderer.
  void Print() override;
  void SaveAs() override;
  void Close() override;
  void DrawPrintPage(const QRect& page, int pageNumber, QPainter* dc, double xScale, double yScale) override;

  void LayoutSheet();
  // Button 1081: the map centred on the vehicle.
  void CentreVehicle();
  // Timer 1: the vehicle shown and centred once the map has loaded.
  void OnMapTimer();
  // WM_THUMB_CLICK.
  void OnThumbClick(int index);

  int Mode() const { return m_nMode; }
  const std::vector<std::string>& Pictures() const { return m_arrPictures; }
  int Selected() const { return m_nSelected; }
  int Sector() const { return m_nSector; }
  const QString& SpeedText() const { return m_strSpeed; }
  const QString& DriverName() const { return m_strDriver; }
  const QString& VehicleName() const { return m_strVehicleName; }
  const CGMap& Map() const { return m_map; }
  bool MapTimerActive() const { return m_timer.isActive(); }
  CDlgPrintNotes* Notes() const { return m_pNotes.get(); }
  CWndImg* Thumbnail(int index) const { return m_thumbs[static_cast<std::size_t>(index)]; }
  QWidget* MapFrame() const { return m_frameMap; }
  const std::string& MapSnapshot() const { return m_strMapPic; }
  bool HasImage() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void InitSheet();
  void InitSinglePicture();
  void CreateNotes();
  // Shows the notes panel over the sheet, once the sheet is on the screen.
  void ShowNotes();
  void PlaceBesideNotes();
  void CentreOnScreen();
  void DeleteFiles();
  std::string BmpOf(int index) const { return m_arrPictures[static_cast<std::size_t>(index)] + ".bmp"; }
  std::string JpegOf(int index) const { return m_arrPictures[static_cast<std::size_t>(index)] + ".jpg"; }

  QLabel* m_textSpeed;
  QLabel* m_textDriver;
  QWidget* m_frameMap;
  QLabel* m_textNote;
  QPushButton* m_btnCentre;
  std::vector<std::string> m_arrPictures;
  std::string m_strMapPic;
  CGMap m_map;
  QString m_strVehicleName;
  QString m_strLongitude;
  QString m_strLatitude;
  QString m_strSpeed;
  int m_nSector = 0;
  std::unique_ptr<CDlgPrintNotes> m_pNotes;
  std::array<CWndImg*, kThumbnails> m_thumbs{};
  bool m_bPlaced = false;
  QPoint m_ptPlaced;
  CPrintWnd* m_pPrintWnd = nullptr;
  int m_nSelected = 0;
  _tagBRINNGPSInfo_S m_gps{};
  SYSTEMTIME m_time{};
  TerminalInfo m_terminalInfo{};
  QString m_strDriver;
  TerminalStatus m_status{};
  int m_nMode;
  std::unique_ptr<CLumbra> m_image;

  QTimer m_timer;
  bool destroyed_ = false;
  QPoint dragOffset_;  // mode 1: from the window's corner to the press
  // Last, so it goes first.
  MessageReceiver receiver_;
};
