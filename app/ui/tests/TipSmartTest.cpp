// The buttons' tooltips: which children get one, when their text is taken, and the font of a tip.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolTip>

#include <utility>

#include "ui/CxButton.h"
#include "ui/Theme.h"
#include "ui/TipSmart.h"

namespace {

// Create visits the direct children and copies each button's text at that moment. The slider, the
// label and a button one level deeper get no tip.
TEST(TipSmartTest, DirectButtonsGetTheirTextOfTheMoment) {
  QWidget dialog;
  auto* image = new CCxButton(&dialog);
  image->setText("Play");
  // Differs from the text, to show that the tip comes from text() and not from this caption.
  image->m_strCaption = "drawn caption";
  auto* plain = new QPushButton("Stop", &dialog);
  auto* slider = new QSlider(&dialog);
  auto* label = new QLabel("Speed", &dialog);
  // Its parent is a plain widget inside the dialog, which makes it a grandchild.
  auto* inner = new QPushButton("Inner", new QWidget(&dialog));

  CTipSmart tips;
  tips.Create(&dialog);
  // Comes after Create on purpose: the tip must keep the old text "Stop".
  plain->setText("Renamed");

  EXPECT_EQ(image->toolTip(), "Play");
  EXPECT_EQ(plain->toolTip(), "Stop");
  EXPECT_TRUE(slider->toolTip().isEmpty());
  EXPECT_TRUE(label->toolTip().isEmpty());
  EXPECT_TRUE(inner->toolTip().isEmpty());
  EXPECT_EQ(tips.RelayEvent(nullptr), 0);
}

TEST(TipSmartTest, TipsKeepTheirColoursInTheNormalFont) {
  // Font face, size and bold or italic markup go, colours stay, and a bare "<" that opens no tag
  // is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<font face="Courier New" size=7 color="#ff0000"><b>Stop</b></font>)", R"(<font color="#ff0000">Stop</font>)"},
      {"<I>slow</I> <strong>down</strong>", "slow down"},
      {R"(<span style="font-family: Serif; color: #00ff00; font-weight: bold">x</span>)",
       R"(<span style="color: #00ff00; ">x</span>)"},
      {"a < b and 3 > 2", "a < b and 3 > 2"},
      {"Play", "Play"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TipTextInNormalFont(in), out) << in;

  CGlobalFont fonts;
  CGlobalFont* previous = CGlobalFont::SetInstance(&fonts);
  QWidget dialog;
  auto* button = new QPushButton(cases[0].first, &dialog);
  CTipSmart tips;
  tips.Create(&dialog);
  // Put back before the checks, which is possible because Create has already set the tip's text
  // and the program-wide tooltip font.
  CGlobalFont::SetInstance(previous);
  EXPECT_EQ(button->toolTip(), cases[0].second);
  EXPECT_EQ(QToolTip::font(), fonts.GetNormalFont());
}

}  // namespace
