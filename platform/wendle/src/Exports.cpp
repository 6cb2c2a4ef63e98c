// The exported C functions over the library's one state object. Nothing is thrown across this boundary.
#include "Library.h"
#include "base/AppPath.h"
#include "compat/Guarded.h"
#include "wendle/Wendle.h"

namespace {

// Built on the first call and shared by all exports that need state. The callers below reach it
// inside their lambda, so that its construction also runs within Guarded.
wendle::Library& TheLibrary() {
  static wendle::Library library;
  return library;
}

using compat::Guarded;

}  // namespace

// The host passes no path: the ini path is worked out here and handed to the library.
OSTREL_API int WINAPI MAP_Initialize() noexcept {
  return Guarded([] { return TheLibrary().Initialize(GetModuleIniPath(nullptr)); });
}

OSTREL_API int WINAPI MAP_InitLangague(const char16_t* languageFile) noexcept {
  return Guarded([&] { return TheLibrary().InitLanguage(languageFile); });
}

// The static object itself stays in place, so later calls still reach the same one.
OSTREL_API int WINAPI MAP_UnInitialize() noexcept {
  return Guarded([] { return TheLibrary().UnInitialize(); });
}

// The unnamed parameters are the reserved ones and the style. They stay in the signature because
// the host passes them, but go no further.
OSTREL_API int WINAPI MAP_InitMap(int mapType, void* parent, int, const char16_t* longitude,
                                  const char16_t* latitude, int, const char16_t*, int,
                                  const char16_t* mapTypeList, HMAPVIEW* map) noexcept {
  return Guarded([&] { return TheLibrary().InitMap(mapType, parent, longitude, latitude, mapTypeList, map); });
}

OSTREL_API int WINAPI MAP_FreeMap(HMAPVIEW map) noexcept {
  return Guarded([&] { return TheLibrary().FreeMap(map); });
}

OSTREL_API int WINAPI MAP_MoveWnd(HMAPVIEW map) noexcept {
  return Guarded([&] { return TheLibrary().MoveWnd(map); });
}

// The result is a state here, not plain success or failure. A bad map also gives 1, so a caller
// that polls for 0 needs a live handle.
OSTREL_API int WINAPI MAP_IsLoadComplete(HMAPVIEW map) noexcept {
  return Guarded([&] { return TheLibrary().IsLoadComplete(map); });
}

OSTREL_API int WINAPI MAP_SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude, int,
                                    int) noexcept {
  return Guarded([&] { return TheLibrary().SetCenter(map, longitude, latitude); });
}

// `user` comes back as the callback's first argument, so what it points to must stay valid for as
// long as the callback can be called.
OSTREL_API int WINAPI MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) noexcept {
  return Guarded([&] { return TheLibrary().SetMapMarkerCB(map, user, callback); });
}

OSTREL_API int WINAPI MAP_InsertVehicle(HMAPVIEW map, int vehicle) noexcept {
  return Guarded([&] { return TheLibrary().InsertVehicle(map, vehicle); });
}

OSTREL_API int WINAPI MAP_SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) noexcept {
  return Guarded([&] { return TheLibrary().SetVehicleName(map, vehicle, name); });
}

// Only the named arguments reach the library; the two unnamed ones sit on either side of `speed`,
// so keep the order when changing this.
OSTREL_API int WINAPI MAP_UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude,
                                        const char16_t* latitude, int sector, int, const char16_t* speed,
                                        const char16_t*, const char16_t* popupHtml) noexcept {
  return Guarded([&] { return TheLibrary().UpdateVehicle(map, vehicle, longitude, latitude, sector, speed, popupHtml); });
}

OSTREL_API int WINAPI MAP_SelectVehicle(HMAPVIEW map, int vehicle) noexcept {
  return Guarded([&] { return TheLibrary().SelectVehicle(map, vehicle); });
}

// The id written to `trackId` is all that the other track calls take.
OSTREL_API int WINAPI MAP_TKInsertTrack(HMAPVIEW map, int* trackId) noexcept {
  return Guarded([&] { return TheLibrary().InsertTrack(map, trackId); });
}

// No map is passed: ids do not repeat within the process, so the id alone finds the track.
OSTREL_API int WINAPI MAP_TKPushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) noexcept {
  return Guarded([&] { return TheLibrary().PushPoint(trackId, longitude, latitude); });
}

OSTREL_API int WINAPI MAP_TKDrawPoint(int trackId) noexcept {
  return Guarded([&] { return TheLibrary().DrawPoint(trackId); });
}

OSTREL_API int WINAPI MAP_TKDeleteTrack(int trackId) noexcept {
  return Guarded([&] { return TheLibrary().DeleteTrack(trackId); });
}

// Uses neither the library object nor the two system numbers, so it works before MAP_Initialize,
// and plain assignments need no Guarded. Example: 113.9342806, 22.5533389 comes out as the same
// pair; the range is not checked.
OSTREL_API int WINAPI MAP_ConvertGps(int, double longitude, double latitude, int, double* outLongitude,
                                     double* outLatitude) noexcept {
  // Both outputs are checked before either is written, so a failure changes nothing.
  if (!outLongitude || !outLatitude) return 1;
  *outLongitude = longitude;
  *outLatitude = latitude;
  return 0;
}

// The same pass-through as MAP_ConvertGps, without the system numbers. The inputs are taken by
// value, so the outputs may point at the caller's own input variables.
OSTREL_API int WINAPI MAP_FixGps(double longitude, double latitude, double* outLongitude,
                                 double* outLatitude) noexcept {
  if (!outLongitude || !outLatitude) return 1;
  *outLongitude = longitude;
  *outLatitude = latitude;
  return 0;
}
