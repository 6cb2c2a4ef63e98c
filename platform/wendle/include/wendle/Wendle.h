// libwendle: the map library of the player. A map view is a widget inside a window of the host; the
// host and the library share one Qt, and the parent window is the host's QWidget* passed as an opaque
// pointer.
// Every call is made on the UI thread and returns 0 on success and 1 on failure (a freed or unknown
// map handle, a null output, a coordinate text that is not a number in range); none throws.
// Coordinates are "%.07f" texts (any decimal number is read), longitude first.
// The map types and their tile services come from libwendle.ini beside the library.
#pragma once

#include "compat/Platform.h"

// A map view as the library hands it out: a token that is checked against the live views, never
// dereferenced.
typedef struct WendleMapView* HMAPVIEW;

// The user picked a map type in the view's menu. Called on the UI thread with the type as decimal
// text, its name and the view's centre. The view does not switch by itself.
typedef void(CALLBACK* MapMarkerCB)(void* user, const char16_t* type, const char16_t* name,
                                    const char16_t* longitude, const char16_t* latitude);

// Reads libwendle.ini; makes no widget and no network object.
OSTREL_API int WINAPI MAP_Initialize() noexcept;
// The program's language file (the library has no texts of its own); null is taken as empty.
OSTREL_API int WINAPI MAP_InitLangague(const char16_t* languageFile) noexcept;
// Frees every view left. Call it before the library is unloaded.
OSTREL_API int WINAPI MAP_UnInitialize() noexcept;

// A view of map type `mapType` that fills `parent`, centred on the point, at zoom 15. `mapTypeList`:
// the types the view's menu offers, "0,1,3", optionally followed by "&keys=" and the tile service's key.
// The arguments `reserved1`, `reserved2`, `style` and `reserved3` are not used. Gives 1 and no view
// before MAP_Initialize, with a null parent or output, a bad coordinate or a list without a type.
OSTREL_API int WINAPI MAP_InitMap(int mapType, void* parent, int reserved1, const char16_t* longitude,
                                  const char16_t* latitude, int reserved2, const char16_t* style, int reserved3,
                                  const char16_t* mapTypeList, HMAPVIEW* map) noexcept;
// Frees the view with its vehicles and tracks.
OSTREL_API int WINAPI MAP_FreeMap(HMAPVIEW map) noexcept;
// Fits the view to its parent again.
OSTREL_API int WINAPI MAP_MoveWnd(HMAPVIEW map) noexcept;
// 0 when no tile is being loaded (at once for a type drawn offline), 1 while one is (and for a bad map).
OSTREL_API int WINAPI MAP_IsLoadComplete(HMAPVIEW map) noexcept;
// A bad coordinate gives 1 and leaves the view where it was.
OSTREL_API int WINAPI MAP_SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude,
                                    int reserved1, int reserved2) noexcept;
// Shows the view's map-type menu; a null callback hides it.
OSTREL_API int WINAPI MAP_SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) noexcept;

// --- Vehicles: numbered per view from 0. ---
// An unknown map, a negative or existing number gives 1.
OSTREL_API int WINAPI MAP_InsertVehicle(HMAPVIEW map, int vehicle) noexcept;
// The first line of the vehicle's label, shown as plain text; null is taken as empty.
OSTREL_API int WINAPI MAP_SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) noexcept;
// Moves the vehicle to the point and turns its arrow to `sector` (0 to 7) x 45 degrees clockwise from
// north. `speed` is the second line of the label (plain text); `popupHtml` is shown in a bubble when the
// vehicle is clicked (rich text without external resources; links are not followed). `reserved1` and
// `reserved2` are not used. A bad coordinate or sector gives 1 and leaves the vehicle as it was.
OSTREL_API int WINAPI MAP_UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude,
                                        const char16_t* latitude, int sector, int reserved1,
                                        const char16_t* speed, const char16_t* reserved2,
                                        const char16_t* popupHtml) noexcept;
// Rings the vehicle; the view's other vehicles lose their ring.
OSTREL_API int WINAPI MAP_SelectVehicle(HMAPVIEW map, int vehicle) noexcept;

// --- Tracks: ids from a counter of the process that never repeats; -1 is never one. ---
// A track of the view, drawn as a line over the map.
OSTREL_API int WINAPI MAP_TKInsertTrack(HMAPVIEW map, int* trackId) noexcept;
// Appends a point; it shows from the next MAP_TKDrawPoint on.
OSTREL_API int WINAPI MAP_TKPushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) noexcept;
// Draws the track to its last point (one repaint, however many calls come before it).
OSTREL_API int WINAPI MAP_TKDrawPoint(int trackId) noexcept;
OSTREL_API int WINAPI MAP_TKDeleteTrack(int trackId) noexcept;

// Every tile source is WGS-84 Web-Mercator, so both give the point unchanged.
OSTREL_API int WINAPI MAP_ConvertGps(int fromSystem, double longitude, double latitude, int toSystem,
                                     double* outLongitude, double* outLatitude) noexcept;
OSTREL_API int WINAPI MAP_FixGps(double longitude, double latitude, double* outLongitude,
                                 double* outLatitude) noexcept;
