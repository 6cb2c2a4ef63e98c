// The image button drawn offscreen: which image each state shows, the style's default images, clicks,
// hover hooks, the caption's colour and place, and the size taken from the normal image.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>

#include <string>

#include "AppTestKit.h"
#include "lumbra/Lumbra.h"
#include "ui/CxButton.h"
#include "ui/Theme.h"

namespace {

// Exercises an image button without showing a window: the tests write small images to a temporary
// folder, load them into a button, set its state directly or through synthetic events, and compare
// the grabbed pixels with known colours. Flat fills let one centre pixel identify the image on
// display. The style images and the caption are checked against references read or painted in the
// test itself. The fixture brackets each test with the library's start and stop calls, so buttons
// live inside the test bodies.
class CxButtonTest : public ::testing::Test {
 protected:
  void SetUp() override { CLumbra::SInitGuidPlus(); }
  void TearDown() override { CLumbra::SFreeGuidPlus(); }

  // A solid image of the colour, written once per test folder.
  std::u16string Image(const char* name, QColor colour, QSize size = {40, 20}) {
    const std::string path = dir_.Path() + name;
    // There is no alpha channel and PNG is lossless, so a drawn pixel can be compared with the
    // fill colour exactly. Calling again with the same name overwrites the file.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.save(QString::fromStdString(path), "PNG");
    return QString::fromStdString(path).toStdU16String();
  }

  // The four test images on a button.
  void SetFour(CCxButton* button) {
    // The paths go in as normal, pressed, hover, disabled. The temporary strings last until the
    // call returns, which keeps the c_str pointers valid during it.
    button->SetImages(Image("n.png", Qt::red).c_str(), Image("p.png", Qt::blue).c_str(),
                      Image("h.png", Qt::green).c_str(), Image("d.png", Qt::gray).c_str());
  }

  apptest::TempDir dir_;
};

QColor Centre(QWidget* widget) {
  // Grabbing renders the widget even though it was never shown. A 40 by 20 image is sampled at
  // (20, 10).
  const QImage image = widget->grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

void SendMouse(QWidget* widget, QEvent::Type type) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  // The buttons argument describes the state after the event, so a release reports none still
  // down.
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

void Enter(QWidget* widget) {
  QEnterEvent event(QPointF(1, 1), QPointF(1, 1), widget->mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(widget, &event);
}

void Leave(QWidget* widget) {
  QEvent event(QEvent::Leave);
  QApplication::sendEvent(widget, &event);
}

TEST_F(CxButtonTest, EachStateShowsItsImage) {
  struct Case {
    const char* name;
    int heldDown;
    bool hover, pressed, disabled;
    QColor expected;
  };
  // The last two rows fix the priority: a held button shows the pressed image, but hovering over
  // it brings up the hover image.
  const Case cases[] = {
      {"normal", 0, false, false, false, Qt::red},  {"hover", 0, true, false, false, Qt::green},
      {"pressed", 0, false, true, false, Qt::blue}, {"disabled", 0, false, false, true, Qt::gray},
      {"held", 1, false, false, false, Qt::blue},   {"held and hovered", 1, true, false, false, Qt::green},
  };
  for (const Case& c : cases) {
    CCxButton button;
    SetFour(&button);
    button.m_nHeldDown = c.heldDown;
    button.setEnabled(!c.disabled);
    if (c.hover) Enter(&button);
    if (c.pressed) button.setDown(true);
    EXPECT_EQ(Centre(&button), c.expected) << c.name;
  }
}

TEST_F(CxButtonTest, WithoutThePressedPathTheStyleImagesServeAllFourStates) {
  CPathManager theme(OSTREL_PROGRAM_DIR "/");
  // The replacement is needed only while SetImages runs. The previous instance goes back at once
  // because theme is a local object and must not stay installed after the test.
  CPathManager* previous = CPathManager::SetInstance(&theme);
  CCxButton button;
  // With a null pressed path even the supplied normal image is ignored, so red must not appear.
  button.SetImages(Image("only.png", Qt::red).c_str(), nullptr);
  CPathManager::SetInstance(previous);

  const std::string folder = theme.GetStyleFolder();
  const char* files[] = {"btn_bk.jpg", "btn_bk_over.jpg", "btn_bk_over.jpg", "btn_bk_unenable.jpg"};
  QImage normal(QString::fromStdString(folder + files[0]));
  ASSERT_FALSE(normal.isNull());
  EXPECT_EQ(button.size(), normal.size());
  for (int state = 0; state < 4; ++state) {
    ASSERT_NE(button.m_pImages[state], nullptr) << state;
    QImage skin(QString::fromStdString(folder + files[state]));
    const QColor expected = skin.pixelColor(skin.width() / 2, skin.height() / 2);
    if (state == CCxButton::kHover) Enter(&button);
    // One button passes through all the states, so each step first undoes what would mask the
    // next: hover ends before pressing, and the press ends before disabling.
    if (state == CCxButton::kPressed) {
      Leave(&button);
      button.setDown(true);
    }
    if (state == CCxButton::kDisabled) {
      button.setDown(false);
      button.setEnabled(false);
    }
    // Checking the state first separates a wrong state from a wrong image.
    ASSERT_EQ(button.DrawState(), state);
    const QColor got = Centre(&button);
    // The tolerance of 2 per channel absorbs small differences between the JPEG pixels read here
    // and those drawn.
    EXPECT_NEAR(got.red(), expected.red(), 2) << files[state];
    EXPECT_NEAR(got.green(), expected.green(), 2) << files[state];
    EXPECT_NEAR(got.blue(), expected.blue(), 2) << files[state];
  }
}

TEST_F(CxButtonTest, ADoubleClickClicksTwiceAndAPressTakesTheFocus) {
  QWidget parent;
  CCxButton* button = new CCxButton(&parent);
  SetFour(button);
  QSignalSpy clicks(button, &QAbstractButton::clicked);
  SendMouse(button, QEvent::MouseButtonPress);
  SendMouse(button, QEvent::MouseButtonRelease);
  // The second press arrives as a double-click event and must count as a press, so its release
  // gives the second click.
  SendMouse(button, QEvent::MouseButtonDblClick);
  SendMouse(button, QEvent::MouseButtonRelease);
  EXPECT_EQ(clicks.count(), 2);
  // The parent remembers which child took the focus even while its window is inactive.
  EXPECT_EQ(parent.focusWidget(), button);
}

TEST_F(CxButtonTest, MovingInAndOutCallsEachHookOnce) {
  struct Counting : CCxButton {
    // The overrides don't call the base versions, yet the image must still change, so hover
    // drawing can't depend on them.
    void OnMouseEnter() override { ++enters; }
    void OnMouseLeave() override { ++leaves; }
    int enters = 0;
    int leaves = 0;
  } button;
  SetFour(&button);
  Enter(&button);
  Enter(&button);
  EXPECT_EQ(Centre(&button), QColor(Qt::green));
  Leave(&button);
  Leave(&button);
  EXPECT_EQ(Centre(&button), QColor(Qt::red));
  EXPECT_EQ(button.enters, 1);
  EXPECT_EQ(button.leaves, 1);
}

// The rows that hold ink of the colour.
std::pair<int, int> InkRows(const QImage& image, QColor ink) {
  // Both stay -1 when no pixel matches.
  int first = -1;
  int last = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixelColor(x, y) == ink) {
        if (first < 0) first = y;
        last = y;
        break;
      }
    }
  }
  return {first, last};
}

TEST_F(CxButtonTest, CaptionColourAndPlace) {
  QFont font = QApplication::font();
  font.setPixelSize(24);
  // Antialiasing would blend the glyph edges with the background, and InkRows matches exact
  // colours only.
  font.setStyleStrategy(QFont::NoAntialias);
  const QString caption = "HEH";

  CCxButton button;
  button.SetImages(Image("white.png", Qt::white, {120, 60}).c_str(), Image("white2.png", Qt::white, {120, 60}).c_str());
  button.m_pFont = std::make_unique<QFont>(font);
  button.m_strCaption = caption;
  button.m_dwNormalText = RGB(0, 0, 0);
  button.setEnabled(false);
  const QImage disabled = button.grab().toImage();
  // Disabled text is drawn in mid grey although the normal text colour is black.
  EXPECT_NE(InkRows(disabled, QColor(127, 127, 127)).first, -1);
  button.setEnabled(true);
  const auto [top, bottom] = InkRows(button.grab().toImage(), Qt::black);

  // The same text at the exact centre of the same area.
  QImage reference(button.size(), QImage::Format_RGB32);
  reference.fill(Qt::white);
  {
    QPainter painter(&reference);
    painter.setFont(font);
    painter.setPen(Qt::black);
    const QFontMetrics metrics(font);
    // Drawing at a point places the baseline there, hence the added ascent. In a 60 pixel high
    // area, a font of height 28 and ascent 22 gets its baseline at 30 - 14 + 22 = 38.
    painter.drawText(QPoint(reference.width() / 2 - metrics.horizontalAdvance(caption) / 2,
                            reference.height() / 2 - metrics.height() / 2 + metrics.ascent()),
                     caption);
  }
  const auto [refTop, refBottom] = InkRows(reference, Qt::black);
  ASSERT_NE(refTop, -1);
  // The button's caption sits one pixel above the exact centre.
  EXPECT_EQ(top, refTop - 1);
  EXPECT_EQ(bottom, refBottom - 1);
}

TEST_F(CxButtonTest, AdjustSizeToImage) {
  QWidget parent;
  CCxButton* button = new CCxButton(&parent);
  button->setGeometry(7, 9, 5, 5);
  // Storing the image directly leaves the 5 by 5 geometry alone, so any later resize comes from
  // AdjustSizeToImage.
  button->m_pImages[CCxButton::kNormal] = LoadImgByFileW(Image("big.png", Qt::red, {64, 30}).c_str(), 1);
  SetScreenDpi(96);
  // An argument of 1 changes nothing here, while 0 takes the image's size and keeps the position.
  button->AdjustSizeToImage(1);
  EXPECT_EQ(button->geometry(), QRect(7, 9, 5, 5));
  button->AdjustSizeToImage(0);
  EXPECT_EQ(button->geometry(), QRect(7, 9, 64, 30));
  // Without a normal image there is no size to take, so the geometry must stay as it was.
  button->m_pImages[CCxButton::kNormal] = nullptr;
  button->setGeometry(7, 9, 5, 5);
  button->AdjustSizeToImage(0);
  EXPECT_EQ(button->geometry(), QRect(7, 9, 5, 5));
}

}  // namespace
