// The state of one loaded copy of the library behind the MAP_ calls: the tile sources read from the
// INI, the language file and the live views. The exports hold one; tests make their own.
#pragma once

#include <QPointer>

#include <cstdint>
#include <map>
#include <string>

#include "MapView.h"
#include "TileSource.h"
#include "wendle/Wendle.h"

namespace wendle {

class Library {
 public:
  Library();
  // Views left behind belong to their parents by then; they are not touched.
  ~Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  int Initialize(const std::string& iniPath);
  int InitLanguage(const char16_t* languageFile);
  int UnInitialize();
  int InitMap(int mapType, void* parent, const char16_t* longitude, const char16_t* latitude,
              const char16_t* mapTypeList, HMAPVIEW* map);
  int FreeMap(HMAPVIEW map);
  int MoveWnd(HMAPVIEW map);
  int IsLoadComplete(HMAPVIEW map);
  int SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude);
  int SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback);

  int InsertVehicle(HMAPVIEW map, int vehicle);
  int SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name);
  int UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude, const char16_t* latitude, int sector,
                    const char16_t* speed, const char16_t* popupHtml);
  int SelectVehicle(HMAPVIEW map, int vehicle);
  int InsertTrack(HMAPVIEW map, int* trackId);
  int PushPoint(int trackId, const char16_t* longitude, const char16_t* latitude);
  int DrawPoint(int trackId);
  int DeleteTrack(int trackId);

  // The live view of a handle of this library, else null. A view its parent has destroyed is gone.
  MapView* Find(HMAPVIEW map);
  const std::u16string& languageFile() const { return languageFile_; }
  // Tests shorten the loading limits.
  void SetLimits(TileStore::Limits limits) { limits_ = limits; }

 private:
  bool initialized_ = false;
  TileSources sources_;
  std::u16string languageFile_;
  TileStore::Limits limits_;
  // Handles are numbers from a random start, so a handle of another copy of the library (or a freed one)
  // is never taken for a view of this one.
  std::uintptr_t nextHandle_;
  std::map<std::uintptr_t, QPointer<MapView>> views_;
  // Which view each track belongs to.
  std::map<int, std::uintptr_t> tracks_;

  // The view of a track and the track itself; false when either is gone.
  bool FindTrack(int trackId, MapView** view, Track** track);
  void Forget(std::uintptr_t handle);
};

}  // namespace wendle
