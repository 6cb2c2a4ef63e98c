/*
 * Gives the shell its stateless helpers for dates, durations, ratio-keeping layout, rounded
 * rectangles, text width and version text, plus a maker of temporary file names. Time arithmetic
 * goes through Unix seconds and returns as SYSTEMTIME, where an all-zero value marks a failed
 * conversion. Layout and drawing each have one function that does the work and thin callers that
 * add a widget or a colour. What lasts between calls is the temporary folder: made on first demand
 * under a mutex, removed when the process that made it exits normally.
 */
#include "shell/SharedHelpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPen>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/LogWriter.h"
#include "base/ProcessUtil.h"
#include "compat/CodePage.h"
#include "compat/Module.h"
#include "compat/Path.h"
#include "shell/Panes.h"
#include "shell/Seams.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/Theme.h"

// --- Calendar and time ---

int GetDaysInMonth(int year, int month) { return compat::DaysInMonth(year, month); }

int WeekdayTextId(int year, int month, int day) {
  int y = year, m = month;
  if (m < 3) {  // January and February count as months 13 and 14 of the year before
    m += 12;
    --y;
  }
  // The remainder counts from Monday as 0. For 2024-01-01, m is 13 and y is 2023: 1 + 26 + 8 +
  // 2023 + 505 - 20 + 5 = 2548, which 7 divides, so Monday.
  const int w = (day + 2 * m + 3 * (m + 1) / 5 + y + y / 4 - y / 100 + y / 400) % 7;
  // Sunday has its own text id; Monday to Saturday must stay consecutive for the addition to hold.
  return w == 6 ? kTextSunday : kTextMonday + w;
}

QString GetWeekdayName(int year, int month, int day) {
  return CLanguage::GetInstance()->GetString(WeekdayTextId(year, month, day));
}

QIcon ProgramIcon() {
  return QIcon(QString::fromStdString(compat::FindChild(GetProgramFolders().app, "Ostrel.png")));
}

QString SpeedUnitLabel(int unit) { return unit == 2 ? QStringLiteral("MPH") : QStringLiteral("km/h"); }

QString FormatDuration(unsigned seconds) {
  // 3725 seconds give 1, 2 and 5, shown as 01:02:05; 59 seconds show as 00:59.
  const unsigned hours = seconds / 3600, minutes = seconds / 60 % 60, rest = seconds % 60;
  if (hours > 0) return QString::asprintf("%02u:%02u:%02u", hours, minutes, rest);
  return QString::asprintf("%02u:%02u", minutes, rest);
}

SYSTEMTIME TimeToSystemTimeEx(std::int64_t time, int local) {
  SYSTEMTIME out{};
  if (!(local ? compat::UnixToLocal(time, &out) : compat::UnixToUtc(time, &out))) out = SYSTEMTIME{};
  out.wMilliseconds = 0;
  return out;
}

SYSTEMTIME AddSecondsToSystemTime(const SYSTEMTIME& time, std::int32_t seconds) {
  SYSTEMTIME fields = time;
  fields.wMilliseconds = 0;
  const std::int64_t start = compat::LocalToUnix(fields, false);
  if (start == -1) return SYSTEMTIME{};
  // Adding in Unix seconds carries into day, month and year: 23:59:50 plus 20 becomes 00:00:10 of
  // the next day.
  return TimeToSystemTimeEx(start + seconds, 1);
}

QString FormatSystemTime(const SYSTEMTIME& time) {
  return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", time.wYear, time.wMonth, time.wDay, time.wHour,
                           time.wMinute, time.wSecond);
}

// --- Windows and drawing ---

std::optional<QRect> KeepRatioRect(int mode, const RECT& frame) {
  if (frame.left >= frame.right || frame.top >= frame.bottom) return std::nullopt;
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // The rectangle's own ratio fills it, as mode 1 does.
  if (mode != 2 && mode != 3) return QRect(frame.left, frame.top, width, height);
  // Height over width: 9/16 for mode 2, 3/4 for mode 3.
  const double ratio = mode == 2 ? 0.5625 : 0.75;
  int w = width, h = height;
  // A frame too tall for the ratio keeps its width, otherwise its height. In mode 2 an 800 x 600
  // frame (0.75) gives 800 x 450, placed 75 below the top.
  if (static_cast<double>(height) / width > ratio)
    h = static_cast<int>(width * ratio);
  else
    w = static_cast<int>(height / ratio);
  return QRect(frame.left + (width - w) / 2, frame.top + (height - h) / 2, w, h);
}

void MoveWindowKeepRatio(int mode, QWidget* window, int left, int top, int right, int bottom) {
  if (!window) return;
  // An empty or inverted rectangle leaves the window where it was.
  if (const std::optional<QRect> place = KeepRatioRect(mode, RECT{left, top, right, bottom})) {
    window->setGeometry(*place);
    window->update();
  }
}

namespace {

void DrawRoundRect(QPainter* dc, const QPen& pen, const QBrush& brush, int left, int top, int right, int bottom,
                   int cornerWidth, int cornerHeight) {
  // Below 2 pixels the size handed to Qt would be zero or negative.
  if (!dc || right - left < 2 || bottom - top < 2) return;
  dc->save();
  dc->setRenderHint(QPainter::Antialiasing, false);
  dc->setPen(pen);
  dc->setBrush(brush);
  // A rectangle drawn with a 1-pixel pen covers one pixel more than its size, so this outline runs
  // along left .. right - 1 and top .. bottom - 1.
  dc->drawRoundedRect(QRect(left, top, right - left - 1, bottom - top - 1), cornerWidth / 2.0, cornerHeight / 2.0);
  dc->restore();
}

}  // namespace

void FillRoundRect(COLORREF colour, QPainter* dc, int left, int top, int right, int bottom, int cornerWidth,
                   int cornerHeight) {
  // Checked here as well because the painter's current pen, used for the outline, is read before
  // DrawRoundRect can check.
  if (!dc) return;
  DrawRoundRect(dc, dc->pen(), QBrush(ToQColor(colour)), left, top, right, bottom, cornerWidth, cornerHeight);
}

void FrameRoundRect(COLORREF colour, QPainter* dc, int left, int top, int right, int bottom, int cornerWidth,
                    int cornerHeight) {
  DrawRoundRect(dc, QPen(ToQColor(colour), 1), Qt::NoBrush, left, top, right, bottom, cornerWidth, cornerHeight);
}

int GetTextWidth(const QString& text, int* height, int count) {
  // An empty text leaves *height unwritten.
  if (text.isEmpty()) return 0;
  QFont font = QGuiApplication::font();
  font.setPixelSize(12);
  font.setWeight(QFont::Normal);
  const QFontMetrics metrics(font);
  if (height) *height = metrics.height();
  // QString::left takes a negative count as the whole string, so it is raised to 0 first.
  return metrics.horizontalAdvance(text.left(std::max(count, 0)));
}

// --- Files ---

namespace {

// The run's own folder for temporary files: nobody else can create, replace or read names in it,
// so a name handed out cannot be taken over between its making and its use.
class RunTempFolder {
 public:
  ~RunTempFolder() {
    // A forked child that exits must not take its parent's folder with it.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  // Made at the first call; empty when it cannot be made.
  std::string Path() {
    if (path_.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = compat::JoinPath(tmp && *tmp ? tmp : "/tmp", "ostrel-XXXXXX");
      if (::mkdtemp(pattern.data())) {
        // Set only on success, so a failed attempt is repeated at the next call.
        path_ = pattern;
        owner_ = ::getpid();
      }
    }
    return path_;
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

}  // namespace

std::string MakeTempFileName(const std::string& prefix, const std::string& extension) {
  static std::mutex lock;
  static RunTempFolder folder;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = folder.Path();
  if (path.empty()) return {};
  std::string name = path + "/" + prefix + "XXXXXX.tmp";
  // The 4 is the length of ".tmp", which follows the characters to be replaced.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return {};
  ::close(fd);
  // With an extension, the returned name is not yet a file: the empty .tmp file stays behind and
  // keeps the name unique.
  return name + extension;
}

int GetModuleFileVersion(int* size, char16_t* buffer) {
  std::string version;
  if (!ReadFileVersionNote(compat::ExecutablePath().c_str(), &version)) {
    if (size) *size = 0;
    return 0;
  }
  const std::u16string text = compat::Utf8ToUtf16(version);
  const int length = static_cast<int>(text.size());
  // Strictly less leaves room for the terminator: 5 characters need a *size of at least 6. When it
  // does not fit, *size still receives the length.
  const bool fits = size && buffer && length < *size;
  if (fits) std::copy(text.c_str(), text.c_str() + length + 1, buffer);
  if (size) *size = length;
  return fits ? 1 : 0;
}

void CopyFileGroup(FoundFileRecord* out, const FoundFileRecord& in) {
  if (!out) return;
  GetLogWriter()->WriteLog(2, "CopyFileGroup---1");
  out->group = in.group;
  // The extension is cleared in the target, not taken from the source; only the group carries
  // over.
  std::memset(out->extension, 0, sizeof out->extension);
  GetLogWriter()->WriteLog(2, "CopyFileGroup---2");
}
