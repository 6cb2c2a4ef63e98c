// Small helpers the program's windows share: calendar and time texts, window placement keeping a
// picture ratio, rounded rectangles, text widths, temporary file names, the program's own version
// and the copy of a found-file record. A QPainter stands where a device context stands.
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>

#include "compat/Platform.h"
#include "compat/SystemTime.h"

class QPainter;
class QWidget;
struct FoundFileRecord;

// --- Calendar and time ---

// 0 for a month outside 1 to 12.
int GetDaysInMonth(int year, int month);
// The text id of the date's weekday: 10122 Sunday, 10123 Monday ... 10128 Saturday.
int WeekdayTextId(int year, int month, int day);
// That text from the language table.
QString GetWeekdayName(int year, int month, int day);
// "mm:ss" below one hour, else "hh:mm:ss".
QString FormatDuration(unsigned seconds);
// Seconds since 1970 as local time (local non-zero) or UTC, milliseconds 0; all fields 0 when the
// time cannot be converted.
SYSTEMTIME TimeToSystemTimeEx(std::int64_t time, int local);
// The fields read as local time, the seconds added, and the sum given as local time again; all fields
// 0 when the fields are no valid local time.
SYSTEMTIME AddSecondsToSystemTime(const SYSTEMTIME& time, std::int32_t seconds);
// "yyyy-mm-dd hh:mm:ss".
QString FormatSystemTime(const SYSTEMTIME& time);
// The program's icon, drawn for it and shipped in the program folder ("Ostrel.png"); null when the
// file is missing.
QIcon ProgramIcon();
// The speed curve's unit label for a display unit ([VIDEO] SPEED_UNIT): "MPH" for 2, else "km/h".
QString SpeedUnitLabel(int unit);

// --- Windows and drawing ---

// Where MoveWindowKeepRatio puts a window in the rectangle (left, top, right, bottom): mode 1 fills
// it, mode 2 keeps 16:9, mode 3 4:3, any other mode the rectangle's own ratio; centred, offsets
// truncated. Nothing for an empty rectangle.
std::optional<QRect> KeepRatioRect(int mode, const RECT& frame);
void MoveWindowKeepRatio(int mode, QWidget* window, int left, int top, int right, int bottom);
// A rounded rectangle (corner ellipse width x height) filled with the colour and outlined with the
// painter's pen; the right and bottom edges are outside, as everywhere on the platform.
void FillRoundRect(COLORREF colour, QPainter* dc, int left, int top, int right, int bottom, int cornerWidth,
                   int cornerHeight);
// Its outline alone, in a 1-pixel pen of the colour.
void FrameRoundRect(COLORREF colour, QPainter* dc, int left, int top, int right, int bottom, int cornerWidth,
                    int cornerHeight);
// The width of the first `count` characters in the application font at 12 pixels, normal weight; 0
// for an empty text. The line height goes to *height when asked for.
int GetTextWidth(const QString& text, int* height, int count);

// --- Files ---

// A new name "<prefix><unique>.tmp<extension>" in a folder of the run's own (mode 0700, made in
// $TMPDIR or /tmp at the first call, removed with all it holds when the program ends). Its stem is
// kept as an empty file, so the name stays unique for the run. Empty when no name can be made.
std::string MakeTempFileName(const std::string& prefix, const std::string& extension);
// The program's version text into buffer (*size characters with the terminator): 1 when it fit, else
// 0; *size becomes the text's length. 0 with a length of 0 when the program carries no version.
int GetModuleFileVersion(int* size, char16_t* buffer);
// Copies the group part and clears the browser's own 260 bytes.
void CopyFileGroup(FoundFileRecord* out, const FoundFileRecord& in);
