// The BRINN_ entry points of libbrinn_zuv: thin calls into the file object and the search object.
// Nothing is thrown across the module boundary.
#include <algorithm>

#include "RecSearch.h"
#include "ZuvFile.h"
#include "base/FileUtil.h"
#include "base/Trace.h"
#include "compat/Ini.h"
#include "compat/Module.h"
#include "compat/Path.h"

using reader::CFileSearchRxv;
using reader::CRecFile;

namespace {

constexpr char kSettingsFile[] = "libbrinn_zuv.ini";
// The recorder maker's watermark tag.
constexpr char kWaterMarkTag[3] = {'z', 'u', 'v'};

// The key field's key: CONFIG/FIELD_KEY of the settings file beside the module, else the default.
reader::DesKey LoadFieldKey() {
  // The default is loaded first, so every early return below still hands back a usable key.
  reader::DesKey key = reader::DefaultKeyFieldKey();
  compat::IniFile ini;
  std::string value;
  // The two strings are joined with no separator between them, so DirName has to return the
  // directory with its trailing slash for the file to be found.
  if (!ini.Load(compat::DirName(compat::ThisModulePath()) + kSettingsFile) || !ini.Get("CONFIG", "FIELD_KEY", &value)) {
    return key;
  }
  // Accepts 0x20 to 0x7E. A byte of 0x80 or more fails whether char is signed (it is negative,
  // below 0x20) or unsigned (it is not below 0x7F).
  const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  // The exact length is what lets the copy below fill the key without running past it: a value of
  // 7 or 9 characters leaves the default in force, with no padding or cutting.
  if (value.size() != key.size() || !ascii) {
    DebugTrace("%s: FIELD_KEY is not 8 ASCII characters and is ignored", kSettingsFile);
    return key;
  }
  std::copy(value.begin(), value.end(), key.begin());
  return key;
}

// Runs the body and turns any exception into BRINN_FAILED. The entry points are noexcept, so an
// exception that got past this would end the host process through std::terminate. Code that can
// throw therefore belongs inside the body.
template <typename F>
std::int32_t Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return BRINN_FAILED;
  }
}

// The cast checks nothing: the handle must be a pointer that BRINN_FEOpenFile gave out and that
// has not been closed since.
CRecFile* File(BrinnHandle handle) { return static_cast<CRecFile*>(handle); }

}  // namespace

namespace reader {

// The instance is built on the first call, and the language makes that safe when several threads
// arrive together. The settings file is read only then, so a later change to FIELD_KEY has no
// effect while the module stays loaded. If construction throws, the next call tries again.
CFileSearchRxv& CFileSearchRxv::GetInstance() {
  static CFileSearchRxv instance(LoadFieldKey());
  return instance;
}

}  // namespace reader

// There is nothing to set up here, because the search object is created by the first call that
// needs it.
OSTREL_API std::int32_t WINAPI BRINN_Initialize() noexcept { return BRINN_OK; }

OSTREL_API std::int32_t WINAPI BRINN_UnInitialize() noexcept { return BRINN_OK; }

OSTREL_API std::int32_t WINAPI BRINN_CheckFileName(const char* name) noexcept {
  return Guarded([&] { return name && CFileSearchRxv::GetInstance().CheckFileName(name) ? BRINN_OK : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_CheckFolder(const char* folder, PasswordEntry* list, std::int32_t count,
                                                 std::int32_t checkFlag, TerminalInfo* terminal,
                                                 IoNameInfo* ioName) noexcept {
  return Guarded([&] {
    return CFileSearchRxv::GetInstance().CheckFolderTree(folder, list, count, checkFlag, terminal, ioName);
  });
}

OSTREL_API std::int32_t WINAPI BRINN_SearchDay(const char* folder, void* user, SearchDayCallBack callback) noexcept {
  return Guarded([&] { return CFileSearchRxv::GetInstance().SearchDayTree(folder, user, callback); });
}

OSTREL_API std::int32_t WINAPI BRINN_SearchFile(const char* folder, void* user,
                                                SearchFileCallBack callback) noexcept {
  return Guarded([&] { return CFileSearchRxv::GetInstance().SearchFileTree(folder, user, callback); });
}

OSTREL_API std::int32_t WINAPI BRINN_SearchEvent(const char* folder, void* user,
                                                 SearchEventCallBack callback) noexcept {
  return Guarded([&] { return CFileSearchRxv::GetInstance().SearchEventTree(folder); });
}

OSTREL_API std::int32_t WINAPI BRINN_FEOpenFile(const char* path, std::int32_t channel, PasswordEntry* list,
                                                std::int32_t count, std::int32_t checkFlag,
                                                BrinnHandle* handle) noexcept {
  return Guarded([&] {
    if (!path || !handle) return BRINN_FAILED;
    // Starts as a failure, so an open that leaves the code unset is not reported as a success.
    int rc = BRINN_FAILED;
    std::unique_ptr<CRecFile> file =
        CFileSearchRxv::GetInstance().OpenFile(path, channel, list, list ? count : 0, checkFlag, &rc);
    // Ownership passes to the caller here and ends in BRINN_FECloseFile. When no file comes back,
    // the caller's handle keeps its old value, so the return code has to be checked before the
    // handle is used.
    if (file) *handle = file.release();
    return rc;
  });
}

OSTREL_API std::int32_t WINAPI BRINN_FECloseFile(BrinnHandle handle) noexcept {
  return Guarded([&] {
    if (!handle) return BRINN_FAILED;
    // The handle dangles from here on, so each one may be closed once and not used afterwards.
    delete File(handle);
    return BRINN_OK;
  });
}

OSTREL_API std::int32_t WINAPI BRINN_FEGetWaveFormat(BrinnHandle handle, WAVEFORMATEX* format,
                                                     std::int32_t* blockBytes, std::int32_t* audioCodec,
                                                     std::int32_t* codecParam) noexcept {
  return Guarded([&] {
    if (!handle) return BRINN_FAILED;
    return File(handle)->GetWaveFormat(format, blockBytes, audioCodec, codecParam);
  });
}

OSTREL_API std::int32_t WINAPI BRINN_FEGetFileInfo(BrinnHandle handle, RecFileInfo* info) noexcept {
  return Guarded([&] {
    if (!handle || !info) return BRINN_FAILED;
    File(handle)->GetFileInfo(info);
    return BRINN_OK;
  });
}

OSTREL_API std::int32_t WINAPI BRINN_FEGetIOName(BrinnHandle handle, IoNameInfo* ioName) noexcept {
  return Guarded([&] { return handle && ioName ? File(handle)->GetIoName(ioName) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FEGetTerminalInfo(BrinnHandle handle, TerminalInfo* terminal) noexcept {
  return Guarded([&] { return handle && terminal ? File(handle)->GetTerminalInfo(terminal) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FESeekBegin(BrinnHandle handle) noexcept {
  return Guarded([&] { return handle ? File(handle)->SeekBegin() : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FEReadFrame(BrinnHandle handle, FrameRecord* frame,
                                                 FrameRecord* request) noexcept {
  // Only the handle and the frame are required; a null request is passed on as it is.
  return Guarded([&] { return handle && frame ? File(handle)->ReadFrame(frame, request) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FESeekIFrame(BrinnHandle handle, std::int64_t timeUs) noexcept {
  return Guarded([&] { return handle ? File(handle)->SeekIFrame(timeUs) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FEBackwardIFrame(BrinnHandle handle, FrameRecord* frame,
                                                      FrameRecord* request) noexcept {
  return Guarded([&] { return handle && frame ? File(handle)->NextIFrame(frame, request) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_FEForwardIFrame(BrinnHandle handle, FrameRecord* frame,
                                                     FrameRecord* request) noexcept {
  return Guarded([&] { return handle && frame ? File(handle)->PrevIFrame(frame, request) : BRINN_FAILED; });
}

OSTREL_API std::int32_t WINAPI BRINN_CheckWaterMark(const std::uint8_t* data, std::int32_t length) noexcept {
  // The mark takes the last four bytes, so a shorter buffer, or a negative length, is turned away
  // before the pointer is formed.
  if (!data || length < 4) return BRINN_FAILED;
  const std::uint8_t* p = data + length - 4;
  const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                          std::uint32_t(p[3]) << 24;
  // The trailer is a little-endian word holding the tag plus the number of bytes before it. With
  // length 100 and last bytes DA 75 76 00, v is 0x007675DA; taking off 96 gives 0x0076757A, whose
  // low bytes are 7A 75 76, "zuv". Unsigned arithmetic keeps the subtraction defined when v is
  // smaller than the length.
  const std::uint32_t mark = v - std::uint32_t(length) + 4;
  // The top byte of the word is not compared, so its value does not affect the result.
  const char text[3] = {char(mark & 0xFF), char((mark >> 8) & 0xFF), char((mark >> 16) & 0xFF)};
  return std::equal(text, text + 3, kWaterMarkTag) ? BRINN_OK : BRINN_FAILED;
}

OSTREL_API std::int32_t WINAPI BRINN_FECopyFile(const char* existing, const char* newPath,
                                                std::int32_t failIfExists) noexcept {
  return Guarded(
      [&] { return CopyFileWhole(existing, newPath, (failIfExists & 0xFF) != 0) ? BRINN_OK : BRINN_FAILED; });
}
