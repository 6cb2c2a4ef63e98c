// The custom controls: their arithmetic as tables, then the widgets clicked, dragged and painted
// offscreen, with what they post read from a queue of the test's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QWheelEvent>

#include <string>
#include <tuple>
#include <vector>

#include "AppTestKit.h"
#include "lumbra/Lumbra.h"
#include "shell/Controls.h"
#include "shell/Messages.h"
#include "ui/Theme.h"

namespace {

using apptest::RunUntil;

// Checks the pure geometry functions with fixed inputs, so a wrong pixel here is a fault in the
// arithmetic and not in painting or event handling.
TEST(ControlsArithmetic, RatiosAndThumbs) {
  EXPECT_DOUBLE_EQ(RangeRatio(500, 0, 1000), 0.5);
  EXPECT_DOUBLE_EQ(RangeRatio(7, 7, 7), 0.0);  // empty range
  EXPECT_DOUBLE_EQ(RangeRatio(3, 7, 7), 0.0);

  // (client width, ratio, thumb width) -> left edge of the progress bar's thumb
  const std::tuple<int, double, int, int> progress[] = {
      {200, 0.0, 20, 0}, {200, 0.5, 20, 90}, {200, 1.0, 20, 180}, {200, 0.99, 20, 180}};
  // The thumb is centred on the ratio's point and then held inside the bar: 0.99 of 200 is 198,
  // less half the thumb is 188, held to 180. Scaling the 180 pixels of free travel instead would
  // give 178, so that row tells the two methods apart.
  for (const auto& [width, ratio, thumb, expected] : progress) {
    EXPECT_EQ(ProgressThumbX(width, ratio, thumb), expected) << width << " " << ratio;
  }

  struct Thumb {
    int vertical;
    double ratio;
    RECT expected;
  };
  const RECT client{0, 0, 200, 100};
  const Thumb thumbs[] = {
      {0, 0.0, {0, 0, 40, 100}},    {0, 0.5, {80, 0, 120, 100}}, {0, 1.0, {160, 0, 200, 100}},
      {1, 0.0, {0, 0, 200, 50}},    {1, 1.0, {0, 50, 200, 100}},
  };
  // Each thumb size spans the client area across the track, so only the edges along the track
  // depend on the ratio: at 1.0 the 40-pixel thumb ends at 200 and the 50-pixel one at 100.
  for (const Thumb& t : thumbs) {
    const RECT r = PickerThumbRect(t.vertical, client, t.ratio, t.vertical ? QSize(200, 50) : QSize(40, 100));
    EXPECT_EQ(std::tie(r.left, r.top, r.right, r.bottom),
              std::tie(t.expected.left, t.expected.top, t.expected.right, t.expected.bottom))
        << t.vertical << " " << t.ratio;
  }
  // A thumb lower than the client area is centred across the track.
  const RECT low = PickerThumbRect(0, client, 0.5, QSize(40, 60));
  // The 40 rows left over by a 60-pixel thumb in 100 are split evenly, 20 above and 20 below.
  EXPECT_EQ(low.top, 20);
  EXPECT_EQ(low.bottom, 80);

  // (vertical, client w, client h, thumb ratio) -> thumb size
  const std::tuple<int, int, int, double, QSize> sizes[] = {
      {0, 200, 10, 0.5, QSize(98, 10)}, {0, 200, 10, 0.01, QSize(20, 10)},
      {1, 10, 400, 0.5, QSize(10, 198)}, {1, 10, 400, 0.01, QSize(10, 50)}};
  // At ratio 0.5 the length is half the track less 2 pixels: 98 of 200, 198 of 400. At 0.01 that
  // would leave next to nothing to grab, so a minimum applies, 20 pixels across and 50 down.
  for (const auto& [vertical, w, h, ratio, expected] : sizes) {
    EXPECT_EQ(PickerThumbSize(vertical, w, h, ratio), expected) << vertical << " " << ratio;
  }

  // The ratio is held between 0.01 and 0.99, so a thumb neither vanishes nor fills its whole
  // track.
  EXPECT_DOUBLE_EQ(ClampThumbRatio(1.5), 0.99);
  EXPECT_DOUBLE_EQ(ClampThumbRatio(0), 0.01);
  EXPECT_DOUBLE_EQ(ClampThumbRatio(0.00001), 0.01);
  EXPECT_DOUBLE_EQ(ClampThumbRatio(0.5), 0.5);
}

TEST(ControlsArithmetic, PositionsFromPointsAndTheWheel) {
  // (x, left, width, min, max) -> progress position
  const std::tuple<int, int, int, int, int, int> progress[] = {
      {100, 0, 0, 0, 1000, 0},   {100, 0, -5, 0, 1000, 0},  {100, 0, 200, 0, 1000, 500},
      {900, 0, 200, 0, 1000, 1000}, {-10, 0, 200, 0, 1000, 0}, {101, 0, 200, 1, 100, 50},
      {100, 0, 200, 5, 5, 5}};
  // A width of zero or less gives the minimum instead of a division by it, and points beyond
  // either end give that end. Fractions are dropped: 1 + 99 * 101 / 200 is 50.995 and yields 50.
  for (const auto& [x, left, width, min, max, expected] : progress) {
    EXPECT_EQ(ProgressPosFromX(x, left, width, min, max), expected) << x << " " << width;
  }

  // Picker, horizontal in 200 pixels with a 20-pixel thumb, range 0 to 100.
  const QSize thumb(20, 10);
  const std::tuple<RECT, int, int> picker[] = {
      {{0, 0, 0, 10}, 50, 0},  {{0, 0, 200, 10}, 100, 50}, {{0, 0, 200, 10}, 250, 100},
      {{0, 0, 200, 10}, 190, 100}, {{0, 0, 200, 10}, 189, 94}, {{0, 0, 200, 10}, -30, 0}};
  // The position is the point's share of the whole width, but once half a thumb past the point
  // reaches the end it jumps to the maximum. With a half thumb of 10, x = 189 stops at 199 and
  // gives 94.5, cut to 94, while x = 190 reaches 200 and gives 100, not 95.
  for (const auto& [client, x, expected] : picker) {
    EXPECT_EQ(PickerPosFromPoint(0, client, QPoint(x, 5), thumb, 0, 100), expected) << client.right << " " << x;
  }
  EXPECT_EQ(PickerPosFromPoint(1, RECT{0, 0, 10, 200}, QPoint(5, 100), QSize(10, 50), 0, 100), 50);
  // The same jump vertically: 176 plus half the 50-pixel thumb is 201, past the end at 200, so the
  // result is 100 and not 88.
  EXPECT_EQ(PickerPosFromPoint(1, RECT{0, 0, 10, 200}, QPoint(5, 176), QSize(10, 50), 0, 100), 100);
  EXPECT_EQ(PickerPosFromPoint(0, RECT{0, 0, 200, 10}, QPoint(50, 5), thumb, 9, 9), 9);

  // (position, min, max, away from the user) -> target
  const std::tuple<int, int, int, bool, std::optional<int>> wheel[] = {
      {1, 0, 100, true, std::nullopt}, {1, 0, 100, false, 4}, {50, 0, 100, true, 47},
      {98, 0, 100, false, std::nullopt}, {0, 0, 0, false, std::nullopt}};
  // A wheel step is 3 positions. A step that would leave the range is refused, not shortened: 98 +
  // 3 exceeds 100, so there is no target and the position stays at 98.
  for (const auto& [position, min, max, away, expected] : wheel) {
    EXPECT_EQ(PickerWheelTarget(position, min, max, away), expected) << position << " " << away;
  }
}

// What reaches a receiver of the test's own queue.
struct Posted {
  std::uint32_t number;
  std::uintptr_t wparam;
  std::intptr_t lparam;
  // Lets whole vectors of messages be compared, so a missing, extra or reordered message fails a
  // test as surely as a wrong value.
  bool operator==(const Posted&) const = default;
};

// Runs each widget test between SInitGuidPlus and SFreeGuidPlus. Widgets local to a test body are
// destroyed before TearDown, while the queue, folder and receiver, being members, outlive it.
class ControlsWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { CLumbra::SInitGuidPlus(); }
  void TearDown() override { CLumbra::SFreeGuidPlus(); }

  // Everything posted so far, ending with a marker posted now, so nothing still on its way is missed.
  std::vector<Posted> Drain() {
    // Must differ from every message number the controls under test post, or the wait could end
    // early on one of theirs.
    constexpr std::uint32_t kMarker = 0x7FFF;
    PostMessage(receiver_.Handle(), {kMarker, 0, 0, {}});
    EXPECT_TRUE(RunUntil([&] { return !seen_.empty() && seen_.back().number == kMarker; }));
    std::vector<Posted> out(seen_.begin(), seen_.end() - 1);
    // Emptied so that the next call returns only what was posted after this one.
    seen_.clear();
    return out;
  }

  std::string WriteBmp(const char* name, QColor colour, QSize size) {
    const std::string path = dir_.Path() + name;
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.save(QString::fromStdString(path), "BMP");
    return path;
  }

  apptest::ScopedQueue scoped_;
  apptest::TempDir dir_;
  std::vector<Posted> seen_;
  // Declared after seen_ and the queue, so it is destroyed first and its handler cannot run on a
  // vector that is already gone.
  MessageReceiver receiver_{[this](Message& m) {
    seen_.push_back({m.number, m.wparam, m.lparam});
    return std::intptr_t{0};
  }};
};

// Delivers the event synchronously, so a test may read the widget's state on the next line. The
// default y of 5 is halfway down the 10-pixel-high sliders.
void Mouse(QWidget* widget, QEvent::Type type, int x, int y = 5) {
  const QPointF at(x, y);
  const bool release = type == QEvent::MouseButtonRelease;
  // Qt reports no causing button for a move. The held buttons passed below still include the left
  // one for each move, so a widget has to know from its own state whether a drag is on.
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  QMouseEvent event(type, at, widget->mapToGlobal(at), button, release ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Counts exact colour matches in one row, which is why the tests paint with solid colours.
int CountColumns(const QImage& image, int y, QColor colour) {
  int n = 0;
  for (int x = 0; x < image.width(); ++x) n += image.pixelColor(x, y) == colour;
  return n;
}

TEST_F(ControlsWidgetTest, ProgressFillsToThePositionAndPostsOnReleaseOnlyWithANotifyWindow) {
  CStaticProgress progress(nullptr, 1055);
  progress.resize(200, 10);
  const std::u16string bk = QString::fromStdString(WriteBmp("bk.bmp", Qt::white, {50, 10})).toStdU16String();
  const std::u16string fill = QString::fromStdString(WriteBmp("fill.bmp", Qt::red, {50, 10})).toStdU16String();
  progress.SetBitmaps(bk.c_str(), fill.c_str());
  progress.m_nMin = 0;
  progress.m_nMax = 1000;
  progress.m_nPos = 500;
  // 500 of 1000 fills half of the 200 columns, although the fill picture is only 50 wide.
  EXPECT_EQ(CountColumns(progress.grab().toImage(), 5, Qt::red), 100);

  Mouse(&progress, QEvent::MouseButtonPress, 50);
  Mouse(&progress, QEvent::MouseButtonRelease, 50);
  // x = 50 of 200 is a quarter of the range, 250. The position moves even with no window to
  // notify.
  EXPECT_EQ(progress.m_nPos, 250);
  EXPECT_TRUE(Drain().empty());

  progress.m_hNotify = receiver_.Handle();
  Mouse(&progress, QEvent::MouseButtonPress, 20);
  Mouse(&progress, QEvent::MouseMove, 40);
  EXPECT_EQ(progress.m_nPos, 200);
  EXPECT_TRUE(Drain().empty());  // nothing before the release
  Mouse(&progress, QEvent::MouseButtonRelease, 40);
  // One message for the whole drag, carrying the control's id and the final position: 40 of 200 in
  // a range of 1000 is 200.
  EXPECT_EQ(Drain(), (std::vector<Posted>{{WM_SLIDER_POS, 1055, 200}}));
  EXPECT_EQ(progress.m_nDragging, 0);
  EXPECT_EQ(progress.m_nReleased, 1);

  progress.m_nMin = progress.m_nMax = 3;  // an empty range paints with nothing filled
  EXPECT_EQ(CountColumns(progress.grab().toImage(), 5, Qt::red), 0);
}

TEST_F(ControlsWidgetTest, PickerPostsEveryClickAndEveryDragMove) {
  CWndPickerSlider picker(nullptr, 2001);
  picker.resize(200, 10);
  picker.m_hNotify = receiver_.Handle();
  picker.m_nClickMsg = WM_USER + 1;
  picker.m_nDragMsg = WM_USER + 2;
  Mouse(&picker, QEvent::MouseButtonPress, 100);
  Mouse(&picker, QEvent::MouseButtonRelease, 100);
  Mouse(&picker, QEvent::MouseButtonPress, 100);  // same position: posted again
  Mouse(&picker, QEvent::MouseMove, 50);
  Mouse(&picker, QEvent::MouseMove, 50);
  Mouse(&picker, QEvent::MouseButtonRelease, 50);
  Mouse(&picker, QEvent::MouseMove, 20);  // not dragging: nothing
  // Two presses and two drag moves give four messages. The releases add none, and repeating a
  // position does not suppress its message.
  EXPECT_EQ(Drain(), (std::vector<Posted>{{WM_USER + 1, 2001, 50},
                                          {WM_USER + 1, 2001, 50},
                                          {WM_USER + 2, 2001, 25},
                                          {WM_USER + 2, 2001, 25}}));
  // Still the position of x = 50; the move to x = 20 after the release would have made it 10.
  EXPECT_EQ(picker.m_nPos, 25);

  // A negative angle delta turns the wheel towards the user, which raises the position by one
  // step, 25 to 28, and is posted as a click message.
  QWheelEvent wheel(QPointF(5, 5), picker.mapToGlobal(QPointF(5, 5)), {}, QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(&picker, &wheel);
  EXPECT_EQ(picker.m_nPos, 28);
  EXPECT_EQ(Drain(), (std::vector<Posted>{{WM_USER + 1, 2001, 28}}));

  picker.SetThumbRatio(1.5);
  EXPECT_DOUBLE_EQ(picker.m_dThumbRatio, 0.99);
  picker.SetPos(500);
  // SetPos holds the value to the range, here ending at 100.
  EXPECT_EQ(picker.m_nPos, 100);

  picker.m_nMin = picker.m_nMax = 4;  // an empty range paints
  EXPECT_FALSE(picker.grab().isNull());
}

TEST_F(ControlsWidgetTest, PictureWindowPostsItsItemAndPaints) {
  CWndImg img(nullptr, 3001);
  img.resize(80, 40);
  img.m_nItem = 17;
  img.m_hClick = receiver_.Handle();
  img.m_nClickMsg = WM_USER + 5;
  img.m_hDblClk = receiver_.Handle();
  img.m_nDblClkMsg = WM_USER + 6;
  Mouse(&img, QEvent::MouseButtonPress, 3);
  Mouse(&img, QEvent::MouseButtonRelease, 3);
  Mouse(&img, QEvent::MouseButtonDblClick, 3);
  Mouse(&img, QEvent::MouseButtonRelease, 3);
  // The first parameter is the item number, not the control's id 3001. The release that follows
  // the double click does not post a second click.
  EXPECT_EQ(Drain(), (std::vector<Posted>{{WM_USER + 5, 17, 0}, {WM_USER + 6, 17, 0}}));

  QImage black = img.grab().toImage();
  EXPECT_EQ(CountColumns(black, 20, Qt::black), 80);
  img.m_strCaption = "Camera";
  const QImage captioned = img.grab().toImage();
  int white = 0;
  for (int y = 0; y < captioned.height(); ++y) white += CountColumns(captioned, y, Qt::white);
  // The number of white pixels depends on the font, so the test asks only that some text was
  // drawn, and below that the corner stayed black.
  EXPECT_GT(white, 0);
  EXPECT_EQ(captioned.pixelColor(1, 1), QColor(Qt::black));

  img.m_strFile = WriteBmp("pic.bmp", Qt::green, {8, 8});
  img.m_strCaption.clear();
  // The centre lies outside an 8 x 8 picture drawn unscaled at the top left corner, so green here
  // shows that the picture is stretched or centred.
  EXPECT_EQ(img.grab().toImage().pixelColor(40, 20), QColor(Qt::green));
}

TEST_F(ControlsWidgetTest, SkinnedSliderWithoutImagesLeavesTheBackground) {
  QWidget parent;
  parent.resize(220, 30);
  QPalette palette;
  palette.setColor(QPalette::Window, Qt::magenta);
  parent.setPalette(palette);
  parent.setAutoFillBackground(true);
  // Owned by the parent widget, which deletes it at the end of the test.
  auto* slider = new CWndSliderEx(&parent, 4001);
  slider->setGeometry(10, 10, 200, 10);
  // Row 15 crosses the slider, so all 220 columns in the parent's colour mean that it painted
  // nothing of its own.
  EXPECT_EQ(CountColumns(parent.grab().toImage(), 15, Qt::magenta), 220);

  // With its images loaded it draws over it.
  const std::string track = WriteBmp("track.bmp", Qt::blue, {5, 10});
  for (CLumbra* image : {slider->m_pTrackStart, slider->m_pTrackMiddle, slider->m_pTrackEnd}) {
    ASSERT_NE(image, nullptr);
    image->LoadFileA(track.c_str());
  }
  // The slider covers columns 10 to 209; the 10 columns on either side keep the parent's colour.
  EXPECT_EQ(CountColumns(parent.grab().toImage(), 15, Qt::blue), 200);
}

TEST_F(ControlsWidgetTest, ListRowColouredTwiceShowsTheSecondColour) {
  CLXListCtrl list(nullptr, 5001);
  list.resize(300, 300);
  list.setRowCount(5);
  list.setColumnCount(2);
  list.SetItemColor(3, RGB(255, 0, 0));
  list.SetItemColor(3, RGB(0, 0, 255));
  EXPECT_EQ(list.ItemColor(3), RGB(0, 0, 255));
  const QRect cell = list.visualRect(list.model()->index(3, 1));
  // visualRect() is relative to the viewport, whereas grab() paints the whole list with its
  // headers and frame, so the point has to be mapped before the pixel is read.
  const QPoint at = list.viewport()->mapTo(&list, cell.center());
  EXPECT_EQ(list.grab().toImage().pixelColor(at), QColor(Qt::blue));
  const QRect other = list.visualRect(list.model()->index(2, 1));
  // The row above must not take the colour, which would happen if it were applied to the whole
  // list or to the wrong row.
  EXPECT_NE(list.grab().toImage().pixelColor(list.viewport()->mapTo(&list, other.center())), QColor(Qt::blue));
  EXPECT_EQ(list.objectName(), "ctl_5001");
}

}  // namespace
