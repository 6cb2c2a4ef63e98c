// The skin of the program's windows: the style folder and its colours (CPathManager), the three
// shared fonts (CGlobalFont) and the scaling of sizes and fonts on screens above 96 DPI. Colours stay
// 24-bit Windows colour values (red in the low byte) wherever they are kept; ToQColor of the drawing
// helpers, which this skin draws with, turns one into what a painter takes. Everything here is built and
// used on the UI thread.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>

#include <string>

#include "compat/Platform.h"
#include "ui/DrawHelpers.h"
#include "ui/StaticObject.h"

class QPainter;
class QRect;

// --- Style folder and colours ---

class CPathManager : public CStaticObject<CPathManager> {
 public:
  // Reads "UIStyle.ini" in the application folder (ending with '/') and the style's
  // "color_config.ini". The system colours behind the group text and background are the application
  // palette's button text and button colours.
  explicit CPathManager(const std::string& appFolder);
  virtual ~CPathManager() = default;
  CPathManager(const CPathManager&) = delete;
  CPathManager& operator=(const CPathManager&) = delete;

  std::string GetStyleFolder() const { return m_strStyleFolder; }
  int GetFlatDesign() const { return m_nFlatDesign; }
  COLORREF GetTitleTextColor() const { return m_dwRGBWndPopoTitle[2]; }
  // Cached brushes, alive for the rest of the run.
  const QBrush& GetPopupBorderBrush() const;
  const QBrush& GetPopupBackBrush() const;
  const QBrush& GetCtrlBackBrush() const;
  // A 1-pixel border in the popup border colour around the popup background colour.
  void DrawPopupFrame(QPainter* dc, const QRect& rect) const;
  // The title bar's vertical gradient, or the bottom bar's when `bottom` is non-zero.
  void DrawTitleGradient(QPainter* dc, const QRect& rect, int bottom) const;

  int m_nUIStyle = 0;
  std::string m_strStyleFolder;   // application folder + "Theme/" + the style's folder + "/"
  std::string m_strCommonFolder;  // application folder + "Theme/Common/"
  std::string m_strLogoFolder;    // application folder + "Theme/Logo/"
  COLORREF m_dwRGBWndPopoTitle[3] = {};  // gradient top, gradient bottom, title text
  COLORREF m_dwRGBWndPopoBottom[2] = {};
  COLORREF m_dwRGBDlgPopupBase = 0;
  COLORREF m_dwRGBDlgPopupBaseBK = 0;
  COLORREF m_dwRGBDlgPopupBaseCtrlBK = 0;
  COLORREF m_dwRGBDlgPopupBaseCtrlText = 0;
  COLORREF m_dwRGBDlgLeft = 0;
  int m_nFlatDesign = 0;  // non-zero: square windows; 0: rounded corners
  COLORREF m_dwRGBListItemBK[2] = {};
  COLORREF m_dwRGBListHeadCtrlBK[2] = {};
  COLORREF m_dwRGBListItemBKFocus[2] = {};
  COLORREF m_dwRGBBtnNormalText = 0;
  COLORREF m_dwRGBBtnOverText = 0;
  COLORREF m_dwRGBCheckState = 0;
  COLORREF m_dwRGBTextColor = 0;
  COLORREF m_dwRGBGroupText = 0;
  COLORREF m_dwRGBBorder = 0;
  COLORREF m_dwRGBGroupBK = 0;
  int m_dwBroderStyle = 0;
  int m_nButtonZoomSize = 0;
};

// The program-wide style folder (empty before the theme is built).
std::string GetThemeFolder();

// --- Fonts ---

class CGlobalFont : public CStaticObject<CGlobalFont> {
 public:
  // The three fonts, unscaled.
  CGlobalFont();
  virtual ~CGlobalFont() = default;
  CGlobalFont(const CGlobalFont&) = delete;
  CGlobalFont& operator=(const CGlobalFont&) = delete;

  const QFont& GetNormalFont() const { return normal_; }
  const QFont& GetBoldFont() const { return bold_; }
  const QFont& GetBigBoldFont() const { return bigBold_; }
  // Makes the three fonts again, scaled to the screen DPI or not. The bold font is never scaled.
  void RebuildFonts(int scaled);
  // How often the fonts were made; a window that keeps a copy of one sees a rebuild by it.
  int BuildCount() const { return builds_; }

 private:
  QFont normal_;
  QFont bold_;
  QFont bigBold_;
  int builds_ = 0;
};

// --- Screen DPI ---

// The first call of any of the three after a reading above 96 DPI rebuilds the program-wide fonts
// scaled, once for the whole run.
int GetScreenDpi();
// v x DPI / 96 above 96 DPI, else v (integer division toward zero).
int ScaleByDpi(int v);
// (v + v x DPI / 96) / 2 above 96 DPI, else v.
int ScaleByDpiHalf(int v);
// Sets the screen DPI and, above 96, the pending font rescale (the start-up reading; tests).
void SetScreenDpi(int dpi);
// The primary screen's horizontal logical DPI; 96 without a screen. Qt scales by the device pixel
// ratio itself, so this is 96 wherever Qt scales, and the program's scaling never comes on top of it.
int ReadScreenDpi();

// The start-up object that takes the screen's DPI once.
struct ScreenDpiReading {
  ScreenDpiReading() { SetScreenDpi(ReadScreenDpi()); }
};
