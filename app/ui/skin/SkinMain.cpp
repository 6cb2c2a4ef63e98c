// Draws the skin images of the program's styles. For every style that UIStyle.ini names ([STYLE<n>]
// FOLDER) each image of the table is drawn with QPainter in that style's colours and written through
// the program's image library into <Theme folder>/<style folder>/; the images every style shares go
// into the Theme folder itself. The build runs it on the offscreen platform; parts of the program that
// need images of their own add them to the tables.
//
//   ostrel_skin <UIStyle.ini> <Theme folder>
#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "compat/Ini.h"
#include "compat/Path.h"
#include "lumbra/Lumbra.h"

namespace {

// The colours an image is drawn in. They follow the style's color_config.ini: the title colours are
// its title gradient, so the close button sits on the bar it belongs to.
struct Palette {
  // kGrey and kBlue fill these members by position and all of them are QColor, so a member moved
  // or inserted here without the same change in both lists still compiles and gives wrong colours.
  QColor faceTop, faceBottom, faceEdge;   // a button at rest
  // overEdge also colours the hovered glyphs and signs, the filled grooves, the sound waves and
  // the rim of the zoom cursors.
  QColor overTop, overBottom, overEdge;   // hovered or pressed
  QColor disabledFace, disabledEdge;      // disabled
  // titleGlyph is more than the close cross: the zoom signs, the date arrows and the bar glyphs at
  // rest and pressed use it too, so it has to stand out on the button faces as well as on the
  // title bar.
  QColor titleTop, titleBottom, titleGlyph;
  QColor exitOver;                        // the close button's hover face
  // Also mixed into the ground of the video background to tint its camera.
  QColor tip;                             // the message picture's disc
};

// Used for every style but number 2 and for the shared images. The title colours equal the
// defaults CPathManager takes when color_config.ini sets none; this program does not read that
// file, so a changed gradient has to be entered here as well.
const Palette kGrey{QColor(252, 252, 252), QColor(226, 226, 226), QColor(160, 160, 160),
                    QColor(255, 255, 255), QColor(205, 225, 245), QColor(90, 140, 200),
                    QColor(240, 240, 240), QColor(200, 200, 200),
                    QColor(180, 180, 180), QColor(255, 255, 255), QColor(60, 60, 60),
                    QColor(232, 17, 35),
                    QColor(0, 120, 215)};
// Used for style 2 only. Its title gradient equals CPathManager's defaults for that style.
const Palette kBlue{QColor(74, 137, 201),  QColor(15, 76, 139),   QColor(10, 50, 100),
                    QColor(110, 165, 220), QColor(40, 105, 175),  QColor(10, 50, 100),
                    QColor(170, 190, 210), QColor(140, 160, 185),
                    QColor(133, 181, 227), QColor(255, 255, 255), QColor(15, 76, 139),
                    QColor(232, 17, 35),
                    QColor(15, 76, 139)};

// The title bar is 30 pixels high and its close button sits 4 pixels below its top.
constexpr int kTitleHeight = 30;
// With the 22-pixel button this covers rows 4 to 26 of the 30, which ExitNormal turns into
// positions on the title gradient.
constexpr int kExitTop = 4;

// Linear blend per channel: t = 0 gives a, t = 1 gives b, and t is expected to stay between them.
// Alpha is not blended; the result is opaque.
QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t);
}

// Fills all of r, so it has to come before any glyph. It also expects antialiasing to be off
// still, since the one-pixel edge would otherwise spread over two pixel rows; the glyph helpers
// switch it on afterwards.
void Face(QPainter& p, const QRect& r, const QColor& top, const QColor& bottom, const QColor& edge) {
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, top);
  shade.setColorAt(1, bottom);
  p.fillRect(r, shade);
  p.setPen(edge);
  // A one-pixel pen draws a rectangle's right and bottom sides one pixel outside its size, hence
  // the -1: for 80 x 26 the edge lands on column 79 and row 25. The painter has no brush by
  // default, so the gradient inside stays.
  p.drawRect(r.adjusted(0, 0, -1, -1));
  p.setPen(QColor(255, 255, 255, 90));
  // A translucent white highlight just inside the top edge; for a width of 80 it runs from column
  // 1 to 78 and leaves the side edges alone.
  p.drawLine(r.left() + 1, r.top() + 1, r.right() - 1, r.top() + 1);
}

void ButtonNormal(QPainter& p, const QRect& r, const Palette& c) { Face(p, r, c.faceTop, c.faceBottom, c.faceEdge); }
void ButtonOver(QPainter& p, const QRect& r, const Palette& c) { Face(p, r, c.overTop, c.overBottom, c.overEdge); }
void ButtonDisabled(QPainter& p, const QRect& r, const Palette& c) {
  Face(p, r, c.disabledFace, c.disabledFace, c.disabledEdge);
}

void Cross(QPainter& p, const QRect& r, const QColor& colour) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
  // On the 22 x 22 button this leaves a box of 8 x 8 from 7 to 15, whose diagonals are the cross.
  // A button of 14 pixels or less would leave no box at all.
  const QRectF box = QRectF(r).adjusted(7, 7, -7, -7);
  p.drawLine(box.topLeft(), box.bottomRight());
  p.drawLine(box.topRight(), box.bottomLeft());
}

// The part of the title gradient behind the button.
void ExitNormal(QPainter& p, const QRect& r, const Palette& c) {
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  // Takes the slice from 4/30 to 26/30 of the title gradient so that the button has no visible
  // ground of its own. In the grey palette the bar runs from 180 to 255 and the button from 190 to
  // 245.
  shade.setColorAt(0, Mix(c.titleTop, c.titleBottom, double(kExitTop) / kTitleHeight));
  shade.setColorAt(1, Mix(c.titleTop, c.titleBottom, double(kExitTop + r.height()) / kTitleHeight));
  p.fillRect(r, shade);
  Cross(p, r, c.titleGlyph);
}

void ExitOver(QPainter& p, const QRect& r, const Palette& c) {
  p.fillRect(r, c.exitOver);
  Cross(p, r, Qt::white);
}

// A disc with an "i" on a transparent ground.
void MessageTip(QPainter& p, const QRect& r, const Palette& c) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(c.tip);
  p.drawEllipse(QRectF(r).adjusted(1, 1, -1, -1));
  p.setBrush(Qt::white);
  // The sizes are fractions of the picture. At 40 x 40 the dot has its centre at (20, 10.8) and a
  // radius of 2.8, and the stem is 4.8 wide and reaches from row 16 to row 32.
  const double mid = r.width() / 2.0;
  p.drawEllipse(QPointF(mid, r.height() * 0.27), r.width() * 0.07, r.width() * 0.07);
  p.drawRoundedRect(QRectF(mid - r.width() * 0.06, r.height() * 0.40, r.width() * 0.12, r.height() * 0.40), 2, 2);
}

// The curve windows' zoom buttons: a plus or a minus on the button face.
void Sign(QPainter& p, const QRect& r, const QColor& colour, bool plus) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::FlatCap));
  // QRectF gives the true middle, (14, 10.5) for a 28 x 21 button, where QRect's own centre would
  // be rounded to whole pixels. The flat cap keeps each arm exactly 5 pixels long.
  const QPointF centre = QRectF(r).center();
  p.drawLine(centre + QPointF(-5, 0), centre + QPointF(5, 0));
  if (plus) p.drawLine(centre + QPointF(0, -5), centre + QPointF(0, 5));
}
// A zoom button: the face, then the sign in the glyph colour (or the hover edge colour).
template <void (*Face)(QPainter&, const QRect&, const Palette&), bool plus, bool overSign>
void ZoomButton(QPainter& p, const QRect& r, const Palette& c) {
  // Face is the template parameter here, ButtonNormal or ButtonOver, and hides the gradient helper
  // of the same name. It paints the whole button, so the sign must follow it.
  Face(p, r, c);
  Sign(p, r, overSign ? c.overEdge : c.titleGlyph, plus);
}

// The calendar's year and month steps: an arrow up (add) or down (min) on the face; the "_right" image
// is the hovered one.
template <void (*Face)(QPainter&, const QRect&, const Palette&), bool up>
void DateButton(QPainter& p, const QRect& r, const Palette& c) {
  Face(p, r, c);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(c.titleGlyph);
  const QPointF m = QRectF(r).center();
  // d flips the triangle vertically. For up on a 28 x 21 button the centre is (14, 10.5), the base
  // lies at y = 13 from x = 9 to 19 and the point at y = 8; for down the base is at 8 and the
  // point at 13.
  const double d = up ? -1 : 1;
  const QPointF arrow[] = {m + QPointF(-5, -2.5 * d), m + QPointF(5, -2.5 * d), m + QPointF(0, 2.5 * d)};
  p.drawPolygon(arrow, 3);
}
// A digit of the calendar's year (light) or month (amber) on a dark plate.
template <int digit, bool month>
void Digit(QPainter& p, const QRect& r, const Palette&) {
  // The palette is not used, so the digits look the same in every style. Outside the rounded plate
  // the picture stays transparent.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(48, 48, 48));
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  QFont font("DejaVu Sans");
  // Set in pixels rather than points, so the digit's size does not depend on the screen's DPI. The
  // division is whole: 42 rows give a font of 31 pixels.
  font.setPixelSize(r.height() * 3 / 4);
  font.setBold(true);
  p.setFont(font);
  p.setPen(month ? QColor(255, 190, 60) : QColor(235, 235, 235));
  p.drawText(r, Qt::AlignCenter, QString::number(digit));
}
// What a video view shows while no picture is drawn: a dark ground with a faint camera.
void VideoBackground(QPainter& p, const QRect& r, const Palette& c) {
  p.fillRect(r, QColor(32, 32, 32));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  // 35 percent of the tip colour over the dark ground; with the grey palette this comes to about
  // (21, 63, 96).
  p.setBrush(Mix(QColor(32, 32, 32), c.tip, 0.35));
  const QRectF body(r.width() * 0.36, r.height() * 0.40, r.width() * 0.20, r.height() * 0.20);
  p.drawRoundedRect(body, 4, 4);
  QPolygonF lens;
  // The lens is a trapezium 2 pixels right of the body, narrow at the body and as high as the body
  // at its far end. At 320 x 240 the body covers x 115.2 to 179.2 and y 96 to 144, and the lens
  // opens from 19.2 to 48 pixels in height by x = 204.8.
  const double neck = body.height() * 0.2, mouth = body.right() + r.width() * 0.08;
  lens << QPointF(body.right() + 2, body.center().y() - neck) << QPointF(mouth, body.top())
       << QPointF(mouth, body.bottom()) << QPointF(body.right() + 2, body.center().y() + neck);
  p.drawPolygon(lens);
}

// The control bar's buttons: a glyph on the button face, in the glyph colour at rest and pressed and in
// the hover edge colour on hover.
enum class Glyph {
  // Each value needs a case in DrawGlyph; the switch has no default, so a value without one would
  // leave a button face with nothing on it.
  Play, Pause, Stop, FastBack, FastForward, Backward, Forward, FrameBack, FrameForward, Efficient, Full, Snap,
  LeftRight, UpDown, Plus, Less, Mosaic, Pip, Voice
};

void Triangle(QPainter& p, const QPointF& tip, double w, double h, bool right) {
  // The base lies w behind the tip, on the side away from the pointing direction. Play on a 26 x
  // 26 button has its tip at (18, 13) and its base at x = 9 from y = 7 to 19. Pen and brush are
  // the caller's.
  const double d = right ? 1 : -1;
  const QPointF t[] = {tip, tip + QPointF(-d * w, -h / 2), tip + QPointF(-d * w, h / 2)};
  p.drawPolygon(t, 3);
}

void DrawGlyph(QPainter& p, const QRect& r, const QColor& colour, Glyph glyph) {
  // Glyphs are drawn at fixed pixel offsets of at most 7 from the centre and do not scale with r,
  // so a larger image gets the same small glyph. The starting state is a filled shape without
  // outline; cases that need lines set the pen themselves.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  const QPointF m = QRectF(r).center();
  const QPen line(colour, 2, Qt::SolidLine, Qt::FlatCap);
  switch (glyph) {
    case Glyph::Play: Triangle(p, m + QPointF(5, 0), 9, 12, true); break;
    case Glyph::Pause:
      p.drawRect(QRectF(m.x() - 5, m.y() - 6, 3.5, 12));
      p.drawRect(QRectF(m.x() + 1.5, m.y() - 6, 3.5, 12));
      break;
    case Glyph::Stop: p.drawRect(QRectF(m.x() - 5, m.y() - 5, 10, 10)); break;
    case Glyph::FastBack:
      // Each triangle is 6 wide, so the first spans -6 to 0 and the second 0 to 6: they touch in
      // the middle and the pair is centred.
      Triangle(p, m + QPointF(-6, 0), 6, 10, false);
      Triangle(p, m + QPointF(0, 0), 6, 10, false);
      break;
    case Glyph::FastForward:
      Triangle(p, m + QPointF(0, 0), 6, 10, true);
      Triangle(p, m + QPointF(6, 0), 6, 10, true);
      break;
    case Glyph::Backward:
      // The bar stands behind the triangle's base, with a gap of one pixel: the base ends at +2
      // and the bar starts at +3. In FrameBack the bar touches the tip instead, which is what
      // tells the two glyphs apart; the forward pair mirrors this.
      p.drawRect(QRectF(m.x() + 3, m.y() - 5, 2, 10));
      Triangle(p, m + QPointF(-5, 0), 7, 10, false);
      break;
    case Glyph::Forward:
      p.drawRect(QRectF(m.x() - 5, m.y() - 5, 2, 10));
      Triangle(p, m + QPointF(5, 0), 7, 10, true);
      break;
    case Glyph::FrameBack:
      p.drawRect(QRectF(m.x() - 6, m.y() - 5, 2, 10));
      Triangle(p, m + QPointF(-4, 0), 9, 10, false);
      break;
    case Glyph::FrameForward:
      p.drawRect(QRectF(m.x() + 4, m.y() - 5, 2, 10));
      Triangle(p, m + QPointF(4, 0), 9, 10, true);
      break;
    case Glyph::Efficient: {
      // The last three points are the first three mirrored through the centre, so moving one means
      // moving its partner to keep the bolt balanced.
      const QPointF bolt[] = {m + QPointF(1, -7), m + QPointF(-4, 1), m + QPointF(0, 1),
                              m + QPointF(-1, 7), m + QPointF(4, -1), m + QPointF(0, -1)};
      p.drawPolygon(bolt, 6);
      break;
    }
    case Glyph::Full:
      p.setPen(line);
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(m.x() - 6, m.y() - 5, 12, 10));
      break;
    case Glyph::Snap:
      p.drawRoundedRect(QRectF(m.x() - 7, m.y() - 4, 14, 9), 2, 2);
      // The lens is cut out in white over the body and so has to be drawn second. Its centre is at
      // +0.5 because the body runs from -4 to 5.
      p.setBrush(Qt::white);
      p.drawEllipse(m + QPointF(0, 0.5), 2.5, 2.5);
      break;
    case Glyph::LeftRight:
      Triangle(p, m + QPointF(-7, 0), 5, 10, false);
      Triangle(p, m + QPointF(7, 0), 5, 10, true);
      p.drawRect(QRectF(m.x() - 0.5, m.y() - 6, 1, 12));
      break;
    case Glyph::UpDown: {
      const QPointF up[] = {m + QPointF(0, -7), m + QPointF(-5, -2), m + QPointF(5, -2)};
      const QPointF down[] = {m + QPointF(0, 7), m + QPointF(-5, 2), m + QPointF(5, 2)};
      p.drawPolygon(up, 3);
      p.drawPolygon(down, 3);
      p.drawRect(QRectF(m.x() - 6, m.y() - 0.5, 12, 1));
      break;
    }
    case Glyph::Plus:
    case Glyph::Less:
      p.setPen(line);
      p.setBrush(Qt::NoBrush);
      // The glass sits up and left by one pixel to make room for the handle, which starts at (3,
      // 3), about 5.7 from the glass centre and so inside the rim's stroke of 4 to 6. The signs
      // are centred on the glass, not on the button.
      p.drawEllipse(m + QPointF(-1, -1), 5, 5);
      p.drawLine(m + QPointF(3, 3), m + QPointF(7, 7));
      p.drawLine(m + QPointF(-3.5, -1), m + QPointF(1.5, -1));
      if (glyph == Glyph::Plus) p.drawLine(m + QPointF(-1, -3.5), m + QPointF(-1, 1.5));
      break;
    case Glyph::Mosaic:
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          if ((i + j) % 2 == 0) p.drawRect(QRectF(m.x() - 6 + 4 * i, m.y() - 6 + 4 * j, 4, 4));
      break;
    case Glyph::Pip:
      p.setPen(line);
      p.setBrush(Qt::NoBrush);
      p.drawRect(QRectF(m.x() - 7, m.y() - 5, 14, 10));
      p.setPen(Qt::NoPen);
      p.setBrush(colour);
      // The frame's 2-pixel line reaches inwards to x = 6 and y = 4, so this filled picture fits
      // flush into its lower right corner.
      p.drawRect(QRectF(m.x(), m.y(), 6, 4));
      break;
    case Glyph::Voice: {
      const QPointF speaker[] = {m + QPointF(-6, -2), m + QPointF(-3, -2), m + QPointF(1, -6),
                                 m + QPointF(1, 6),   m + QPointF(-3, 2),  m + QPointF(-6, 2)};
      p.drawPolygon(speaker, 6);
      break;
    }
  }
}

// State 0 at rest, 1 pressed ("_focus"), 2 hovered ("_over").
template <Glyph glyph, int state>
void BarButton(QPainter& p, const QRect& r, const Palette& c) {
  // Pressed and hovered share the same face; only the glyph colour differs between them.
  if (state == 0)
    ButtonNormal(p, r, c);
  else
    ButtonOver(p, r, c);
  DrawGlyph(p, r, state == 2 ? c.overEdge : c.titleGlyph, glyph);
}

// The sound switch beside the volume slider: a speaker, with waves while on and a cross while off.
template <bool on>
void SoundSwitch(QPainter& p, const QRect& r, const Palette& c) {
  // The same light grey as under the grooves and thumbs. The image is a JPEG, which has no
  // transparency, so its ground must be painted.
  p.fillRect(r, QColor(240, 240, 240));
  // Four columns are given up on the right for the waves or the cross. In the remaining 14 x 12
  // the speaker's centre is (7, 6), so it covers x 1 to 8 and just fits the full height.
  DrawGlyph(p, r.adjusted(0, 0, -4, 0), c.titleGlyph, Glyph::Voice);
  p.setPen(QPen(on ? c.overEdge : QColor(200, 40, 40), 1.5));
  p.setBrush(Qt::NoBrush);
  const QPointF m = QRectF(r).center() + QPointF(3, 0);
  if (on) {
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: this
    // starts at -60 degrees and sweeps 120, a bow that bulges to the right, away from the speaker.
    p.drawArc(QRectF(m.x() - 3, m.y() - 3, 6, 6), -60 * 16, 120 * 16);
  } else {
    p.drawLine(m + QPointF(-1, -3), m + QPointF(4, 3));
    p.drawLine(m + QPointF(-1, 3), m + QPointF(4, -3));
  }
}

// The seek bar's and the volume slider's grooves (filled or not) and thumbs.
template <bool filled>
void Groove(QPainter& p, const QRect& r, const Palette& c) {
  p.fillRect(r, QColor(240, 240, 240));
  // Leaves a groove 4 pixels high in the middle: for a height of 10 the inset is 10 / 2 - 2 = 3 at
  // the top and at the bottom.
  const QRect groove = r.adjusted(0, r.height() / 2 - 2, 0, -(r.height() / 2 - 2));
  p.fillRect(groove, filled ? c.overEdge : QColor(190, 190, 190));
}
void Thumb(QPainter& p, const QRect& r, const Palette& c) {
  p.fillRect(r, QColor(240, 240, 240));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(c.faceEdge);
  p.setBrush(c.faceTop);
  // The half-pixel inset puts the one-pixel outline on the centres of the outermost pixels, which
  // keeps it sharp under antialiasing and inside the image.
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
}
// The strip behind the bar's button row.
void ButtonStrip(QPainter& p, const QRect& r, const Palette& c) {
  // The same two colours over the same 26 rows as a bar button at rest, but without edge and
  // highlight.
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, c.faceTop);
  shade.setColorAt(1, c.faceBottom);
  p.fillRect(r, shade);
}

// The video area's zoom cursors: a magnifier with a plus or a minus, its glass centred on the hot spot.
template <bool plus>
void ZoomCursor(QPainter& p, const QRect& r, const Palette& c) {
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(r.width() / 2.0, r.height() / 2.0);
  // At 32 x 32 the centre is (16, 16) and the radius 8.96; the handle runs diagonally from about
  // 22.3 to 30.3.
  const double radius = r.width() * 0.28;
  // The handle is drawn twice, wide in white and then narrower in dark, which leaves a light rim
  // of one pixel so that it shows on dark and bright pictures alike. The glass comes afterwards
  // and covers the handle's inner end.
  p.setPen(QPen(QColor(255, 255, 255), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(centre + QPointF(radius * 0.7, radius * 0.7), centre + QPointF(radius * 1.6, radius * 1.6));
  p.setPen(QPen(QColor(30, 30, 30), 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(centre + QPointF(radius * 0.7, radius * 0.7), centre + QPointF(radius * 1.6, radius * 1.6));
  p.setBrush(QColor(255, 255, 255, 200));
  p.setPen(QPen(c.overEdge, 2));
  p.drawEllipse(centre, radius, radius);
  p.setPen(QPen(QColor(30, 30, 30), 2));
  p.drawLine(centre - QPointF(radius * 0.5, 0), centre + QPointF(radius * 0.5, 0));
  if (plus) p.drawLine(centre - QPointF(0, radius * 0.5), centre + QPointF(0, radius * 0.5));
}

// The draw member is a plain function pointer, which is why the variants above are template
// arguments: each row can name a finished function with nothing to pass along.
struct SkinImage {
  // Appended to the target folder as it stands, so a changed name is a changed output file.
  const char* name;
  int format;  // LUMBRA_FORMAT_*
  QSize size;
  void (*draw)(QPainter&, const QRect&, const Palette&);
};

// Rows in JPEG or BMP need a draw function that paints the whole rectangle; those that leave parts
// transparent are stored as PNG. Names here carry no subfolder, because main creates just the
// style's own folder for them.
const SkinImage kImages[] = {
    {"btn_bk.jpg", LUMBRA_FORMAT_JPEG, {80, 26}, ButtonNormal},
    {"btn_bk_over.jpg", LUMBRA_FORMAT_JPEG, {80, 26}, ButtonOver},
    {"btn_bk_unenable.jpg", LUMBRA_FORMAT_JPEG, {80, 26}, ButtonDisabled},
    {"dlg_btn_exit.jpg", LUMBRA_FORMAT_JPEG, {22, 22}, ExitNormal},
    {"dlg_btn_exit_over.jpg", LUMBRA_FORMAT_JPEG, {22, 22}, ExitOver},
    {"msg_tip.png", LUMBRA_FORMAT_PNG, {40, 40}, MessageTip},
    {"video_bk.jpg", LUMBRA_FORMAT_JPEG, {320, 240}, VideoBackground},
    {"track_plus_normal.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonNormal, true, false>},
    {"track_plus_focus.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonOver, true, false>},
    {"track_plus_over.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonOver, true, true>},
    {"track_less_normal.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonNormal, false, false>},
    {"track_less_focus.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonOver, false, false>},
    {"track_less_over.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, ZoomButton<ButtonOver, false, true>},
    {"date_add_normal.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, DateButton<ButtonNormal, true>},
    {"date_add_right.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, DateButton<ButtonOver, true>},
    {"date_min_normal.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, DateButton<ButtonNormal, false>},
    {"date_min_right.jpg", LUMBRA_FORMAT_JPEG, {28, 21}, DateButton<ButtonOver, false>},
    {"year_0.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<0, false>},
    {"year_1.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<1, false>},
    {"year_2.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<2, false>},
    {"year_3.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<3, false>},
    {"year_4.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<4, false>},
    {"year_5.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<5, false>},
    {"year_6.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<6, false>},
    {"year_7.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<7, false>},
    {"year_8.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<8, false>},
    {"year_9.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<9, false>},
    {"month_0.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<0, true>},
    {"month_1.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<1, true>},
    {"month_2.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<2, true>},
    {"month_3.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<3, true>},
    {"month_4.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<4, true>},
    {"month_5.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<5, true>},
    {"month_6.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<6, true>},
    {"month_7.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<7, true>},
    {"month_8.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<8, true>},
    {"month_9.png", LUMBRA_FORMAT_PNG, {28, 42}, Digit<9, true>},
    {"play_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Play, 0>},
    {"play_foucs.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Play, 1>},
    {"play_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Play, 2>},
    {"pause_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pause, 0>},
    {"pause_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pause, 1>},
    {"pause_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pause, 2>},
    {"stop_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Stop, 0>},
    {"stop_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Stop, 1>},
    {"stop_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Stop, 2>},
    {"fast_back_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastBack, 0>},
    {"fast_back_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastBack, 1>},
    {"fast_back_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastBack, 2>},
    {"fast_foward_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastForward, 0>},
    {"fast_foward_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastForward, 1>},
    {"fast_foward_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FastForward, 2>},
    {"backward_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Backward, 0>},
    {"backward_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Backward, 1>},
    {"backward_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Backward, 2>},
    {"forward_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Forward, 0>},
    {"forward_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Forward, 1>},
    {"forward_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Forward, 2>},
    {"frame_back_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameBack, 0>},
    {"frame_back_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameBack, 1>},
    {"frame_back_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameBack, 2>},
    {"frame_foward_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameForward, 0>},
    {"frame_foward_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameForward, 1>},
    {"frame_foward_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::FrameForward, 2>},
    {"efficient_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Efficient, 0>},
    {"efficient_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Efficient, 1>},
    {"efficient_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Efficient, 2>},
    {"full_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Full, 0>},
    {"full_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Full, 1>},
    {"full_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Full, 2>},
    {"snap_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Snap, 0>},
    {"snap_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Snap, 1>},
    {"snap_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Snap, 2>},
    {"left_right_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::LeftRight, 0>},
    {"left_right_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::LeftRight, 1>},
    {"left_right_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::LeftRight, 2>},
    {"up_down_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::UpDown, 0>},
    {"up_down_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::UpDown, 1>},
    {"up_down_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::UpDown, 2>},
    {"plus_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Plus, 0>},
    {"plus_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Plus, 1>},
    {"plus_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Plus, 2>},
    {"less_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Less, 0>},
    {"less_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Less, 1>},
    {"less_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Less, 2>},
    {"mosaic_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Mosaic, 0>},
    {"mosaic_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Mosaic, 1>},
    {"mosaic_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Mosaic, 2>},
    {"pip_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pip, 0>},
    {"pip_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pip, 1>},
    {"pip_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Pip, 2>},
    {"voice_normal.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Voice, 0>},
    {"voice_focus.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Voice, 1>},
    {"voice_over.jpg", LUMBRA_FORMAT_JPEG, {26, 26}, BarButton<Glyph::Voice, 2>},
    {"play_sound.jpg", LUMBRA_FORMAT_JPEG, {18, 12}, SoundSwitch<true>},
    {"stop_sound.jpg", LUMBRA_FORMAT_JPEG, {18, 12}, SoundSwitch<false>},
    {"progress_sel.bmp", LUMBRA_FORMAT_BMP, {200, 10}, Groove<true>},
    {"progress_thumb.bmp", LUMBRA_FORMAT_BMP, {8, 10}, Thumb},
    {"slider_sound.bmp", LUMBRA_FORMAT_BMP, {80, 10}, Groove<false>},
    {"slider_sound_sel.bmp", LUMBRA_FORMAT_BMP, {80, 10}, Groove<true>},
    {"slider_sound_thumb.bmp", LUMBRA_FORMAT_BMP, {8, 10}, Thumb},
    {"slider_button_sel.jpg", LUMBRA_FORMAT_JPEG, {465, 26}, ButtonStrip},
    {"zoom_in.png", LUMBRA_FORMAT_PNG, {32, 32}, ZoomCursor<true>},
    {"zoom_out.png", LUMBRA_FORMAT_PNG, {32, 32}, ZoomCursor<false>},
};

// --- Images shared by every style, under the Theme folder itself ---

// The curve cursor: a yellow line with a small handle at its top, stretched over the plot's height.
void CursorThumb(QPainter& p, const QRect& r, const Palette&) {
  // Drawn before antialiasing is switched on, so the line keeps hard edges. At a width of 14 it
  // fills columns 6 and 7, under the point of the handle, which reaches down to 9.8.
  p.fillRect(QRect(r.width() / 2 - 1, 0, 2, r.height()), QColor(255, 220, 0));
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 220, 0));
  const double w = r.width();
  const QPointF handle[] = {{0, 0}, {w, 0}, {w / 2, w * 0.7}};
  p.drawPolygon(handle, 3);
}
// An event on the event view: a round marker.
void RoundPoint(QPainter& p, const QRect& r, const Palette&) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255), 2));
  p.setBrush(QColor(250, 120, 30));
  // The outline is 2 wide and half of it lies outside the ellipse; the inset of 2 keeps it within
  // the image.
  p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
}
// A rounded end of the groove (grey 55) or of the thumb (grey 170), on the left or the right.
template <int grey, bool left>
void RoundEnd(QPainter& p, const QRect& r, const Palette&) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(grey, grey, grey));
  // The rectangle is twice the image's width and half of it falls outside, so only the corners on
  // the wanted side are seen. For a left end 5 wide it spans 0 to 10, for a right end -5 to 5; the
  // cut side stays straight and joins the middle piece.
  p.drawRoundedRect(QRectF(r).adjusted(left ? 0 : -r.width(), 0, left ? r.width() : 0, 0), 4, 4);
}
// The middle of the groove or the thumb: a vertical shade between two greys.
template <int top, int bottom>
void Shade(QPainter& p, const QRect& r, const Palette&) {
  // For a QRect, bottomLeft is the last row itself, row 9 of 10, so that row has the bottom shade
  // in full.
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, QColor(top, top, top));
  shade.setColorAt(1, QColor(bottom, bottom, bottom));
  p.fillRect(r, shade);
}

// These names carry a subfolder, which main creates before each write. Their draw functions ignore
// the palette, so one set serves all styles.
const SkinImage kThemeImages[] = {
    {"curve/round_point.png", LUMBRA_FORMAT_PNG, {22, 22}, RoundPoint},
    {"curve/time_scale_thumb.png", LUMBRA_FORMAT_PNG, {14, 40}, CursorThumb},
    {"slider/slider_bk_left.jpg", LUMBRA_FORMAT_JPEG, {5, 10}, RoundEnd<55, true>},
    {"slider/slider_bk_mid.jpg", LUMBRA_FORMAT_JPEG, {10, 10}, Shade<40, 70>},
    {"slider/slider_bk_right.jpg", LUMBRA_FORMAT_JPEG, {5, 10}, RoundEnd<55, false>},
    {"slider/slider_thumb_left.png", LUMBRA_FORMAT_PNG, {5, 10}, RoundEnd<170, true>},
    {"slider/slider_thumb_mid.png", LUMBRA_FORMAT_PNG, {10, 10}, Shade<200, 140>},
    {"slider/slider_thumb_right.png", LUMBRA_FORMAT_PNG, {6, 10}, RoundEnd<170, false>},
};

bool WriteImage(const SkinImage& image, const Palette& palette, const std::string& path) {
  QImage picture(image.size, QImage::Format_ARGB32);
  // A new QImage holds undefined pixels. Starting transparent matters for the draw functions that
  // do not cover the whole rectangle.
  picture.fill(Qt::transparent);
  {
    // The block ends the painter before the picture is saved; a QImage should not be read out
    // while a painter is still active on it.
    QPainter painter(&picture);
    image.draw(painter, picture.rect(), palette);
  }
  // Handed over losslessly, then written by the image library in the file's own format.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "PNG")) return false;
  CLumbra file;
  // Each step runs only if the one before succeeded, so nothing is written from a buffer that did
  // not load as a picture. A false result here or from the PNG step above is counted by main as
  // one failure.
  return file.LoadBuf(bytes.data(), static_cast<int>(bytes.size()), 0) && file.HasPic() &&
         file.SaveToFileA(image.format, path.c_str());
}

}  // namespace

// Exit codes: 2 for a wrong call, 1 for an unreadable style file or at least one image not
// written, 0 when all were. A failed image is reported and the rest are still drawn.
int main(int argc, char* argv[]) {
  // Comes before the argument count because Qt takes its own options out of argc and argv: with
  // "-platform offscreen" in front of the two paths, argc is 3 again afterwards. Drawing the
  // digits' text also needs this object.
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <UIStyle.ini> <Theme folder>\n", argv[0]);
    return 2;
  }
  const std::string styles = argv[1], theme = argv[2];
  compat::IniFile ini;
  if (!ini.Load(styles)) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], styles.c_str());
    return 1;
  }
  // Placed after the early returns, so each run that gets here also reaches SFreeGuidPlus below.
  // The CLumbra objects live inside WriteImage and are gone by then.
  CLumbra::SInitGuidPlus();
  int failures = 0;
  for (const std::string& section : ini.Sections()) {
    // The length test drops a bare "STYLE" and ensures that substr(5) has something to read; other
    // sections, such as CONFIG, fail the pattern.
    if (section.size() <= 5 || !compat::WildcardMatch("STYLE*", section)) continue;
    // "STYLE2" gives 2 and so the blue palette; any other number gives the grey one.
    const int style = compat::ProfileStringToInt(section.substr(5));
    // The default has to stay the one CPathManager uses for a style without FOLDER, or the program
    // would look for the images elsewhere. Two styles naming one folder write to the same files,
    // in the order of the sections.
    const std::string name = compat::NormalizeSeparators(ini.GetString(section, "FOLDER", "Default"));
    const std::string folder = compat::WithTrailingSep(compat::JoinPath(theme, name));
    std::error_code ec;
    // The error code form does not throw, and an existing folder is no error. The code is not
    // examined, so a folder that could not be made can show up only through the writes below.
    std::filesystem::create_directories(folder, ec);
    for (const SkinImage& image : kImages) {
      if (WriteImage(image, style == 2 ? kBlue : kGrey, folder + image.name)) continue;
      std::fprintf(stderr, "%s: cannot write %s%s\n", argv[0], folder.c_str(), image.name);
      ++failures;
    }
  }
  for (const SkinImage& image : kThemeImages) {
    const std::string path = compat::WithTrailingSep(theme) + image.name;
    std::error_code ec;
    // Makes the subfolder in the image's name, such as "curve" or "slider"; repeating it for each
    // image does no harm.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (WriteImage(image, kGrey, path)) continue;
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
    ++failures;
  }
  CLumbra::SFreeGuidPlus();
  return failures ? 1 : 0;
}
