/*
 * Matches key presses against a table of shortcuts and posts the message of the one that fits.
 * VirtualKeyOf and HotKeyModifiersOf turn Qt's key and modifiers into the code and bits that
 * Dispatch compares with each entry. Add keeps key combinations distinct, so table order seldom
 * decides a match. ProgramHotKeys publishes itself through a static pointer that is read and
 * written without a lock.
 */
#include "shell/HotKeys.h"

#include <algorithm>

#include "shell/Messages.h"

namespace {

// There are no system-wide hot keys on this platform: a registration never succeeds, and dropping
// one has nothing to undo.
bool RegisterSystemHotKey(MsgWindow, std::int32_t, std::uint32_t, std::uint32_t) { return false; }
void UnregisterSystemHotKey(MsgWindow, std::int32_t) {}

// Registering and dropping both pick their window here, as a registration has to be dropped with
// the window it was made with.
MsgWindow RegistrationWindow(const HotKeyEntry& entry, MsgWindow defaultWindow) {
  if (entry.hotKeyWindow) return entry.hotKeyWindow;
  return defaultWindow ? defaultWindow : entry.targetWindow;
}

}  // namespace

HotKeyTable* HotKeyTable::program_ = nullptr;

bool HotKeyEntry::MatchesKeyState(std::uint32_t eventKey, std::uint32_t eventModifiers) const {
  // Only the low 16 bits of the key count, so 0x10041 matches 0x41. The modifiers must be equal,
  // not just included: Ctrl+Shift+A does not trigger an entry for Ctrl+A.
  return static_cast<std::uint16_t>(eventKey) == static_cast<std::uint16_t>(key) &&
         (eventModifiers & kHotKeyModifiers) == (flags & kHotKeyModifiers);
}

int HotKeyEntry::UpdateRegistration(MsgWindow defaultHotKeyWindow) {
  const MsgWindow window = RegistrationWindow(*this, defaultHotKeyWindow);
  if ((flags & kHotKeyGlobal) && (flags & kHotKeyRegistered)) {
    UnregisterSystemHotKey(window, id);
    flags &= ~kHotKeyRegistered;
  }
  if ((flags & kHotKeyEnabled) && (flags & kHotKeyGlobal)) {
    if (RegisterSystemHotKey(window, id, flags & kHotKeyModifiers, key)) {
      flags |= kHotKeyRegistered;
    } else {
      flags &= ~kHotKeyRegistered;
    }
  }
  return (flags & kHotKeyRegistered) ? 1 : 0;
}

int HotKeyTable::Add(HotKeyEntry entry) {
  if (entry.id != -1 &&
      std::any_of(entries_.begin(), entries_.end(), [&](const HotKeyEntry& e) { return e.id == entry.id; }))
    return -1;
  // The later duplicate loses its key but stays in the table, so its id remains taken and its
  // message can still be read.
  if (FindSameKey(entry)) {
    entry.key = 0;
    entry.flags &= ~(kHotKeyModifiers | kHotKeyFourth);
  }
  entries_.push_back(entry);
  return 0;
}

const HotKeyEntry* HotKeyTable::FindSameKey(const HotKeyEntry& entry) const {
  // The fourth bit separates entries here but not in MatchesKeyState: two entries differing only
  // in it both keep their key, and Dispatch takes the earlier one.
  constexpr std::uint32_t bits = kHotKeyModifiers | kHotKeyFourth;
  for (const HotKeyEntry& e : entries_) {
    if (e.key == entry.key && (e.flags & bits) == (entry.flags & bits)) return &e;
  }
  return nullptr;
}

bool HotKeyTable::Dispatch(std::uint32_t message, std::uint32_t key, std::uint32_t modifiers) {
  // An entry stored without a key never matches; no key event has code 0.
  if (message != WM_KEYDOWN || key == 0) return false;
  for (const HotKeyEntry& e : entries_) {
    if (!(e.flags & kHotKeyEnabled) || (e.flags & kHotKeyRegistered) || !e.MatchesKeyState(key, modifiers)) continue;
    if (e.targetWindow && e.message) PostMessage(e.targetWindow, {e.message, e.wParam, e.lParam, {}});
    return true;
  }
  return false;
}

void HotKeyTable::UnregisterAll() {
  for (HotKeyEntry& e : entries_) {
    if ((e.flags & kHotKeyGlobal) && (e.flags & kHotKeyRegistered)) {
      UnregisterSystemHotKey(RegistrationWindow(e, defaultHotKeyWindow), e.id);
      e.flags &= ~kHotKeyRegistered;
    }
  }
  entries_.clear();
}

HotKeyTable* HotKeyTable::Program() { return program_; }

ProgramHotKeys::ProgramHotKeys() : previous_(std::exchange(program_, this)) {}

ProgramHotKeys::~ProgramHotKeys() {
  // A table that is no longer the current one leaves the pointer alone.
  if (program_ == this) program_ = previous_;
}

std::uint32_t VirtualKeyOf(int qtKey, Qt::KeyboardModifiers modifiers) {
  // Tested before the main keys because Qt gives both the same key value: 5 is 0x65 on the keypad
  // and 0x35 on the main row.
  if (modifiers & Qt::KeypadModifier) {
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 0x60 + (qtKey - Qt::Key_0);
    if (qtKey == Qt::Key_Plus) return 0x6B;
    if (qtKey == Qt::Key_Minus) return 0x6D;
    // The keypad's Enter and arrows are the main keys' own.
  }
  if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return 0x30 + (qtKey - Qt::Key_0);
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return 0x41 + (qtKey - Qt::Key_A);
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return 0x20;
    case Qt::Key_Left: return 0x25;
    case Qt::Key_Up: return 0x26;
    case Qt::Key_Right: return 0x27;
    case Qt::Key_Down: return 0x28;
    // The main keyboard's "+" key: "=" with Shift on some layouts, a key of its own on others.
    case Qt::Key_Equal:
    case Qt::Key_Plus: return 0xBB;
    case Qt::Key_Minus: return 0xBD;
    // Dispatch turns code 0 away, so an unmapped key never triggers a shortcut.
    default: return 0;
  }
}

std::uint32_t HotKeyModifiersOf(Qt::KeyboardModifiers modifiers) {
  std::uint32_t bits = 0;
  if (modifiers & Qt::ControlModifier) bits |= kHotKeyCtrl;
  if (modifiers & Qt::AltModifier) bits |= kHotKeyAlt;
  if (modifiers & Qt::ShiftModifier) bits |= kHotKeyShift;
  return bits;
}
