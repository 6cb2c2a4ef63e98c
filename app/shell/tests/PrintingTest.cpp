// Printing: the notes panel driven like a user, and print jobs into PDF files that poppler's tools
// read back (pages, text, word boxes and a raster of the notes page).
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QRegularExpression>

#include <memory>
#include <string>
#include <vector>

#include "AppTestKit.h"
#include "PrintFakes.h"
#include "shell/Controls.h"
#include "shell/Printing.h"
#include "shell/TextIds.h"
#include "testsupport/RunProgram.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

using apptest::PdfPrintDialog;
using apptest::RunUntil;
using testsupport::RunProgram;

// FakeOwner draws this on page 1, and the two-page test looks for it in that page's text. Hyphens
// and no spaces keep it one word for pdftotext.
constexpr char kMarker[] = "PAGE-ONE-MARKER";

// The snapshot viewer's part: it writes a marker on page 1 and has the panel draw page 2.
struct FakeOwner : PrintOwner {
  void Print() override { calls.push_back("Print"); }
  void SaveAs() override { calls.push_back("SaveAs"); }
  void Close() override { calls.push_back("Close"); }
  // Expects panel to be set, as any page number other than 1 goes on to the panel's own drawing.
  // The rectangle and scales are overwritten by each call, so after a job they are those of the
  // last page drawn.
  void DrawPrintPage(const QRect& rect, int number, QPainter* dc, double sx, double sy) override {
    calls.push_back("Page " + std::to_string(number));
    page = rect;
    xScale = sx;
    yScale = sy;
    if (number == 1) {
      // Taken before anything is drawn, so this is the font the painter was handed over with, not
      // one chosen here.
      font = dc->font();
      dc->drawText(rect.left() + 500, rect.top() + 500, QString::fromLatin1(kMarker));
    } else {
      ::DrawPrintPage(dc, sx, sy, rect, panel);
    }
  }

  CDlgPrintNotes* panel = nullptr;
  std::vector<std::string> calls;
  QRect page;
  double xScale = 0;
  double yScale = 0;
  QFont font;
};

// Keeps the texts instead of showing them, so that a test can assert that nothing was reported.
// MessageTip answers 1 at once through the comma operator, as push_back itself returns nothing.
struct ScriptedTips : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { shown.push_back(text.toStdString()); }
  int MessageTip(QWidget*, const QString& text, int) override { return shown.push_back(text.toStdString()), 1; }
  std::vector<std::string> shown;
};

struct Word {
  double xMin, yMin, xMax, yMax;
  std::string text;
};

// The words of one page with their boxes in points, as pdftotext -bbox gives them.
std::vector<Word> PageWords(const std::string& pdf, int page) {
  std::string html;
  const std::string number = std::to_string(page);
  // The same number for -f and -l limits the output to one page, and the final "-" sends it to
  // standard output, where RunProgram picks it up.
  EXPECT_EQ(RunProgram({"pdftotext", "-bbox", "-f", number, "-l", number, pdf, "-"}, &html), 0);
  std::vector<Word> words;
  // Static, so the pattern is compiled once. The text group ends at the next "<" and HTML entities
  // stay undecoded, so a word holding an ampersand would not compare equal to its plain form.
  static const QRegularExpression word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  for (auto it = word.globalMatch(QString::fromStdString(html)); it.hasNext();) {
    const auto m = it.next();
    words.push_back({m.captured(1).toDouble(), m.captured(2).toDouble(), m.captured(3).toDouble(),
                     m.captured(4).toDouble(), m.captured(5).toStdString()});
  }
  return words;
}

// Gives the first match, or null when the word is not on the page. The pointer goes into the
// caller's vector, so that vector must outlive it and stay unchanged; callers assert the result
// before they dereference it.
const Word* Find(const std::vector<Word>& words, const std::string& text) {
  for (const Word& w : words) {
    if (w.text == text) return &w;
  }
  return nullptr;
}

std::string PageText(const std::string& pdf, int page) {
  std::string text;
  const std::string number = std::to_string(page);
  EXPECT_EQ(RunProgram({"pdftotext", "-layout", "-f", number, "-l", number, pdf, "-"}, &text), 0);
  return text;
}

// White paper fails on green and blue, dark text fails on red. The margins around pure 255, 0, 0
// leave room for small colour shifts in the raster.
bool IsPictureRed(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) < 60 && qBlue(pixel) < 60; }

// The English texts for the test's span; made before any panel takes its texts.
struct EnglishTexts {
  EnglishTexts() { CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini"); }
  ~EnglishTexts() { CLanguage::ReleaseInstance(); }
};

// Members are built in the order they are declared and destroyed in reverse: the English texts are
// loaded before the panel is made and released after it is gone. Moving texts_ below panel would
// break both.
class PrintingTest : public ::testing::Test {
 protected:
  PrintingTest() {
    // A fixed screen resolution makes the print scale independent of the machine: 600 printer dots
    // over 96 screen dots is the 6.25 the two-page test expects.
    SetScreenDpi(96);
    ProgramSeams().printDialog = &dialog;
    ProgramSeams().messageBox = &tips;
    dialog.output = dir.Path() + "out.pdf";
    owner.panel = &panel;
    panel.SetOwner(&owner);
  }

  // A red picture in a panel whose preview is 352 x 239, with three note lines.
  void PreparePanel(const std::string& picture) {
    QImage red(176, 120, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    ASSERT_TRUE(red.save(QString::fromStdString(dir.Path() + "red.bmp"), "BMP"));
    panel.resize(372, 700);
    panel.show();
    // The preview is the panel's width less 20, so 372 gives 352. The height checked next, 239,
    // goes into the expected picture height on paper, so the layout has to be settled before a
    // test prints.
    ASSERT_TRUE(RunUntil([&] { return panel.m_wndImg->width() == 352; }));
    ASSERT_EQ(panel.m_wndImg->height(), 239);
    panel.SetPicture(picture);
    panel.m_editNote->setPlainText("first-note\nsecond-note\nthird-note");
    panel.CollectNoteLines();
  }

  EnglishTexts texts_;
  apptest::TempDir dir;
  apptest::ScopedSeams seams_;
  PdfPrintDialog dialog;
  ScriptedTips tips;
  CDlgPrintNotes panel;
  FakeOwner owner;
};

TEST(PrintNotesLayout, ControlsFollowTheClientRectangle) {
  struct Case {
    // RECT holds edges while QRect holds a corner and a size: {5, 7, 377, 400} is a client area
    // 372 wide and 393 high.
    RECT client;
    QRect preview, note, print, saveAs;
  } cases[] = {
      // the template's own size
      {{0, 0, 667, 741}, {10, 30, 647, 441}, {10, 501, 647, 157}, {582, 688, 75, 23}, {477, 688, 75, 23}},
      // a client rectangle away from the origin moves everything; w = 352 gives 239, as 352 x the
      // double nearest 15/22 lies just below 240
      {{5, 7, 377, 400}, {15, 37, 352, 239}, {15, 306, 352, 11}, {292, 347, 75, 23}, {187, 347, 75, 23}},
      // and likewise 22 gives 14
      {{0, 0, 42, 300}, {10, 30, 22, 14}, {10, 74, 22, 143}, {-43, 247, 75, 23}, {-148, 247, 75, 23}},
  };
  for (const Case& c : cases) {
    // The first case traced: preview width 667 - 20 = 647, height 647 x 15/22 = 441, note top 30 +
    // 441 + 30 = 501. The buttons sit at 741 - 53 = 688 and the note ends 30 above them, so it is
    // 157 high. Print starts at 667 - 10 - 75 = 582, Save As 105 further left. Nothing is clamped:
    // in the 42 wide client both buttons get a negative x.
    const CDlgPrintNotes::Layout layout = CDlgPrintNotes::LayoutControls(c.client, QSize(75, 23));
    EXPECT_EQ(layout.preview, c.preview) << c.client.right;
    EXPECT_EQ(layout.note, c.note) << c.client.right;
    EXPECT_EQ(layout.print, c.print) << c.client.right;
    EXPECT_EQ(layout.saveAs, c.saveAs) << c.client.right;
  }
}

TEST_F(PrintingTest, ThePanelCarriesItsTextsAndHandsButtonsToItsOwner) {
  EXPECT_EQ(panel.windowTitle(), Text(kTextPrintNotesTitle));
  EXPECT_EQ(panel.m_btnPrint->text(), Text(kTextPrintNotesPrint));
  EXPECT_EQ(panel.m_btnSaveAs->text(), Text(kTextPrintNotesSaveAs));
  for (const char* name : {"ctl_1075", "ctl_1076", "ctl_1077", "ctl_101"}) {
    EXPECT_NE(panel.findChild<QWidget*>(name), nullptr) << name;
  }

  // Print takes the lines first, each cut to 259 characters.
  panel.m_editNote->setPlainText(QString("one\n") + QString(300, 'x') + "\n\nlast");
  panel.m_btnPrint->click();
  // The blank line keeps its place as an empty string, so the lines below it do not move up on
  // paper.
  EXPECT_EQ(panel.m_arrNotes, (std::vector<QString>{"one", QString(259, 'x'), "", "last"}));
  panel.m_btnSaveAs->click();
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"Print", "SaveAs"}));
}

TEST_F(PrintingTest, EnterStaysInTheNoteFieldAndEscapeOrCloseCloseTheOwner) {
  panel.show();
  panel.m_editNote->setPlainText("a");
  panel.m_editNote->moveCursor(QTextCursor::End);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  // Sent straight to the field, so the test depends neither on keyboard focus nor on the window
  // system.
  QApplication::sendEvent(panel.m_editNote, &enter);
  EXPECT_EQ(panel.m_editNote->toPlainText(), "a\n");

  // On the panel itself, Enter presses no button, and the panel stays.
  panel.m_btnPrint->setDefault(true);
  QKeyEvent enterOnPanel(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(&panel, &enterOnPanel);
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_TRUE(panel.isVisible());

  // Escape goes to the note field, not to the panel, so this also covers the key's way from the
  // child to the owner.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(panel.m_editNote, &escape);
  EXPECT_EQ(owner.calls, std::vector<std::string>{"Close"});

  // The panel's own close asks the owner, which destroys the panel when it goes.
  panel.show();
  // A false result means the widget refused the close event. FakeOwner just notes the call and
  // destroys nothing, which is why the panel must still be visible afterwards.
  EXPECT_FALSE(panel.close());
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"Close", "Close"}));
  EXPECT_TRUE(panel.isVisible());
}

TEST_F(PrintingTest, ALockedPanelKeepsItsPlaceButNotItsSize) {
  panel.show();
  panel.move(100, 120);
  // The lock holds the panel where it stands, so the first move must have taken effect before
  // SetPosLocked is called.
  ASSERT_TRUE(RunUntil([&] { return panel.pos() == QPoint(100, 120); }));
  panel.SetPosLocked(1);
  panel.move(300, 320);
  panel.resize(500, 600);
  // Works off whatever the move and the resize queued, so the checks see the final state and not
  // one in between.
  apptest::DrainQueue();
  EXPECT_EQ(panel.pos(), QPoint(100, 120));
  EXPECT_EQ(panel.size(), QSize(500, 600));
  // The controls followed the new size.
  EXPECT_EQ(panel.m_wndImg->width(), 480);

  panel.SetPosLocked(0);
  panel.move(300, 320);
  EXPECT_TRUE(RunUntil([&] { return panel.pos() == QPoint(300, 320); }));
}

TEST_F(PrintingTest, AMissingPictureIsOnlyThePrintPicture) {
  const std::string missing = dir.Path() + "gone.bmp";
  panel.SetPicture(missing);
  // The path is kept for printing even though no such file exists; the preview gets no file name
  // in that case.
  EXPECT_EQ(panel.m_strPrintPic, missing);
  EXPECT_TRUE(panel.m_wndImg->m_strFile.empty());

  const std::string picture = dir.Path() + "there.bmp";
  // The content is no bitmap on purpose: for the preview to take the name, it is enough that the
  // file exists.
  apptest::WriteFile(picture, "any bytes");
  panel.SetPicture(picture);
  EXPECT_EQ(panel.m_strPrintPic, picture);
  EXPECT_EQ(panel.m_wndImg->m_strFile, picture);
}

// The notes page as poppler reads it, with the picture and with one that cannot be loaded: the title,
// the picture across the page width in the rows the page's arithmetic gives, and the lines below it.
TEST_F(PrintingTest, TwoPagesPrintWithTheNotesPageBelowThePicture) {
  const std::string pdf = dialog.output;
  // Both runs expect the same text at the same positions: a picture that fails to load still takes
  // up its full height. Only the raster check at the end differs.
  for (const bool pictureLoads : {true, false}) {
    SCOPED_TRACE(pictureLoads ? "picture" : "missing picture");
    PreparePanel(dir.Path() + (pictureLoads ? "red.bmp" : "gone.bmp"));
    owner.calls.clear();
    ASSERT_TRUE(CPrintWnd(&panel, &owner).PrintPages());
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"Page 1", "Page 2"}));
    EXPECT_DOUBLE_EQ(owner.xScale, 6.25);
    EXPECT_DOUBLE_EQ(owner.yScale, 6.25);
    EXPECT_EQ(owner.font.family(), "Times New Roman");
    // The font takes the scale cut to a whole number; the full 6.25 would give 56 pixels.
    EXPECT_EQ(owner.font.pixelSize(), 54);  // 9 x 6

    std::string info;
    ASSERT_EQ(RunProgram({"pdfinfo", pdf}, &info), 0);
    EXPECT_TRUE(QString::fromStdString(info).contains(QRegularExpression("Pages: +2\n"))) << info;
    EXPECT_TRUE(QString::fromStdString(info).contains(QRegularExpression("Title: +Print\n"))) << info;
    std::string fonts;
    // Liberation Serif is the usual substitute for Times New Roman, so the machine running this
    // needs the Liberation fonts installed.
    ASSERT_EQ(RunProgram({"pdffonts", pdf}, &fonts), 0);
    EXPECT_NE(fonts.find("LiberationSerif"), std::string::npos) << fonts;
    EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;

    EXPECT_NE(PageText(pdf, 1).find(kMarker), std::string::npos);
    const std::string text = PageText(pdf, 2);
    // The pattern is anchored at both ends, so any further text on the page, such as a stray
    // marker or a repeated line, fails it too.
    EXPECT_TRUE(QString::fromStdString(text).contains(QRegularExpression(
        "^\\s*" + Text(kTextPrintNotesTitle) + "\\s+first-note\\s+second-note\\s+third-note\\s*$")))
        << text;

    // In points: 600 printer pixels are 72 points; the page's printable area starts at 36, 36.
    const double pt = 72.0 / 600;
    const std::vector<Word> words = PageWords(pdf, 2);
    const Word* title = Find(words, Text(kTextPrintNotesTitle).toStdString());
    const Word* lines[] = {Find(words, "first-note"), Find(words, "second-note"), Find(words, "third-note")};
    ASSERT_TRUE(title && lines[0] && lines[1] && lines[2]);
    // 375 printer pixels are 45 points, which puts the top of the title at 81.
    EXPECT_NEAR(title->yMin, 36 + 375 * pt, 1.5);
    EXPECT_NEAR((title->xMin + title->xMax) / 2, 36 + owner.page.width() / 2 * pt, 1.5);
    EXPECT_NEAR(lines[1]->yMin - lines[0]->yMin, 18.0, 0.05);  // 24 x 6.25 = 150 printer pixels
    EXPECT_NEAR(lines[2]->yMin - lines[1]->yMin, 18.0, 0.05);
    EXPECT_NEAR(lines[0]->xMin, 36 + 487 * pt, 1.5);

    // The picture from the title's foot + 2 x 62 down by 239 x page width / 352 pixels, the first
    // line 62 below it: at 50 dpi one raster pixel is 1.44 points.
    const double pictureTop = title->yMax + 124 * pt;
    // The division is in whole numbers and comes before the conversion to points. A page width of
    // 4400 would give 239 x 4400 / 352 = 2988 pixels, or 358.56 points.
    const double pictureBottom = pictureTop + (239 * owner.page.width() / 352) * pt;
    EXPECT_NEAR(lines[0]->yMin, pictureBottom + 62 * pt, 1.5);
    ASSERT_EQ(RunProgram({"pdftoppm", "-r", "50", "-f", "2", "-l", "2", "-png", "-singlefile", pdf,
                          dir.Path() + "page2"}),
              0);
    const QImage raster(QString::fromStdString(dir.Path() + "page2.png"));
    ASSERT_FALSE(raster.isNull());
    const double px = 72.0 / 50;
    // 36 points are 25 raster pixels, so left is 26, one pixel inside the picture, and left - 2 is
    // 24, just outside it. The right edge is probed the same way, which keeps blended edge pixels
    // out of the checks.
    const int left = static_cast<int>(36 / px) + 1;
    const int right = static_cast<int>((36 + owner.page.width() * pt) / px) - 1;
    int first = -1, last = -1;
    for (int row = 0; row < raster.height(); ++row) {
      if (IsPictureRed(raster.pixel(raster.width() / 2, row))) {
        if (first < 0) first = row;
        last = row;
        EXPECT_TRUE(IsPictureRed(raster.pixel(left, row)) && IsPictureRed(raster.pixel(right, row))) << row;
        EXPECT_FALSE(IsPictureRed(raster.pixel(left - 2, row)) || IsPictureRed(raster.pixel(right + 2, row)))
            << row;
      }
    }
    if (pictureLoads) {
      EXPECT_NEAR(first * px, pictureTop, 1.5);
      // A row's lower edge is the upper edge of the next one, hence last + 1.
      EXPECT_NEAR((last + 1) * px, pictureBottom, 1.5);
    } else {
      EXPECT_EQ(first, -1) << "a picture that does not load leaves its area blank";
    }
  }
  EXPECT_TRUE(tips.shown.empty());
}

TEST_F(PrintingTest, APreviewWithoutWidthPrintsNoPicture) {
  PreparePanel(dir.Path() + "red.bmp");
  // Must come after PreparePanel, whose layout would set the width again. The picture's printed
  // height is divided by this width, so 0 is the case that has to be caught.
  panel.m_wndImg->resize(0, 240);
  ASSERT_TRUE(CPrintWnd(&panel, &owner).PrintPages());
  const std::vector<Word> words = PageWords(dialog.output, 2);
  // With no picture height, the first line follows the title's foot by 3 x 62 = 186 printer
  // pixels, or 22.32 points.
  const Word* title = Find(words, Text(kTextPrintNotesTitle).toStdString());
  const Word* line = Find(words, "first-note");
  ASSERT_TRUE(title && line);
  // Two gaps and one more, with no picture between.
  EXPECT_NEAR(line->yMin, title->yMax + 186 * 72.0 / 600, 1.5);
}

TEST_F(PrintingTest, AJobThatCannotGoOnEndsWithoutAMessage) {
  struct Case {
    const char* name;
    bool cancel;
    bool failPageChange;
    bool missingFolder;
    std::vector<std::string> pages;
  } cases[] = {
      {"cancelled", true, false, false, {}},
      {"printer cannot begin", false, false, true, {}},
      {"page change fails", false, true, false, {"Page 1"}},
  };
  PreparePanel(dir.Path() + "red.bmp");
  for (const Case& c : cases) {
    dialog.cancel = c.cancel;
    dialog.failPageChange = c.failPageChange;
    // QPrinter does not create folders, so a path into one that does not exist makes the job fail
    // at its start, before page 1 is drawn.
    dialog.output = dir.Path() + (c.missingFolder ? "missing/out.pdf" : "out.pdf");
    dialog.runs = 0;
    owner.calls.clear();
    EXPECT_FALSE(CPrintWnd(&panel, &owner).PrintPages()) << c.name;
    EXPECT_EQ(dialog.runs, 1) << c.name;
    // The failing page change comes between the pages: page 1 has been drawn by then, and page 2
    // must not be asked for.
    EXPECT_EQ(owner.calls, c.pages) << c.name;
  }
  EXPECT_TRUE(tips.shown.empty());
}

}  // namespace
