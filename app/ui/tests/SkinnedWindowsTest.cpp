// The skinned popups offscreen: the title bar's height and close button, the caption it paints, the
// rounded masks, dragging and resizing by mouse events, the bottom strip and the control colours.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScreen>

#include <algorithm>
#include <memory>

#include "lumbra/Lumbra.h"
#include "ui/CxButton.h"
#include "ui/DrawHelpers.h"
#include "ui/SkinnedWindows.h"
#include "ui/Theme.h"

namespace {

class SkinnedWindowsTest : public ::testing::Test {
 protected:
  SkinnedWindowsTest() : theme_(OSTREL_PROGRAM_DIR "/"), previous_(CPathManager::SetInstance(&theme_)) {
    CLumbra::SInitGuidPlus();
    theme_.m_nFlatDesign = 0;
  }
  ~SkinnedWindowsTest() override {
    CPathManager::SetInstance(previous_);
    CLumbra::SFreeGuidPlus();
    SetScreenDpi(96);
  }

  CPathManager theme_;
  CPathManager* previous_;
};

// A left-button event at a point of the widget whose global position is `global`.
void Mouse(QWidget* target, QEvent::Type type, QPoint local, QPoint global,
           Qt::MouseButtons buttons = Qt::LeftButton) {
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, QPointF(local), QPointF(local), QPointF(global), button,
                    type == QEvent::MouseButtonRelease ? Qt::MouseButtons() : buttons, Qt::NoModifier);
  QApplication::sendEvent(target, &event);
}

// Press at `local`, move by `delta`, release there.
void Drag(QWidget* target, QPoint local, QPoint delta) {
  const QPoint global(500, 500);
  Mouse(target, QEvent::MouseButtonPress, local, global);
  Mouse(target, QEvent::MouseMove, local + delta, global + delta);
  Mouse(target, QEvent::MouseButtonRelease, local + delta, global + delta);
}

TEST_F(SkinnedWindowsTest, TitleHeightFollowsTheScreenDpi) {
  for (auto [dpi, height] : {std::pair{96, 30}, std::pair{120, 33}}) {
    SetScreenDpi(dpi);
    CDlgPopupBase popup;
    popup.resize(300, 200);
    popup.show();
    EXPECT_EQ(popup.m_nTitleHeight, height) << dpi;
    // Its bottom edge sits at 1 + title height, inset or not.
    EXPECT_EQ(popup.TitleWindow()->geometry(), QRect(1, 1, 298, height)) << dpi;
    popup.m_nResizable = 1;
    popup.resize(301, 200);
    EXPECT_EQ(popup.TitleWindow()->geometry(), QRect(3, 3, 295, height - 2)) << dpi;
  }
  CDlgPopupBase hidden;
  hidden.m_nShowTitle = 0;
  hidden.resize(300, 200);
  hidden.show();
  EXPECT_EQ(hidden.TitleWindow()->height(), 0);
}

TEST_F(SkinnedWindowsTest, CloseButtonSitsTopRightAndCancelsThePopup) {
  CDlgPopupBase popup;
  popup.resize(300, 200);
  popup.show();
  CCxButton* close = popup.TitleWindow()->CloseButton();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->objectName(), "ctl_2000");
  ASSERT_NE(close->m_pImages[CCxButton::kNormal], nullptr) << "dlg_btn_exit.jpg of the style";
  EXPECT_EQ(close->size(), QSize(22, 22));
  EXPECT_EQ(close->pos(), QPoint(298 - 22 - 5, 4));
  close->click();
  EXPECT_FALSE(popup.isVisible());
  EXPECT_EQ(popup.result(), QDialog::Rejected);
}

TEST_F(SkinnedWindowsTest, SetTitleRepaintsTheCaption) {
  CDlgPopupBase popup;
  popup.resize(300, 200);
  popup.show();
  auto caption = [&] { return popup.TitleWindow()->grab().toImage().copy(10, 4, 200, 22); };
  const QImage empty = caption();
  popup.SetTitle("System setup");
  const QImage first = caption();
  EXPECT_NE(first, empty);
  popup.SetTitle("About");
  EXPECT_NE(caption(), first);
  // Drawn in the title text colour.
  bool textColour = false;
  for (int y = 0; y < first.height(); ++y)
    for (int x = 0; x < first.width(); ++x) textColour |= first.pixelColor(x, y) == ToQColor(theme_.GetTitleTextColor());
  EXPECT_TRUE(textColour);
}

TEST_F(SkinnedWindowsTest, RoundedMasksOnlyWhenNotFlat) {
  CDlgPopupBase popup;
  popup.resize(300, 200);
  popup.show();
  const QRegion mask = popup.mask();
  for (QPoint corner : {QPoint(0, 0), QPoint(299, 0), QPoint(0, 199), QPoint(299, 199)})
    EXPECT_FALSE(mask.contains(corner)) << corner.x() << "," << corner.y();
  EXPECT_TRUE(mask.contains(QPoint(150, 0)));
  EXPECT_TRUE(mask.contains(QPoint(2, 2)));
  // The title bar rounds its top corners only.
  const QRegion title = popup.TitleWindow()->mask();
  const int w = popup.TitleWindow()->width(), h = popup.TitleWindow()->height();
  EXPECT_FALSE(title.contains(QPoint(0, 0)));
  EXPECT_FALSE(title.contains(QPoint(w - 1, 0)));
  EXPECT_TRUE(title.contains(QPoint(0, h - 1)));
  EXPECT_TRUE(title.contains(QPoint(w - 1, h - 1)));
  // A bottom bar the other way round.
  const QRegion bottom = CWndPopoTitle::TitleRegion(100, 10, 1);
  EXPECT_TRUE(bottom.contains(QPoint(0, 0)));
  EXPECT_FALSE(bottom.contains(QPoint(0, 9)));
  EXPECT_FALSE(bottom.contains(QPoint(99, 9)));

  for (int flat : {1, 2}) {
    theme_.m_nFlatDesign = flat;
    CDlgPopupBase square;
    square.resize(300, 200);
    square.show();
    EXPECT_TRUE(square.mask().isEmpty()) << flat;
    EXPECT_TRUE(square.TitleWindow()->mask().isEmpty()) << flat;
  }
}

TEST_F(SkinnedWindowsTest, BodyAndTitleDragThePopup) {
  CDlgPopupBase popup;
  popup.setGeometry(100, 100, 300, 200);
  popup.show();
  Drag(&popup, QPoint(150, 120), QPoint(25, -10));
  EXPECT_EQ(popup.pos(), QPoint(125, 90));
  // A press on a label goes on to the popup's surface.
  auto* label = new QLabel("text", &popup);
  label->setGeometry(20, 60, 100, 20);
  label->show();
  Drag(label, QPoint(5, 5), QPoint(-5, 20));
  EXPECT_EQ(popup.pos(), QPoint(120, 110));
  // The title bar drags it once, not twice.
  Drag(popup.TitleWindow(), QPoint(50, 10), QPoint(10, 10));
  EXPECT_EQ(popup.pos(), QPoint(130, 120));
}

// Dragged by its title on one monitor, the cursor stays inside the screen's area without its panels,
// where a maximised window would be, and the popup follows the point the cursor is put back to. The
// case runs a second time on two screens (OSTREL_TEST_MONITORS=2), where the cursor is free.
TEST_F(SkinnedWindowsTest, TitleDragKeepsTheCursorInsideOnOneMonitor) {
  const int monitors = std::max(qEnvironmentVariableIntValue("OSTREL_TEST_MONITORS"), 1);
  ASSERT_EQ(GetMonitorCount(), monitors);
  CDlgPopupBase popup;
  popup.setGeometry(100, 100, 300, 200);
  popup.show();
  const QRect area = popup.screen()->availableGeometry();
  const QPoint parked(3, 3);
  QCursor::setPos(popup.screen(), parked);
  CWndPopoTitle* title = popup.TitleWindow();
  const QPoint press(50, 10), pressGlobal(150, 110), far(2000, 2000);

  Mouse(title, QEvent::MouseButtonPress, press, pressGlobal);
  EXPECT_EQ(title->ConfineRect(), monitors == 1 ? area : QRect());
  Mouse(title, QEvent::MouseMove, press + far, pressGlobal + far);
  if (monitors == 1) {
    EXPECT_EQ(QCursor::pos(popup.screen()), area.bottomRight());
    EXPECT_EQ(popup.pos(), QPoint(100, 100) + area.bottomRight() - pressGlobal);
  } else {
    EXPECT_EQ(QCursor::pos(popup.screen()), parked);
    EXPECT_EQ(popup.pos(), QPoint(100, 100) + far);
  }
  // The release is confined as the moves were; after it the cursor is free.
  const QPoint dropped = popup.pos();
  Mouse(title, QEvent::MouseButtonRelease, press + far, pressGlobal + far + far);
  EXPECT_EQ(popup.pos(), monitors == 1 ? dropped : dropped + far);
  EXPECT_FALSE(title->IsDragging());
  EXPECT_TRUE(title->ConfineRect().isNull());
  QCursor::setPos(popup.screen(), parked);
  Mouse(title, QEvent::MouseMove, press - far, pressGlobal - far, Qt::NoButton);
  EXPECT_EQ(QCursor::pos(popup.screen()), parked);
}

TEST_F(SkinnedWindowsTest, AMaximisedParentIsNotDragged) {
  QWidget parent;
  parent.showMaximized();
  ASSERT_TRUE(parent.isMaximized());
  const QPoint before = parent.pos();
  auto* child = new CWndChildBase(&parent);
  child->setGeometry(0, 0, 100, 30);
  child->show();
  Drag(child, QPoint(10, 10), QPoint(30, 30));
  EXPECT_EQ(parent.pos(), before);
  EXPECT_FALSE(child->IsDragging());
}

TEST_F(SkinnedWindowsTest, ResizableEdgesResizeInsteadOfDragging) {
  // Left and top: an offset below 6; right and bottom: up to 6.
  struct Case {
    QPoint press;
    QRect after;  // geometry after a drag by (+10, +10) from (100, 100, 300, 200)
  } cases[] = {
      {{5, 100}, {110, 100, 290, 200}},    // left edge
      {{6, 100}, {110, 110, 300, 200}},    // just inside: drags
      {{294, 100}, {100, 100, 310, 200}},  // right edge, 6 from the far side
      {{293, 100}, {110, 110, 300, 200}},
      {{150, 5}, {100, 110, 300, 190}},    // top
      {{150, 194}, {100, 100, 300, 210}},  // bottom
      {{2, 2}, {110, 110, 290, 190}},      // top-left corner
  };
  for (const Case& c : cases) {
    CDlgPopupBase popup;
    popup.m_nResizable = 1;
    popup.setGeometry(100, 100, 300, 200);
    popup.show();
    Drag(&popup, c.press, QPoint(10, 10));
    EXPECT_EQ(popup.geometry(), c.after) << c.press.x() << "," << c.press.y();
  }
  CDlgPopupBase fixed;
  fixed.setGeometry(100, 100, 300, 200);
  EXPECT_EQ(fixed.HitTest(QPoint(2, 2)), HTCAPTION);
}

TEST_F(SkinnedWindowsTest, BottomWindowAlongTheBottomEdge) {
  CDlgPopupBase popup;
  popup.resize(300, 200);
  popup.show();
  auto* strip = new QWidget;
  popup.SetBottomWindow(strip);
  EXPECT_EQ(strip->parentWidget(), &popup);
  EXPECT_EQ(strip->geometry(), QRect(1, 189, 298, 10));
  popup.resize(300, 250);
  EXPECT_EQ(strip->geometry(), QRect(1, 239, 298, 10));
}

TEST_F(SkinnedWindowsTest, LabelsAndCheckBoxesTakeTheControlColours) {
  theme_.m_dwRGBDlgPopupBaseCtrlText = RGB(200, 10, 20);
  theme_.m_dwRGBDlgPopupBaseCtrlBK = RGB(10, 200, 30);
  CDialogBase dialog;
  auto* label = new QLabel("label", &dialog);
  auto* check = new QCheckBox("check", &dialog);
  auto* readOnly = new QLineEdit("edit", &dialog);
  readOnly->setReadOnly(true);
  const QColor editText = readOnly->palette().color(QPalette::Text);
  const QColor editBase = readOnly->palette().color(QPalette::Base);
  dialog.show();
  for (QWidget* control : std::initializer_list<QWidget*>{label, check}) {
    EXPECT_EQ(control->palette().color(QPalette::WindowText), QColor(200, 10, 20));
    EXPECT_EQ(control->palette().color(QPalette::Window), QColor(10, 200, 30));
  }
  EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(10, 200, 30));
  EXPECT_EQ(readOnly->palette().color(QPalette::Text), editText);
  EXPECT_EQ(readOnly->palette().color(QPalette::Base), editBase);
  EXPECT_FALSE(readOnly->autoFillBackground());
  // A check box added to the shown dialog takes them too.
  auto* later = new QCheckBox("later", &dialog);
  later->show();
  EXPECT_EQ(later->palette().color(QPalette::WindowText), QColor(200, 10, 20));
  // And the label paints on that colour.
  const QImage painted = label->grab().toImage();
  EXPECT_EQ(painted.pixelColor(painted.width() - 1, painted.height() - 1), QColor(10, 200, 30));
}

}  // namespace
