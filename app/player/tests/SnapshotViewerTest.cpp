// The snapshot viewer offscreen, over the map view with a recording map table, a scripted save chooser
// and a PDF printer: the sheet's grid, its texts and names, the map's vehicle, thumbnails, Save As, the
// printed first page, keys, the files it leaves, and the single-picture mode.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "FakePanes.h"
#include "PlayerTestKit.h"
#include "PrintFakes.h"
#include "player/DlgGetPicture.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "testsupport/FileTraps.h"
#include "testsupport/RunProgram.h"
#include "ui/Language.h"

namespace {

using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A snapshot as the engine leaves it: "<base>.jpg" and "<base>.bmp" of one colour.
std::string Snapshot(QColor colour, bool withBmp = true) {
  const std::string base = MakeTempFileName("player", "");
  QImage picture(352, 288, QImage::Format_RGB888);
  picture.fill(colour);
  EXPECT_TRUE(picture.save(QString::fromStdString(base + ".jpg"), "JPG"));
  if (withBmp) EXPECT_TRUE(picture.save(QString::fromStdString(base + ".bmp"), "BMP"));
  return base;
}

// The save chooser: answers with its path and keeps what it was offered.
struct SaveChooser : FileChooserSeam {
  std::string OpenFile(QWidget*, const QStringList&) override { return {}; }
  std::string SaveFile(QWidget*, const std::string& name, const QString& filter, const QString& suffix) override {
    offered = name;
    offeredFilter = filter.toStdString() + " " + suffix.toStdString();
    return answer;
  }
  std::string answer, offered, offeredFilter;
};

class SnapshotViewerTest : public ::testing::Test {
 protected:
  SnapshotViewerTest() {
    ProgramSeams().map = &map;
    ProgramSeams().fileChooser = &chooser;
    ProgramSeams().printDialog = &printer;
  }
  std::unique_ptr<CDlgGetPicture> Sheet(const std::vector<std::string>& pictures) {
    const SheetRecords records{host.gps, host.terminal, host.status};
    auto sheet = std::make_unique<CDlgGetPicture>(records, nullptr, CDlgGetPicture::kSheet);
    sheet->AddPictures(pictures);
    sheet->OnInitDialog();
    return sheet;
  }
  static QLabel* Label(CDlgGetPicture& sheet, int id) {
    return sheet.findChild<QLabel*>(QStringLiteral("ctl_%1").arg(id));
  }
  void ValidGps(int course) {
    host.gps.valid = 1;
    host.gps.longitude = 113.5;
    host.gps.latitude = 22.25;
    host.gps.speed = 6050;  // hundredths
    host.gps.speedUnit = BRINN_SPEED_KMH;
    host.gps.course = course;
  }

  apptest::ScopedPlayerProgram program;
  apptest::ScopedEngine engine_;
  apptest::RecordingMapLayer map;
  SaveChooser chooser;
  apptest::PdfPrintDialog printer;
  apptest::PaneLog log;
  apptest::FakePaneHost host{log};
};

TEST(SnapshotSheetGridTest, RowsColumnsAndCells) {
  const std::pair<int, SheetGrid> grids[] = {{1, {1, 1}}, {2, {1, 2}}, {3, {2, 2}}, {4, {2, 2}}, {5, {2, 3}},
                                             {6, {2, 3}}, {7, {3, 3}}, {9, {3, 3}}};
  for (const auto& [n, grid] : grids) {
    EXPECT_EQ(CDlgGetPicture::GridFor(n).rows, grid.rows) << n;
    EXPECT_EQ(CDlgGetPicture::GridFor(n).columns, grid.columns) << n;
  }
  // 2 pixels off all but the first column and row; the last ones take what remains.
  const QRect grid(10, 60, 601, 205);
  EXPECT_EQ(CDlgGetPicture::GridCells(grid, {1, 1}, 2), std::vector<QRect>{grid});
  EXPECT_EQ(CDlgGetPicture::GridCells(grid, {1, 2}, 2),
            (std::vector<QRect>{{10, 60, 300, 205}, {312, 60, 299, 205}}));
  EXPECT_EQ(CDlgGetPicture::GridCells(grid, {2, 3}, 2),
            (std::vector<QRect>{{10, 60, 200, 102}, {212, 60, 198, 102}, {412, 60, 199, 102},
                                {10, 164, 200, 101}, {212, 164, 198, 101}, {412, 164, 199, 101}}));

  // The 0.8 / 0.9 rule.
  EXPECT_EQ(CDlgGetPicture::ShrinkToScreen({1000, 700}, {1280, 800}), QSize(900, 630));
  EXPECT_EQ(CDlgGetPicture::ShrinkToScreen({1600, 1000}, {1280, 800}), QSize(944, 590));
  EXPECT_EQ(CDlgGetPicture::ShrinkToScreen({400, 300}, {1280, 800}), QSize(400, 300));
}

TEST_F(SnapshotViewerTest, SheetLaysOutTheThumbnailsAndTheMapUnderTheTexts) {
  std::vector<std::string> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(Snapshot(Qt::red));
  auto sheet = Sheet(pictures);
  apptest::ExpectPlainLabels(*sheet);
  const int w = sheet->width() - 20;
  const int top = Label(*sheet, kCtlSheetDriver)->height() + 40;
  const int height = static_cast<int>(w / 3.0 * 120 / 352) * 3;  // each column's width at 352:120, times the 3 columns
  const std::vector<QRect> cells = CDlgGetPicture::GridCells(QRect(10, top, w, height), {2, 3}, 2);
  for (int i = 0; i < CDlgGetPicture::kThumbnails; ++i) {
    CWndImg* thumb = sheet->Thumbnail(i);
    EXPECT_EQ(thumb->objectName(), QStringLiteral("ctl_%1").arg(100 + i));
    EXPECT_EQ(thumb->isVisibleTo(sheet.get()), i < 6) << i;  // the sixth cell shows empty
    if (i < 6) EXPECT_EQ(thumb->geometry(), cells[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(thumb->m_strFile, i < 5 ? pictures[static_cast<std::size_t>(i)] + ".bmp" : "") << i;
  }
  const QPushButton* centre = sheet->findChild<QPushButton*>(QStringLiteral("ctl_%1").arg(kCtlSheetCentre));
  EXPECT_EQ(centre->geometry().right() + 1, sheet->width() - 10);
  EXPECT_EQ(centre->geometry().bottom() + 1, sheet->height() - 30);
  EXPECT_EQ(sheet->MapFrame()->geometry(), QRect(10, top + height + 10, w, centre->y() - 30 - (top + height + 10)));
  EXPECT_EQ(Label(*sheet, kCtlSheetSpeed)->pos(), QPoint(sheet->width() / 2, 30));
  EXPECT_EQ(sheet->windowTitle(), CLanguage::GetInstance()->GetString(kTextSheetTitle));
  // The notes panel stands beside the sheet with the same size and shows the first picture.
  CDlgPrintNotes* notes = sheet->Notes();
  EXPECT_EQ(notes->size(), sheet->size());
  EXPECT_EQ(notes->pos(), sheet->pos() + QPoint(sheet->width(), 0));
  EXPECT_LE(sheet->width(), QGuiApplication::primaryScreen()->availableGeometry().width() / 2);
  EXPECT_EQ(notes->m_strPrintPic, pictures[0] + ".bmp");
}

TEST_F(SnapshotViewerTest, WithoutAValidGpsRecordNoSpeedAndNoVehicle) {
  auto sheet = Sheet({});
  EXPECT_EQ(sheet->SpeedText(), "");
  EXPECT_EQ(Label(*sheet, kCtlSheetSpeed)->text(), CLanguage::GetInstance()->GetString(kTextMapSpeed) + " ");
  ASSERT_TRUE(sheet->MapTimerActive());
  sheet->OnMapTimer();
  EXPECT_FALSE(sheet->MapTimerActive());
  EXPECT_EQ(map.Calls("MAP_InsertVehicle"), Calls{});
  EXPECT_EQ(map.Calls("MAP_UpdateVehicle"), Calls{});
  map.calls.clear();
  sheet->CentreVehicle();
  EXPECT_EQ(map.Calls("MAP_SetCenter"), Calls{});
}

TEST_F(SnapshotViewerTest, TheVehicleAppearsOnceTheMapHasLoaded) {
  ValidGps(100);
  host.terminal.driverName[0] = 'L', host.terminal.driverName[1] = 'i';
  auto sheet = Sheet({});
  ASSERT_EQ(map.Calls("MAP_InitMap").size(), 1u);
  EXPECT_EQ(map.Calls("MAP_InitMap")[0].rfind("MAP_InitMap(0,113.5000000,22.2500000,", 0), 0u);
  EXPECT_EQ(sheet->SpeedText(), "60.5 km/h");
  EXPECT_EQ(sheet->Sector(), 2);
  map.calls.clear();
  map.loadCompleteResult = 1;
  sheet->OnMapTimer();
  EXPECT_TRUE(sheet->MapTimerActive());
  EXPECT_EQ(map.Calls("MAP_UpdateVehicle"), Calls{});
  map.loadCompleteResult = 0;
  ASSERT_TRUE(apptest::RunUntil([&] { return !sheet->MapTimerActive(); }, 3000));
  EXPECT_EQ(map.Calls("MAP_UpdateVehicle"), Calls{"MAP_UpdateVehicle(0,113.5000000,22.2500000,2,60.5 km/h)"});
  EXPECT_EQ(map.Calls("MAP_SetCenter"), Calls{"MAP_SetCenter(113.5000000,22.2500000)"});
  EXPECT_NE(map.lastPopup.find("Li"), std::string::npos);
  map.calls.clear();
  sheet->findChild<QPushButton*>(QStringLiteral("ctl_%1").arg(kCtlSheetCentre))->click();
  EXPECT_EQ(map.calls, Calls{"MAP_SetCenter(113.5000000,22.2500000)"});

  // The sector of a course: ((course + 22) / 45) AND 7.
  for (auto [course, sector] : {std::pair{0, 0}, {22, 0}, {23, 1}, {337, 7}, {338, 0}, {359, 0}}) {
    ValidGps(course);
    EXPECT_EQ(Sheet({})->Sector(), sector) << course;
  }
}

TEST_F(SnapshotViewerTest, NamesAreReadWithinTheirFields) {
  // A driver's name of 30 bytes without a zero, followed by the watermark flag; a GBK vehicle name.
  std::memset(host.terminal.driverName, 'A', sizeof host.terminal.driverName);
  reinterpret_cast<char*>(&host.terminal)[90] = 'Z';
  const char gbk[] = "\xD5\xC5\xC8\xFD";  // two characters in GBK
  std::memcpy(host.terminal.vehicleName, gbk, 4);
  auto sheet = Sheet({});
  EXPECT_EQ(sheet->DriverName(), QString(30, 'A'));
  EXPECT_EQ(sheet->VehicleName(), QString::fromUtf8("\xE5\xBC\xA0\xE4\xB8\x89"));
  EXPECT_EQ(Label(*sheet, kCtlSheetDriver)->text(),
            CLanguage::GetInstance()->GetString(kTextMapDriver) + QString(30, 'A'));
}

TEST_F(SnapshotViewerTest, ThumbnailClicksSaveAsAndTheFilesItLeaves) {
  const std::vector<std::string> pictures = {Snapshot(Qt::red), Snapshot(Qt::blue)};
  auto sheet = Sheet(pictures);
  CWndImg* second = sheet->Thumbnail(1);
  QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(second->mapToGlobal(QPoint(5, 5))),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(second, &click);
  apptest::DrainQueue();
  EXPECT_EQ(sheet->Selected(), 1);
  EXPECT_EQ(sheet->Notes()->m_wndImg->m_strFile, pictures[1] + ".bmp");
  sheet->OnThumbClick(5);  // no such picture
  EXPECT_EQ(sheet->Selected(), 1);

  const apptest::TempDir out;
  apptest::ScriptedTips tips;
  ProgramSeams().messageBox = &tips;
  struct Case {
    const char* name;
    std::string source;  // empty: nothing is copied, and the user is told
  };
  for (const Case& c : {Case{"a.JPG", pictures[1] + ".jpg"}, Case{"b.bmp", pictures[1] + ".bmp"},
                        Case{"c.jpeg", pictures[1] + ".jpg"}, Case{"d.png", ""}}) {
    tips.shown.clear();
    chooser.answer = out.Path() + c.name;
    sheet->Notes()->m_btnSaveAs->click();
    if (c.source.empty()) {
      EXPECT_FALSE(fs::exists(chooser.answer)) << c.name;
      EXPECT_EQ(tips.shown, Calls{"0 " + CLanguage::GetInstance()->GetString(kTextExportFailed).toStdString()});
    } else {
      EXPECT_EQ(Slurp(chooser.answer), Slurp(c.source)) << c.name;
      EXPECT_TRUE(tips.shown.empty()) << c.name;
    }
  }
  EXPECT_EQ(chooser.offered.substr(chooser.offered.size() - 2), "_2");
  EXPECT_EQ(chooser.offeredFilter, "JPG File (*.jpg);;BMP File(*.bmp) jpg");

  // Print: the map snapshot, then two pages.
  printer.output = out.Path() + "sheet.pdf";
  sheet->Notes()->m_btnPrint->click();
  const std::string mapShot = sheet->MapSnapshot();
  EXPECT_EQ(fs::path(mapShot).filename().string().rfind("Tamblin", 0), 0u) << mapShot;
  EXPECT_TRUE(fs::exists(mapShot));
  std::string info;
  ASSERT_EQ(testsupport::RunProgram({"pdfinfo", printer.output}, &info), 0);
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;

  sheet.reset();
  for (const std::string& base : pictures)
    for (const char* extension : {"", ".jpg", ".bmp"}) EXPECT_FALSE(fs::exists(base + extension)) << base << extension;
  EXPECT_FALSE(fs::exists(mapShot));
}

TEST_F(SnapshotViewerTest, ASaveAsTheDiskCannotHoldKeepsTheOldFileAndSaysSo) {
  const std::vector<std::string> pictures = {Snapshot(Qt::red)};
  auto sheet = Sheet(pictures);
  apptest::ScriptedTips tips;
  ProgramSeams().messageBox = &tips;
  const apptest::TempDir out;
  chooser.answer = out.Path() + "kept.bmp";
  { std::ofstream(chooser.answer) << "an earlier picture"; }
  {
    // Far less than the 352 x 288 picture.
    const testsupport::ScopedFileSizeLimit limit(4096);
    sheet->Notes()->m_btnSaveAs->click();
  }
  EXPECT_EQ(Slurp(chooser.answer), "an earlier picture");
  EXPECT_EQ(std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator()), 1);
  EXPECT_EQ(tips.shown, Calls{"0 " + CLanguage::GetInstance()->GetString(kTextExportFailed).toStdString()});
}

// A person at the platform's save dialog: once it shows, goes to `folder`, picks the type at `typeRow` of
// "Files of type" with the arrow keys, then types each name into the name field, which has the keyboard
// focus, and presses Enter.
class SaveDialogAnswer : public QObject {
 public:
  SaveDialogAnswer(std::string folder, int typeRow, QStringList names)
      : folder_(std::move(folder)), typeRow_(typeRow), names_(std::move(names)) {
    qApp->installEventFilter(this);
  }
  ~SaveDialogAnswer() override { qApp->removeEventFilter(this); }
  bool answered = false;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = qobject_cast<QFileDialog*>(watched);
    if (dialog && event->type() == QEvent::Show && !answered) {
      answered = true;
      // Once the dialog's own showing is over, from its loop.
      QTimer::singleShot(0, dialog, [this, dialog] { Answer(dialog); });
    }
    return false;
  }

 private:
  void Answer(QFileDialog* dialog) {
    dialog->setDirectory(QString::fromStdString(folder_));
    auto* types = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (!types || !name) {
      ADD_FAILURE() << "not the dialog a person sees";
      dialog->reject();
      return;
    }
    while (types->currentIndex() < typeRow_) QTest::keyClick(types, Qt::Key_Down);
    while (types->currentIndex() > typeRow_) QTest::keyClick(types, Qt::Key_Up);
    // A field the person types into has the focus, and a field with the focus keeps its text against the
    // dialog's own changes.
    dialog->activateWindow();
    name->setFocus();
    if (!QTest::qWaitForWindowActive(dialog) || !name->hasFocus()) {
      ADD_FAILURE() << "the name field has no focus";
      dialog->reject();
      return;
    }
    for (const QString& typed : names_) {
      if (!dialog->isVisible()) {
        ADD_FAILURE() << "the dialog closed before \"" << typed.toStdString() << "\" was typed";
        return;
      }
      name->clear();
      QTest::keyClicks(name, typed);
      QTest::keyClick(name, Qt::Key_Return);
    }
    if (dialog->isVisible()) {
      ADD_FAILURE() << "Enter left the dialog open";
      dialog->reject();
    }
  }

  std::string folder_;
  int typeRow_;
  QStringList names_;
};

// Save As through the platform's save dialog, confirmed with Enter in the name field: a typed extension that
// names a picture type stands, any other name takes the one of the type chosen in "Files of type" after it,
// and the file holds the picture in the format its name gives. A folder typed first opens.
TEST_F(SnapshotViewerTest, SaveAsWritesTheTypeChosenInTheDialog) {
  const std::vector<std::string> pictures = {Snapshot(Qt::red)};
  auto sheet = Sheet(pictures);
  ProgramSeams().fileChooser = DesktopSeams().fileChooser;
  // A failure would be said in a message tip: kept, not shown modal.
  apptest::ScriptedTips tips;
  ProgramSeams().messageBox = &tips;
  const apptest::TempDir out;
  struct Case {
    int typeRow;  // 0 "JPG File (*.jpg)", 1 "BMP File(*.bmp)"
    QStringList typed;
    const char* written;  // below the case's folder
    const char* picture;  // the snapshot's file it holds
  } cases[] = {
      {0, {"snap"}, "snap.jpg", ".jpg"},
      {0, {"snap.jpg"}, "snap.jpg", ".jpg"},
      {0, {"snap.bmp"}, "snap.bmp", ".bmp"},
      {1, {"snap"}, "snap.bmp", ".bmp"},
      {1, {"snap.jpg"}, "snap.jpg", ".jpg"},
      {1, {"snap.bmp"}, "snap.bmp", ".bmp"},
      {0, {"snap.JPG"}, "snap.JPG", ".jpg"},
      {1, {"snap.jpeg"}, "snap.jpeg", ".jpg"},
      // A dot inside the name gives no picture type: the chosen type's extension follows it.
      {0, {"front.cam"}, "front.cam.jpg", ".jpg"},
      {1, {"truck 12.5 km"}, "truck 12.5 km.bmp", ".bmp"},
      {0, {"snap."}, "snap.jpg", ".jpg"},
      // A folder typed opens, whether or not a dot is in its name.
      {0, {"shots.v1", "snap"}, "shots.v1/snap.jpg", ".jpg"},
      {1, {"shots", "snap"}, "shots/snap.bmp", ".bmp"},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string folder = out.Path() + std::to_string(row++) + "/";
    for (const char* sub : {"shots.v1", "shots"}) fs::create_directories(folder + sub);
    const std::string trace = std::string(c.typeRow ? "BMP" : "JPG") + " chosen, \"" +
                              c.typed.join(QStringLiteral("\", \"")).toStdString() + "\" typed";
    SaveDialogAnswer person(folder, c.typeRow, c.typed);
    sheet->Notes()->m_btnSaveAs->click();
    ASSERT_TRUE(person.answered) << trace;
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_regular_file()) written.push_back(fs::relative(entry.path(), folder).string());
    EXPECT_EQ(written, std::vector<std::string>{c.written}) << trace;
    EXPECT_EQ(tips.shown, Calls{}) << trace;
    tips.shown.clear();
    EXPECT_TRUE(Slurp(folder + c.written) == Slurp(pictures[0] + c.picture)) << trace << ": not the " << c.picture
                                                                              << " picture";
  }
}

TEST_F(SnapshotViewerTest, PageOneDrawsAMissingPictureAsABlackCell) {
  auto sheet = Sheet({Snapshot(Qt::red), Snapshot(Qt::white, false)});
  QImage page(2000, 2800, QImage::Format_RGB32);
  page.fill(Qt::white);
  {
    QPainter painter(&page);
    sheet->DrawPrintPage(page.rect(), 1, &painter, 2.0, 2.0);
  }
  // One row of two cells from x 156 to 1844 (the margin is 78 x 2): red, then black for the missing one.
  auto red = [](QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60; };
  int y = 0;
  while (y < page.height() && !red(page.pixel(300, y))) ++y;
  ASSERT_LT(y, page.height()) << "no red cell";
  EXPECT_EQ(page.pixel(1500, y + 20), qRgb(0, 0, 0));
  EXPECT_EQ(page.pixel(1500, y - 20), qRgb(255, 255, 255));
}

// The notes panel belongs to the sheet (its window manager keeps it with the sheet and above it) and shows
// only once the sheet is on the screen: a panel shown first would end up under the main window.
TEST_F(SnapshotViewerTest, NotesPanelShowsAfterTheSheetAndBelongsToIt) {
  auto sheet = Sheet({Snapshot(Qt::red)});
  CDlgPrintNotes* notes = sheet->Notes();
  EXPECT_FALSE(notes->isVisible());
  sheet->show();
  EXPECT_FALSE(notes->isVisible());
  QCoreApplication::processEvents();
  ASSERT_TRUE(notes->isVisible());
  EXPECT_TRUE(notes->isWindow());
  ASSERT_NE(notes->windowHandle(), nullptr);
  EXPECT_EQ(notes->windowHandle()->transientParent(), sheet->windowHandle());
  EXPECT_EQ(notes->pos(), sheet->pos() + QPoint(sheet->width(), 0));
  sheet->close();
  sheet.reset();
}

TEST_F(SnapshotViewerTest, EscapeClosesAndEnterDoesNot) {
  auto sheet = Sheet({Snapshot(Qt::red)});
  sheet->show();
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(sheet.get(), &enter);
  EXPECT_TRUE(sheet->isVisible());
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(sheet.get(), &escape);
  EXPECT_FALSE(sheet->isVisible());
}

TEST_F(SnapshotViewerTest, SinglePictureTakesTheImageSizeShrunkForTheScreen) {
  const apptest::TempDir dir;
  const std::string path = dir.Path() + "keys.jpg";
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  const QSize image(screen.width() + 100, screen.height() / 2);
  QImage picture(image, QImage::Format_RGB888);
  picture.fill(Qt::green);
  ASSERT_TRUE(picture.save(QString::fromStdString(path), "JPG"));
  CDlgGetPicture viewer(SheetRecords{}, nullptr, CDlgGetPicture::kSinglePicture);
  viewer.SetPicture(path);
  viewer.OnInitDialog();
  EXPECT_TRUE(viewer.HasImage());
  EXPECT_EQ(viewer.size(), CDlgGetPicture::ShrinkToScreen(image, screen));
  EXPECT_LT(viewer.width(), screen.width() * 8 / 10 + 1);
  EXPECT_FALSE(viewer.MapFrame()->isVisibleTo(&viewer));
  EXPECT_EQ(viewer.Notes(), nullptr);
  EXPECT_EQ(map.calls, Calls{});
  // The picture fills the window.
  const QImage shown = viewer.grab().toImage();
  EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)).green(), 255);
  // Closing leaves the shown file where it is.
  viewer.close();
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
