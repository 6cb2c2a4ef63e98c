// Printing the snapshot sheet: the notes panel (CDlgPrintNotes) with its note field, picture preview
// and Print and Save-as buttons; the notes page it prints (DrawPrintPage, DrawPrintTitle); and the
// print job (CPrintWnd), which runs the print dialog and has its owner draw the two pages. A QPainter
// stands where a device context stands; on the printer, everything is drawn in printer pixels.
#pragma once

#include <QDialog>
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "compat/Platform.h"

class CWndImg;
class QPainter;
class QPlainTextEdit;
class QPushButton;

// What the window that embeds the notes panel and prints (the snapshot viewer) offers the panel and
// the print job.
class PrintOwner {
 public:
  virtual ~PrintOwner() = default;
  // The panel's Print, after it collected the note lines.
  virtual void Print() = 0;
  // The panel's Save as.
  virtual void SaveAs() = 0;
  // A request to close the owner (the panel's close or Escape). The panel is still in use during the
  // call: the owner destroys it later, never inside this call.
  virtual void Close() = 0;
  // The page renderer: draws page 1 itself and calls DrawPrintPage for page 2. `page` is the
  // printable area in printer pixels; the scales are printer DPI / screen DPI.
  virtual void DrawPrintPage(const QRect& page, int pageNumber, QPainter* dc, double xScale, double yScale) = 0;
};

class CDlgPrintNotes : public QDialog {
 public:
  // The longest line the note field hands over.
  static constexpr int kMaxLineLength = 259;

  struct Layout {
    QRect preview;
    QRect note;
    QRect print;
    QRect saveAs;
  };
  // Where the controls go in the client rectangle for buttons of the given size: the preview and the
  // note field client width - 20 wide, the preview w x 240 / 352 high (as a double, truncated), the
  // field down to 30 pixels above the buttons, the buttons 30 pixels from the bottom right and apart.
  static Layout LayoutControls(const RECT& client, QSize button);

  // A top-level panel without a parent; the owner sets itself with SetOwner.
  CDlgPrintNotes();

  void SetOwner(PrintOwner* owner) { m_pOwner = owner; }
  // While non-zero the panel keeps the position it had when locked; its size can still change.
  void SetPosLocked(int locked);
  // An existing file becomes the preview's picture; in every case the path becomes the print picture.
  void SetPicture(const std::string& path);
  // The note field's lines (paragraphs), in order, each cut to kMaxLineLength characters.
  void CollectNoteLines();

  QPushButton* m_btnPrint;
  QPlainTextEdit* m_editNote;
  std::vector<QString> m_arrNotes;
  PrintOwner* m_pOwner = nullptr;
  int m_nPosLocked = 0;  // set through SetPosLocked, which keeps the position with it
  CWndImg* m_wndImg;
  std::string m_strPrintPic;
  QPushButton* m_btnSaveAs;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPoint m_ptLocked;
};

// The notes page: the title 20502 centred, the print picture across the page width (nothing where it
// does not load, or where the preview has no width yet) and the note lines below it.
void DrawPrintPage(QPainter* dc, double xScale, double yScale, const QRect& page, const CDlgPrintNotes* panel);
// The text centred on the page in Arial of 80 pixels at *y, which then moves down by the text height.
void DrawPrintTitle(const QString& text, double xScale, const QRect& page, int* y, QPainter* dc);

// The print job's window: hidden, it runs the print dialog and the job, and has its owner draw the
// pages.
class CPrintWnd : public QWidget {
 public:
  CPrintWnd(QWidget* parent, PrintOwner* owner);

  // Prints pages 1 and 2 through the printing seam: true when the job ended well; false for a
  // cancelled dialog, a printer that cannot begin and a failing page change, all without a message.
  bool PrintPages();

  QFont m_fontPrint;
  int m_nVertRes = 0;
  int m_nHorzRes = 0;
  int m_nPrinterDpiX = 0;
  int m_nPrinterDpiY = 0;
  int m_nScreenDpiX = 0;
  int m_nScreenDpiY = 0;
  PrintOwner* m_pOwner;
};
