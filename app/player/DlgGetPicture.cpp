/*
 * Shows recorded pictures in one of two modes: a sheet with thumbnails, a map and a notes window
 * beside it, or a single picture shrunk to the screen and dragged by its surface. The pictures
 * must be given before DoModal, which sets up the mode and then runs the dialog. On the sheet a
 * thumbnail click arrives as a message and passes the picture on to the notes, while a timer waits
 * for the map to load before placing the vehicle. Printing photographs the map into a temporary
 * file that the page drawing reads back. The sheet deletes its picture files when it is destroyed.
 */
#include "player/DlgGetPicture.h"

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "base/FileUtil.h"
#include "compat/Format.h"
#include "lumbra/Lumbra.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/Playback.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "shell/WindowBmp.h"
#include "ui/CxButton.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// The interval at which OnMapTimer asks whether the map has loaded.
constexpr int kMapTimerMs = 500;
constexpr int kFirstThumbnailId = 100;
// Template 151 in pixels.
constexpr QSize kTemplateSize(620, 780);

// The error_code overload reports an unreadable path as no file instead of throwing.
bool IsFile(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

void RemoveFile(const std::string& path) {
  if (!path.empty()) std::remove(path.c_str());
}

// The whole screen, used for shrinking and centring; Desktop below leaves out the area that panels
// and docks take. Both fall back to 1024 x 768 without a screen.
QSize ScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize(1024, 768);
}

QRect Desktop() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

// Text placed by its top-left corner, as the platform writes it.
void TextOut(QPainter* dc, int x, int y, const QString& text) { dc->drawText(x, y + dc->fontMetrics().ascent(), text); }

}  // namespace

// --- Arithmetic ---

SheetGrid CDlgGetPicture::GridFor(int pictures) {
  // Zero pictures still give one cell, so GridCells does not divide by 0. Counts are rounded up to
  // a full grid: five pictures get six cells, the last one blank, and seven or more get nine.
  if (pictures <= 2) return {1, std::max(pictures, 1)};
  if (pictures <= 4) return {2, 2};
  if (pictures <= 6) return {2, 3};
  return {3, 3};
}

// Gives the cells row by row, so a cell's index is its picture's index. The gap is taken from the
// left and top of every cell but the first, and the last column and row absorb the rounding. A
// width of 601 from x 0 in three columns with gap 2 gives x 0, 202 and 402 with widths 200, 198
// and 199.
std::vector<QRect> CDlgGetPicture::GridCells(const QRect& grid, SheetGrid shape, int gap) {
  std::vector<QRect> cells;
  const int cw = grid.width() / shape.columns, ch = grid.height() / shape.rows;
  const int right = grid.x() + grid.width(), bottom = grid.y() + grid.height();
  for (int r = 0; r < shape.rows; ++r) {
    for (int c = 0; c < shape.columns; ++c) {
      const int x = grid.x() + c * cw + (c > 0 ? gap : 0);
      const int y = grid.y() + r * ch + (r > 0 ? gap : 0);
      const int w = c == shape.columns - 1 ? right - x : grid.x() + (c + 1) * cw - x;
      const int h = r == shape.rows - 1 ? bottom - y : grid.y() + (r + 1) * ch - y;
      cells.emplace_back(x, y, w, h);
    }
  }
  return cells;
}

// Takes a tenth off both sides until each is under 80% of the screen. On 1024 x 768 the limits are
// 819.2 and 614.4, so 620 x 780 goes through 558 x 702 and 502 x 631 to 451 x 567.
QSize CDlgGetPicture::ShrinkToScreen(QSize size, QSize screen) {
  // A size of 0 cannot shrink under the limit of an empty screen: stop there.
  while ((size.width() >= 0.8 * screen.width() || size.height() >= 0.8 * screen.height()) &&
         (size.width() > 0 || size.height() > 0))
    size = QSize(static_cast<int>(size.width() * 0.9), static_cast<int>(size.height() * 0.9));
  return size;
}

// --- Life ---

CDlgGetPicture::CDlgGetPicture(const SheetRecords& records, QWidget* parent, int mode)
    : QDialog(parent),
      m_textSpeed(PlainLabel(this)),
      m_textDriver(PlainLabel(this)),
      m_frameMap(new QWidget(this)),
      m_textNote(PlainLabel(this)),
      m_btnCentre(new QPushButton(this)),
      m_gps(records.gps),
      m_terminalInfo(records.terminal),
      m_status(records.status),
      m_nMode(mode),
      receiver_([this](Message& message) -> std::intptr_t {
        if (message.number == WM_THUMB_CLICK) OnThumbClick(static_cast<int>(message.wparam));
        return 0;
      }) {
  setObjectName(QStringLiteral("dlg_%1").arg(kTemplateGetPicture));
  m_textSpeed->setObjectName(QStringLiteral("ctl_%1").arg(kCtlSheetSpeed));
  m_textDriver->setObjectName(QStringLiteral("ctl_%1").arg(kCtlSheetDriver));
  m_frameMap->setObjectName(QStringLiteral("ctl_%1").arg(kCtlSheetMap));
  m_textNote->setObjectName(QStringLiteral("ctl_%1").arg(kCtlSheetNote));
  m_btnCentre->setObjectName(QStringLiteral("ctl_%1").arg(kCtlSheetCentre));
  // A push button in a QDialog is an auto-default one otherwise, and Enter could press it.
  m_btnCentre->setAutoDefault(false);
  connect(m_btnCentre, &QPushButton::clicked, this, [this] { CentreVehicle(); });
  connect(&m_timer, &QTimer::timeout, this, [this] { OnMapTimer(); });
  resize(kTemplateSize);
  // Created here so that InitSheet and PlaceBesideNotes can use m_pNotes without a check; in
  // single picture mode it stays null.
  if (m_nMode == kSheet) CreateNotes();
}

CDlgGetPicture::~CDlgGetPicture() {
  // Stopped first, so that no tick can reach the map while it is being freed. The map goes while
  // the frame it was opened in still exists, and the notes go before the files whose paths they
  // were given. A single picture's file is not deleted.
  m_timer.stop();
  if (m_nMode == kSheet) {
    if (m_map.m_hMap) ProgramSeams().map->MAP_FreeMap(m_map.m_hMap);
    m_map.m_hMap = nullptr;
    m_pNotes.reset();
    DeleteFiles();
  }
  for (CWndImg*& thumb : m_thumbs) {
    delete thumb;
    thumb = nullptr;
  }
  m_image.reset();
}

// Each base path stands for up to three files: the bitmap, the JPEG and the bare name. The map
// snapshot's name ends in ".bmp", so cutting four characters gives its bare name too.
void CDlgGetPicture::DeleteFiles() {
  for (const std::string& base : m_arrPictures) {
    RemoveFile(base + ".bmp");
    RemoveFile(base + ".jpg");
    // The name's reservation goes with its pictures.
    RemoveFile(base);
  }
  if (!m_strMapPic.empty()) {
    RemoveFile(m_strMapPic);
    RemoveFile(m_strMapPic.substr(0, m_strMapPic.size() - 4));
  }
}

void CDlgGetPicture::AddPictures(const std::vector<std::string>& basePaths) {
  m_arrPictures.insert(m_arrPictures.end(), basePaths.begin(), basePaths.end());
}

// Unlike AddPictures, which takes base paths without an extension, this takes a complete file
// path: InitSinglePicture loads it as it stands.
void CDlgGetPicture::SetPicture(const std::string& path) { m_arrPictures = {path}; }

void CDlgGetPicture::CreateNotes() {
  m_pNotes = std::make_unique<CDlgPrintNotes>();
  // A window of its own, owned by the sheet: the sheet's modality leaves it usable.
  m_pNotes->setParent(this, m_pNotes->windowFlags() | Qt::Window);
  m_pNotes->SetOwner(this);
}

// The set-up runs before exec, so the window already has its final size and place when it appears.
// With a parent the modality is limited to the parent's windows.
int CDlgGetPicture::DoModal() {
  OnInitDialog();
  if (parentWidget()) setWindowModality(Qt::WindowModal);
  return exec();
}

void CDlgGetPicture::OnInitDialog() {
  if (m_nMode == kSinglePicture)
    InitSinglePicture();
  else
    InitSheet();
}

// --- The sheet ---

void CDlgGetPicture::InitSheet() {
  CSetting& settings = *CSetting::Instance();
  const MapInfo mapInfo = settings.GetMapInfo();
  // Without a playback object m_time keeps the value it had.
  if (CKestraer* playback = CKestraer::Instance()) m_time = playback->GetPositionTime();
  m_nSector = CGMap::Sector(static_cast<std::uint16_t>(m_gps.course));
  const VehicleNames names = ReadVehicleNames(m_terminalInfo);
  m_strDriver = names.driver;
  m_strVehicleName = names.vehicle;

  // The speed is worded only when the record yields coordinates. The division is an integer one,
  // so a stored 605 is passed on as 60.
  if (m_map.CoordinateTexts(m_gps, &m_strLongitude, &m_strLatitude))
    m_strSpeed = CGMap::SpeedText(static_cast<std::uint16_t>(m_gps.speed) / 10, m_gps.speedUnit);
  // Without a position the map opens where the map window was last centred.
  const bool located = !m_strLongitude.isEmpty() && !m_strLatitude.isEmpty();
  m_map.InitMap(mapInfo.mapType, m_frameMap,
                located ? m_strLongitude : QString::fromStdString(mapInfo.longitude),
                located ? m_strLatitude : QString::fromStdString(mapInfo.latitude));
  // The map loads in its own time; the vehicle can be drawn only once OnMapTimer finds it ready.
  m_timer.start(kMapTimerMs);

  setWindowTitle(Text(kTextSheetTitle));
  m_btnCentre->setText(Text(kTextSheetCentre));
  m_textNote->setText(Text(kTextSheetNote));
  m_textSpeed->setText(Text(kTextMapSpeed) + " " + m_strSpeed);
  m_textDriver->setText(Text(kTextMapDriver) + m_strDriver);
  for (QLabel* label : {m_textSpeed, m_textDriver, m_textNote}) label->adjustSize();
  m_btnCentre->adjustSize();

  m_pPrintWnd = new CPrintWnd(this, this);
  // All thumbnails are created, even those without a picture, because LayoutSheet goes through the
  // whole array. One whose bitmap is missing simply gets no file.
  for (int i = 0; i < kThumbnails; ++i) {
    auto* thumb = new CWndImg(this, kFirstThumbnailId + i);
    thumb->m_nItem = i;
    thumb->m_hClick = receiver_.Handle();
    thumb->m_nClickMsg = static_cast<int>(WM_THUMB_CLICK);
    if (i < static_cast<int>(m_arrPictures.size()) && IsFile(BmpOf(i))) thumb->m_strFile = BmpOf(i);
    thumb->setVisible(i < static_cast<int>(m_arrPictures.size()));
    m_thumbs[static_cast<std::size_t>(i)] = thumb;
  }

  // The order matters: PlaceBesideNotes may narrow the sheet to half the desktop, and LayoutSheet
  // reads the width and height that result.
  resize(ShrinkToScreen(size(), ScreenSize()));
  CentreOnScreen();
  PlaceBesideNotes();
  LayoutSheet();

  m_nSelected = 0;
  if (!m_arrPictures.empty()) m_pNotes->SetPicture(BmpOf(0));
}

// A window manager keeps a window above the one it belongs to only when that one was there first: a
// panel shown before the sheet ends up under the main window, which the sheet brings up with it.
void CDlgGetPicture::ShowNotes() {
  // The call comes from a queued timer, and the sheet may have been hidden again by then.
  if (!m_pNotes || !isVisible()) return;
  m_pNotes->show();
  m_pNotes->raise();
}

void CDlgGetPicture::CentreOnScreen() {
  const QRect screen(QPoint(0, 0), ScreenSize());
  move(screen.center() - QPoint(width() / 2, height() / 2));
}

// Treats the sheet and the notes as one block of two equal windows and centres it. For a 620 x 780
// sheet on a 1920 x 1080 desktop, left is (1920 - 1240) / 2 = 340 and top is 150, so the notes
// start at x 960.
void CDlgGetPicture::PlaceBesideNotes() {
  const QRect desktop = Desktop();
  const QSize pair(std::min(width(), desktop.width() / 2), height());
  resize(pair);
  const int left = desktop.x() + (desktop.width() - 2 * pair.width()) / 2;
  const int top = desktop.y() + (desktop.height() - pair.height()) / 2;
  move(left, top);
  m_pNotes->resize(pair);
  m_pNotes->move(left + pair.width(), top);
  m_pNotes->SetPosLocked(1);
  // From here on the pair stays where it was put (where a window manager lets it).
  m_bPlaced = true;
  m_ptPlaced = pos();
  setFixedSize(pair);
}

void CDlgGetPicture::LayoutSheet() {
  // m_pPrintWnd is created in InitSheet, so a null one means that the sheet has not been set up
  // yet.
  if (m_nMode != kSheet || !m_pPrintWnd) return;
  const int l = 0, t = 0, r = width(), b = height();
  m_textDriver->move(l + 10, t + 30);
  m_textSpeed->move(l + (r - l) / 2, t + 30);
  const QSize button = m_btnCentre->size();
  m_btnCentre->move(r - 10 - button.width(), b - 30 - button.height());
  m_textNote->move(l + 10, b - 30 - m_textNote->height());

  const int pictures = std::min(static_cast<int>(m_arrPictures.size()), kThumbnails);
  const SheetGrid shape = GridFor(pictures);
  const int w = (r - 10) - (l + 10);
  const int top = m_textDriver->height() + t + 40;
  const int height = static_cast<int>(w / static_cast<double>(shape.columns) * 120 / 352) * shape.columns;
  const QRect grid(l + 10, top, w, height);
  const std::vector<QRect> cells = GridCells(grid, shape, 2);
  // A thumbnail is shown for every cell, also for the blank ones that complete the grid; those
  // beyond the grid are hidden.
  for (int i = 0; i < kThumbnails; ++i) {
    CWndImg* thumb = m_thumbs[static_cast<std::size_t>(i)];
    if (i < static_cast<int>(cells.size())) {
      thumb->setGeometry(cells[static_cast<std::size_t>(i)]);
      thumb->show();
    } else {
      thumb->hide();
    }
  }
  const int mapTop = grid.y() + grid.height() + 10;
  const int mapBottom = m_btnCentre->y() - 30;
  // In a low window the thumbnails may leave no room; the map then gets height 0, not a negative
  // one.
  m_frameMap->setGeometry(l + 10, mapTop, w, std::max(mapBottom - mapTop, 0));
  if (m_map.m_hMap) ProgramSeams().map->MAP_MoveWnd(m_map.m_hMap);
}

void CDlgGetPicture::OnMapTimer() {
  MapLayer& map = *ProgramSeams().map;
  if (!m_map.m_hMap) {
    m_timer.stop();
    return;
  }
  // Zero means loaded; any other answer leaves the timer running for the next try. After that the
  // vehicle is placed once and the timer stops, also when there is no position to show.
  if (map.MAP_IsLoadComplete(m_map.m_hMap) != 0) return;
  if (!m_strLongitude.isEmpty() && !m_strLatitude.isEmpty()) {
    m_map.UpdateVehicle(m_strLongitude, m_strLatitude, m_gps, m_strVehicleName, m_strSpeed, m_nSector, m_status,
                        m_time, m_strDriver);
    map.MAP_SetCenter(m_map.m_hMap, MapText(m_strLongitude), MapText(m_strLatitude), 0, 0);
  }
  m_timer.stop();
}

void CDlgGetPicture::CentreVehicle() {
  if (m_map.m_hMap && !m_strLongitude.isEmpty() && !m_strLatitude.isEmpty())
    ProgramSeams().map->MAP_SetCenter(m_map.m_hMap, MapText(m_strLongitude), MapText(m_strLatitude), 0, 0);
}

void CDlgGetPicture::OnThumbClick(int index) {
  // Blank cells are thumbnails too, so an index without a picture behind it can arrive here and
  // must leave the selection alone.
  if (index < 0 || index >= static_cast<int>(m_arrPictures.size())) return;
  m_nSelected = index;
  if (m_pNotes) m_pNotes->SetPicture(BmpOf(index));
}

// --- Print and Save As ---

void CDlgGetPicture::Print() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  // The page drawing cannot paint the live map, so it reads this snapshot of the frame. If no
  // temporary name can be made, m_strMapPic becomes empty and the page is printed without a map.
  const std::string snapshot = MakeTempFileName("Tamblin", ".bmp");
  if (!snapshot.empty()) SaveWindowToBmp(snapshot, m_frameMap);
  if (!m_strMapPic.empty()) {
    RemoveFile(m_strMapPic);
    RemoveFile(m_strMapPic.substr(0, m_strMapPic.size() - 4));
  }
  m_strMapPic = snapshot;
  // Restored before PrintPages, so that the wait cursor does not cover the printing itself.
  QApplication::restoreOverrideCursor();
  if (m_pPrintWnd) m_pPrintWnd->PrintPages();
}

void CDlgGetPicture::DrawPrintPage(const QRect& page, int pageNumber, QPainter* dc, double xScale, double yScale) {
  if (!dc) return;
  // Page 1 is the sheet; any other page number is drawn from the notes.
  if (pageNumber != 1) {
    ::DrawPrintPage(dc, xScale, yScale, page, m_pNotes.get());
    return;
  }
  // Everything is placed in printer pixels, as the notes page is.
  const int x0 = static_cast<int>(78 * xScale);
  const int d = static_cast<int>(10 * yScale);
  int y = static_cast<int>(60 * yScale);
  // The title drawing works on the same painter, so the font is kept and put back for the lines
  // below. It also gets y by address, and everything further down is placed from the value it
  // leaves there.
  const QFont font = dc->font();
  DrawPrintTitle(Text(kTextSheetTitle), xScale, page, &y, dc);
  dc->setFont(font);
  TextOut(dc, x0, y + 2 * d, m_textDriver->text());
  TextOut(dc, page.width() / 2, y + 2 * d, m_textSpeed->text());

  const int pictures = std::min(static_cast<int>(m_arrPictures.size()), kThumbnails);
  const SheetGrid shape = GridFor(pictures);
  const int top = y + 2 * d + static_cast<int>(yScale * m_textDriver->height()) + d;
  // The margin x0 is left free on both sides; the + 1 is there because QRect::right() is one less
  // than the true edge. With a page of 2400 from x 0 and xScale 3, x0 is 234 and the width 1932.
  // In three columns a cell is 644 wide and 644 * 240 / 352 = 439 high, so three rows take 1317.
  const int width = (page.right() + 1 - x0) - (page.left() + x0);
  const int height = static_cast<int>(width / static_cast<double>(shape.columns) * 240 / 352) * shape.rows;
  const QRect grid(page.left() + x0, top, width, height);
  const std::vector<QRect> cells = GridCells(grid, shape, 2 * static_cast<int>(xScale));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Declared inside the loop, so each picture is released before the next one is loaded. A cell
    // without a readable picture is filled with black.
    CLumbra picture;
    const int index = static_cast<int>(i);
    if (index < pictures && IsFile(BmpOf(index))) picture.LoadFileA(BmpOf(index).c_str());
    if (picture.HasPic())
      DrawLumbraImage(dc, &picture, cells[i]);
    else
      dc->fillRect(cells[i], Qt::black);
  }
  const int mapTop = grid.y() + grid.height() + d;
  CLumbra map;
  if (IsFile(m_strMapPic)) map.LoadFileA(m_strMapPic.c_str());
  if (map.HasPic())
    DrawLumbraImage(dc, &map, QRect(grid.x(), mapTop, width, static_cast<int>(yScale * m_frameMap->height())));
}

void CDlgGetPicture::SaveAs() {
  // m_nSelected is 0 even for an empty sheet, so the upper bound has to be checked as well.
  if (m_nSelected < 0 || m_nSelected >= static_cast<int>(m_arrPictures.size())) return;
  const QDateTime now = QDateTime::currentDateTime();
  const QDate date = now.date();
  const QTime time = now.time();
  // The time is written with hyphens because some file systems refuse colons. The last number
  // counts from 1: the second picture ends in "_2".
  const std::string name = compat::Format("%04d-%02d-%02d %02d-%02d-%02d_%d", date.year(), date.month(), date.day(),
                                          time.hour(), time.minute(), time.second(), m_nSelected + 1);
  const std::string chosen = ProgramSeams().fileChooser->SaveFile(
      this, name, QStringLiteral("JPG File (*.jpg);;BMP File(*.bmp)"), QStringLiteral("jpg"));
  if (chosen.empty()) return;
  std::string extension = std::filesystem::path(chosen).extension().string();
  // Only A to Z are lowered, whatever the locale, so ".JPG" and ".jpg" choose the same source.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  // Nothing is converted: the extension picks which of the picture's two stored files is copied.
  std::string source;
  if (extension == ".jpg" || extension == ".jpeg")
    source = JpegOf(m_nSelected);
  else if (extension == ".bmp")
    source = BmpOf(m_nSelected);
  // The copy takes the chosen name only once it is whole: a full disk keeps a file that was there. A name of
  // no picture type is refused as a full disk is, never dropped unsaid.
  if (source.empty() || !CopyFileWhole(source.c_str(), chosen.c_str(), false))
    ShowMessageTipById(kTextExportFailed, kTipNotice, this);
}

void CDlgGetPicture::Close() { close(); }

// --- Single picture ---

void CDlgGetPicture::InitSinglePicture() {
  // The constructor creates the sheet's controls in both modes, so they have to be hidden here.
  for (QWidget* control :
       std::initializer_list<QWidget*>{m_textSpeed, m_textDriver, m_frameMap, m_textNote, m_btnCentre})
    control->hide();
  if (m_arrPictures.empty()) return;
  auto image = std::make_unique<CLumbra>();
  // The image is kept only after it has loaded. Otherwise m_image stays null, HasImage returns
  // false and the dialog opens at its template size.
  if (!image->LoadFileA(m_arrPictures.front().c_str()) || !image->HasPic()) return;
  m_image = std::move(image);
  resize(ShrinkToScreen(QSize(static_cast<int>(m_image->GetWidth()), static_cast<int>(m_image->GetHeight())),
                        ScreenSize()));
  CentreOnScreen();
}

bool CDlgGetPicture::HasImage() const { return m_image && m_image->HasPic(); }

// --- Events ---

void CDlgGetPicture::paintEvent(QPaintEvent* event) {
  if (m_nMode != kSinglePicture || !m_image) {
    QDialog::paintEvent(event);
    return;
  }
  QPainter painter(this);
  DrawLumbraImage(&painter, m_image.get(), rect());
}

void CDlgGetPicture::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Before the pair is placed, sizes are only passing ones; InitSheet does the layout itself once
  // they are final.
  if (m_bPlaced) LayoutSheet();
}

void CDlgGetPicture::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  // Puts a moved sheet back beside its notes. The move causes another event, but by then the
  // position matches and the exchange ends.
  if (m_bPlaced && pos() != m_ptPlaced) move(m_ptPlaced);
}

void CDlgGetPicture::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The sheet's window is shown after this event: the panel follows from the loop.
  if (m_pNotes) QTimer::singleShot(0, this, [this] { ShowNotes(); });
}

void CDlgGetPicture::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    // Enter is swallowed, since QDialog would press a default button or pass it on; Escape goes
    // through close() instead of QDialog's reject.
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      return;
    case Qt::Key_Escape:
      event->accept();
      close();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

// Keeps the distance from the frame's corner to the pointer; mouseMoveEvent subtracts it again.
// Pressed at (500, 400) with the frame at (300, 250) it is (200, 150), so a pointer at (520, 430)
// moves the frame to (320, 280).
void CDlgGetPicture::mousePressEvent(QMouseEvent* event) {
  // The single picture is dragged by its picture, as by a caption.
  if (m_nMode == kSinglePicture && event->button() == Qt::LeftButton)
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  QDialog::mousePressEvent(event);
}

void CDlgGetPicture::mouseMoveEvent(QMouseEvent* event) {
  if (m_nMode == kSinglePicture && (event->buttons() & Qt::LeftButton))
    move(event->globalPosition().toPoint() - dragOffset_);
  QDialog::mouseMoveEvent(event);
}
