// The style folder and its colours against files written by the tests and against the shipped ones,
// the DPI scaling and the lazy rescale of the fonts.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "AppTestKit.h"
#include "ui/Theme.h"

namespace {

using apptest::TempDir;
using apptest::WriteFile;

using Field = std::function<COLORREF(const CPathManager&)>;

// Every key of color_config.ini and the member it lands in.
const std::pair<const char*, Field> kKeys[] = {
    {"m_dwRGBWndPopoTitle[0]", [](const CPathManager& t) { return t.m_dwRGBWndPopoTitle[0]; }},
    {"m_dwRGBWndPopoTitle[1]", [](const CPathManager& t) { return t.m_dwRGBWndPopoTitle[1]; }},
    {"m_dwRGBWndPopoTitle[2]", [](const CPathManager& t) { return t.m_dwRGBWndPopoTitle[2]; }},
    {"m_dwRGBWndPopoBottom[0]", [](const CPathManager& t) { return t.m_dwRGBWndPopoBottom[0]; }},
    {"m_dwRGBWndPopoBottom[1]", [](const CPathManager& t) { return t.m_dwRGBWndPopoBottom[1]; }},
    {"m_nFlatDesign", [](const CPathManager& t) { return COLORREF(t.m_nFlatDesign); }},
    {"m_dwRGBDlgPopupBase", [](const CPathManager& t) { return t.m_dwRGBDlgPopupBase; }},
    {"m_dwRGBDlgPopupBaseBK", [](const CPathManager& t) { return t.m_dwRGBDlgPopupBaseBK; }},
    {"m_dwRGBDlgPopupBaseCtrlBK", [](const CPathManager& t) { return t.m_dwRGBDlgPopupBaseCtrlBK; }},
    {"m_dwRGBDlgPopupBaseCtrlText", [](const CPathManager& t) { return t.m_dwRGBDlgPopupBaseCtrlText; }},
    {"m_dwRGBListItemBK[0]", [](const CPathManager& t) { return t.m_dwRGBListItemBK[0]; }},
    {"m_dwRGBListItemBK[1]", [](const CPathManager& t) { return t.m_dwRGBListItemBK[1]; }},
    {"m_dwRGBListHeadCtrlBK[0]", [](const CPathManager& t) { return t.m_dwRGBListHeadCtrlBK[0]; }},
    {"m_dwRGBListHeadCtrlBK[1]", [](const CPathManager& t) { return t.m_dwRGBListHeadCtrlBK[1]; }},
    {"m_dwRGBListItemBKFocus[0]", [](const CPathManager& t) { return t.m_dwRGBListItemBKFocus[0]; }},
    {"m_dwRGBListItemBKFocus[1]", [](const CPathManager& t) { return t.m_dwRGBListItemBKFocus[1]; }},
    {"m_dwRGBBtnNormalText", [](const CPathManager& t) { return t.m_dwRGBBtnNormalText; }},
    {"m_dwRGBBtnOverText", [](const CPathManager& t) { return t.m_dwRGBBtnOverText; }},
    {"m_dwRGBCheckState", [](const CPathManager& t) { return t.m_dwRGBCheckState; }},
    {"m_dwRGBTextColor", [](const CPathManager& t) { return t.m_dwRGBTextColor; }},
    {"m_dwRGBGroupText", [](const CPathManager& t) { return t.m_dwRGBGroupText; }},
    {"m_dwRGBBorder", [](const CPathManager& t) { return t.m_dwRGBBorder; }},
    {"m_dwRGBGroupBK", [](const CPathManager& t) { return t.m_dwRGBGroupBK; }},
    {"m_dwBroderStyle", [](const CPathManager& t) { return COLORREF(t.m_dwBroderStyle); }},
    {"m_dwRGBDlgLeft", [](const CPathManager& t) { return t.m_dwRGBDlgLeft; }},
};

// Looks a key up by its text in kKeys. An unknown key records a non-fatal failure and still yields
// a callable Field, so the caller can go on and use the result without a check.
Field FieldOf(const std::string& key) {
  for (const auto& [name, field] : kKeys)
    if (key == name) return field;
  ADD_FAILURE() << "no such key " << key;
  // A std::function without a target would throw when called, so the fallback is a real function
  // with a value that stands out in the failure output.
  return [](const CPathManager&) { return COLORREF(0xDEADBEEF); };
}

// Reads the application palette at the moment of the call, so the expected group colours follow
// the platform the test runs on. It needs the QGuiApplication to exist already.
COLORREF SystemColour(QPalette::ColorRole role) { return FromQColor(QGuiApplication::palette().color(role)); }

// One row of the table: the files to write, the key to look at and the value expected. In colours,
// nullopt and an empty text are different cases: the first leaves the file out, the second writes
// a file that holds just the section line.
struct ColourCase {
  const char* name;
  std::optional<std::string> uiStyle;  // nullopt: no UIStyle.ini
  std::optional<std::string> colours;  // nullopt: no color_config.ini in the style folder
  std::string key;
  COLORREF expected;
};

// Each row writes its files into a folder of its own, builds a CPathManager over it and compares
// one member. A failure names its row through c.name and does not stop the rows after it.
TEST(PathManagerTest, ColoursAsOneTable) {
  // UI_STYLE=2 leads to the section STYLE2 and its FOLDER. The name Blue must agree with the
  // folder the loop below writes the colours into.
  const std::string style2 = "[CONFIG]\nUI_STYLE=2\n[STYLE2]\nFOLDER=Blue\n";
  // Pieces keep their low 8 bits: 300 is 256 + 44 and gives 44, 1000 is 3 * 256 + 232 and gives
  // 232, and -1 gives 255. A present key without digits reads as 0, while an absent key takes the
  // style's default.
  const ColourCase cases[] = {
      {"low 8 bits of each piece", {}, "m_dwRGBDlgPopupBase=300,20,1000", "m_dwRGBDlgPopupBase", RGB(44, 20, 232)},
      {"one piece", {}, "m_dwRGBTextColor=1", "m_dwRGBTextColor", 1},
      {"two pieces", {}, "m_dwRGBTextColor=10,20", "m_dwRGBTextColor", RGB(10, 20, 0)},
      {"pieces after the third", {}, "m_dwRGBTextColor=1,2,3,4", "m_dwRGBTextColor", RGB(1, 2, 3)},
      {"blanks and fractions", {}, "m_dwRGBTextColor= 7 ,8.9, 9", "m_dwRGBTextColor", RGB(7, 8, 9)},
      {"negative pieces", {}, "m_dwRGBTextColor=-1,-2,0", "m_dwRGBTextColor", RGB(255, 254, 0)},
      {"no digits", {}, "m_dwRGBTextColor=grey", "m_dwRGBTextColor", 0},
      {"empty value", {}, "m_dwRGBTextColor=", "m_dwRGBTextColor", 0},
      {"missing key", {}, "m_dwRGBTextColor=1,2,3", "m_dwRGBCheckState", RGB(0, 170, 170)},
      {"absent border is white", {}, "", "m_dwRGBBorder", RGB(255, 255, 255)},
      {"missing file", {}, std::nullopt, "m_dwRGBDlgLeft", RGB(222, 227, 233)},
      {"flat design default", {}, "", "m_nFlatDesign", 1},
      {"flat design 0: rounded", {}, "m_nFlatDesign=0", "m_nFlatDesign", 0},
      {"flat design 5: flat", {}, "m_nFlatDesign=5", "m_nFlatDesign", 5},
      {"border style is an integer", {}, "m_dwBroderStyle=5,6,7", "m_dwBroderStyle", 5},
      {"border style default", {}, "", "m_dwBroderStyle", 1},
      {"group text: system", {}, "", "m_dwRGBGroupText", SystemColour(QPalette::ButtonText)},
      {"group back: system", {}, "", "m_dwRGBGroupBK", SystemColour(QPalette::Button)},
      {"style 0 title", {}, std::nullopt, "m_dwRGBWndPopoTitle[0]", RGB(180, 180, 180)},
      {"style 0 popup border", {}, std::nullopt, "m_dwRGBDlgPopupBase", RGB(127, 127, 127)},
      {"style 0 list colour", {}, std::nullopt, "m_dwRGBListItemBKFocus[1]", RGB(255, 255, 255)},
      {"style 2 title", style2, std::nullopt, "m_dwRGBWndPopoTitle[0]", RGB(133, 181, 227)},
      {"style 2 popup border", style2, std::nullopt, "m_dwRGBDlgPopupBase", RGB(15, 76, 139)},
      {"style 2 shared default", style2, std::nullopt, "m_dwRGBWndPopoTitle[2]", RGB(60, 60, 60)},
      {"style 2 reads its file", style2, "m_dwRGBDlgPopupBase=1,2,3", "m_dwRGBDlgPopupBase", RGB(1, 2, 3)},
      {"style 2 reads no list colours", style2, "m_dwRGBListItemBK[0]=9,9,9", "m_dwRGBListItemBK[0]", 0},
  };
  for (const ColourCase& c : cases) {
    // A fresh folder for each row keeps the files of one row from being read by the next.
    TempDir dir;
    std::string folder = "Default";
    // Any row with a UIStyle.ini is taken to choose the folder Blue. A row with another FOLDER
    // would have its colours written where the theme does not look.
    if (c.uiStyle) {
      WriteFile(dir.Path() + "UIStyle.ini", *c.uiStyle);
      folder = "Blue";
    }
    // The row's text is put under [COLOR] here, so the rows hold bare key lines. Without the file
    // the theme has to fall back on its defaults.
    if (c.colours) WriteFile(dir.Path() + "Theme/" + folder + "/color_config.ini", "[COLOR]\n" + *c.colours + "\n");
    // Built after the files are in place, because the members are compared without any further
    // call to load them.
    const CPathManager theme(dir.Path());
    EXPECT_EQ(FieldOf(c.key)(theme), c.expected) << c.name;
  }
  // Style 2 leaves all six list colours at 0.
  TempDir dir;
  WriteFile(dir.Path() + "UIStyle.ini", style2);
  const CPathManager theme(dir.Path());
  // No color_config.ini exists here, so these zeros are style 2's own defaults. Style 0 differs:
  // its m_dwRGBListItemBKFocus[1] is white in the table above.
  for (const char* key : {"m_dwRGBListItemBK[0]", "m_dwRGBListItemBK[1]", "m_dwRGBListHeadCtrlBK[0]",
                          "m_dwRGBListHeadCtrlBK[1]", "m_dwRGBListItemBKFocus[0]", "m_dwRGBListItemBKFocus[1]"})
    EXPECT_EQ(FieldOf(key)(theme), 0u) << key;
}

// Covers the choice of the style folder: first without a list, then with a list whose folder text
// differs from the disk in case and separators.
TEST(PathManagerTest, StyleAndFolders) {
  {
    TempDir dir;  // no UIStyle.ini
    const CPathManager theme(dir.Path());
    EXPECT_EQ(theme.m_nUIStyle, 0);
    EXPECT_EQ(theme.GetStyleFolder(), dir.Path() + "Theme/Default/");
    EXPECT_EQ(theme.m_strCommonFolder, dir.Path() + "Theme/Common/");
    EXPECT_EQ(theme.m_strLogoFolder, dir.Path() + "Theme/Logo/");
    EXPECT_EQ(theme.m_nButtonZoomSize, 1);
    // This holds just as long as no instance is set, which is why a test that sets one must put
    // the old one back.
    EXPECT_EQ(GetThemeFolder(), "") << "no program-wide theme yet";
  }
  TempDir dir;
  WriteFile(dir.Path() + "UIStyle.ini", "[CONFIG]\nUI_STYLE=3\nButtonZoomSize=2\n[STYLE3]\nFOLDER=Night\\Dark\\\n");
  // Written in lower case throughout, Theme included, so on a case-sensitive file system the
  // folder is found just by a search that ignores case. The expected path below has the spelling
  // on disk.
  WriteFile(dir.Path() + "theme/night/dark/color_config.ini", "[COLOR]\nm_dwRGBTextColor=4,5,6\n");
  CPathManager theme(dir.Path());
  EXPECT_EQ(theme.m_nUIStyle, 3);
  EXPECT_EQ(theme.m_nButtonZoomSize, 2);
  // A Windows-made folder text, and names that differ from the files' only in case.
  EXPECT_EQ(theme.GetStyleFolder(), dir.Path() + "theme/night/dark/");
  // Shows that the colours are read from the folder found above and not merely that its name is
  // reported.
  EXPECT_EQ(theme.m_dwRGBTextColor, RGB(4, 5, 6));
  EXPECT_EQ(theme.m_dwRGBWndPopoTitle[0], RGB(180, 180, 180)) << "any style but 2 has the first defaults";
  // SetInstance returns the instance it replaces. theme is a local object, so the old pointer must
  // be back before the test returns, or later callers would be left with a dangling one.
  CPathManager* before = CPathManager::SetInstance(&theme);
  EXPECT_EQ(GetThemeFolder(), theme.GetStyleFolder());
  CPathManager::SetInstance(before);
}

// An independent reading of a colour text as crudini hands it over.
COLORREF ParseShipped(const std::string& text, bool integer) {
  // Takes at most three pieces, and missing ones stay 0: "10,20" gives RGB(10, 20, 0). std::stoi
  // throws on a piece without digits, so a malformed shipped colour fails the test instead of
  // reading as 0.
  std::istringstream in(text);
  std::string piece;
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && std::getline(in, piece, ','); ++i) parts[i] = std::stoi(piece);
  return integer ? COLORREF(parts[0]) : RGB(parts[0], parts[1], parts[2]);
}

// The keys of a file's [COLOR] section as crudini reads them, in one run.
std::map<std::string, std::string> ShippedColours(const std::string& file) {
  std::string out;
  std::map<std::string, std::string> keys;
  // A failed run is recorded but does not end the function. The map then comes back empty or
  // partial, and the caller reports the keys it lacks.
  EXPECT_EQ(testsupport::RunProgram({"crudini", "--get", "--format=lines", file, "COLOR"}, &out), 0) << file;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // "[ COLOR ] KEY = VALUE"
    const std::size_t close = line.find(" ] "), equals = line.find(" = ", close);
    // Lines of any other form are skipped. When " ] " is not found, the second search starts at
    // npos and finds nothing either.
    if (close == std::string::npos || equals == std::string::npos) continue;
    // Both separators are three characters long. In "[ COLOR ] m_nFlatDesign = 1" close is 7 and
    // equals is 23, so the key starts at 10 with length 13 and the value starts at 26.
    keys[line.substr(close + 3, equals - close - 3)] = line.substr(equals + 3);
  }
  return keys;
}

// Compares two readers of the same shipped files, the theme and the crudini program, so that
// neither the parser nor the files can drift unnoticed.
TEST(PathManagerTest, ShippedFilesReadAsCrudiniReadsThem) {
  const std::string data = OSTREL_APP_DATA;
  // The rest of the test counts on this value: shipped is compared with the folder of STYLE0
  // below.
  EXPECT_EQ(apptest::Crudini(data + "/UIStyle.ini", "CONFIG", "UI_STYLE"), "0");
  EXPECT_EQ(apptest::Crudini(data + "/UIStyle.ini", "CONFIG", "ButtonZoomSize"), "1");
  const std::optional<std::string> blue = apptest::Crudini(data + "/UIStyle.ini", "STYLE2", "FOLDER");
  // Fatal, because the optional is dereferenced in the next step.
  ASSERT_TRUE(blue);

  // The shipped style, and style 2 chosen in a copy of the list over the shipped style folders.
  TempDir dir;
  WriteFile(dir.Path() + "UIStyle.ini", "[CONFIG]\nUI_STYLE=2\n[STYLE2]\nFOLDER=" + *blue + "\n");
  // The link lets style 2 read the shipped folders in place, while the list that chooses it is the
  // test's own file.
  std::filesystem::create_symlink(data + "/Theme", dir.Path() + "Theme");
  const CPathManager shipped(data + "/");
  const CPathManager style2(dir.Path());
  const std::optional<std::string> first = apptest::Crudini(data + "/UIStyle.ini", "STYLE0", "FOLDER");
  ASSERT_TRUE(first);
  // Fatal as well: with a wrong folder each colour compared below would come from the wrong file.
  ASSERT_EQ(shipped.GetStyleFolder(), data + "/Theme/" + *first + "/");

  for (const CPathManager* theme : {&shipped, &style2}) {
    const std::string file = theme->GetStyleFolder() + "color_config.ini";
    const std::map<std::string, std::string> texts = ShippedColours(file);
    // Called just for the failure it records on an unknown key; the returned Field is dropped. The
    // loop after it checks the other direction, from the known keys to the file.
    for (const auto& [key, text] : texts) FieldOf(key);  // no key the program does not know
    for (const auto& [key, field] : kKeys) {
      // "List" occurs in exactly the six list colour keys, the ones style 2 does not read.
      const bool list = std::string(key).find("List") != std::string::npos;
      const auto text = texts.find(key);
      // A shipped file spells out every colour its style reads.
      if (text == texts.end()) {
        // Only style 2 may leave a key out, and only a list colour. In any other case the shipped
        // file is incomplete.
        EXPECT_TRUE(theme == &style2 && list) << file << " lacks " << key;
        continue;
      }
      // m_nFlatDesign needs no such case: a single number from 0 to 255 passes through RGB(n, 0,
      // 0) unchanged.
      const bool integer = std::string(key) == "m_dwBroderStyle";
      // The condition groups as (style 2 and list) ? 0 : parsed, so a list colour written in style
      // 2's file is still expected to read as 0.
      const COLORREF expected = theme == &style2 && list ? 0 : ParseShipped(text->second, integer);
      EXPECT_EQ(field(*theme), expected) << file << " " << key << "=" << text->second;
    }
  }
}

TEST(PathManagerTest, ColourConversionAndPainting) {
  EXPECT_EQ(ToQColor(RGB(1, 2, 3)), QColor(1, 2, 3));
  EXPECT_EQ(ToQColor(0xFF000000u | RGB(200, 100, 50)), QColor(200, 100, 50)) << "the top byte is ignored";
  EXPECT_EQ(FromQColor(QColor(200, 100, 50)), RGB(200, 100, 50));

  TempDir dir;
  // Both ends of the bottom gradient are the same colour, so the pixel checked later does not
  // depend on how the gradient is interpolated.
  WriteFile(dir.Path() + "Theme/Default/color_config.ini",
            "[COLOR]\nm_dwRGBDlgPopupBase=10,20,30\nm_dwRGBDlgPopupBaseBK=200,210,220\n"
            "m_dwRGBWndPopoTitle[0]=0,0,0\nm_dwRGBWndPopoTitle[1]=100,100,100\n"
            "m_dwRGBWndPopoBottom[0]=50,60,70\nm_dwRGBWndPopoBottom[1]=50,60,70\n");
  const CPathManager theme(dir.Path());
  EXPECT_EQ(theme.GetPopupBorderBrush().color(), QColor(10, 20, 30));
  EXPECT_EQ(theme.GetPopupBackBrush().color(), QColor(200, 210, 220));
  // Rows 0 to 9 take the popup frame, row 10 the bottom bar and row 11 the title bar. The fill is
  // needed because a new QImage has uninitialised pixels.
  QImage image(20, 12, QImage::Format_RGB32);
  image.fill(Qt::black);
  {
    // The inner block ends the painter before the pixels are read.
    QPainter painter(&image);
    theme.DrawPopupFrame(&painter, QRect(0, 0, 20, 10));
    // The last argument picks the colour pair: 1 the bottom bar's, 0 the title's.
    theme.DrawTitleGradient(&painter, QRect(0, 10, 20, 1), 1);
    theme.DrawTitleGradient(&painter, QRect(0, 11, 20, 1), 0);
  }
  // Opposite corners have the border colour and the pixels one step inside have the back colour,
  // which fixes the border at one pixel and the frame's far corner at (19, 9).
  EXPECT_EQ(image.pixelColor(0, 0), QColor(10, 20, 30));
  EXPECT_EQ(image.pixelColor(19, 9), QColor(10, 20, 30));
  EXPECT_EQ(image.pixelColor(1, 1), QColor(200, 210, 220));
  EXPECT_EQ(image.pixelColor(18, 8), QColor(200, 210, 220));
  EXPECT_EQ(image.pixelColor(5, 10), QColor(50, 60, 70)) << "the bottom bar's colours";
  EXPECT_EQ(image.pixelColor(5, 11), QColor(0, 0, 0)) << "the title's top colour";
}

// Restores the program-wide font instance and DPI after each test. The fonts are locals of the
// test body and already destroyed when this destructor runs, so the instance pointer must not
// outlive them.
class DpiTest : public ::testing::Test {
 protected:
  ~DpiTest() override {
    CGlobalFont::SetInstance(nullptr);
    SetScreenDpi(96);
  }
};

TEST_F(DpiTest, Scaling) {
  struct Row {
    int dpi, value, scaled, half;
  };
  // The factor is dpi / 96, and the half form applies half of the increase; both cut toward zero.
  // At 120, -11 * 1.25 = -13.75 gives -13 and -11 * 1.125 = -12.375 gives -12. Below 96 nothing
  // shrinks: 72 leaves 30 as it is.
  const Row rows[] = {
      {96, -11, -11, -11}, {120, -11, -13, -12}, {144, -11, -16, -13}, {96, 30, 30, 30},
      {120, 30, 37, 33},   {144, 30, 45, 37},    {72, 30, 30, 30},     {120, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SetScreenDpi(r.dpi);
    EXPECT_EQ(GetScreenDpi(), r.dpi);
    EXPECT_EQ(ScaleByDpi(r.value), r.scaled) << r.dpi << " " << r.value;
    EXPECT_EQ(ScaleByDpiHalf(r.value), r.half) << r.dpi << " " << r.value;
  }
}

TEST_F(DpiTest, FontsRescaleOnceAtTheFirstQuery) {
  auto sizes = [](const CGlobalFont& f) {
    return std::vector<int>{f.GetNormalFont().pixelSize(), f.GetBoldFont().pixelSize(),
                            f.GetBigBoldFont().pixelSize()};
  };
  // Set before the fonts are built, to show that construction alone still gives the unscaled
  // sizes.
  SetScreenDpi(120);
  CGlobalFont fonts;
  CGlobalFont::SetInstance(&fonts);
  EXPECT_EQ(sizes(fonts), (std::vector<int>{11, 11, 18}));
  EXPECT_EQ(fonts.BuildCount(), 1);
  // This query sets off the rebuild, so it must stay between the two size checks.
  EXPECT_EQ(GetScreenDpi(), 120);
  // 11 * 1.25 = 13.75 gives 13 and 18 * 1.25 = 22.5 gives 22, while the bold font stays at 11.
  EXPECT_EQ(sizes(fonts), (std::vector<int>{13, 11, 22}));
  EXPECT_EQ(fonts.BuildCount(), 2);
  ScaleByDpi(10);
  ScaleByDpiHalf(10);
  GetScreenDpi();
  EXPECT_EQ(fonts.BuildCount(), 2) << "rebuilt exactly once";
  EXPECT_EQ(fonts.GetNormalFont().families().value(0), "Tahoma");
  EXPECT_EQ(fonts.GetNormalFont().weight(), QGuiApplication::font().weight());
  EXPECT_EQ(fonts.GetBoldFont().weight(), QFont::Bold);
  EXPECT_EQ(fonts.GetBigBoldFont().weight(), QFont::Bold);

  // At 96 the queries leave the sizes alone and cause no second build.
  SetScreenDpi(96);
  CGlobalFont plain;
  CGlobalFont::SetInstance(&plain);
  GetScreenDpi();
  ScaleByDpi(-11);
  EXPECT_EQ(sizes(plain), (std::vector<int>{11, 11, 18}));
  EXPECT_EQ(plain.BuildCount(), 1);
}

}  // namespace
