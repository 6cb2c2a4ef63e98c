// What the end-to-end drivers share. A driver runs the program's application object and main window as its
// main starts them, and on a thread of its own plays a person at the X server: it sends every click and key
// with xdotool and reads the live widgets between them. The program's own thread only answers those reads,
// so a modal dialog the program runs never stops the driver. Every wait ends when what it waits for
// happens, bounded by the run's time.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QObject>
#include <QPushButton>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/DlgGetPicture.h"
#include "player/DlgPaneFilelist.h"
#include "player/DlgPaneNav.h"
#include "player/DlgPaneView.h"
#include "player/DlgPanePreview.h"
#include "player/DlgPreviewCtrl.h"
#include "player/PlayerPanes.h"
#include "shell/Controls.h"
#include "shell/Playback.h"
#include "shell/PlayerDlg.h"
#include "ui/Language.h"
#include "testsupport/RunProgram.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// The program's widgets, looked up afresh at every read: a window may have gone since the last one.
inline CPlayerDlg* MainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = dynamic_cast<CPlayerDlg*>(widget)) return window;
  return nullptr;
}
inline CDlgPanePreview* Area() {
  CPlayerDlg* window = MainWindow();
  return window ? static_cast<CDlgPanePreview*>(window->GetVideoArea()) : nullptr;
}
inline CDlgPreviewCtrl* Bar() {
  CDlgPanePreview* area = Area();
  return area ? static_cast<CDlgPreviewCtrl*>(area->GetControlBar()) : nullptr;
}
inline CDlgPaneNav* Navigation() {
  CPlayerDlg* window = MainWindow();
  return window ? dynamic_cast<CDlgPaneNav*>(window->GetNavigation()) : nullptr;
}
inline CDlgPaneFilelist* Recordings() {
  CDlgPaneNav* nav = Navigation();
  return nav ? &nav->Recordings() : nullptr;
}
template <class T>
T* VisibleTopLevel() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* found = dynamic_cast<T*>(widget); found && found->isVisible()) return found;
  return nullptr;
}

// The mnemonic of a language text: the letter after '&', lower case; empty without one.
inline std::string Mnemonic(int id) {
  const QString text = Text(id);
  const int at = text.indexOf(QLatin1Char('&'));
  return at >= 0 && at + 1 < text.size() ? text.mid(at + 1, 1).toLower().toStdString() : std::string();
}

inline QPoint Centre(const QWidget* widget, const QRect& rect) { return widget->mapToGlobal(rect.center()); }
inline QPoint Centre(const QWidget* widget) { return Centre(widget, widget->rect()); }

// The "--name value" pairs of a driver's command line, every one of `names` given, the program folder's
// ("program-dir") ending with '/'; anything else prints the usage and ends the driver with 2.
inline std::map<std::string, std::string> DriverOptions(int argc, char** argv, const std::vector<std::string>& names,
                                                         const char* usage) {
  std::map<std::string, std::string> options;
  auto known = [&](const std::string& arg) {
    for (const std::string& name : names)
      if (arg == "--" + name) return true;
    return false;
  };
  for (int i = 1; i + 1 < argc && known(argv[i]); i += 2) options[argv[i] + 2] = argv[i + 1];
  bool complete = argc == 2 * static_cast<int>(names.size()) + 1;
  for (const std::string& name : names) complete = complete && !options[name].empty();
  if (!complete) {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  }
  std::string& programDir = options["program-dir"];
  if (!programDir.empty() && programDir.back() != '/') programDir += '/';
  return options;
}

// Runs a piece of the driver on the program's thread and waits for it. The program's loop may be in a
// modal dialog: that loop runs it too.
class UiThread {
 public:
  explicit UiThread(QObject* context) : context_(context) {}

  // False when the program's loop has ended before it ran.
  bool Run(const std::function<void()>& work) {
    auto state = std::make_shared<State>();
    QMetaObject::invokeMethod(
        context_,
        [state, work] {
          work();
          std::lock_guard<std::mutex> hold(state->lock);
          state->done = true;
          state->wake.notify_all();
        },
        Qt::QueuedConnection);
    // A program that leaves its loop alone for this long has hung; the pieces read locals of the
    // driver, so one must never run after the driver has given up on it.
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> hold(state->lock);
    while (!state->done && !Ended()) {
      if (Clock::now() >= until) {
        std::fputs("driver: the program's thread did not answer for 60 s\n", stderr);
        std::_Exit(1);
      }
      state->wake.wait_for(hold, std::chrono::milliseconds(100));
    }
    return state->done;
  }

  // The program's loop is over (on its thread, as the context goes): nothing queued runs any more.
  void End() { ended_ = true; }
  bool Ended() const { return ended_.load(); }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
  };
  QObject* context_;
  std::atomic<bool> ended_{false};
};

// The reads, the input and the waits of a driver; the first failed check is the run's failure.
class DriverBase {
 public:
  // Thrown out of a read once the program's loop has ended.
  struct Ended {};

  const std::string& Failure() const { return failure_; }

 protected:
  DriverBase(UiThread& ui, std::string screens, int runSeconds)
      : ui_(ui), screens_(std::move(screens)), deadline_(Clock::now() + std::chrono::seconds(runSeconds)) {}

  template <class F>
  void Ui(F&& work) {
    if (!ui_.Run(std::function<void()>(std::forward<F>(work)))) throw Ended();
  }

  // The window gets the keys: the window manager raises it, the focus goes to it, and the program has
  // seen the focus arrive before a key is sent.
  void Focus(WId window) {
    Xdo({"windowactivate", Num(window)});
    Xdo({"windowfocus", Num(window)});
    // Not a check: the key that follows shows whether it arrived.
    Poll(3000, 100, [&] {
      bool focused = false;
      Ui([&] {
        const QWindow* focus = QGuiApplication::focusWindow();
        focused = focus && focus->winId() == window;
      });
      return focused;
    });
  }
  // xdotool's --sync would wait for ever where the pointer is at the point already.
  void Click(const QPoint& point, int button = 1) {
    Xdo({"mousemove", Num(point.x()), Num(point.y()), "sleep", "0.1", "click", Num(button)});
  }
  // Each call bounded: a window that never becomes active would hold --sync for ever.
  void Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), {"timeout", "10", "xdotool"});
    std::string err;
    if (testsupport::RunProgram(args, nullptr, &err) != 0) std::fprintf(stderr, "driver: %s\n", err.c_str());
  }
  // The whole screen into <screens>/<name>.png.
  void Screenshot(const std::string& name) {
    testsupport::RunProgram({"import", "-window", "root", screens_ + "/" + name + ".png"});
  }

  // Polls `done` until it holds; false when `ms` or the run's time is up first.
  template <class F>
  bool Poll(int ms, int pollMs, F&& done) {
    const Clock::time_point until = std::min(Clock::now() + std::chrono::milliseconds(std::max(ms, 0)), deadline_);
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
  }
  // As Poll, and a wait in vain is the run's failure, named by `what`.
  template <class F>
  bool WaitFor(const std::string& what, int ms, F&& done, int pollMs = 100) {
    if (Poll(ms, pollMs, std::forward<F>(done))) return true;
    Check(false, "waited in vain for " + what);
    return false;
  }
  bool Check(bool ok, const std::string& what) {
    if (!ok && failure_.empty()) failure_ = what;
    return ok;
  }
  static int Elapsed(Clock::time_point since) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
  }
  static std::string Num(long long n) { return std::to_string(n); }

  // The run's result: on a failure it is printed and whatever is open closes, so the program ends through
  // its own exit path all the same.
  int Finish(bool passed, const char* driver) {
    if (passed) {
      std::printf("%s: passed\n", driver);
      return 0;
    }
    std::fprintf(stderr, "%s: FAILED: %s\n", driver, Failure().c_str());
    ui_.Run([] {
      QApplication::closeAllWindows();
      QCoreApplication::exit(1);
    });
    return 1;
  }
  // True once what `place` reads on the program's thread (empty while there is nothing to read) has stayed
  // the same for a while: a window manager gives a window its place a moment after it shows.
  bool WaitSteady(const std::string& what, int ms, const std::function<QRect()>& place) {
    QRect last;
    Clock::time_point since = Clock::now();
    return WaitFor(what, ms, [&] {
      QRect now;
      Ui([&] { now = place(); });
      if (now != last || now.isEmpty()) {
        last = now;
        since = Clock::now();
        return false;
      }
      return Elapsed(since) >= 800;
    });
  }
  // The context menu of a row of the recordings list, and a click on its item of `command`, opening first the
  // submenu that holds it where the item is in one.
  bool ChooseFromRowMenu(int row, int command, const std::string& what) {
    const QPoint cell = RowPoint(row);
    Xdo({"mousemove", "--sync", Num(cell.x()), Num(cell.y()), "click", "1", "sleep", "0.3", "click", "3"});
    const QString name = QStringLiteral("cmd_%1").arg(command);
    QPoint item;
    if (!WaitFor("the list's context menu with " + what, 10000, [&] {
          bool found = false, leads = false;
          Ui([&] {
            // The item itself where a menu shows it, else the submenu that holds it.
            for (QWidget* widget : QApplication::topLevelWidgets()) {
              auto* menu = qobject_cast<QMenu*>(widget);
              if (!menu || !menu->isVisible() || found) continue;
              for (QAction* action : menu->actions()) {
                const bool holds =
                    action->menu() && !action->menu()->isVisible() && action->menu()->findChild<QAction*>(name);
                if (action->objectName() != name && !holds) continue;
                item = menu->mapToGlobal(menu->actionGeometry(action).center());
                found = action->objectName() == name;
                leads = holds;
              }
            }
          });
          if (leads && !found) Xdo({"mousemove", Num(item.x()), Num(item.y())});
          return found;
        }))
      return false;
    Click(item);
    return true;
  }
  // The main window shows, at the place and size the window manager gave it: the recordings list's place on
  // the screen has not moved for a while.
  bool MainWindowShown(WId* window) {
    return WaitSteady("the main window at a steady place", 30000, [&] {
      CPlayerDlg* shown = MainWindow();
      if (!shown || !shown->isVisible() || !Recordings() || !Recordings()->isVisible()) return QRect();
      *window = shown->winId();
      return QRect(Recordings()->mapToGlobal(QPoint(0, 0)), Recordings()->size());
    });
  }
  // The recordings list has searched the folder of the settings and shows its rows.
  bool ListReady() {
    return WaitFor("the recordings list's rows", 30000, [&] {
      bool ready = false;
      Ui([&] { ready = !Recordings()->IsBusy() && Recordings()->List()->rowCount() > 0; });
      return ready;
    });
  }

  // S to the main window once the recording it plays shows pictures: the snapshot sheet, window-modal over
  // the main window, shows with its notes panel.
  struct SheetWindows {
    WId sheet = 0, notes = 0;
  };
  bool SnapshotSheetAfterS(WId mainWindow, SheetWindows* shown) {
    if (!WaitFor("pictures of the played recording", 15000, [&] {
          bool playing = false;
          Ui([&] { playing = CKestraer::Instance()->m_hPlay && Area()->View(0)->DrawArea()->PictureCount() > 2; });
          return playing;
        }))
      return false;
    Focus(mainWindow);
    Xdo({"key", "s"});
    return WaitFor("the snapshot sheet and its notes panel after S", 15000, [&] {
      Ui([&] {
        CDlgGetPicture* sheet = VisibleTopLevel<CDlgGetPicture>();
        if (!sheet || !sheet->Notes() || !sheet->Notes()->isVisible()) return;
        *shown = {sheet->winId(), sheet->Notes()->winId()};
      });
      return shown->notes != 0;
    });
  }

  // --- The save dialog (QFileDialog) as a person fills it in ---

  enum class Confirm { kEnter, kSaveButton };
  // The save dialog that shows: its folder set to `folder` (where the person would go first) and the type at
  // `typeRow` of "Files of type" picked from the box's list.
  bool SaveDialogAt(const std::string& folder, int typeRow) {
    WId dialogId = 0;
    if (!WaitFor("the save dialog", 10000, [&] {
          Ui([&] {
            QComboBox* box = SaveDialogPart<QComboBox>("fileTypeCombo");
            QLineEdit* edit = SaveDialogPart<QLineEdit>("fileNameEdit");
            if (!box || !edit) return;
            static_cast<QFileDialog*>(box->window())->setDirectory(QString::fromStdString(folder));
            dialogId = box->window()->winId();
          });
          return dialogId != 0;
        }))
      return false;
    // Where the window manager has put it by the time it has the focus.
    Focus(dialogId);
    int current = 0;
    QPoint types;
    Ui([&] {
      QComboBox* box = SaveDialogPart<QComboBox>("fileTypeCombo");
      current = box ? box->currentIndex() : -1;
      types = box ? Centre(box) : QPoint();
    });
    if (current != typeRow) {
      Click(types);
      if (!WaitFor("the list of file types", 5000, [&] {
            bool open = false;
            Ui([&] {
              QComboBox* box = SaveDialogPart<QComboBox>("fileTypeCombo");
              open = box && box->view()->isVisible();
            });
            return open;
          }))
        return false;
      // The list opens on the current type.
      for (int i = current; i < typeRow; ++i) Xdo({"key", "Down"});
      for (int i = current; i > typeRow; --i) Xdo({"key", "Up"});
      Xdo({"key", "Return"});
      if (!WaitFor("type " + Num(typeRow) + " chosen", 5000, [&] {
            bool chosen = false;
            Ui([&] {
              QComboBox* box = SaveDialogPart<QComboBox>("fileTypeCombo");
              chosen = box && box->currentIndex() == typeRow && !box->view()->isVisible();
            });
            return chosen;
          }))
        return false;
    }
    return true;
  }
  // A click into the save dialog's name field and, once that has the keyboard focus, `name` typed there. True
  // once the field shows the name.
  bool TypeIntoName(const std::string& name) {
    QPoint field;
    Ui([&] {
      if (QLineEdit* edit = SaveDialogPart<QLineEdit>("fileNameEdit")) field = Centre(edit);
    });
    Click(field);
    if (!WaitFor("the keyboard focus in the name field", 10000, [&] {
          bool focused = false;
          Ui([&] {
            QLineEdit* edit = SaveDialogPart<QLineEdit>("fileNameEdit");
            focused = edit && edit->hasFocus() && edit->window()->isActiveWindow();
          });
          return focused;
        }))
      return false;
    Xdo({"key", "ctrl+a"});
    Xdo({"type", name});
    return WaitFor("\"" + name + "\" in the name field", 10000, [&] {
      std::string shown;
      Ui([&] {
        if (QLineEdit* edit = SaveDialogPart<QLineEdit>("fileNameEdit")) shown = edit->text().toStdString();
      });
      return shown == name;
    });
  }
  // Enter in the name field, or a click on Save once it can be clicked.
  bool ConfirmSaveDialog(Confirm how) {
    if (how == Confirm::kEnter) {
      Xdo({"key", "Return"});
      return true;
    }
    QPoint save;
    if (!WaitFor("Save to be enabled", 5000, [&] {
          bool enabled = false;
          Ui([&] {
            auto* box = SaveDialogPart<QDialogButtonBox>("buttonBox");
            for (QAbstractButton* button : box ? box->buttons() : QList<QAbstractButton*>()) {
              if (box->buttonRole(button) != QDialogButtonBox::AcceptRole) continue;
              enabled = button->isEnabled();
              save = Centre(button);
            }
          });
          return enabled;
        }))
      return false;
    Click(save);
    return true;
  }
  // A part of the save dialog that shows, by its object name; null while none shows.
  template <class T>
  static T* SaveDialogPart(const char* name) {
    QFileDialog* dialog = VisibleTopLevel<QFileDialog>();
    return dialog ? dialog->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }

  // True once no window of the kind shows.
  template <class T>
  bool WaitGone(const std::string& what) {
    return WaitFor(what, 5000, [&] {
      bool open = true;
      Ui([&] { open = VisibleTopLevel<T>() != nullptr; });
      return !open;
    });
  }
  // A point inside the row's cells of the recordings list, on the screen.
  QPoint RowPoint(int row) {
    QPoint point;
    Ui([&] {
      CLXListCtrl* list = Recordings()->List();
      list->scrollToItem(list->item(row, 0));
      const QRect cell = list->visualRect(list->model()->index(row, 0));
      point = list->viewport()->mapToGlobal(QPoint(std::min(cell.right(), 40), cell.center().y()));
    });
    return point;
  }
  // A click on the close box of the window manager's frame around the dialog of the kind that shows (the
  // right end of the title strip above it); true once it has gone.
  template <class T>
  bool CloseByItsCloseBox(const std::string& what) {
    QRect client, frame;
    Ui([&] {
      if (T* dialog = VisibleTopLevel<T>()) {
        client = dialog->geometry();
        frame = dialog->frameGeometry();
      }
    });
    const QPoint box = OnTitle(client, frame, [](int title) { return -title / 2; });
    Xdo({"mousemove", "--sync", Num(box.x()), Num(box.y()), "click", "1"});
    return WaitGone<T>(what);
  }
  // A point in the middle of the height of the title strip the window manager's frame has above a window's
  // client area: `fromRight(title height)` pixels left of the client's right edge.
  template <class F>
  static QPoint OnTitle(const QRect& client, const QRect& frame, F fromRight) {
    const int title = frame.top() < client.top() ? client.top() - frame.top() : kFrameTitle;
    return {client.right() + fromRight(title), client.top() - title / 2};
  }
  // File > Exit of the main window through the keys; the program ends from here.
  bool ExitThroughTheMenu(WId mainWindow) {
    Focus(mainWindow);
    std::string file, exit;
    Ui([&] {
      // File (2000) and Exit (2002).
      file = Mnemonic(2000);
      exit = Mnemonic(2002);
    });
    Xdo({"key", "--clearmodifiers", "alt+" + file});
    if (!WaitFor("the File menu", 5000, [&] {
          bool open = false;
          Ui([&] { open = VisibleTopLevel<QMenu>() != nullptr; });
          return open;
        }))
      return false;
    // The driver reads no widget any more.
    Xdo({"key", exit});
    return true;
  }

  UiThread& ui_;
  const std::string screens_;

 private:
  // The title strip of the window manager's dialog frames, when the frame's extents are not told.
  static constexpr int kFrameTitle = 18;
  const Clock::time_point deadline_;
  std::string failure_;
};

// Made once the program's objects are built: runs `run` (which makes the driver and returns its result)
// on a thread of its own, and when the program's loop has ended lets it go and waits for it.
class Guest : public QObject {
 public:
  using Run = std::function<int(UiThread&)>;
  Guest(Run run, int& result) : ui_(this) {
    thread_ = std::thread([this, run = std::move(run), &result] {
      try {
        result = run(ui_);
      } catch (const DriverBase::Ended&) {
        std::fputs("driver: FAILED: the program ended before the driver did\n", stderr);
        result = 1;
      }
    });
  }
  ~Guest() override {
    ui_.End();
    thread_.join();
  }

 private:
  UiThread ui_;
  std::thread thread_;
};

// A driver's main: the program run beside a driver of type D, made from the options `parse` took out of
// the arguments Qt left (their programDir is the program folder). The driver's result where it failed, else
// the program's exit code.
template <class D, class Options>
int DriverMain(int argc, char** argv, Options (*parse)(int, char**), const char* name) {
  Options options;
  int result = 1;
  const int status = RunProgramWithGuest(
      argc, argv,
      [&](int left, char** args) {
        options = parse(left, args);
        return options.programDir;
      },
      [&]() -> std::unique_ptr<QObject> {
        return std::make_unique<Guest>([&](UiThread& ui) { return D(options, ui).Run(); }, result);
      });
  std::fprintf(stderr, "%s: the program ended with %d\n", name, status);
  return result != 0 ? result : status;
}

}  // namespace e2e
