/*
 * Looks texts up by id, first in a cache and then in the language file. SetLanguageFile has to
 * succeed before any text can be found. One lock covers path and cache, so a text is never cached
 * under the wrong file.
 */
#include "ui/Language.h"

#include <unistd.h>

#include <new>

#include "base/FileUtil.h"
#include "compat/CodePage.h"
#include "compat/Ini.h"

namespace {
CLanguage* g_instance = nullptr;
}

CLanguage* CLanguage::GetInstance() {
  if (!g_instance) g_instance = new (std::nothrow) CLanguage;
  return g_instance;
}

QString Text(int id) {
  CLanguage* language = CLanguage::GetInstance();
  return language ? language->GetString(id) : QString();
}

void CLanguage::ReleaseInstance() {
  delete g_instance;
  // A later GetInstance then builds a new table, which has no language file until one is set.
  g_instance = nullptr;
}

int CLanguage::SetLanguageFile(const std::string& path) {
  CAutoLock guard(&lock_);
  if (path == path_) return 0;
  // Only a regular file the program can read is a language file.
  const int fd = OpenRegularFile(path.c_str());
  if (fd < 0) return 0;
  ::close(fd);
  path_ = path;
  // The cached texts came from the previous file.
  cache_.clear();
  return 1;
}

QString CLanguage::GetString(int id) {
  QString text;
  GetString(id, text);
  return text;
}

bool CLanguage::GetString(int id, QString& text) {
  CAutoLock guard(&lock_);
  if (auto it = cache_.find(id); it != cache_.end()) {
    text = it->second;
    return true;
  }
  if (path_.empty()) return false;
  // One place more than kMaxText, for the terminating null.
  char16_t value[kMaxText + 1] = {};
  const std::u16string key = compat::Utf8ToUtf16(std::to_string(id));
  const std::u16string file = compat::Utf8ToUtf16(path_);
  const std::uint32_t length =
      compat::GetPrivateProfileStringW(u"STRING", key.c_str(), u"", value, kMaxText + 1, file.c_str());
  if (length == 0) return false;
  text = QString::fromUtf16(value, qsizetype(length));
  cache_.emplace(id, text);
  return true;
}
