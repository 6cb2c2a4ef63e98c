// The program's message box: what each type answers to each way of closing it, where its buttons go,
// and what it draws.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QPushButton>

#include "AppTestKit.h"
#include "lumbra/Lumbra.h"
#include "shell/MsgTip.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/Theme.h"

namespace {

// Opens real message boxes, closes them in different ways and inspects their result, buttons and
// drawn pixels. Most tests build CDlgMsgTip directly and show it without a modal loop, so they can
// click and grab it in a straight line; the last one goes through the program's seams and has to
// answer from a timer, because that call blocks until the box ends. The fixture puts its own theme
// and fonts in place of the process-wide ones, and its destructor must put the old ones back.
constexpr int kStays = -1;  // the box is still open
// Neither mark can be mistaken for an answer: IDOK, IDCANCEL, IDYES and IDNO are 1, 2, 6 and 7.
constexpr int kNone = 0;    // the type has no such button

class MsgTipTest : public ::testing::Test {
 protected:
  MsgTipTest() : folders_(dir.Path(), true) {
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    CLumbra::SInitGuidPlus();
    // A red 40 x 40 picture in the default style's folder.
    QImage picture(40, 40, QImage::Format_ARGB32);
    // One flat colour that occurs nowhere else in the expected drawing lets a single pixel tell
    // whether the picture is there.
    picture.fill(Qt::red);
    std::filesystem::create_directories(dir.Path() + "Theme/Default");
    picture.save(QString::fromStdString(dir.Path() + "Theme/Default/msg_tip.png"));
    theme_ = std::make_unique<CPathManager>(dir.Path());
    // SetInstance hands back the instance it replaces, which is kept for the destructor.
    previousTheme_ = CPathManager::SetInstance(theme_.get());
    previousFonts_ = CGlobalFont::SetInstance(&fonts_);
  }
  ~MsgTipTest() override {
    // Must happen in the destructor's body: theme_ and fonts_ are destroyed right after it, and
    // the global pointers would otherwise still refer to them.
    CPathManager::SetInstance(previousTheme_);
    CGlobalFont::SetInstance(previousFonts_);
    CLanguage::ReleaseInstance();
  }
  // Delivers the key straight to the widget and returns when it has been handled, so neither focus
  // nor an event loop is needed. Only the press is sent; a plain QPushButton clicks for Space on
  // the release, so the Space column shows that the box acts on the press.
  static void Key(QWidget* to, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QApplication::sendEvent(to, &press);
  }

  // Declared ahead of folders_, whose initializer reads its path, and therefore destroyed after
  // it.
  apptest::TempDir dir;
  apptest::ScopedFolders folders_;
  CGlobalFont fonts_;
  std::unique_ptr<CPathManager> theme_;
  CPathManager* previousTheme_;
  CGlobalFont* previousFonts_;
};

TEST_F(MsgTipTest, EachTypeAnswersEachWayOfClosing) {
  enum Way { kButton1, kButton2, kButton7, kEscape, kEnter, kSpace, kCloseBox, kWays };
  const char* names[kWays] = {"button 1", "button 2", "button 7", "Escape", "Enter", "Space", "close box"};
  // Rows are types 0 to 4, columns follow Way. In row 3 the button fetched as IDOK answers IDYES,
  // while Enter answers IDOK; in row 2 nothing but Enter and Space closes the box.
  const int table[5][kWays] = {
      {IDOK, IDOK, kNone, IDOK, IDOK, IDOK, IDOK},
      {IDOK, IDCANCEL, kNone, IDCANCEL, IDOK, IDOK, IDCANCEL},
      {kStays, kStays, kNone, kStays, IDOK, IDOK, kStays},
      {IDYES, IDCANCEL, IDNO, IDCANCEL, IDOK, IDOK, IDCANCEL},
      {IDYES, IDYES, kNone, IDYES, IDOK, IDOK, IDYES},
  };
  for (int type = 0; type < 5; ++type) {
    for (int way = 0; way < kWays; ++way) {
      const int expected = table[type][way];
      if (expected == kNone) continue;
      SCOPED_TRACE(std::to_string(type) + " " + names[way]);
      // A fresh box for each cell, so no result or hidden state carries over from the cell before.
      CDlgMsgTip box(type);
      box.SetTexts(QStringLiteral("Question?"), QString());
      box.show();
      switch (way) {
        case kButton1: box.Button(IDOK)->click(); break;
        case kButton2: box.Button(IDCANCEL)->click(); break;
        case kButton7: box.Button(IDNO)->click(); break;
        case kEscape: Key(&box, Qt::Key_Escape); break;
        case kEnter: Key(box.Button(IDOK), Qt::Key_Return); break;  // whichever control has the focus
        // Space goes to the Cancel button, yet each row expects IDOK: the key decides the answer,
        // not the control that receives it.
        case kSpace: Key(box.Button(IDCANCEL), Qt::Key_Space); break;
        case kCloseBox: box.close(); break;
      }
      if (expected == kStays) {
        EXPECT_TRUE(box.isVisible());
        // A QDialog that has not been ended reports 0, so kStays itself is never compared with
        // result().
        EXPECT_EQ(box.result(), 0);
      } else {
        EXPECT_FALSE(box.isVisible());
        EXPECT_EQ(box.result(), expected);
      }
    }
  }
}

TEST_F(MsgTipTest, ButtonsGoWhereTheTypePutsThem) {
  struct Place {
    int id;
    QPoint at;
    int text;
  };
  // The rows are centred in the 399 wide box with buttons 78 wide: a single one at 160 leaves 161
  // on its right, and a pair at 106 and 214 has a gap of 30 and leaves 107.
  struct Case {
    int type;
    std::vector<Place> shown;
  } cases[] = {
      {kTipNotice, {{IDOK, {160, 170}, kTextButtonOk}}},
      {kTipConfirm, {{IDOK, {106, 170}, kTextButtonOk}, {IDCANCEL, {214, 170}, kTextButtonCancel}}},
      {kTipYesNoCancel,
       {{IDOK, {67, 170}, kTextButtonOk}, {IDNO, {160, 170}, kTextButtonNo}, {IDCANCEL, {253, 170}, kTextButtonCancel}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CDlgMsgTip box(c.type);
    box.show();
    EXPECT_EQ(box.size(), QSize(399, 208));
    EXPECT_EQ(box.windowTitle(), "Tip");
    std::vector<int> visible;
    for (int id : {IDOK, IDCANCEL, IDNO})
      if (box.Button(id)->isVisible()) visible.push_back(id);
    // Equal counts together with the visibility check for each listed id mean that no unlisted
    // button is showing.
    ASSERT_EQ(visible.size(), c.shown.size());
    for (const Place& p : c.shown) {
      EXPECT_TRUE(box.Button(p.id)->isVisible()) << p.id;
      EXPECT_EQ(box.Button(p.id)->pos(), p.at) << p.id;
      EXPECT_EQ(box.Button(p.id)->size(), QSize(78, 26));
      EXPECT_EQ(box.Button(p.id)->text(), Text(p.text));
    }
  }
}

TEST_F(MsgTipTest, AnEmptyTextDrawsOnlyThePictureAndTheButtons) {
  // Counts the pixels that are not white in the text's area. It begins at x 100, right of the
  // picture's last column 89, and ends at y 147, above the buttons at 170.
  auto textArea = [](const QImage& image) {
    int ink = 0;
    for (int y = 75; y < 148; ++y)
      for (int x = 100; x < 379; ++x)
        if (image.pixel(x, y) != qRgb(255, 255, 255)) ++ink;
    return ink;
  };
  CDlgMsgTip empty(kTipNotice);
  empty.SetTexts(QString(), QStringLiteral("Title"));
  empty.show();
  const QImage bare = empty.grab().toImage();
  EXPECT_EQ(empty.windowTitle(), "Title");
  EXPECT_EQ(textArea(bare), 0);
  EXPECT_EQ(QColor(bare.pixel(70, 90)), QColor(Qt::red));  // the picture at (50, 70), 40 x 40
  EXPECT_EQ(QColor(bare.pixel(49, 90)), QColor(Qt::white));
  EXPECT_EQ(QColor(bare.pixel(91, 90)), QColor(Qt::white));

  CDlgMsgTip worded(kTipNotice);
  worded.SetTexts(QStringLiteral("A long notice that wraps onto a second line of the box, well within its width."),
                  QString());
  worded.show();
  const QImage text = worded.grab().toImage();
  EXPECT_GT(textArea(text), 0);
  // The text starts at the top of its area and stays inside it.
  int top = -1;
  // Finds the first row with ink; the break leaves only the inner loop, and the top < 0 condition
  // then ends the outer one.
  for (int y = 0; y < 208 && top < 0; ++y)
    for (int x = 100; x < 379; ++x)
      if (text.pixel(x, y) != qRgb(255, 255, 255) && !(x < 90 && y >= 70 && y < 110)) {
        top = y;
        break;
      }
  EXPECT_GE(top, 75);
  EXPECT_LT(top, 90);
}

TEST_F(MsgTipTest, TheSeamRunsTheBox) {
  apptest::ScopedSeams seams;
  ProgramSeams() = DesktopSeams();
  // Queued before the call below, since the timer can only fire once the box's modal loop is
  // running.
  QTimer::singleShot(0, [] {
    auto* box = dynamic_cast<CDlgMsgTip*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->Text(), Text(kTextPathTooLong));
    box->Button(IDCANCEL)->click();
  });
  EXPECT_EQ(ShowMessageTipById(kTextPathTooLong, kTipConfirm), IDCANCEL);
}

}  // namespace
