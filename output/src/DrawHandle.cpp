/*
 * Turns the ini file into the library's flags and keeps the table of open handles. Initialize
 * decides whether Direct3D is usable, and Open picks the displayer from that. Each call then pins
 * its handle through Acquire and drops it when the Pin is destroyed, while Close shuts out new
 * pins and waits for the old ones. The table's mutex guards entries and counts; the list of pins
 * per thread needs no lock.
 */
#include "DrawHandle.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <vector>

#include "D3DDisplayer.h"
#include "DirectDraw.h"
#include "compat/Ini.h"

namespace glimmet {

namespace {

// The handles the calling thread holds pinned, so a close from inside one of their callbacks is seen.
thread_local std::vector<const DrawHandle*> tPinned;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

DisplaySettings ReadDisplaySettings(const std::string& iniPath) {
  DisplaySettings s;
  compat::IniFile ini;
  if (!ini.Load(iniPath)) return s;
  std::string value;
  if (ini.Get("System", "OSVersion", &value) && !value.empty()) {
    s.hasOsVersion = true;
    s.osVersion = compat::ProfileStringToInt(value);
  }
  // Bytes b0..b7 as 16 hex digits; anything else counts as a value that cannot be read.
  if (ini.Get("DirectX", "InstalledVersion", &value) && value.size() == 16) {
    s.hasInstalledVersion = true;
    // Stops at the first bad digit. The bytes read so far stay behind, but with the flag cleared
    // Initialize ignores them.
    for (int i = 0; i < 8 && s.hasInstalledVersion; ++i) {
      const int hi = HexDigit(value[2 * i]);
      const int lo = HexDigit(value[2 * i + 1]);
      if (hi < 0 || lo < 0) s.hasInstalledVersion = false;
      s.installedVersion[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
  }
  if (ini.Get("Direct3D", "SoftwareOnly", &value) && !value.empty()) {
    s.hasSoftwareOnly = true;
    s.softwareOnly = compat::ProfileStringToInt(value);
  }
  s.surfaceMode = ini.GetInt("DirectDraw", "SurfaceMode", 0);
  return s;
}

void Initialize(const DisplaySettings& s, LibraryState& library) {
  const int mode = s.surfaceMode;
  // Mode 3 is out of range here as well and falls back to 0: GDI is chosen per handle in InitDraw.
  library.surfaceMode = mode >= kSurfaceYv12 && mode <= kSurfaceRgb565 ? mode : kSurfaceYv12;
  // This check decides alone: 501 rules Direct3D out whatever the other keys say, 502 goes on to
  // them.
  if (s.hasOsVersion && s.osVersion < 502) {
    library.direct3DUnusable = true;
    return;
  }
  if (!s.hasInstalledVersion) return;
  const std::uint8_t* b = s.installedVersion;
  // Adds the two halves byte by byte, highest byte first, and a sum above 255 carries upwards: b3
  // = 200 and b7 = 100 give 300. With b3 = 9 and the rest 0, v is 9 and Direct3D stays usable.
  std::uint32_t v = (std::uint32_t(b[0] + b[4]) << 24) + (std::uint32_t(b[1] + b[5]) << 16) +
                    (std::uint32_t(b[2] + b[6]) << 8) + std::uint32_t(b[3] + b[7]);
  if (v > 8 && s.hasSoftwareOnly && s.softwareOnly != 0) v = 0;
  library.direct3DUnusable = v < 9;
}

DrawHandle* HandleTable::Open(LibraryState& library) {
  std::unique_ptr<BaseDisplayer> displayer;
  const bool fallback = library.direct3DUnusable || library.ddrawMode;
  if (fallback)
    displayer.reset(new (std::nothrow) CDirectDraw(library.surfaceMode));
  else
    displayer.reset(new (std::nothrow) D3DDisplayer(library));
  if (!displayer) return nullptr;
  // The unique_ptr still owns the displayer here, so the null return below frees it.
  auto* handle = new (std::nothrow) DrawHandle{DRAW_HANDLE_MAGIC, fallback ? 1 : 0, displayer.get()};
  if (!handle) return nullptr;
  std::lock_guard lock(mutex_);
  open_.emplace(handle, Entry{});
  displayer.release();
  return handle;
}

HandleTable::Pin HandleTable::Acquire(DrawHandle* handle) {
  if (!handle) return {};
  std::lock_guard lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.closing || handle->magic != DRAW_HANDLE_MAGIC || !handle->displayer)
    return {};
  // Recorded before the count goes up: if this throws, no pin is left behind for a close to wait
  // on forever.
  tPinned.push_back(handle);
  ++it->second.pins;
  return Pin(this, handle);
}

bool HandleTable::PinnedHere(const DrawHandle* handle) {
  return handle && std::find(tPinned.begin(), tPinned.end(), handle) != tPinned.end();
}

void HandleTable::Unpin(DrawHandle* handle) {
  const auto mine = std::find(tPinned.rbegin(), tPinned.rend(), handle);
  // Nested calls can pin a handle twice, so only the newest entry goes. A reverse iterator's
  // base() is one element further on, hence the std::next.
  if (mine != tPinned.rend()) tPinned.erase(std::next(mine).base());
  std::lock_guard lock(mutex_);
  auto it = open_.find(handle);
  if (it != open_.end() && --it->second.pins == 0) released_.notify_all();
}

bool HandleTable::Close(DrawHandle* handle) {
  if (!handle) return false;
  std::unique_lock lock(mutex_);
  auto it = open_.find(handle);
  if (it == open_.end() || it->second.closing) return false;
  // From here Acquire refuses the handle, so the count can only fall.
  it->second.closing = true;
  // The wait lets go of the mutex, and an Open meanwhile may rehash the table and invalidate `it`.
  // The entry is therefore looked up again by key, here and in the erase.
  released_.wait(lock, [&] { return open_.at(handle).pins == 0; });
  open_.erase(handle);
  handle->magic = -1;
  // The displayer is destroyed outside the mutex, so calls on other handles are not held up.
  lock.unlock();
  delete handle->displayer;
  delete handle;
  return true;
}

LibraryState& Library() {
  static LibraryState library;
  return library;
}

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

}  // namespace glimmet
