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

// Every tile source is WGS-84 Web-Mercator, so both give the point unchanged.
OSTREL_API int WINAPI MAP_ConvertGps(int fromSystem, double longitude, double latitude, int toSystem,
                                     double* outLongitude, double* outLatitude) noexcept;
OSTREL_API int WINAPI MAP_FixGps(double longitude, double latitude, double* outLongitude,
                                 double* outLatitude) noexcept;
