// The languages the installation offers ("Lang.ini" in the program folder) and the current one. A
// new choice takes effect at the next start.
#pragma once

#include <string>

class QComboBox;

class CLangMgr {
 public:
  // programFolder ends with '/'. curLangFile, when not empty, is where CUR_LANG is kept instead of the
  // list itself (the program folder cannot be written); while it holds no CUR_LANG the list's counts.
  explicit CLangMgr(const std::string& programFolder, std::string curLangFile = {});
  virtual ~CLangMgr() = default;

  // The path of the current language file: the program folder, "Language/" and FILE<CUR_LANG> of
  // section FILE_NAME (the folder itself when that key is missing). Keeps the file name and logs it.
  std::string ReadLanguage();
  void SetCurLang(int index);
  // NAME0 .. NAME<COUNT-1> of section LANG<CUR_LANG>, in index order; entry CUR_LANG selected (none
  // when there is no such entry).
  void FillLanguageCombo(QComboBox* box);
  std::string GetIniPath() const { return listPath_; }
  // The file name that ReadLanguage found; it stays until the process ends.
  const std::string& LanguageFileName() const { return fileName_; }

 private:
  int ReadCurLang() const;

  std::string programFolder_;
  std::string listPath_;
  std::string curLangFile_;
  std::string fileName_;
};
