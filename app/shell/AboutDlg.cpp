/*
 * Builds a fixed-size about box and runs the folder picker used by dialogs. The box creates its
 * labels and button first and fills in their texts last, taking the version from an ini file or
 * else from the program itself. The picker passes the choice to a replaceable chooser and
 * remembers the start folder and the result between calls.
 */
#include "shell/AboutDlg.h"

#include <QLabel>
#include <QPushButton>

#include "compat/CodePage.h"
#include "compat/Ini.h"
#include "compat/Path.h"
#include "shell/Seams.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"
#include "ui/SkinnedWindows.h"

namespace {

// The platform's text buffers: 260 characters with the terminator.
constexpr std::uint32_t kTextBuffer = 260;

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("dlg_100"));
  setFixedSize(kWidth, kHeight);
  if (parent) setWindowModality(Qt::WindowModal);
  // White behind the dialog and its texts, which draw on it transparently.
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);

  setWindowIcon(ProgramIcon());
  auto* icon = PlainLabel(this);
  icon->setGeometry(16, 16, 32, 32);
  icon->setPixmap(windowIcon().pixmap(32, 32));
  m_version = CreateControl<QLabel>(this, 1080, {64, 16, 200, 20});
  m_text = CreateControl<QLabel>(this, 1081, {64, 42, 200, 40});
  m_text->setWordWrap(true);
  m_ok = CreateControl<QPushButton>(this, 1, {101, 96, 78, 26});
  m_ok->setDefault(true);
  connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);

  setWindowTitle(Text(kTextAboutTitle));
  m_version->setText(VersionLine());
  m_text->setText(Text(kTextAboutNote));
  m_ok->setText(Text(kTextButtonOk));
}

QString CAboutDlg::VersionLine() {
  const std::u16string file = compat::Utf8ToUtf16(compat::FindChild(GetProgramFolders().app, "ver.ini"));
  char16_t text[kTextBuffer] = {};
  const std::uint32_t n = compat::GetPrivateProfileStringW(u"FILE", u"VERSION", u"", text, kTextBuffer, file.c_str());
  // n is the number of characters copied. With an empty default, a missing file or key also gives
  // 0 and leads to the fallback below.
  if (n > 0) return QString::fromUtf16(text, qsizetype(n));
  int size = kTextBuffer;
  char16_t version[kTextBuffer] = {};
  GetModuleFileVersion(&size, version);
  return QString::fromUtf16(version);
}

std::string CBrowseFolder::SelectFolder(QWidget* owner, const char* start) {
  if (start) m_strStartFolder = start;
  // A stored folder that does not exist is passed on as empty, but it stays stored and is tried
  // again next time.
  const std::string from =
      !m_strStartFolder.empty() && compat::DirectoryExists(m_strStartFolder) ? m_strStartFolder : std::string();
  std::string chosen = ProgramSeams().folderChooser->ChooseFolder(owner, Text(kTextChooseFolder), from);
  // Cancel stays empty here and also replaces the last choice in m_strFolder.
  if (!chosen.empty() && chosen.back() != '/') chosen += '/';
  m_strFolder = chosen;
  return chosen;
}
