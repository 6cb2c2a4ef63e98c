// Draw handles, the library-wide display flags and the library set-up from libglimmet.ini.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Displayer.h"

constexpr std::int32_t DRAW_HANDLE_MAGIC = 0x12344321;

struct DrawHandle {
  std::int32_t magic;
  std::int32_t path;  // 0 Direct3D, 1 DirectDraw/GDI
  glimmet::BaseDisplayer* displayer;
};

namespace glimmet {

struct LibraryState {
  std::atomic<bool> direct3DUnusable{false};
  std::atomic<bool> ddrawMode{false};
  std::atomic<int> surfaceMode{0};
};

// What libglimmet.ini says; missing keys keep Direct3D usable.
struct DisplaySettings {
  bool hasOsVersion = false;
  int osVersion = 0;  // major * 100 + minor
  bool hasInstalledVersion = false;
  std::uint8_t installedVersion[8] = {};
  bool hasSoftwareOnly = false;
  int softwareOnly = 0;
  int surfaceMode = 0;
};
DisplaySettings ReadDisplaySettings(const std::string& iniPath);
// The set-up decision on those settings.
void Initialize(const DisplaySettings& settings, LibraryState& library);

// The open handles. A handle is looked up in the table before it is touched, so a closed or foreign
// pointer is never read; a call keeps its handle pinned and a close waits until no call holds it.
class HandleTable {
 public:
  class Pin {
   public:
    Pin() = default;
    Pin(HandleTable* table, DrawHandle* handle) : table_(table), handle_(handle) {}
    Pin(Pin&& other) noexcept : table_(other.table_), handle_(other.handle_) { other.table_ = nullptr; }
    Pin& operator=(Pin&&) = delete;
    ~Pin() {
      if (table_) table_->Unpin(handle_);
    }
    explicit operator bool() const { return table_ != nullptr; }
    DrawHandle* handle() const { return handle_; }
    BaseDisplayer* operator->() const { return handle_->displayer; }

   private:
    HandleTable* table_ = nullptr;
    DrawHandle* handle_ = nullptr;
  };

  // Null when memory runs out.
  DrawHandle* Open(LibraryState& library);
  Pin Acquire(DrawHandle* handle);
  // True while the calling thread holds the handle pinned: inside a callback of its draw.
  static bool PinnedHere(const DrawHandle* handle);
  // False for a handle that is not open (or is being closed by another call).
  bool Close(DrawHandle* handle);

 private:
  struct Entry {
    int pins = 0;
    bool closing = false;
  };
  void Unpin(DrawHandle* handle);

  std::mutex mutex_;
  std::condition_variable released_;
  std::unordered_map<DrawHandle*, Entry> open_;
};

LibraryState& Library();
HandleTable& Handles();

}  // namespace glimmet
