// The library-wide exports: initialisation, plug-in routing, folder checks, searches, copies and the
// few settings that every channel consults.
#include "kestra/Kestra.h"

#include "BrinnMgr.h"
#include "Engine.h"
#include "ExportGuard.h"

// Declared by hand here, so the signature must be kept in step with the definition in
// ConvertSources.cpp.
void InstallConvertSources(bool install);

// The Instance() call is made for its effect: it creates the manager and loads the plug-ins if
// nothing has done so yet. Answers 0, or 1 when a step throws; steps already done are then not
// undone.
OSTREL_API int WINAPI KESTRA_Initialize() noexcept {
  return ExportGuard([] {
    CBrinnMgr::Instance();
    COverlay::Instance().Setup();
    InstallConvertSources(true);
    GLIMMET_Initialize();
    return 0;
  });
}

// Destroys the plug-in entities, so every CBrinn must be closed and deleted first: each keeps a
// bare pointer to its entity.
OSTREL_API int WINAPI KESTRA_UnInitialize() noexcept {
  return ExportGuard([] {
    CBrinnMgr::DeleteInstance();
    COverlay::Instance().Release();
    return 0;
  });
}

// Like the other exports that go through Instance(), this loads the plug-ins itself when
// KESTRA_Initialize has not run.
OSTREL_API int WINAPI KESTRA_CheckFileName(const char* path, char* pluginName) noexcept {
  return ExportGuard([&] { return CBrinnMgr::Instance()->CheckFileName(path, pluginName); });
}

// The answer is 0 or 3 from the first plug-in that gives either, else 1, which is also what an
// exception yields.
OSTREL_API int WINAPI KESTRA_CheckFolder(const char* folder, PasswordEntry* passwords, int passwordCount,
                                         int checkFlag, char* pluginName, TerminalInfo* terminal,
                                         IoNameInfo* ioName) noexcept {
  return ExportGuard([&] {
    return CBrinnMgr::Instance()->CheckFolder(folder, passwords, passwordCount, checkFlag, pluginName, terminal,
                                              ioName);
  });
}

OSTREL_API int WINAPI KESTRA_SearchDay(const char* folder, const char* pluginName, void* user,
                                       SearchDayCallBack callback) noexcept {
  return ExportGuard([&] { return CBrinnMgr::Instance()->SearchDay(folder, pluginName, user, callback); });
}

OSTREL_API int WINAPI KESTRA_SearchFile(const char* folder, const char* pluginName, void* user,
                                        SearchFileCallBack callback) noexcept {
  return ExportGuard([&] { return CBrinnMgr::Instance()->SearchFile(folder, pluginName, user, callback); });
}

// For a plug-in without an alarm search the manager runs its file search instead, and filter then
// plays no part.
OSTREL_API int WINAPI KESTRA_SearchAlarmFile(const char* folder, std::int32_t filter, const char* pluginName,
                                             void* user, SearchFileCallBack callback) noexcept {
  return ExportGuard(
      [&] { return CBrinnMgr::Instance()->SearchAlarmFile(folder, filter, pluginName, user, callback); });
}

OSTREL_API int WINAPI KESTRA_SearchEvent(const char* folder, const char* pluginName, void* user,
                                         SearchEventCallBack callback) noexcept {
  return ExportGuard([&] { return CBrinnMgr::Instance()->SearchEvent(folder, pluginName, user, callback); });
}

OSTREL_API int WINAPI KESTRA_CopyFile(const char* pluginName, const char* source, const char* destination,
                                      int failIfExists) noexcept {
  return ExportGuard(
      [&] { return CBrinnMgr::Instance()->CopyFile(pluginName, source, destination, failIfExists); });
}

OSTREL_API int WINAPI KESTRA_SeparationFile(const char* pluginName, std::int32_t a, std::int32_t b,
                                            BrinnSeparationRecord first, BrinnSeparationRecord second,
                                            std::int32_t c, std::int32_t d) noexcept {
  return ExportGuard(
      [&] { return CBrinnMgr::Instance()->SeparationFile(pluginName, a, b, first, second, c, d); });
}

// One flag serves all channels. An atomic store cannot throw, so no ExportGuard is needed.
OSTREL_API int WINAPI KESTRA_SetVideoParam(int showWatermark) noexcept {
  SetKestraWatermarkDisplay(showWatermark);
  return 0;
}

// The value is ignored and the answer is 0 in every case.
OSTREL_API int WINAPI KESTRA_SetDDrawParam(std::int32_t) noexcept { return 0; }

OSTREL_API int WINAPI KESTRA_SetDxva2Mode(std::int32_t) noexcept { return 0; }

// Answers 1, the same value ExportGuard gives for an exception, whatever is passed.
OSTREL_API int WINAPI KESTRA_SetMinPlayRate(std::int32_t, std::int32_t) noexcept { return 1; }

// Keeps nothing: 0 is answered with 1, any other value, such as 1 or -1, with 0.
OSTREL_API int WINAPI KESTRA_PlayOneByOne(std::int32_t value) noexcept { return value == 0 ? 1 : 0; }

OSTREL_API int WINAPI KESTRA_SetMorvaleWatermark(std::int32_t value) noexcept {
  COverlay::Instance().SetWatermark(value);
  return 0;
}
