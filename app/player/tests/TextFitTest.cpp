// Every text of the main window and of every dialog shows whole, in each shipped language, on a
// 1600 x 1000 screen and on a 1366 x 768 one (the offscreen platform's two screens, text-fit-screens.json):
// one table of windows, each opened as the program opens it and measured by the text-fit check. The main
// window is measured maximised and at the size it takes when first restored, each of its pages in turn,
// with the texts its calendar strip and curve windows paint.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTabWidget>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "EngineFake.h"
#include "PlayerTestKit.h"
#include "SelfPainted.h"
#include "TextFit.h"
#include "lumbra/Lumbra.h"
#include "player/DlgConvert.h"
#include "player/DlgDeviceSearch.h"
#include "player/DlgGetPicture.h"
#include "player/DlgPaneNav.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPaneTrackInfo.h"
#include "player/DlgPreviewCtrl.h"
#include "player/PlayerPanes.h"
#include "player/ShareMounter.h"
#include "shell/AboutDlg.h"
#include "shell/DlgGpsTip.h"
#include "shell/DlgSystemSetup.h"
#include "shell/MsgTip.h"
#include "shell/PasswordDlg.h"
#include "shell/PlayerDlg.h"
#include "shell/Printing.h"
#include "ui/LangMgr.h"
#include "ui/Theme.h"

namespace {

struct NoShares : ShareMounter {
  void Mount(const std::string&, const std::string&, MountDone) override {}
  void Unmount(const std::string&, UnmountDone) override {}
  void ListMounted(ListDone) override {}
  std::vector<std::string> MountedNow() override { return {}; }
  void UnmountNow(const std::string&) override {}
};

// A group of four channels, each file with its path; channel 0's file holds four camera pictures.
FileGroupInfo FourChannels() {
  FileGroupInfo group{};
  for (int c = 0; c < 4; ++c) {
    std::snprintf(group.paths[c], sizeof group.paths[c], "/rec/20240301/%d_20240301-235959_1025h.avi", c + 1);
    group.channels[c] = c;
  }
  group.paths[0][BRINN_PATH_SPLIT_SCREEN_BYTE] = 4;
  group.count = 4;
  group.start = {2024, 3, 5, 1, 23, 59, 59, 0};
  group.lengthMs = 3600000;
  return group;
}

class TextFitTest : public ::testing::Test {
 protected:
  TextFitTest() : previousTheme_(CPathManager::SetInstance(&theme_)) {
    // The image cache that the skinned buttons load their pictures through.
    CLumbra::SInitGuidPlus();
    ProgramSeams().map = &map;
    ProgramSeams().messageBox = &tips;
    Libraries().KESTRA_Initialize = [] { return 0; };
    Libraries().ZORVNET_SetSearchCallBack = [](void*, SearchDeviceCB) { return 0; };
    Libraries().ZORVNET_StartSearchDevice = [](std::uint16_t) { return 1; };
    Libraries().ZORVNET_StopSearchDevice = [] { return 0; };
    Libraries().KESTRA_StopSeparation = [](SeparationHandle) { return 0; };
    // The program's own language list, so that the setup's language box holds every language's name.
    std::filesystem::create_directories(program.dir.Path() + "app");
    std::filesystem::copy_file(OSTREL_APP_DATA "/Lang.ini", program.dir.Path() + "app/Lang.ini");
  }

  ~TextFitTest() override { CPathManager::SetInstance(previousTheme_); }

  // The skin the build drew, so that the buttons have their sizes.
  CPathManager theme_{OSTREL_PROGRAM_DIR "/"};
  CPathManager* previousTheme_;
  apptest::ScopedPlayerProgram program;
  apptest::ScopedEngine engine;
  apptest::RecordingMapLayer map;
  apptest::ScriptedTips tips;
};

// One window of the table, open on the screen given.
using Open = std::function<std::shared_ptr<QWidget>(QScreen*)>;

// The main window with a recording's texts in the control bar at their widest, on one of its three
// navigation pages and one of its track pages; maximised, or restored from there for the first time.
std::shared_ptr<QWidget> MainWindow(QScreen* screen, int page, int trackPage = kTabTime, bool restored = false) {
  auto window = std::make_shared<CPlayerDlg>(PlayerPanes());
  window->setScreen(screen);
  window->move(screen->availableGeometry().topLeft());
  window->OnInitDialog();
  auto* bar = static_cast<CDlgPreviewCtrl*>(window->GetVideoArea()->GetControlBar());
  bar->SetGroup(FourChannels());
  bar->UpdateSplitBox();
  bar->ShowPlayRate(6);
  RecFileInfo file{};
  file.start = FourChannels().start;
  file.lengthMs = 3600000 - 1000;
  bar->SetFileTimes(file);
  auto& nav = static_cast<CDlgPaneNav&>(*window->GetNavigation());
  nav.Tabs()->setCurrentIndex(page);
  static_cast<CDlgPaneTrackInfo&>(*window->GetTrackInfo()).Tabs()->setCurrentIndex(trackPage);
  apptest::DrainQueue();
  // Maximised: the whole of the screen's work area, but for the frame.
  EXPECT_GE(window->width(), screen->availableGeometry().width() - 8);
  if (restored) {
    const QSize first = FirstRestoreSize(window->RestoreSize().width(), window->RestoreSize().height());
    window->showNormal();
    apptest::DrainQueue();
    // Two thirds of two thirds of the work area.
    EXPECT_EQ(window->size(), first);
    EXPECT_LT(window->width(), screen->availableGeometry().width() / 2);
  }
  return window;
}

std::shared_ptr<QWidget> Dialog(std::shared_ptr<QWidget> dialog, QScreen* screen) {
  dialog->setScreen(screen);
  dialog->move(screen->availableGeometry().topLeft());
  dialog->show();
  apptest::DrainQueue();
  return dialog;
}

TEST_F(TextFitTest, EveryTextOfEveryWindowShowsWholeInEachLanguageOnEachScreen) {
  const QSet<QString> paths = textfit::PathEdits();
  CLangMgr languages(program.dir.Path() + "app/");
  const struct {
    const char* name;
    Open open;
  } windows[] = {
      {"main window, recordings", [](QScreen* s) { return MainWindow(s, kNavTabRecordings); }},
      {"main window, map", [](QScreen* s) { return MainWindow(s, kNavTabMap); }},
      {"main window, exported files", [](QScreen* s) { return MainWindow(s, kNavTabExported); }},
      {"main window restored, recordings and time page",
       [](QScreen* s) { return MainWindow(s, kNavTabRecordings, kTabTime, true); }},
      {"main window restored, map and speed page",
       [](QScreen* s) { return MainWindow(s, kNavTabMap, kTabSpeed, true); }},
      {"main window restored, exported files and acceleration page",
       [](QScreen* s) { return MainWindow(s, kNavTabExported, kTabAcceleration, true); }},
      {"export dialog",
       [](QScreen* s) {
         auto dialog = std::make_shared<CDlgConvert>();
         // As the main window opens it: shown, then filled with the group.
         Dialog(dialog, s);
         dialog->LoadFileGroup(FourChannels(), 0);
         apptest::DrainQueue();
         return dialog;
       }},
      {"system setup",
       [&](QScreen* s) { return Dialog(std::make_shared<CDlgSystemSetup>(languages, nullptr, nullptr), s); }},
      {"map key", [](QScreen* s) { return Dialog(std::make_shared<CDlgGoogleKey>(), s); }},
      {"password", [](QScreen* s) { return Dialog(std::make_shared<CDlgPassword>(), s); }},
      {"about", [](QScreen* s) { return Dialog(std::make_shared<CAboutDlg>(), s); }},
      {"message, notice", [](QScreen* s) { return Dialog(std::make_shared<CDlgMsgTip>(kTipNotice), s); }},
      {"message, confirmation", [](QScreen* s) { return Dialog(std::make_shared<CDlgMsgTip>(kTipConfirm), s); }},
      {"message, three answers",
       [](QScreen* s) { return Dialog(std::make_shared<CDlgMsgTip>(kTipYesNoCancel), s); }},
      {"GPS extraction",
       [](QScreen* s) {
         auto dialog = std::make_shared<CDlgGpsTip>(nullptr, nullptr);
         dialog->SetPaths(QStringLiteral("/rec/1_20240301-101500_1025h.avi"), QStringLiteral("/out/track.kml"));
         dialog->setScreen(s);
         dialog->ShowCentred();
         apptest::DrainQueue();
         return dialog;
       }},
      {"GPS extraction, paused",
       [](QScreen* s) {
         auto dialog = std::make_shared<CDlgGpsTip>(nullptr, nullptr);
         dialog->setScreen(s);
         dialog->ShowCentred();
         dialog->OnPauseContinue();
         apptest::DrainQueue();
         return dialog;
       }},
      {"device search",
       [](QScreen* s) { return Dialog(std::make_shared<CDlgDeviceSearch>(nullptr, std::make_unique<NoShares>()), s); }},
      {"snapshot sheet",
       [](QScreen* s) {
         auto sheet = std::make_shared<CDlgGetPicture>(SheetRecords{}, nullptr, CDlgGetPicture::kSheet);
         sheet->setScreen(s);
         sheet->OnInitDialog();
         sheet->show();
         apptest::DrainQueue();
         return sheet;
       }},
      {"print notes", [](QScreen* s) { return Dialog(std::make_shared<CDlgPrintNotes>(), s); }},
  };

  ASSERT_EQ(QGuiApplication::screens().size(), 2);
  std::string faults;
  const char* files[] = {"en.ini", "de.ini"};
  for (int index = 0; index < 2; ++index) {
    const char* language = files[index];
    languages.SetCurLang(index);
    CLanguage::ReleaseInstance();
    ASSERT_EQ(CLanguage::GetInstance()->SetLanguageFile(std::string(OSTREL_APP_DATA "/Language/") + language), 1);
    for (QScreen* screen : QGuiApplication::screens()) {
      const QSize size = screen->size();
      for (const auto& w : windows) {
        const std::shared_ptr<QWidget> window = w.open(screen);
        std::vector<textfit::Fault> found = textfit::Faults(window.get(), paths);
        for (textfit::Fault& fault : textfit::PaintedFaults(window.get(), SelfPaintedIn(window.get())))
          found.push_back(std::move(fault));
        if (!found.empty())
          faults += std::string(language) + ", " + std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                    ", " + w.name + ":\n" + textfit::Describe(found);
        window->close();
      }
    }
  }
  EXPECT_EQ(faults, "");
}

}  // namespace
