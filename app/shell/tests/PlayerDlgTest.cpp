// The main window with recording panes and seams, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPrinter>
#include <QScreen>
#include <QTimer>

#include <filesystem>
#include <memory>
#include <string>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "shell/AboutDlg.h"
#include "shell/PlayerApp.h"
#include "shell/Messages.h"
#include "shell/MsgTip.h"
#include "shell/PlayerDlg.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/TextIds.h"
#include "ui/LangMgr.h"
#include "ui/Language.h"

namespace {

using apptest::FakeNavigation;
using apptest::FakePanes;
using apptest::TempDir;

struct RecordingMessageBox : MessageBoxSeam {
  void MessageBox(QWidget*, const QString& text) override { texts.push_back(text); }
  int MessageTip(QWidget*, const QString& text, int) override { return texts.push_back(text), 1; }
  std::vector<QString> texts;
};

struct RecordingDesktop : DesktopSeam {
  void OpenDocument(const std::string& path) override { opened.push_back(path); }
  std::vector<std::string> opened;
};

TEST(LayoutPanesTest, PlacesThePanesAndTheRestoreSize) {
  struct Case {
    QRect client;
    int navigation;
    QRect video, nav, track;
    int restoreWidth, restoreHeight;
  } cases[] = {
      // The maximised client area of a 1920 x 1080 screen.
      {{0, 0, 1920, 1017}, 400, {0, 0, 1520, 737}, {1520, 0, 400, 737}, {0, 737, 1920, 280}, 1280, 728},
      {{0, 0, 1280, 778}, 300, {0, 0, 980, 498}, {980, 0, 300, 498}, {0, 498, 1280, 280}, 853, 568},
      {{10, 20, 900, 600}, 250, {10, 20, 650, 320}, {660, 20, 250, 320}, {10, 340, 900, 280}, 600, 450},
  };
  for (const Case& c : cases) {
    const PaneLayout layout = LayoutPanes(c.client, c.navigation);
    EXPECT_EQ(layout.video, c.video);
    EXPECT_EQ(layout.navigation, c.nav);
    EXPECT_EQ(layout.trackInfo, c.track);
    EXPECT_EQ(layout.restoreWidth, c.restoreWidth);
    EXPECT_EQ(layout.restoreHeight, c.restoreHeight);
  }
  EXPECT_EQ(FirstRestoreSize(1280, 728), QSize(853, 535));
}

TEST(PictureInPictureTest, Rule) {
  struct Case {
    bool hasView, activating, otherIsView, viewVisible;
    PipAction action;
  } cases[] = {
      {false, true, false, false, PipAction::None},  {false, false, false, true, PipAction::None},
      {true, true, false, false, PipAction::Show},   {true, true, false, true, PipAction::None},
      {true, true, true, false, PipAction::None},    {true, false, false, true, PipAction::Hide},
      {true, false, false, false, PipAction::None},  {true, false, true, true, PipAction::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PictureInPictureAction(c.hasView, c.activating, c.otherIsView, c.viewVisible), c.action)
        << c.hasView << c.activating << c.otherIsView << c.viewVisible;
  }
}

class PlayerDlgTest : public ::testing::Test {
 protected:
  PlayerDlgTest() : folders_(dir.Path(), true) {
    CLanguage::GetInstance()->SetLanguageFile(OSTREL_APP_DATA "/Language/en.ini");
    ProgramSeams().messageBox = &messageBox;
    ProgramSeams().desktop = &desktop;
  }
  ~PlayerDlgTest() override {
    CLanguage::ReleaseInstance();
    CSetting::DeleteInstance();
  }
  static QAction* Item(QWidget& window, int command) {
    return window.findChild<QAction*>(QStringLiteral("ctl_%1").arg(command));
  }
  static QStringList Commands(QMenu* menu) {
    QStringList names;
    for (QAction* a : menu->actions()) names << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
    return names;
  }

  TempDir dir;
  apptest::ScopedFolders folders_;
  apptest::ScopedSeams seams_;
  RecordingMessageBox messageBox;
  RecordingDesktop desktop;
  FakePanes panes;
};

TEST_F(PlayerDlgTest, PanesComeAndGoInTheirOrder) {
  {
    CPlayerDlg window(panes);
    EXPECT_EQ(panes.log.events,
              (std::vector<std::string>{"create 131", "create 134", "create 136", "create 133"}));
    EXPECT_EQ(window.objectName(), QStringLiteral("dlg_102"));
    EXPECT_FALSE(window.GetExportDialog()->Window()->isVisible());
    panes.log.events.clear();
    window.OnInitDialog();
    EXPECT_TRUE(window.close());
    EXPECT_EQ(panes.log.events,
              (std::vector<std::string>{"destroy 131", "destroy 133", "destroy 134", "destroy 136"}));
    EXPECT_EQ(window.GetVideoArea(), nullptr);
  }
  // A window destroyed without a close takes its panes along in the same order.
  panes.log.events.clear();
  { CPlayerDlg window(panes); }
  EXPECT_EQ(panes.log.events, (std::vector<std::string>{"create 131", "create 134", "create 136", "create 133",
                                                        "destroy 131", "destroy 133", "destroy 134", "destroy 136"}));
}

// The program's own icon, shipped in its folder, on the main window and in the about box.
TEST_F(PlayerDlgTest, TheProgramIconIsOnTheMainWindowAndTheAboutBox) {
  // Compared premultiplied: what a transparent pixel's colour is does not count.
  const QImage shipped = QImage(OSTREL_APP_DATA "/Ostrel.png").convertToFormat(QImage::Format_ARGB32_Premultiplied);
  ASSERT_EQ(shipped.size(), QSize(128, 128));
  std::filesystem::copy_file(OSTREL_APP_DATA "/Ostrel.png", dir.Path() + "Ostrel.png");
  auto drawn = [](const QIcon& icon, QSize size) {
    return icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  };
  CPlayerDlg window(panes);
  EXPECT_EQ(drawn(window.windowIcon(), shipped.size()), shipped);
  CAboutDlg about(&window);
  EXPECT_EQ(drawn(about.windowIcon(), shipped.size()), shipped);
  const QLabel* picture = nullptr;
  for (const QLabel* label : about.findChildren<QLabel*>())
    if (!label->pixmap().isNull()) picture = label;
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->pixmap().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
            drawn(about.windowIcon(), {32, 32}));
}

// Tools > Network mapping makes the device search on its first use only, a modeless window over the
// main window centred on it, and shows it every time; it goes with the main window, before the panes.
TEST_F(PlayerDlgTest, NetworkMappingMakesTheDeviceSearchOnceAndShowsItEachTime) {
  auto window = std::make_unique<CPlayerDlg>(panes);
  window->OnInitDialog();
  QApplication::processEvents();
  EXPECT_EQ(window->GetDeviceSearch(), nullptr);
  panes.log.events.clear();
  Item(*window, 32813)->trigger();
  ASSERT_NE(window->GetDeviceSearch(), nullptr);
  QWidget* dialog = window->GetDeviceSearch()->Window();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->parentWidget(), window.get());
  EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
  EXPECT_LE((dialog->frameGeometry().center() - window->frameGeometry().center()).manhattanLength(), 2);
  dialog->close();
  ASSERT_FALSE(dialog->isVisible());

  window->OnCommand(32813);
  EXPECT_EQ(window->GetDeviceSearch()->Window(), dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(panes.log.events, (std::vector<std::string>{"create 161", "show 161", "show 161"}));

  // Destroyed while it is open, without a close of the main window.
  panes.log.events.clear();
  window.reset();
  EXPECT_EQ(panes.log.events, (std::vector<std::string>{"destroy 161", "destroy 131", "destroy 133",
                                                        "destroy 134", "destroy 136"}));
}

TEST_F(PlayerDlgTest, TitleAndMenuTexts) {
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    CSetting::Instance()->m_nPlayerVersion = version;
    CPlayerDlg window(panes);
    window.OnInitDialog();
    EXPECT_EQ(window.windowTitle(), Text(kTextMainTitle));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Ostrel Player"));
    const QList<QAction*> popups = window.menuBar()->actions();
    ASSERT_EQ(popups.size(), 3);
    EXPECT_EQ(popups[0]->text(), Text(kTextMenuFile));
    EXPECT_EQ(popups[1]->text(), Text(kTextMenuTools));
    EXPECT_EQ(popups[2]->text(), Text(kTextMenuHelp));
    EXPECT_EQ(Commands(popups[0]->menu()), (QStringList{"ctl_57601", "-", "ctl_32772"}));
    EXPECT_EQ(Commands(popups[1]->menu()),
              version == 1 ? QStringList{"ctl_32773"} : (QStringList{"ctl_32773", "ctl_32813"}));
    EXPECT_EQ(Commands(popups[2]->menu()), QStringList{"ctl_32778"});
    const std::pair<int, int> texts[] = {{57601, kTextMenuOpen}, {32772, kTextMenuExit},
                                         {32773, kTextMenuSystemSetup}, {32778, kTextMenuAbout}};
    for (auto [command, text] : texts) {
      EXPECT_EQ(Item(window, command)->text(), Text(text)) << command;
    }
    if (version == 0) {
      EXPECT_EQ(Item(window, 32813)->text(), Text(kTextMenuNetworkMapping));
    }
    window.close();
  }
}

TEST_F(PlayerDlgTest, CloseIsRefusedWhileTheListSearches) {
  CPlayerDlg window(panes);
  window.OnInitDialog();
  panes.log.listBusy = true;
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  ASSERT_EQ(messageBox.texts.size(), 1u);
  EXPECT_EQ(messageBox.texts[0], Text(kTextListBusy));
  EXPECT_FALSE(messageBox.texts[0].isEmpty());
  EXPECT_NE(window.GetNavigation(), nullptr);

  panes.log.listBusy = false;
  window.OnCommand(32772);  // Exit
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(messageBox.texts.size(), 1u);
}

// The session's end arrives inside modal loops that run on a pane's stack with the pane as parent (a
// dialog, and a menu inside it), as the seams' dialogs do: each loop returns before the window closes and
// its panes go, so no dialog is freed twice.
TEST_F(PlayerDlgTest, SessionEndEndsTheModalLoopsBeforeThePanesGo) {
  CPlayerDlg window(panes);
  std::vector<std::string>& events = panes.log.events;
  events.clear();
  QTimer::singleShot(0, &window, [&] {
    QWidget* pane = window.GetVideoArea()->Window();
    QDialog dialog(pane);
    QTimer::singleShot(0, &dialog, [&] {
      QMenu menu(pane);
      menu.addAction(QStringLiteral("item"));
      QTimer::singleShot(0, &menu, [&] { window.EndSession(); });
      menu.exec(QPoint(10, 10));
      events.push_back("menu returned");
    });
    events.push_back("dialog returned " + std::to_string(dialog.exec()));
  });
  window.DoModal();
  EXPECT_EQ(events, (std::vector<std::string>{"menu returned", "dialog returned 0", "destroy 131", "destroy 133",
                                              "destroy 134", "destroy 136"}));
  EXPECT_TRUE(ProgramEnding());
}

// Unlike File > Exit, the session's end shows no refusal while the list searches: the list stops its
// search as it goes. A session that ended before the window ran closes it as soon as it runs.
TEST_F(PlayerDlgTest, SessionEndAsksNothingAndDoesNotWaitForTheList) {
  {
    CPlayerDlg window(panes);
    panes.log.listBusy = true;
    QTimer::singleShot(0, &window, [&] { window.EndSession(); });
    window.DoModal();
    EXPECT_TRUE(messageBox.texts.empty());
    EXPECT_EQ(window.GetNavigation(), nullptr);
  }
  panes.log.events.clear();
  CPlayerDlg window(panes);
  window.DoModal();
  EXPECT_EQ(window.GetVideoArea(), nullptr);
  EXPECT_FALSE(window.isVisible());
}

// A close asked for from inside a modal loop (the system setup's restart posts WM_CLOSE before its dialog
// returns) waits for the loop: the panes stay until the dialog has returned, then the window closes.
TEST_F(PlayerDlgTest, CloseWaitsForTheModalLoopsInsideTheWindow) {
  CPlayerDlg window(panes);
  std::vector<std::string>& events = panes.log.events;
  events.clear();
  QTimer::singleShot(0, &window, [&] {
    QDialog dialog(window.GetTrackInfo()->Window());
    QTimer::singleShot(0, &dialog, [&] {
      SendMessage(window.Handle(), {WM_CLOSE, 0, 0, {}});
      events.push_back(window.GetVideoArea() ? "panes stay" : "panes gone");
      dialog.accept();
    });
    dialog.exec();
    events.push_back("dialog returned");
  });
  window.DoModal();
  EXPECT_EQ(events, (std::vector<std::string>{"panes stay", "dialog returned", "destroy 131", "destroy 133",
                                              "destroy 134", "destroy 136"}));
  EXPECT_FALSE(ProgramEnding());
}

// Once the session ends, the desktop's own dialogs answer as a cancel at once. Any that showed anyway is
// rejected here and counted, so that the test cannot hang on it.
TEST(DesktopSeamsTest, AnswerAtOnceOnceTheSessionEnds) {
  apptest::ScopedSeams restore;
  SetProgramEnding(true);
  int shown = 0;
  QTimer guard;
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
      ++shown;
      dialog->reject();
    }
  });
  guard.start(20);
  const Seams desktop = DesktopSeams();
  QWidget parent;
  parent.show();
  EXPECT_EQ(desktop.messageBox->MessageTip(&parent, QStringLiteral("?"), 1), IDCANCEL);
  EXPECT_EQ(desktop.messageBox->WarningYesNo(&parent, QStringLiteral("?")), IDNO);
  desktop.messageBox->MessageBox(&parent, QStringLiteral("!"));
  EXPECT_EQ(desktop.passwordPrompt->AskPassword(&parent), IDCANCEL);
  EXPECT_EQ(desktop.fileChooser->OpenFile(&parent, {}), "");
  EXPECT_EQ(desktop.fileChooser->SaveFile(&parent, "name", QString(), QString()), "");
  EXPECT_EQ(desktop.folderChooser->ChooseFolder(&parent, QString(), ""), "");
  EXPECT_EQ(desktop.printDialog->RunPrintDialog(&parent), nullptr);
  EXPECT_EQ(shown, 0);
}

TEST_F(PlayerDlgTest, EnterAndEscapeNeverClose) {
  CPlayerDlg window(panes);
  window.OnInitDialog();
  for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
  }
  window.OnCommand(1);
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  window.close();
}

TEST_F(PlayerDlgTest, LayoutMinimumAndFirstRestore) {
  CPlayerDlg window(panes);
  window.OnInitDialog();
  QApplication::processEvents();
  ASSERT_TRUE(window.isMaximized());
  const QRect client = window.centralWidget()->rect();
  const PaneLayout layout = LayoutPanes(client, FakeNavigation::kWidth);
  EXPECT_EQ(window.ClientRect(), client);
  EXPECT_EQ(window.GetVideoArea()->Window()->geometry(), layout.video);
  EXPECT_EQ(window.GetNavigation()->Window()->geometry(), layout.navigation);
  EXPECT_EQ(window.GetTrackInfo()->Window()->geometry(), layout.trackInfo);
  EXPECT_EQ(window.TrackInfoRect(), layout.trackInfo);
  EXPECT_EQ(window.RestoreSize(), QSize(layout.restoreWidth, layout.restoreHeight));
  EXPECT_EQ(window.minimumSize(), QSize(layout.restoreWidth, layout.restoreHeight));
  EXPECT_EQ(window.LayoutFlag(), 1);
  const QSize least = window.LeastSize();

  window.showNormal();
  QApplication::processEvents();
  // On the small test screen two thirds of two thirds of it would cut the panes.
  const QSize first = FirstRestoreSize(layout.restoreWidth, layout.restoreHeight).expandedTo(least);
  // The minimum of the maximised layout did not stand in the way.
  EXPECT_EQ(window.size(), first);
  // Later restores keep the size the window had.
  window.showMaximized();
  QApplication::processEvents();
  window.showNormal();
  QApplication::processEvents();
  EXPECT_EQ(window.size(), first);
  window.close();
}

// Made smaller by hand again and again (each layout lowers the minimum to two thirds of its client
// area), the window still holds the track pane whole, the control bar's height above it and the
// navigation pane beside a control bar's least width.
TEST_F(PlayerDlgTest, ShrunkByHandThePanesStayWhole) {
  CPlayerDlg window(panes);
  window.OnInitDialog();
  QApplication::processEvents();
  window.showNormal();
  QApplication::processEvents();
  for (int i = 0; i < 8; ++i) {
    window.resize(1, 1);
    QApplication::processEvents();
  }
  const QRect client = window.centralWidget()->rect();
  const QRect video = window.GetVideoArea()->Window()->geometry();
  const QRect navigation = window.GetNavigation()->Window()->geometry();
  const auto at = [&] { return std::to_string(window.width()) + "x" + std::to_string(window.height()); };
  EXPECT_TRUE(client.contains(window.GetTrackInfo()->Window()->geometry())) << at();
  EXPECT_TRUE(client.contains(navigation)) << at();
  EXPECT_GE(video.height(), kControlBarHeight) << at();
  EXPECT_GE(video.width(), kLeastControlBarWidth) << at();
  window.close();
}

// Shown maximised, the window is laid out once at Qt's small default size before the window system
// sizes it. A window manager that keeps every window at the screen's size may drop the maximised
// state right then, and only afterwards give the window the screen.
TEST_F(PlayerDlgTest, EarlyLayoutAtTheDefaultSizeIsNoMaximisedLayout) {
  CPlayerDlg window(panes);
  window.OnInitDialog();
  const QRect available = window.screen()->availableGeometry();
  ASSERT_TRUE(window.isMaximized());
  ASSERT_LT(window.width(), available.width() * 7 / 8) << "no layout at the default size to test";
  const QPoint placed = window.pos();
  window.setWindowState(Qt::WindowNoState);
  EXPECT_EQ(window.pos(), placed) << "a window never shown maximised was moved as though restored";
  window.setGeometry(available);
  QApplication::processEvents();
  EXPECT_EQ(window.size(), available.size());

  // A maximised layout at the screen's size still sets the first restore.
  window.showMaximized();
  QApplication::processEvents();
  const PaneLayout layout = LayoutPanes(window.centralWidget()->rect(), FakeNavigation::kWidth);
  const QSize least = window.LeastSize();
  window.showNormal();
  QApplication::processEvents();
  EXPECT_EQ(window.size(), FirstRestoreSize(layout.restoreWidth, layout.restoreHeight).expandedTo(least));
  window.close();
}

TEST_F(PlayerDlgTest, HelpFilesOpenThroughTheDesktop) {
  apptest::WriteFile(dir.Path() + "Help/QY_Shortcuts_Printable.pdf", "%PDF-1.4\n");
  CPlayerDlg window(panes);
  window.OnCommand(32810);
  window.OnCommand(32811);  // no guide in this installation
  EXPECT_EQ(desktop.opened, std::vector<std::string>{dir.Path() + "Help/QY_Shortcuts_Printable.pdf"});
}

TEST_F(PlayerDlgTest, ShortcutPicturesShowInTheViewerWhenInstalled) {
  apptest::WriteFile(dir.Path() + "Image/QY_Mouse_Shortcuts.jpg", "picture");
  CPlayerDlg window(panes);
  window.OnCommand(32809);  // no keyboard picture in this installation
  window.OnCommand(32808);
  EXPECT_EQ(panes.log.groups,
            std::vector<std::string>{"ShowSinglePicture " + dir.Path() + "Image/QY_Mouse_Shortcuts.jpg"});
}

TEST_F(PlayerDlgTest, SetupAndAboutOpenWindowModal) {
  apptest::WriteFile(dir.Path() + "Lang.ini", apptest::ReadFile(OSTREL_APP_DATA "/Lang.ini"));
  CLangMgr langMgr(dir.Path());
  CPlayerApp app(langMgr, panes);
  CPlayerDlg window(panes);
  window.OnInitDialog();
  for (auto [command, name] : {std::pair{32773, "dlg_142"}, std::pair{32778, "dlg_100"}}) {
    QString opened;
    bool windowModal = false;
    QTimer::singleShot(0, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      ASSERT_NE(dialog, nullptr);
      opened = dialog->objectName();
      windowModal = dialog->windowModality() == Qt::WindowModal && dialog->parentWidget() == &window;
      static_cast<QDialog*>(dialog)->reject();
    });
    window.OnCommand(command);
    EXPECT_EQ(opened, name) << command;
    EXPECT_TRUE(windowModal) << command;
    EXPECT_TRUE(window.isEnabled()) << command;
  }
  EXPECT_EQ(app.m_bRestart, 0);
  window.close();
}

TEST_F(PlayerDlgTest, PictureInPictureFollowsActivation) {
  QWidget view;
  view.show();
  panes.log.pictureInPicture = &view;
  CPlayerDlg window(panes);
  window.OnInitDialog();
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(&window, &deactivate);
  EXPECT_FALSE(view.isVisible());
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(&window, &activate);
  EXPECT_TRUE(view.isVisible());
  window.close();
}

}  // namespace
