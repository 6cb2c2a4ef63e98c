// The library's exports as a table of function pointers, from a private copy of libwendle.so loaded from
// a folder of its own with its own libwendle.ini, so every test starts from a fresh library state.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "compat/CodePage.h"
#include "testsupport/PrivateCopy.h"
#include "wendle/Wendle.h"

#define WENDLE_API_LIST(X)                                                                            \
  X(Initialize) X(InitLangague) X(UnInitialize) X(InitMap) X(FreeMap) X(MoveWnd) X(IsLoadComplete) \
  X(SetCenter) X(SetMapMarkerCB) X(ConvertGps) X(FixGps) X(InsertVehicle) X(SetVehicleName)            \
  X(UpdateVehicle) X(SelectVehicle) X(TKInsertTrack) X(TKPushPoint) X(TKDrawPoint) X(TKDeleteTrack)

namespace wendle::test {

struct Api {
#define WENDLE_API_FIELD(name) decltype(&MAP_##name) name = nullptr;
  WENDLE_API_LIST(WENDLE_API_FIELD)
#undef WENDLE_API_FIELD
};

class PrivateLibrary {
 public:
  // `ini` is written beside the copy as libwendle.ini (none when empty); MAP_Initialize is called.
  explicit PrivateLibrary(const std::string& ini) : copy_(reinterpret_cast<const void*>(&MAP_Initialize), ini) {
#define WENDLE_API_LOAD(name) api.name = copy_.Symbol<decltype(api.name)>("MAP_" #name);
    WENDLE_API_LIST(WENDLE_API_LOAD)
#undef WENDLE_API_LOAD
    if (api.Initialize) {
      EXPECT_EQ(api.Initialize(), 0);
    }
  }
  // The views' code lives in this copy: they go before it is unloaded.
  ~PrivateLibrary() {
    if (api.UnInitialize) api.UnInitialize();
  }
  PrivateLibrary(const PrivateLibrary&) = delete;
  PrivateLibrary& operator=(const PrivateLibrary&) = delete;

  Api api;

 private:
  testsupport::PrivateCopy copy_;
};

inline std::u16string U16(const std::string& s) { return compat::Utf8ToUtf16(s); }
inline std::string U8(const char16_t* s) { return s ? compat::Utf16ToUtf8(s) : std::string(); }

}  // namespace wendle::test
