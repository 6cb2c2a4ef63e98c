// The password prompt driven like a user: typing, OK, the remember box, and what the settings keep.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "AppTestKit.h"
#include "EngineFake.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

using apptest::ReadFile;
using apptest::ScriptedTips;

// Drives the password prompt through key presses and clicks sent straight to its widgets, then
// checks what it shows and what the settings hold in memory and on disk. Each test gets its own
// folders and config home, a newly loaded CSetting and a scripted message box, so no password is
// carried from one test to the next. Text is typed one character per event, so the edit applies
// its limits at each step as it would for a user. One test lets the playback code open the prompt
// itself, with a fake engine that knows the right password.
void Type(QWidget* edit, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(edit, &press);
  }
}

class PasswordDlgTest : public ::testing::Test {
 protected:
  PasswordDlgTest()
      : folders_(dir.Path() + "app/", true), config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()) {
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    // Replaced before Load and before any test body, so a call to either does nothing but report
    // 0.
    Libraries().KESTRA_SetDDrawParam = [](std::int32_t) { return 0; };
    Libraries().KESTRA_SetVideoParam = [](int) { return 0; };
    // Comes after config_ has pointed XDG_CONFIG_HOME into the temporary folder; otherwise the
    // settings of whoever runs the test could be read.
    CSetting::Instance()->Load({"Ostrel"});
    ProgramSeams().messageBox = &tips;
  }
  ~PasswordDlgTest() override {
    // The singleton outlives a test unless it is deleted here, and this still runs while the
    // temporary folders and the environment are in place, because members go after the body.
    CSetting::DeleteInstance();
    CLanguage::ReleaseInstance();
  }
  static QPushButton* Ok(CDlgPassword& dialog) { return dialog.findChild<QPushButton*>("ctl_1"); }
  std::string DataFile() const { return CSetting::Instance()->m_strPasswordPath; }

  apptest::TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedEnv config_;
  apptest::ScopedSeams seams_;
  apptest::ScopedEngine engine_;
  ScriptedTips tips;
};

TEST_F(PasswordDlgTest, TextsComeFromTheLanguageTable) {
  CDlgPassword dialog;
  auto text = [](int id) { return CLanguage::GetInstance()->GetString(id); };
  EXPECT_EQ(dialog.windowTitle(), text(kTextPasswordTitle));
  // Controls are found by object name, which is "ctl_" followed by the control's number.
  for (auto [control, id] : {std::pair{1102, kTextPasswordMessage}, std::pair{1103, kTextPasswordLabel}}) {
    auto* label = dialog.findChild<QLabel*>(QStringLiteral("ctl_%1").arg(control));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), text(id));
  }
  EXPECT_EQ(dialog.RememberBox()->text(), text(kTextPasswordRemember));
  EXPECT_EQ(Ok(dialog)->text(), text(kTextButtonOk));
  EXPECT_EQ(dialog.findChild<QPushButton*>("ctl_2")->text(), text(kTextButtonCancel));
  EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(dialog.RememberBox()->isChecked());  // [PASSWORD] SAVE defaults to 1
}

// In every language each text is read whole: the message wraps within its place, no label is cut.
TEST_F(PasswordDlgTest, EveryTextIsShownWholeInEveryLanguage) {
  for (const char* language : {"en.ini", "de.ini"}) {
    SCOPED_TRACE(language);
    CLanguage::GetInstance()->SetLanguageFile(std::string(OSTREL_APP_DATA "/Language/") + language);
    // Proves that the switch took effect; without it a German table that failed to load could let
    // the English texts be measured twice.
    ASSERT_EQ(CLanguage::GetInstance()->GetString(kTextButtonCancel),
              language == std::string("en.ini") ? "Cancel" : "Abbrechen");
    // Created inside the loop, after the switch, so its texts are taken from the language under
    // test.
    CDlgPassword dialog;
    dialog.show();
    for (int id : {1102, 1103}) {
      auto* label = dialog.findChild<QLabel*>(QStringLiteral("ctl_%1").arg(id));
      ASSERT_NE(label, nullptr);
      SCOPED_TRACE(label->text().toStdString());
      // A wrapping label has a fixed width and may run out of height; one that does not wrap can
      // only be too narrow.
      if (label->wordWrap()) {
        EXPECT_LE(label->heightForWidth(label->width()), label->height());
      } else {
        EXPECT_LE(label->sizeHint().width(), label->width());
      }
      EXPECT_TRUE(dialog.rect().contains(label->geometry()));
    }
    apptest::ExpectPlainLabels(dialog);
  }
}

TEST_F(PasswordDlgTest, AnEmptyPasswordIsRefusedWithANotice) {
  CDlgPassword dialog;
  dialog.show();
  Ok(dialog)->click();
  EXPECT_EQ(tips.shown, std::vector<std::string>{"0 " + CLanguage::GetInstance()->GetString(kTextPasswordEmpty).toStdString()});
  EXPECT_TRUE(dialog.isVisible());
  // QDialog::Rejected is 0 as well, so it is the visibility above that shows the prompt is still
  // waiting.
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 0);
}

// Both limits are 8, and the stricter one wins. An a-umlaut takes two bytes in UTF-8, so of five
// (10 bytes) four are kept; "abcdefg" plus one is 8 characters but 9 bytes, so the last is refused
// and 7 remain.
TEST_F(PasswordDlgTest, NoMoreThanEightCharactersOrBytesCanBeTyped) {
  struct Case {
    QString typed;
    QString kept;
  } cases[] = {
      {"123456789", "12345678"},
      {QString::fromUtf8("\u00e4\u00e4\u00e4\u00e4\u00e4"), QString::fromUtf8("\u00e4\u00e4\u00e4\u00e4")},
      {QString::fromUtf8("abcdefg\u00e4"), "abcdefg"},
  };
  for (const Case& c : cases) {
    CDlgPassword dialog;
    Type(dialog.PasswordEdit(), c.typed);
    EXPECT_EQ(dialog.PasswordEdit()->text(), c.kept) << c.typed.toStdString();
  }
}

TEST_F(PasswordDlgTest, RememberOffStoresTheHeaderOnlyYetThePasswordOpens) {
  apptest::EngineFake& engine = engine_.engine;
  engine.rightPassword = "pw";
  // The real prompt is needed here, because the timer below looks for a CDlgPassword.
  ProgramSeams().passwordPrompt = DesktopSeams().passwordPrompt;
  std::string fileAfterOk, keptAfterOk;
  // The prompt runs modally inside the open; answer it like a user.
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<CDlgPassword*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->RememberBox()->setChecked(false);
    Type(dialog->PasswordEdit(), "pw");
    Ok(*dialog)->click();
    fileAfterOk = ReadFile(DataFile());
    const PasswordEntry* kept = CSetting::Instance()->m_pPasswordList;
    // The length is bounded to 8 because a password of full length need not have a terminator in
    // its field.
    keptAfterOk = kept ? std::string(kept->password, strnlen(kept->password, 8)) : "";
  });
  int widths[16], heights[16];
  KestraPathSlot paths[16] = {"/rec/a.avi"};
  std::int32_t channels[16] = {0};
  CAVConvertor convertor;
  EXPECT_EQ(convertor.Open("libbrinn_zuv.so", paths, channels, 1, 0, 0, widths, heights), 0);
  // Two attempts reach the engine: the first without a password, which brings up the prompt, and
  // the second with the one typed.
  EXPECT_EQ(engine.convertPasswords, (std::vector<std::string>{"-", "pw/1"}));
  // Right after OK: the header alone on disk, the password in memory.
  EXPECT_EQ(fileAfterOk.size(), 16u);
  EXPECT_EQ(keptAfterOk, "pw");
  EXPECT_EQ(CSetting::Instance()->IsSavePassword(), 0);
  EXPECT_EQ(ReadFile(DataFile()).size(), 16u);
  EXPECT_EQ(CSetting::Instance()->m_nPasswordKept, 0);  // forgotten after the open
  convertor.Close();
}

TEST_F(PasswordDlgTest, RememberOnSurvivesANewSettingsObject) {
  CDlgPassword dialog;
  dialog.show();
  Type(dialog.PasswordEdit(), "keep1");
  Ok(dialog)->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // One remembered password adds 68 bytes to the 16 of the header.
  EXPECT_EQ(ReadFile(DataFile()).size(), 84u);
  // Dropping the object and loading a new one leaves the file as the only place the password can
  // come from.
  CSetting::DeleteInstance();
  CSetting::Instance()->Load({"Ostrel"});
  const CSetting* next = CSetting::Instance();
  ASSERT_NE(next->m_pPasswordList, nullptr);
  // Copying all 8 bytes gives a terminated string even for a full-length password; here the
  // comparison stops at the zero after "keep1".
  EXPECT_STREQ(std::string(next->m_pPasswordList->password, 8).c_str(), "keep1");
  // A password read from the file does not count as entered.
  EXPECT_EQ(next->m_nPasswordsEntered, 0);
}

}  // namespace
