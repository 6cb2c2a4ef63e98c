// The program's texts by numeric id, read from the current language file (section STRING, the id in
// decimal as key) and cached once read. One process-wide table; any thread may ask for texts.
#pragma once

#include <QString>

#include <map>
#include <string>

#include "base/MutexLock.h"

class CLanguage {
 public:
  // At most this many characters of a text are used.
  static constexpr int kMaxText = 258;

  // The process-wide table, created on first use; null only when it cannot be allocated (the next
  // call tries again). The first call comes from the UI thread before any other thread exists.
  static CLanguage* GetInstance();
  // Deletes the table; nothing happens when there is none.
  static void ReleaseInstance();

  CLanguage() = default;
  virtual ~CLanguage() = default;
  CLanguage(const CLanguage&) = delete;
  CLanguage& operator=(const CLanguage&) = delete;

  // 1 when the file became the current one (the cache is emptied); 0 for the current path again, or
  // for a path that is no regular file or cannot be opened (everything stays as it was).
  int SetLanguageFile(const std::string& path);
  // The text of the id, or an empty text. Only non-empty texts are cached, so a missing or empty
  // text is looked up in the file again at the next request.
  QString GetString(int id);
  // Fills `text` only when a text was found.
  bool GetString(int id, QString& text);

 private:
  CMutexLock lock_;
  std::string path_;
  std::map<int, QString> cache_;
};

// The current language's text of the id; empty when there is no table or no such text.
QString Text(int id);
