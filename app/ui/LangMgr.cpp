/*
 * Maps the current language number to a language file and to the display names in a combo box. The
 * number is looked up afresh on each use, so a stored choice shows at the next read. ReadLanguage
 * must run before LanguageFileName has anything to return.
 */
#include "ui/LangMgr.h"

#include <QComboBox>

#include <algorithm>

#include "base/FileUtil.h"
#include "base/LogWriter.h"
#include "compat/CodePage.h"
#include "compat/Ini.h"
#include "compat/Path.h"

namespace {

constexpr char kLanguage[] = "LANGUAGE";
constexpr char kCurLang[] = "CUR_LANG";
constexpr char kCount[] = "COUNT";
constexpr char kFileName[] = "FILE_NAME";
// Display names are read like the system's own profile texts: at most 259 characters.
constexpr std::uint32_t kNameBuffer = 260;
// A damaged COUNT must not fill the box for ever (up to 2^31 entries, each read from the file): no
// installation offers more languages than this.
constexpr int kMaxLanguages = 1000;

std::string Numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

}  // namespace

CLangMgr::CLangMgr(const std::string& programFolder, std::string curLangFile)
    : programFolder_(compat::WithTrailingSep(programFolder)),
      listPath_(compat::FindChild(programFolder_, "Lang.ini")),
      curLangFile_(std::move(curLangFile)) {}

int CLangMgr::ReadCurLang() const {
  if (!curLangFile_.empty()) {
    std::string value;
    compat::IniFile kept;
    // Any CUR_LANG found here wins over the list's; the list is consulted only if the file cannot
    // be loaded or lacks the key.
    if (kept.Load(curLangFile_) && kept.Get(kLanguage, kCurLang, &value)) return compat::ProfileStringToInt(value);
  }
  return compat::ProfileInt(listPath_, kLanguage, kCurLang, 0);
}

std::string CLangMgr::ReadLanguage() {
  const int current = ReadCurLang();
  // With CUR_LANG = 2 this reads the key FILE2.
  fileName_ = compat::ProfileString(listPath_, kFileName, Numbered("FILE", current));
  const std::string path = compat::FindChild(programFolder_, "Language") + "/" + fileName_;
  GetLogWriter()->WriteLog(2, "CLangMgr::ReadLanguage[%s]", path.c_str());
  return path;
}

void CLangMgr::SetCurLang(int index) {
  const std::string& file = curLangFile_.empty() ? listPath_ : curLangFile_;
  // The separate file's folder may not exist yet, and writing the file needs it.
  if (!curLangFile_.empty()) CreateDirectoryTreeA(compat::DirName(file).c_str());
  compat::WritePrivateProfileStringA(kLanguage, kCurLang, std::to_string(index).c_str(), file.c_str());
}

void CLangMgr::FillLanguageCombo(QComboBox* box) {
  box->clear();
  const int current = ReadCurLang();
  // A missing COUNT means one language; zero or a negative number leaves the box empty.
  const int count = std::min(compat::ProfileInt(listPath_, kLanguage, kCount, 1), kMaxLanguages);
  const std::u16string file = compat::Utf8ToUtf16(listPath_);
  const std::u16string section = compat::Utf8ToUtf16(Numbered("LANG", current));
  for (int i = 0; i < count; ++i) {
    char16_t name[kNameBuffer] = {};
    const std::u16string key = compat::Utf8ToUtf16(Numbered("NAME", i));
    const std::uint32_t n =
        compat::GetPrivateProfileStringW(section.c_str(), key.c_str(), u"", name, kNameBuffer, file.c_str());
    // A missing name still adds an empty entry, so that box positions stay equal to language
    // numbers.
    box->addItem(QString::fromUtf16(name, qsizetype(n)));
  }
  // Qt selects the first item added to an empty box, so "none" has to be set explicitly.
  box->setCurrentIndex(current >= 0 && current < count ? current : -1);
}
