// The program-wide objects the player's panes read, in a private folder: the settings, the English
// texts, the reader factory and the playback wrapper. All of them go again with the holder; panes that
// use them are destroyed first.
#pragma once

#include "AppTestKit.h"
#include "shell/Playback.h"
#include "shell/Setting.h"
#include "ui/Language.h"

namespace apptest {

class ScopedPlayerProgram {
 public:
  ScopedPlayerProgram()
      : folders_(dir.Path() + "app/", true), config_("XDG_CONFIG_HOME", (dir.Path() + "config").c_str()) {
    CSetting::Instance()->Load({"Ostrel"});
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    CBrinnFactory::SetInstance(&factory);
    CKestraer::SetInstance(&playback);
  }
  ~ScopedPlayerProgram() {
    CKestraer::SetInstance(nullptr);
    CBrinnFactory::SetInstance(nullptr);
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  ScopedPlayerProgram(const ScopedPlayerProgram&) = delete;
  ScopedPlayerProgram& operator=(const ScopedPlayerProgram&) = delete;

  TempDir dir;

 private:
  ScopedFolders folders_;
  ScopedEnv config_;
  ScopedSeams seams_;

 public:
  CBrinnFactory factory;
  CKestraer playback;
};

}  // namespace apptest
