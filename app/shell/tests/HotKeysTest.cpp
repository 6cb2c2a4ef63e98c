// The shortcut table, the codes of Qt's keys, and the main window offering its key presses to the
// table before anything else.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include "AppTestKit.h"
#include "FakePanes.h"
#include "shell/HotKeys.h"
#include "shell/Messages.h"
#include "shell/PlayerDlg.h"

namespace {

using apptest::FakePanes;
using apptest::RecordingReceiver;

constexpr int kTarget = 1;  // the recording receiver's number in the log

// An id of -1 may repeat: the table takes two such entries, while a second entry with id 5 is
// refused. So the cases that pass no id can add several entries freely.
HotKeyEntry Entry(std::uint32_t key, std::uint32_t flags, MsgWindow target, std::uintptr_t wParam,
                  std::int32_t id = -1, std::uint32_t message = WM_SHORTCUT_KEY) {
  HotKeyEntry entry;
  entry.id = id;
  entry.flags = flags;
  entry.key = key;
  entry.targetWindow = target;
  entry.message = message;
  entry.wParam = wParam;
  return entry;
}

// The wParams of the shortcut messages that reached the target.
std::vector<std::uintptr_t> Posted(apptest::PaneLog& log) {
  // The table posts its messages instead of sending them, so nothing is in the log until the queue
  // has run.
  apptest::DrainQueue();
  std::vector<std::uintptr_t> posted;
  for (const apptest::Received& got : log.received) {
    if (got.pane == kTarget && got.message.number == WM_SHORTCUT_KEY) posted.push_back(got.message.wparam);
  }
  // The whole log goes, the other panes' messages included. A test that also looks at the control
  // bar's keys has to read those first.
  log.received.clear();
  return posted;
}

// Each case fills a table of its own, adds its entries in order, optionally updates their
// registration, and then dispatches one key press. Whether the key was taken and what was posted
// are checked apart, because an entry without a target window or without a message still takes its
// key and posts nothing.
TEST(HotKeyTableTest, EdgeCases) {
  apptest::ScopedQueue scoped;
  apptest::PaneLog log;
  RecordingReceiver target(log, kTarget);
  const MsgWindow t = target.Handle();
  constexpr std::uint32_t on = kHotKeyEnabled;
  struct Case {
    const char* name;
    std::vector<HotKeyEntry> entries;
    // 0 for an entry taken in, -1 for one refused because its id is already there. With id 5 added
    // for S and then for R, the answers are 0 and -1, and R finds no entry afterwards.
    std::vector<int> added;  // what each Add answered
    // An entry that repeats the key and modifiers of an earlier one is still added, but loses its
    // own, so the first keeps the shortcut: of two entries for '1', only wParam 1 is posted.
    int cleared;             // the entry stored without key and modifiers, -1 none
    // An entry marked global and registered is passed over by Dispatch. Once its registration has
    // failed, the same key press is taken and posted like that of a plain entry.
    bool update;             // UpdateRegistration of every entry before the key
    std::uint32_t key, modifiers;
    bool taken;
    std::vector<std::uintptr_t> posted;
  } cases[] = {
      {"same key and modifiers twice", {Entry('1', on, t, 1), Entry('1', on, t, 2)}, {0, 0}, 1, false, '1', 0, true,
       {1}},
      {"the fourth bit tells entries apart, not keys",
       {Entry('1', on | kHotKeyFourth, t, 1), Entry('1', on, t, 2)}, {0, 0}, -1, false, '1', 0, true, {1}},
      {"a key without modifiers while Ctrl is held", {Entry('1', on, t, 1)}, {0}, -1, false, '1', kHotKeyCtrl,
       false, {}},
      {"Ctrl with Ctrl", {Entry('1', on | kHotKeyCtrl, t, 1)}, {0}, -1, false, '1', kHotKeyCtrl, true, {1}},
      {"an id added twice", {Entry('S', on, t, 1, 5), Entry('R', on, t, 2, 5)}, {0, -1}, -1, false, 'R', 0, false,
       {}},
      {"no target window", {Entry('S', on, nullptr, 1)}, {0}, -1, false, 'S', 0, true, {}},
      {"no message", {Entry('S', on, t, 1, -1, 0)}, {0}, -1, false, 'S', 0, true, {}},
      {"a disabled entry", {Entry('S', 0, t, 1)}, {0}, -1, false, 'S', 0, false, {}},
      {"a global entry registered", {Entry('B', on | kHotKeyGlobal | kHotKeyRegistered, t, 1, 7)}, {0}, -1, false,
       'B', 0, false, {}},
      {"a global entry whose registration fails", {Entry('B', on | kHotKeyGlobal | kHotKeyRegistered, t, 1, 7)},
       {0}, -1, true, 'B', 0, true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HotKeyTable table;
    std::vector<int> added;
    for (const HotKeyEntry& entry : c.entries) added.push_back(table.Add(entry));
    EXPECT_EQ(added, c.added);
    if (c.cleared >= 0) {
      EXPECT_EQ(table.Entries()[c.cleared].key, 0u);
      // The low four bits are the modifiers, the fourth bit among them.
      EXPECT_EQ(table.Entries()[c.cleared].flags & 0x0F, 0u);
    }
    if (c.update) {
      // Iterated by reference, since the update has to change the table's own entries for the
      // dispatch below to see it.
      for (HotKeyEntry& entry : table.Entries()) EXPECT_EQ(entry.UpdateRegistration(nullptr), 0);
    }
    EXPECT_EQ(table.Dispatch(WM_KEYDOWN, c.key, c.modifiers), c.taken);
    EXPECT_EQ(Posted(log), c.posted);
    table.UnregisterAll();
    EXPECT_TRUE(table.Entries().empty());
  }
}

// A code of 0 means the key has none here, as for F1. The keypad modifier matters for plus, minus
// and the digits, but not for Enter or the arrows: plus is 0xBB on the main keys and 0x6B on the
// keypad, Left is 0x25 on both.
TEST(VirtualKeyTest, QtKeysAndTheirCodes) {
  const Qt::KeyboardModifiers none = Qt::NoModifier, pad = Qt::KeypadModifier;
  struct Row {
    int key;
    Qt::KeyboardModifiers modifiers;
    std::uint32_t code;
  } rows[] = {
      {Qt::Key_Return, none, 0x0D}, {Qt::Key_Enter, none, 0x0D},  {Qt::Key_Enter, pad, 0x0D},
      {Qt::Key_Escape, none, 0x1B}, {Qt::Key_Space, none, 0x20},  {Qt::Key_Left, none, 0x25},
      {Qt::Key_Up, none, 0x26},     {Qt::Key_Right, none, 0x27},  {Qt::Key_Down, none, 0x28},
      {Qt::Key_A, none, 0x41},      {Qt::Key_B, none, 0x42},      {Qt::Key_R, none, 0x52},
      {Qt::Key_S, none, 0x53},      {Qt::Key_Equal, none, 0xBB},  {Qt::Key_Minus, none, 0xBD},
      {Qt::Key_Plus, pad, 0x6B},    {Qt::Key_Minus, pad, 0x6D},   {Qt::Key_Left, pad, 0x25},
      {Qt::Key_Plus, none, 0xBB},      {Qt::Key_F1, none, 0},        {Qt::Key_Exclam, none, 0},
      {Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier, 0x41},
  };
  for (const Row& row : rows) EXPECT_EQ(VirtualKeyOf(row.key, row.modifiers), row.code) << std::hex << row.key;
  for (int digit = 0; digit <= 9; ++digit) {
    // Digit 5, for example, is 0x35 on the main keys and 0x65 on the keypad.
    EXPECT_EQ(VirtualKeyOf(Qt::Key_0 + digit, none), 0x30u + digit);
    EXPECT_EQ(VirtualKeyOf(Qt::Key_0 + digit, pad), 0x60u + digit);  // never the main keys' 0x30 to 0x39
  }
  // The keypad and Meta modifiers have no flag of their own and drop out.
  EXPECT_EQ(HotKeyModifiersOf(Qt::ControlModifier | Qt::ShiftModifier | Qt::KeypadModifier | Qt::MetaModifier),
            kHotKeyCtrl | kHotKeyShift);
  EXPECT_EQ(HotKeyModifiersOf(Qt::AltModifier), kHotKeyAlt);
}

// A widget of a pane with key handling of its own.
class KeyProbe : public QWidget {
 public:
  using QWidget::QWidget;
  // The presses that got as far as the widget; one taken earlier leaves no trace here.
  std::vector<int> keys;

 protected:
  // The base class is not called, so the event stays accepted and Qt does not pass it on to the
  // parent widgets.
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class MainWindowKeysTest : public ::testing::Test {
 protected:
  MainWindowKeysTest() : target(panes.log, kTarget), window(panes) {
    // Owned by its Qt parent, so the fixture never deletes it.
    probe = new KeyProbe(window.GetVideoArea()->Window());
  }
  void Press(QWidget* widget, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(widget, &press);
  }
  // The WM_KEYDOWN messages that reached the control bar, as (wparam, lparam).
  std::vector<std::pair<std::uintptr_t, std::intptr_t>> ControlBarKeys() {
    apptest::DrainQueue();
    std::vector<std::pair<std::uintptr_t, std::intptr_t>> keys;
    for (const apptest::Received& got : panes.log.received) {
      if (got.pane == kTemplateControlBar && got.message.number == WM_KEYDOWN)
        keys.emplace_back(got.message.wparam, got.message.lparam);
    }
    return keys;
  }

  // The order of these members matters: the receiver and the window are built on the panes, and
  // members are destroyed in reverse, so the panes outlive both.
  apptest::ScopedQueue scoped;
  ProgramHotKeys hotKeys;
  FakePanes panes;
  RecordingReceiver target;
  CPlayerDlg window;
  KeyProbe* probe;
};

TEST_F(MainWindowKeysTest, ModifiersComeFromTheKeyEvent) {
  hotKeys.Add(Entry('1', kHotKeyEnabled, target.Handle(), 0x31));
  Press(probe, Qt::Key_1, Qt::ControlModifier);
  EXPECT_TRUE(Posted(panes.log).empty());
  EXPECT_EQ(probe->keys, std::vector<int>{Qt::Key_1});  // not taken: the pane has it
  Press(probe, Qt::Key_1);
  EXPECT_EQ(Posted(panes.log), std::vector<std::uintptr_t>{0x31});
  EXPECT_EQ(probe->keys.size(), 1u);  // taken before the pane's own handling
}

TEST_F(MainWindowKeysTest, EscapeGoesToTheControlBarUnlessAnEntryTakesIt) {
  using Keys = std::vector<std::pair<std::uintptr_t, std::intptr_t>>;
  // The table is still empty here, so Escape takes its default way and the widget does not see it.
  Press(probe, Qt::Key_Escape);
  EXPECT_EQ(ControlBarKeys(), (Keys{{0x1B, 1}}));
  EXPECT_TRUE(probe->keys.empty());
  panes.log.received.clear();
  // Posted to the main window, as the recording browser does: the same way, lparam kept.
  scoped.queue->Post(window.Handle(), {WM_KEYDOWN, 0x1B, 0x10001, {}});
  EXPECT_EQ(ControlBarKeys(), (Keys{{0x1B, 0x10001}}));
  panes.log.received.clear();

  hotKeys.Add(Entry(0x1B, kHotKeyEnabled, target.Handle(), 0x1B));
  Press(probe, Qt::Key_Escape);
  scoped.queue->Post(window.Handle(), {WM_KEYDOWN, 0x1B, 0x10001, {}});
  // Read before Posted, which empties the log; the other way round this check would pass whatever
  // had happened.
  EXPECT_TRUE(ControlBarKeys().empty());
  // One message for each way in, the key event and the posted WM_KEYDOWN.
  EXPECT_EQ(Posted(panes.log), (std::vector<std::uintptr_t>{0x1B, 0x1B}));
  // Other keys nobody claims stay with the widget.
  Press(probe, Qt::Key_Q);
  EXPECT_EQ(probe->keys, std::vector<int>{Qt::Key_Q});
}

TEST_F(MainWindowKeysTest, TheWindowsWhoseKeysAreOffered) {
  hotKeys.Add(Entry('1', kHotKeyEnabled, target.Handle(), 0x31));
  // A floating view: a window of its own that keeps a pane as parent.
  QWidget floating(window.GetVideoArea()->Window(), Qt::Tool | Qt::FramelessWindowHint);
  Press(&floating, Qt::Key_1);
  Press(window.GetNavigation()->Window(), Qt::Key_1);
  Press(&window, Qt::Key_1);
  EXPECT_EQ(Posted(panes.log), (std::vector<std::uintptr_t>{0x31, 0x31, 0x31}));
  // Dialogs and popups over the main window, and windows of nobody's, take their keys themselves.
  QWidget popup(&window, Qt::Popup);
  // It has the main window as parent, so having a parent there is not enough for its keys to be
  // offered.
  QWidget stranger;
  Press(window.GetExportDialog()->Window(), Qt::Key_1);
  Press(&popup, Qt::Key_1);
  Press(&stranger, Qt::Key_1);
  EXPECT_TRUE(Posted(panes.log).empty());
}

}  // namespace
