/*
 * Lets the user add notes to a picture and prints the result as a two-page job. The panel shows
 * the picture above a note editor and passes its print, save and close actions to an owner object,
 * while the print window runs the print dialog, opens the job and asks its own owner to draw each
 * page. The notes page is drawn from the panel's stored picture path and collected lines, not from
 * the live editor, so both must be set before it is drawn. Offsets on it are screen pixels
 * multiplied by the printer-to-screen resolution ratio.
 */
#include "shell/Printing.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTextBlock>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "lumbra/Lumbra.h"
#include "shell/Controls.h"
#include "shell/Seams.h"
#include "shell/TextIds.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

// The size is in pixels of the target device, so a font made here covers the same number of dots
// whatever the printer's resolution.
QFont PageFont(const char* family, int pixels) {
  QFont font(QString::fromLatin1(family));
  font.setPixelSize(pixels);
  font.setWeight(QFont::Normal);
  return font;
}

// Text placed by its top-left corner, as the platform writes it.
void TextOut(QPainter* dc, int x, int y, const QString& text) { dc->drawText(x, y + dc->fontMetrics().ascent(), text); }

}  // namespace

// --- CDlgPrintNotes ---

CDlgPrintNotes::Layout CDlgPrintNotes::LayoutControls(const RECT& client, QSize button) {
  // A 667 x 741 client with 75 x 23 buttons gives w = 647 and h = 441. The note then starts at 501
  // and is 157 high, ending at 658, 30 above the buttons' top at 688. Print starts at x = 582 and
  // Save as at 477.
  const int bw = button.width();
  const int bh = button.height();
  const int w = client.right - client.left - 20;
  // The product with the double nearest 15/22, truncated: w = 22 gives 14.
  const int h = static_cast<int>(w * (15.0 / 22.0));
  Layout layout;
  layout.preview = QRect(client.left + 10, client.top + 30, w, h);
  const int noteTop = client.top + 30 + h + 30;
  layout.note = QRect(client.left + 10, noteTop, w, client.bottom - bh - 60 - noteTop);
  layout.print = QRect(client.right - 10 - bw, client.bottom - 30 - bh, bw, bh);
  layout.saveAs = QRect(layout.print.left() - 30 - bw, layout.print.top(), bw, bh);
  return layout;
}

// Template 152 (445 x 456 dialog units) in pixels.
CDlgPrintNotes::CDlgPrintNotes() : QDialog(nullptr) {
  setObjectName(QStringLiteral("dlg_152"));
  // Qt holds back the resize event of a hidden widget until it is shown, so resizeEvent first runs
  // when the controls exist and the buttons have their final size.
  resize(667, 741);
  m_btnPrint = new QPushButton(this);
  m_btnPrint->setObjectName(QStringLiteral("ctl_1076"));
  m_editNote = new QPlainTextEdit(this);
  m_editNote->setObjectName(QStringLiteral("ctl_1075"));
  m_wndImg = new CWndImg(this, 101);
  m_wndImg->setGeometry(QRect());  // laid out with the panel's first size
  m_btnSaveAs = new QPushButton(this);
  m_btnSaveAs->setObjectName(QStringLiteral("ctl_1077"));
  setWindowTitle(Text(kTextPrintNotesTitle));
  m_btnPrint->setText(Text(kTextPrintNotesPrint));
  m_btnSaveAs->setText(Text(kTextPrintNotesSaveAs));
  // Both of one size: 75 pixels wide, or as wide as the longer caption needs.
  const int buttonWidth = std::max({75, WholeTextWidth(m_btnPrint), WholeTextWidth(m_btnSaveAs)});
  for (QPushButton* button : {m_btnPrint, m_btnSaveAs}) button->resize(buttonWidth, 23);
  connect(m_btnPrint, &QPushButton::clicked, this, [this] {
    // The page is drawn from m_arrNotes, so the editor's text has to be copied there before the
    // owner prints.
    CollectNoteLines();
    if (m_pOwner) m_pOwner->Print();
  });
  connect(m_btnSaveAs, &QPushButton::clicked, this, [this] {
    if (m_pOwner) m_pOwner->SaveAs();
  });
}

void CDlgPrintNotes::SetPosLocked(int locked) {
  // The lock holds the position the panel has at this call; moveEvent puts it back there while the
  // flag is nonzero.
  m_nPosLocked = locked;
  m_ptLocked = pos();
}

void CDlgPrintNotes::SetPicture(const std::string& path) {
  std::error_code error;
  // With the error code passed in, a failing file check counts as no file instead of throwing.
  if (!path.empty() && std::filesystem::is_regular_file(path, error)) {
    m_wndImg->m_strFile = path;
    m_wndImg->update();
    update();
  }
  m_strPrintPic = path;
}

void CDlgPrintNotes::CollectNoteLines() {
  m_arrNotes.clear();
  // One entry per paragraph: a line wrapped on screen stays whole, and an empty one is kept as an
  // empty string, so blank lines still take up space on the page.
  for (QTextBlock block = m_editNote->document()->begin(); block.isValid(); block = block.next()) {
    QString line = block.text().left(kMaxLineLength);
    // A cut through a surrogate pair would leave half a character.
    if (!line.isEmpty() && line.back().isHighSurrogate()) line.chop(1);
    m_arrNotes.push_back(line);
  }
}

void CDlgPrintNotes::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Only an Enter no control took reaches the panel; it must not press a button.
      event->accept();
      return;
    case Qt::Key_Escape:
      if (m_pOwner) m_pOwner->Close();
      break;
    default:
      break;
  }
  QDialog::keyPressEvent(event);
}

void CDlgPrintNotes::closeEvent(QCloseEvent* event) {
  if (!m_pOwner) {
    QDialog::closeEvent(event);
    return;
  }
  // The owner closes the pair and destroys the panel.
  event->ignore();
  m_pOwner->Close();
}

void CDlgPrintNotes::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // The move back raises another move event, and the position comparison ends that recursion.
  if (m_nPosLocked && pos() != m_ptLocked) move(m_ptLocked);
}

void CDlgPrintNotes::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // The layout hands the buttons back at the size they came in with, so repeated resizing only
  // moves them.
  const Layout layout = LayoutControls(RECT{0, 0, width(), height()}, m_btnPrint->size());
  m_wndImg->setGeometry(layout.preview);
  m_editNote->setGeometry(layout.note);
  m_btnPrint->setGeometry(layout.print);
  m_btnSaveAs->setGeometry(layout.saveAs);
}

// --- The notes page ---

void DrawPrintTitle(const QString& text, double /*xScale*/, const QRect& page, int* y, QPainter* dc) {
  dc->setFont(PageFont("Arial", 80));
  const QFontMetrics metrics = dc->fontMetrics();
  // Centres the text: on a page 4800 wide starting at 0, a title 1000 wide starts at 1900.
  const int x = page.left() + page.width() / 2 - metrics.horizontalAdvance(text) / 2;
  TextOut(dc, x, *y, text);
  *y += metrics.height();
}

void DrawPrintPage(QPainter* dc, double xScale, double yScale, const QRect& page, const CDlgPrintNotes* panel) {
  if (!dc || !panel) return;
  // At a scale of 6.25 (600 dpi over 96) the title starts 375 below the page top, and the gap is
  // 62.
  int y = page.top() + static_cast<int>(yScale * 60);
  const int gap = static_cast<int>(yScale * 10);
  DrawPrintTitle(Text(kTextPrintNotesTitle), xScale, page, &y, dc);
  y += 2 * gap;

  // Across the page width at the preview's ratio; a preview without width has no ratio to keep.
  int pictureBottom = y;
  const int previewWidth = panel->m_wndImg->width();
  if (previewWidth > 0) {
    // The multiplication is done in 64 bits before dividing, which keeps precision and avoids
    // overflow. A 647 x 441 preview on a page 4800 wide gives a height of 3271.
    const std::int64_t height = std::int64_t{panel->m_wndImg->height()} * page.width() / previewWidth;
    pictureBottom = y + static_cast<int>(height);
    CLumbra picture;
    picture.LoadFileA(panel->m_strPrintPic.c_str());
    DrawLumbraImage(dc, &picture, QRect(page.left(), y, page.width(), pictureBottom - y));
  }

  dc->setFont(PageFont("Arial", 50));
  y = pictureBottom + gap;
  const int x = static_cast<int>(xScale * 78);
  const int step = static_cast<int>(yScale * 24);
  for (const QString& line : panel->m_arrNotes) {
    TextOut(dc, x, y, line);
    y += step;
  }
}

// --- CPrintWnd ---

CPrintWnd::CPrintWnd(QWidget* parent, PrintOwner* owner) : QWidget(parent), m_pOwner(owner) {
  setObjectName(QStringLiteral("ctl_200"));
  hide();
}

bool CPrintWnd::PrintPages() {
  PrintDialogSeam* dialog = ProgramSeams().printDialog;
  if (!dialog || !m_pOwner) return false;
  // A null printer means there is nothing to print on, and the job ends before any painter is
  // opened.
  const std::unique_ptr<QPrinter> printer = dialog->RunPrintDialog(parentWidget() ? window() : nullptr);
  if (!printer) return false;
  printer->setDocName(QStringLiteral("Print"));
  QPainter dc;
  if (!dc.begin(printer.get())) {
    printer->abort();
    return false;
  }

  m_nPrinterDpiX = printer->logicalDpiX();
  m_nPrinterDpiY = printer->logicalDpiY();
  // The fallback to 96 also keeps the divisions below from dividing by zero.
  m_nScreenDpiX = m_nScreenDpiY = GetScreenDpi() > 0 ? GetScreenDpi() : 96;
  const double xScale = static_cast<double>(m_nPrinterDpiX) / m_nScreenDpiX;
  const double yScale = static_cast<double>(m_nPrinterDpiY) / m_nScreenDpiY;
  // The scale is cut to a whole number first, so 6.25 gives a font of 54 pixels.
  m_fontPrint = PageFont("Times New Roman", 9 * static_cast<int>(xScale));
  m_nHorzRes = printer->width();
  m_nVertRes = printer->height();
  const QRect page(0, 0, m_nHorzRes, m_nVertRes);

  bool done = true;
  for (int number = 1; number <= 2; ++number) {
    // Beginning the painter already opened the first page, so a new one is requested only before
    // the second.
    if (number > 1 && !printer->newPage()) {
      done = false;
      break;
    }
    // Each page starts in the print font, the renderer's own settings do not carry over.
    dc.save();
    dc.setFont(m_fontPrint);
    m_pOwner->DrawPrintPage(page, number, &dc, xScale, yScale);
    dc.restore();
  }
  // The abort comes before the painter ends, because ending it would complete the job.
  if (!done) printer->abort();
  dc.end();
  return done;
}
