// The month calendar at the top of the track-time page: the year and month as digit images with up
// and down buttons, and a strip of day cells in which days with recordings are marked and one is
// selected. Choosing a marked day asks the page to show it. UI thread only.
#pragma once

#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/BrinnApi.h"
#include "ui/Theme.h"

class CCxButton;
class CLumbra;
class QScrollBar;

inline constexpr int kTemplateDateDialog = 146;
inline constexpr int kCtlYearUp = 1056;
inline constexpr int kCtlYearDown = 1055;
inline constexpr int kCtlMonthUp = 1059;
inline constexpr int kCtlMonthDown = 1058;
inline constexpr int kFirstYear = 1900;
inline constexpr int kLastYear = 2200;
inline constexpr int kCalendarStripLeft = 293;
inline constexpr COLORREF kDayRecorded = RGB(131, 11, 12);
inline constexpr COLORREF kDaySelected = RGB(255, 0, 0);

struct DayCell {
  int day;
  QRect rect;  // the lower half of its column
};

struct SelectedDate {
  int year, month, day;
  bool operator==(const SelectedDate&) const = default;
};

class CDlgDateTime : public QWidget {
 public:
  // The shown date is today's local date.
  explicit CDlgDateTime(QWidget* parent = nullptr);
  ~CDlgDateTime() override;

  // What every change of the selection runs: the page's ShowSelectedDay.
  void SetOnSelect(std::function<void()> onSelect) { m_onSelect = std::move(onSelect); }
  // Where the digit images come from; the default reads the file. For counting reloads.
  void SetImageLoader(std::function<void(CLumbra*, const std::string&)> loader) { m_loadImage = std::move(loader); }

  // Shows the record's month with its day selected, and marks the day.
  void AddDay(const DayRecord& day);
  void SetDays(const std::vector<DayRecord>& days);
  // No marked days, selected day 0.
  void ClearDays();
  SelectedDate GetSelectedDate() const { return {m_nYear, m_nMonth, m_nDay}; }
  bool HasRecording(int day, int year, int month) const;
  const std::vector<DayRecord>& Days() const { return m_days; }

  // The buttons' actions.
  void YearUp();
  void YearDown();
  void MonthUp();
  void MonthDown();

  // The cells of the shown month in the strip as laid out and scrolled now.
  std::vector<DayCell> DayCells() const;
  // The left edges and widths of the columns in sight: all 31 where the strip is wide enough for each
  // column's texts, else as many whole columns as it holds, from FirstColumn() on.
  std::vector<std::pair<int, int>> Columns() const;
  // The index (0 for day 1) of the leftmost column in sight.
  int FirstColumn() const;
  // The bar under the strip that scrolls it a column at a time; hidden while all 31 columns show.
  QScrollBar* DayScroll() const { return m_pDayScroll; }
  QRect DigitRect() const { return m_rcDigits; }
  QRect StripRect() const { return m_rcStrip; }
  QRect LastSelectedCell() const { return m_rcSelected; }
  // The six characters the digit images show ("******" before the first paint).
  const QString& DigitText() const { return m_strDigits; }
  void Render(QPainter* dc);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void Layout();
  // The narrowest column that holds a day number and a weekday name of the language, a blank apart
  // from its neighbours'.
  int NarrowestColumn() const;
  // The height of the strip above the scroll bar.
  int StripHeight() const;
  // Scrolls the strip so that the day's column is in sight.
  void ScrollToDay(int day);
  // Day 1, or the first recorded day of the shown month; the page is told; repaint.
  void AfterMonthChange();
  void SelectionChanged();
  void UpdateDigits();

  std::vector<DayRecord> m_days;
  int m_nYear = 0, m_nMonth = 0, m_nDay = 0;
  QRect m_rcSelected;
  QRect m_rcDigits, m_rcStrip;
  CCxButton* m_pYearUp;
  CCxButton* m_pYearDown;
  CCxButton* m_pMonthUp;
  CCxButton* m_pMonthDown;
  QScrollBar* m_pDayScroll;
  std::unique_ptr<CLumbra> m_digits[6];
  QString m_strDigits = "******";
  std::function<void()> m_onSelect;
  std::function<void(CLumbra*, const std::string&)> m_loadImage;
};
