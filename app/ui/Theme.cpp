#include "ui/Theme.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "compat/Ini.h"
#include "compat/Path.h"

namespace {

// Profile texts of the style files are read like the system's own: at most 258 characters.
constexpr std::uint32_t kTextBuffer = 259;
constexpr char kColor[] = "COLOR";

std::string ProfileText(const std::string& file, const char* section, const char* key, const char* def) {
  char buffer[kTextBuffer];
  compat::GetPrivateProfileStringA(section, key, def, buffer, kTextBuffer, file.c_str());
  return buffer;
}

// The path of a relative path below a folder, each of its names looked up like a named child.
std::string FindPath(std::string folder, std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t sep = relative.find('/');
    if (sep != 0) folder = compat::FindChild(folder, relative.substr(0, sep));
    if (sep == std::string_view::npos) break;
    relative.remove_prefix(sep + 1);
  }
  return folder;
}

// A colour text is "red,green,blue": each of the first three pieces read as an integer (what is not
// a number reads as 0), a missing piece 0, and only the low 8 bits of each kept. So "1" is 1, which is
// how the flat-design switch is stored, and a default of -1 reads back as white.
COLORREF ParseColor(std::string_view text) {
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t comma = text.find(',');
    parts[i] = compat::ProfileStringToInt(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return RGB(parts[0], parts[1], parts[2]);
}

COLORREF ReadColor(const std::string& file, const char* key, COLORREF def) {
  char defText[16];
  std::snprintf(defText, sizeof defText, "%d,%d,%d", int(def & 0xFF), int(def >> 8 & 0xFF), int(def >> 16 & 0xFF));
  return ParseColor(ProfileText(file, kColor, key, defText));
}

// Screen DPI state: the reading at start and the font rescale it leaves pending.
std::atomic<int> g_screenDpi{96};
std::atomic<bool> g_rescalePending{false};

int Scaled(int v) {
  const int dpi = g_screenDpi.load();
  return dpi > 96 ? v * dpi / 96 : v;
}

// The first DPI query after a high-DPI reading rebuilds the program's fonts scaled, once. Without
// the fonts there is nothing to rebuild yet: the rescale waits for them.
void RescaleFontsOnce() {
  if (!g_rescalePending.load()) return;
  CGlobalFont* fonts = CGlobalFont::Instance();
  if (fonts && g_rescalePending.exchange(false)) fonts->RebuildFonts(1);
}

}  // namespace

// --- CPathManager ---

CPathManager::CPathManager(const std::string& appFolder) {
  const std::string app = compat::WithTrailingSep(appFolder);
  const std::string styleFile = compat::FindChild(app, "UIStyle.ini");
  m_nUIStyle = compat::ProfileInt(styleFile, "CONFIG", "UI_STYLE", 0);
  const std::string section = "STYLE" + std::to_string(m_nUIStyle);
  const std::string folder = compat::NormalizeSeparators(ProfileText(styleFile, section.c_str(), "FOLDER", "Default"));
  const std::string theme = compat::FindChild(app, "Theme");
  m_strStyleFolder = compat::WithTrailingSep(FindPath(theme, folder));
  m_strCommonFolder = compat::FindChild(theme, "Common") + "/";
  m_strLogoFolder = compat::FindChild(theme, "Logo") + "/";
  m_nButtonZoomSize = compat::ProfileInt(styleFile, "CONFIG", "ButtonZoomSize", 1);

  const std::string colors = compat::FindChild(m_strStyleFolder, "color_config.ini");
  const bool style2 = m_nUIStyle == 2;
  m_dwRGBWndPopoTitle[0] =
      ReadColor(colors, "m_dwRGBWndPopoTitle[0]", style2 ? RGB(133, 181, 227) : RGB(180, 180, 180));
  m_dwRGBWndPopoTitle[1] = ReadColor(colors, "m_dwRGBWndPopoTitle[1]", RGB(255, 255, 255));
  m_dwRGBWndPopoTitle[2] = ReadColor(colors, "m_dwRGBWndPopoTitle[2]", RGB(60, 60, 60));
  m_dwRGBWndPopoBottom[0] = ReadColor(colors, "m_dwRGBWndPopoBottom[0]", RGB(255, 255, 255));
  m_dwRGBWndPopoBottom[1] = ReadColor(colors, "m_dwRGBWndPopoBottom[1]", RGB(180, 180, 180));
  m_nFlatDesign = static_cast<int>(ReadColor(colors, "m_nFlatDesign", 1));
  m_dwRGBDlgPopupBase = ReadColor(colors, "m_dwRGBDlgPopupBase", style2 ? RGB(15, 76, 139) : RGB(127, 127, 127));
  m_dwRGBDlgPopupBaseBK = ReadColor(colors, "m_dwRGBDlgPopupBaseBK", RGB(255, 255, 255));
  m_dwRGBDlgPopupBaseCtrlBK = ReadColor(colors, "m_dwRGBDlgPopupBaseCtrlBK", RGB(255, 255, 255));
  m_dwRGBDlgPopupBaseCtrlText = ReadColor(colors, "m_dwRGBDlgPopupBaseCtrlText", RGB(0, 0, 0));
  if (!style2) {  // style 2 keeps its list colours at 0
    m_dwRGBListItemBK[0] = ReadColor(colors, "m_dwRGBListItemBK[0]", RGB(255, 255, 255));
    m_dwRGBListItemBK[1] = ReadColor(colors, "m_dwRGBListItemBK[1]", RGB(255, 255, 255));
    m_dwRGBListHeadCtrlBK[0] = ReadColor(colors, "m_dwRGBListHeadCtrlBK[0]", RGB(255, 255, 255));
    m_dwRGBListHeadCtrlBK[1] = ReadColor(colors, "m_dwRGBListHeadCtrlBK[1]", RGB(255, 255, 255));
    m_dwRGBListItemBKFocus[0] = ReadColor(colors, "m_dwRGBListItemBKFocus[0]", RGB(255, 255, 255));
    m_dwRGBListItemBKFocus[1] = ReadColor(colors, "m_dwRGBListItemBKFocus[1]", RGB(255, 255, 255));
  }
  const QPalette system = QGuiApplication::palette();
  m_dwRGBBtnNormalText = ReadColor(colors, "m_dwRGBBtnNormalText", RGB(0, 0, 0));
  m_dwRGBBtnOverText = ReadColor(colors, "m_dwRGBBtnOverText", RGB(0, 0, 0));
  m_dwRGBCheckState = ReadColor(colors, "m_dwRGBCheckState", RGB(0, 170, 170));
  m_dwRGBTextColor = ReadColor(colors, "m_dwRGBTextColor", RGB(0, 0, 0));
  m_dwRGBGroupText = ReadColor(colors, "m_dwRGBGroupText", FromQColor(system.color(QPalette::ButtonText)));
  m_dwRGBBorder = ReadColor(colors, "m_dwRGBBorder", 0xFFFFFFFFu);
  m_dwRGBGroupBK = ReadColor(colors, "m_dwRGBGroupBK", FromQColor(system.color(QPalette::Button)));
  m_dwBroderStyle = compat::ProfileInt(colors, kColor, "m_dwBroderStyle", 1);
  m_dwRGBDlgLeft = ReadColor(colors, "m_dwRGBDlgLeft", RGB(222, 227, 233));
}

const QBrush& CPathManager::GetPopupBorderBrush() const { return GetCachedBrush(m_dwRGBDlgPopupBase); }
const QBrush& CPathManager::GetPopupBackBrush() const { return GetCachedBrush(m_dwRGBDlgPopupBaseBK); }
const QBrush& CPathManager::GetCtrlBackBrush() const { return GetCachedBrush(m_dwRGBDlgPopupBaseCtrlBK); }

void CPathManager::DrawPopupFrame(QPainter* dc, const QRect& rect) const {
  FillSolidRectCached(dc, rect, m_dwRGBDlgPopupBase);
  FillSolidRectCached(dc, rect.adjusted(1, 1, -1, -1), m_dwRGBDlgPopupBaseBK);
}

void CPathManager::DrawTitleGradient(QPainter* dc, const QRect& rect, int bottom) const {
  const COLORREF* colours = bottom ? m_dwRGBWndPopoBottom : m_dwRGBWndPopoTitle;
  GradientFillRect(dc, rect, colours[0], colours[1]);
}

std::string GetThemeFolder() {
  const CPathManager* theme = CPathManager::Instance();
  return theme ? theme->GetStyleFolder() : std::string();
}

// --- CGlobalFont ---

CGlobalFont::CGlobalFont() { RebuildFonts(0); }

void CGlobalFont::RebuildFonts(int scaled) {
  // The application font is the template; the face is asked for by name, and fontconfig answers
  // with the nearest face it has where that one is missing.
  QFont base = QGuiApplication::font();
  base.setFamilies({QStringLiteral("Tahoma")});
  normal_ = base;
  normal_.setPixelSize(-(scaled ? Scaled(-11) : -11));
  bold_ = base;
  bold_.setPixelSize(11);
  bold_.setWeight(QFont::Bold);
  bigBold_ = base;
  bigBold_.setPixelSize(-(scaled ? Scaled(-18) : -18));
  bigBold_.setWeight(QFont::Bold);
  ++builds_;
}

// --- Screen DPI ---

int GetScreenDpi() {
  RescaleFontsOnce();
  return g_screenDpi.load();
}

int ScaleByDpi(int v) {
  RescaleFontsOnce();
  return Scaled(v);
}

int ScaleByDpiHalf(int v) {
  RescaleFontsOnce();
  return g_screenDpi.load() > 96 ? (v + Scaled(v)) / 2 : v;
}

void SetScreenDpi(int dpi) {
  g_screenDpi.store(dpi);
  g_rescalePending.store(dpi > 96);
}

int ReadScreenDpi() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? qRound(screen->logicalDotsPerInchX()) : 96;
}
