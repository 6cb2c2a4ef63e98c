// The program's one table of keyboard shortcuts: a key with Ctrl, Alt and Shift, tied to a message
// posted to a target window. Every key press aimed at the main window or a window of its panes is
// offered to it first. This platform has no system-wide hot keys: a global entry can never be
// registered, so every entry is matched locally. UI thread only.
#pragma once

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <vector>

#include "shell/MessageQueue.h"

inline constexpr std::uint32_t kHotKeyCtrl = 0x01;
inline constexpr std::uint32_t kHotKeyAlt = 0x02;
inline constexpr std::uint32_t kHotKeyShift = 0x04;
// Takes part only in the same-key test of HotKeyTable::Add.
inline constexpr std::uint32_t kHotKeyFourth = 0x08;
inline constexpr std::uint32_t kHotKeyGlobal = 0x10;
// The system registration is in force (state kept by UpdateRegistration).
inline constexpr std::uint32_t kHotKeyRegistered = 0x20;
inline constexpr std::uint32_t kHotKeyEnabled = 0x40;

inline constexpr std::uint32_t kHotKeyModifiers = kHotKeyCtrl | kHotKeyAlt | kHotKeyShift;

struct HotKeyEntry {
  std::int32_t id = -1;  // for the system registration; -1 none
  std::uint32_t flags = 0;
  std::uint32_t key = 0;  // virtual-key code
  MsgWindow targetWindow = nullptr;
  std::uint32_t message = 0;  // 0 none
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  // For the system registration; null: the table's default, or when that is null too the target.
  MsgWindow hotKeyWindow = nullptr;

  // The key (as 16-bit values) and the Ctrl, Alt and Shift bits of the key event equal the entry's.
  bool MatchesKeyState(std::uint32_t eventKey, std::uint32_t eventModifiers) const;
  // Drops a registration in force, then registers an enabled global entry (which fails here).
  // Returns the registered bit.
  int UpdateRegistration(MsgWindow defaultHotKeyWindow);
};

class HotKeyTable {
 public:
  // -1 without change when the id is not -1 and taken. An entry with the key and the four modifier
  // bits of an existing one is stored without key and modifiers. 0 when appended.
  int Add(HotKeyEntry entry);
  const HotKeyEntry* FindSameKey(const HotKeyEntry& entry) const;
  // For a key-down: the first enabled, unregistered entry in table order that matches posts its
  // message (when it has a target and a message) through the program's queue; true then, also when
  // nothing was posted (the caller swallows the key). False when nothing matches.
  bool Dispatch(std::uint32_t message, std::uint32_t key, std::uint32_t modifiers);
  // Drops every registration in force and empties the table.
  void UnregisterAll();

  const std::vector<HotKeyEntry>& Entries() const { return entries_; }
  std::vector<HotKeyEntry>& Entries() { return entries_; }

  // Nothing in the program sets it.
  MsgWindow defaultHotKeyWindow = nullptr;

  // The program's table while one exists (start-up object 9); null otherwise.
  static HotKeyTable* Program();

 protected:
  static HotKeyTable* program_;

 private:
  std::vector<HotKeyEntry> entries_;
};

// The program's table: HotKeyTable::Program() gives it from its construction to its destruction.
class ProgramHotKeys : public HotKeyTable {
 public:
  ProgramHotKeys();
  ~ProgramHotKeys();
  ProgramHotKeys(const ProgramHotKeys&) = delete;
  ProgramHotKeys& operator=(const ProgramHotKeys&) = delete;

 private:
  HotKeyTable* previous_;
};

// The virtual-key code of a Qt key; keypad keys (with Qt::KeypadModifier) keep their own codes.
// 0 for a key without one.
std::uint32_t VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers);
// The Ctrl, Alt and Shift bits of a key event's modifiers.
std::uint32_t HotKeyModifiersOf(Qt::KeyboardModifiers modifiers);

inline constexpr std::uint32_t VK_RETURN = 0x0D;
inline constexpr std::uint32_t VK_ESCAPE = 0x1B;
