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
  QColor faceTop, faceBottom, faceEdge;   // a button at rest
  QColor overTop, overBottom, overEdge;   // hovered or pressed
  QColor disabledFace, disabledEdge;      // disabled
  QColor titleTop, titleBottom, titleGlyph;
  QColor exitOver;                        // the close button's hover face
  QColor tip;                             // the message picture's disc
};

const Palette kGrey{QColor(252, 252, 252), QColor(226, 226, 226), QColor(160, 160, 160),
                    QColor(255, 255, 255), QColor(205, 225, 245), QColor(90, 140, 200),
                    QColor(240, 240, 240), QColor(200, 200, 200),
                    QColor(180, 180, 180), QColor(255, 255, 255), QColor(60, 60, 60),
                    QColor(232, 17, 35),
                    QColor(0, 120, 215)};
const Palette kBlue{QColor(74, 137, 201),  QColor(15, 76, 139),   QColor(10, 50, 100),
                    QColor(110, 165, 220), QColor(40, 105, 175),  QColor(10, 50, 100),
                    QColor(170, 190, 210), QColor(140, 160, 185),
                    QColor(133, 181, 227), QColor(255, 255, 255), QColor(15, 76, 139),
                    QColor(232, 17, 35),
                    QColor(15, 76, 139)};

// The title bar is 30 pixels high and its close button sits 4 pixels below its top.
constexpr int kTitleHeight = 30;
constexpr int kExitTop = 4;

QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                          a.blueF() + (b.blueF() - a.blueF()) * t);
}

void Face(QPainter& p, const QRect& r, const QColor& top, const QColor& bottom, const QColor& edge) {
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, top);
  shade.setColorAt(1, bottom);
  p.fillRect(r, shade);
  p.setPen(edge);
  p.drawRect(r.adjusted(0, 0, -1, -1));
  p.setPen(QColor(255, 255, 255, 90));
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
  const QRectF box = QRectF(r).adjusted(7, 7, -7, -7);
  p.drawLine(box.topLeft(), box.bottomRight());
  p.drawLine(box.topRight(), box.bottomLeft());
}

// The part of the title gradient behind the button.
void ExitNormal(QPainter& p, const QRect& r, const Palette& c) {
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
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
  const double mid = r.width() / 2.0;
  p.drawEllipse(QPointF(mid, r.height() * 0.27), r.width() * 0.07, r.width() * 0.07);
  p.drawRoundedRect(QRectF(mid - r.width() * 0.06, r.height() * 0.40, r.width() * 0.12, r.height() * 0.40), 2, 2);
}

// The curve windows' zoom buttons: a plus or a minus on the button face.
void Sign(QPainter& p, const QRect& r, const QColor& colour, bool plus) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::FlatCap));
  const QPointF centre = QRectF(r).center();
  p.drawLine(centre + QPointF(-5, 0), centre + QPointF(5, 0));
  if (plus) p.drawLine(centre + QPointF(0, -5), centre + QPointF(0, 5));
}
// A zoom button: the face, then the sign in the glyph colour (or the hover edge colour).
template <void (*Face)(QPainter&, const QRect&, const Palette&), bool plus, bool overSign>
void ZoomButton(QPainter& p, const QRect& r, const Palette& c) {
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
  const double d = up ? -1 : 1;
  const QPointF arrow[] = {m + QPointF(-5, -2.5 * d), m + QPointF(5, -2.5 * d), m + QPointF(0, 2.5 * d)};
  p.drawPolygon(arrow, 3);
}
// A digit of the calendar's year (light) or month (amber) on a dark plate.
template <int digit, bool month>
void Digit(QPainter& p, const QRect& r, const Palette&) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(48, 48, 48));
  p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  QFont font("DejaVu Sans");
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
  p.setBrush(Mix(QColor(32, 32, 32), c.tip, 0.35));
  const QRectF body(r.width() * 0.36, r.height() * 0.40, r.width() * 0.20, r.height() * 0.20);
  p.drawRoundedRect(body, 4, 4);
  QPolygonF lens;
  const double neck = body.height() * 0.2, mouth = body.right() + r.width() * 0.08;
  lens << QPointF(body.right() + 2, body.center().y() - neck) << QPointF(mouth, body.top())
       << QPointF(mouth, body.bottom()) << QPointF(body.right() + 2, body.center().y() + neck);
  p.drawPolygon(lens);
}

struct SkinImage {
  const char* name;
  int format;  // LUMBRA_FORMAT_*
  QSize size;
  void (*draw)(QPainter&, const QRect&, const Palette&);
};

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
};

// --- Images shared by every style, under the Theme folder itself ---

// The curve cursor: a yellow line with a small handle at its top, stretched over the plot's height.
void CursorThumb(QPainter& p, const QRect& r, const Palette&) {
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
  p.drawEllipse(QRectF(r).adjusted(2, 2, -2, -2));
}
// A rounded end of the groove (grey 55) or of the thumb (grey 170), on the left or the right.
template <int grey, bool left>
void RoundEnd(QPainter& p, const QRect& r, const Palette&) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(grey, grey, grey));
  p.drawRoundedRect(QRectF(r).adjusted(left ? 0 : -r.width(), 0, left ? r.width() : 0, 0), 4, 4);
}
// The middle of the groove or the thumb: a vertical shade between two greys.
template <int top, int bottom>
void Shade(QPainter& p, const QRect& r, const Palette&) {
  QLinearGradient shade(r.topLeft(), r.bottomLeft());
  shade.setColorAt(0, QColor(top, top, top));
  shade.setColorAt(1, QColor(bottom, bottom, bottom));
  p.fillRect(r, shade);
}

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
  picture.fill(Qt::transparent);
  {
    QPainter painter(&picture);
    image.draw(painter, picture.rect(), palette);
  }
  // Handed over losslessly, then written by the image library in the file's own format.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "PNG")) return false;
  CLumbra file;
  return file.LoadBuf(bytes.data(), static_cast<int>(bytes.size()), 0) && file.HasPic() &&
         file.SaveToFileA(image.format, path.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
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
  CLumbra::SInitGuidPlus();
  int failures = 0;
  for (const std::string& section : ini.Sections()) {
    if (section.size() <= 5 || !compat::WildcardMatch("STYLE*", section)) continue;
    const int style = compat::ProfileStringToInt(section.substr(5));
    const std::string name = compat::NormalizeSeparators(ini.GetString(section, "FOLDER", "Default"));
    const std::string folder = compat::WithTrailingSep(compat::JoinPath(theme, name));
    std::error_code ec;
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
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (WriteImage(image, kGrey, path)) continue;
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
    ++failures;
  }
  CLumbra::SFreeGuidPlus();
  return failures ? 1 : 0;
}
