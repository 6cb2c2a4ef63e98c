// The calls on a play handle: each checks the handle and forwards to the CMulPlay behind it.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ExportGuard.h"
#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "kestra/Kestra.h"
#include "player/MulPlay.h"
#include "player/Player.h"

namespace {

// Upper bound for one open call. The arrays in the two open exports have this size, so a count
// must be held against it before it is used as an index.
constexpr int kMaxFiles = BRINN_GROUP_MAX_FILES;

// Every channel-slot call goes through a shared owner: the synchronisation thread may close the
// channel at any moment.
template <class Body>
int WithChannel(PlayHandle h, int channel, Body body) {
  // A null handle answers 1, the same value as an empty channel slot below.
  if (!h) return 1;
  return ExportGuard([&] {
    // The local shared_ptr keeps the CPlayer alive until the body returns, even if its slot is
    // emptied meanwhile. A player closed in between has no reader or decoder left, so the body
    // must go through CPlayer methods that test for them under the channel lock.
    const std::shared_ptr<CPlayer> player = h->Channel(channel);
    return player ? body(*player) : 1;
  });
}

// For calls on the whole handle. Unlike a channel, the CMulPlay is reached through a plain pointer
// with no count, so the caller must not close the handle while another call on it is still
// running.
template <class Body>
int WithHandle(PlayHandle h, Body body) {
  if (!h) return 1;
  return ExportGuard([&] { return body(*h); });
}

// Deletes a handle whose open failed, unless the call came from one of its own threads (which cannot
// wait for themselves); that one stays for its owner to close.
void DiscardHandle(PlayHandle h) {
  if (h->Close() == 0) delete h;
  else GetLogWriter()->WriteLog(2, "KESTRA_OpenFile: a failed handle was left open (called from its own thread)");
}

// Opens into the handle found in *handle, or into a new one when that is null. On failure the
// handle is given up in both cases and *handle becomes null, so a caller that passed an existing
// handle must not go on using its own copy.
int OpenInto(const char* pluginName, const KestraPathSlot* paths, const std::int32_t* channels,
             const kestra::DrawWindow* windows, int count, PasswordEntry* passwords, int passwordCount,
             int checkFlag, PlayHandle* handle) {
  PlayHandle h = *handle;
  const bool created = h == nullptr;
  if (created) h = new CMulPlay();
  // An empty name is turned into null, so Open sees a single form of "no name given".
  const char* name = pluginName && *pluginName ? pluginName : nullptr;
  // Too large a count skips Open but still takes the failure path below, which disposes of a
  // handle just created. A negative count opens with 0 files.
  int result = count > kMaxFiles ? 1 : h->Open(name, paths, channels, windows, count < 0 ? 0 : count, passwords,
                                               passwordCount, checkFlag);
  if (result != 0) {
    DiscardHandle(h);
    *handle = nullptr;
    return result;
  }
  *handle = h;
  return 0;
}

// Leading blanks, a sign and digits, as atoi reads them; 0 when there is no number.
template <class T>
T ReadNumber(const std::string& text) {
  std::size_t i = text.find_first_not_of(" \t");
  if (i == std::string::npos) return 0;
  // from_chars takes a minus sign but no plus, so the plus is stepped over here: "+12" gives 12.
  if (text[i] == '+') ++i;
  T value = 0;
  // Reading stops at the first character that is no digit, so "12ab" gives 12. When nothing can be
  // read or the number does not fit T, value keeps its 0; a minus sign with an unsigned T also
  // ends that way.
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return value;
}

}  // namespace

OSTREL_API int WINAPI KESTRA_OpenFile(const char* pluginName, const KestraPathSlot* paths,
                                      const std::int32_t* channels, HWND* windows, int count,
                                      PasswordEntry* passwords, int passwordCount, int checkFlag,
                                      PlayHandle* handle) noexcept {
  if (!handle) return 1;
  return ExportGuard([&] {
    // Zeroed first, so a null windows array, or a slot past count, leaves a target of 0.
    kestra::DrawWindow targets[kMaxFiles] = {};
    // The count is only refused later, in OpenInto, so this loop needs its own limit to stay
    // inside targets.
    for (int i = 0; windows && i < count && i < kMaxFiles; ++i)
      targets[i] = reinterpret_cast<kestra::DrawWindow>(windows[i]);
    return OpenInto(pluginName, paths, channels, targets, count, passwords, passwordCount, checkFlag, handle);
  });
}

OSTREL_API int WINAPI KESTRA_OpenFileEx(const char* pluginName, const char* paths, const char* channels,
                                        const char* windows, int count, PlayHandle* handle) noexcept {
  // All three lists are required here, whereas KESTRA_OpenFile accepts a null windows array.
  if (!paths || !channels || !windows || !handle) return 1;
  return ExportGuard([&] {
    std::vector<std::string> pathList, channelList, windowList;
    SplitString(paths, ';', &pathList);
    SplitString(channels, ';', &channelList);
    SplitString(windows, ';', &windowList);
    // Each list needs at least count entries, and further ones are ignored: a count of 3 with two
    // windows answers 1. This return and the one for a long path leave *handle as it was. A
    // negative count passes, skips the loop and becomes 0 in OpenInto.
    if (count > kMaxFiles || count > static_cast<int>(pathList.size()) ||
        count > static_cast<int>(channelList.size()) || count > static_cast<int>(windowList.size()))
      return 1;
    KestraPathSlot slots[kMaxFiles] = {};
    std::int32_t numbers[kMaxFiles] = {};
    kestra::DrawWindow targets[kMaxFiles] = {};
    for (int i = 0; i < count; ++i) {
      // The length must stay below MAX_PATH because the copy below also takes the terminating
      // zero.
      if (pathList[i].size() >= MAX_PATH) return 1;  // never cut a path
      std::memcpy(slots[i], pathList[i].c_str(), pathList[i].size() + 1);
      numbers[i] = ReadNumber<std::int32_t>(channelList[i]);
      // Window values are read as 64-bit numbers so that a wide handle is not cut. They must be
      // decimal: "0x1F" reads as 0, since reading stops at the x.
      targets[i] = static_cast<kestra::DrawWindow>(ReadNumber<std::uint64_t>(windowList[i]));
    }
    // OpenInto would reuse whatever *handle holds. A local null makes this call start with a new
    // handle each time, so the caller's variable is output only and may be uninitialised.
    PlayHandle created = nullptr;
    const int result = OpenInto(pluginName, slots, numbers, targets, count, nullptr, 0, 0, &created);
    *handle = created;
    return result;
  });
}

OSTREL_API int WINAPI KESTRA_CloseFile(PlayHandle h) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    // A refused close keeps the object, so the handle stays valid and can be closed again later.
    if (play.Close() != 0) return 1;
    // Deleting inside the body works because WithHandle does not touch the handle once the body
    // has returned.
    delete &play;
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_Play(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) { return play.Play(); });
}

OSTREL_API int WINAPI KESTRA_Stop(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) { return play.Stop(); });
}

OSTREL_API int WINAPI KESTRA_Pause(PlayHandle h, int pause) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.Pause(pause); });
}

// A null handle reads as not paused here, not as the error value 1 used by the other calls.
OSTREL_API int WINAPI KESTRA_IsPause(PlayHandle h) noexcept { return h ? h->IsPause() : 0; }

OSTREL_API int WINAPI KESTRA_QuickSeekMode(PlayHandle h, int flag) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    // The 0 below tells only that the handle was there and the call was made; the other setters in
    // this file that end in a plain 0 work the same way.
    play.SetQuickSeek(flag);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetPlayRate(PlayHandle h, int rate) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.SetPlayRate(rate); });
}

OSTREL_API int WINAPI KESTRA_SetFrameMode(PlayHandle h, int mode) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetFrameMode(mode);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetPlayMode(PlayHandle h, int channel, int mode) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetPlayMode(channel, mode);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_PlayOneFrame(PlayHandle h, int backward, int keyFrame) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.PlayOneFrame(backward, keyFrame); });
}

OSTREL_API int WINAPI KESTRA_PlayFirstFrame(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) { return play.PlayFirstFrame(); });
}

OSTREL_API int WINAPI KESTRA_GetPlayTime(PlayHandle h, int channel, std::uint32_t* ms) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.GetPlayTime(channel, ms); });
}

OSTREL_API int WINAPI KESTRA_SetPlayTime(PlayHandle h, int channel, std::int32_t seconds) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.SetPlayTime(channel, seconds); });
}

OSTREL_API int WINAPI KESTRA_GetPlayFullTime(PlayHandle h, std::uint64_t* timeUs) noexcept {
  if (!timeUs) return 1;
  return WithHandle(h, [&](CMulPlay& play) {
    *timeUs = play.GetPlayFullTime();
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_GetFileInfo(PlayHandle h, int channel, RecFileInfo* info) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.GetFileInfo(channel, info); });
}

OSTREL_API int WINAPI KESTRA_GetFileInfoEx(PlayHandle h, int channel, char* text) noexcept {
  if (!text) return 1;
  return WithHandle(h, [&](CMulPlay& play) {
    RecFileInfo info{};
    // On failure the caller's text is left untouched.
    if (play.GetFileInfo(channel, &info) != 0) return 1;
    char line[160];
    // The six time fields run together without padding: hour 7, minute 8, second 9 print as 789.
    // The longest line is 108 characters: 30 for six 16-bit values, 33 for three ints, 40 for two
    // 64-bit values and 5 commas.
    const int n = std::snprintf(line, sizeof line, "%d%d%d%d%d%d,%d,%d,%d,%lld,%lld", info.start.wYear,
                                info.start.wMonth, info.start.wDay, info.start.wHour, info.start.wMinute,
                                info.start.wSecond, info.lengthMs, info.channel, info.recordKind,
                                static_cast<long long>(info.startUs), static_cast<long long>(info.stopUs));
    // Copies the terminating zero too, so the caller's buffer must hold up to 109 bytes. This
    // relies on n staying below the size of line; a longer format needs a larger array.
    std::memcpy(text, line, static_cast<std::size_t>(n) + 1);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_GetTerminalInfo(PlayHandle h, int channel, TerminalInfo* info) noexcept {
  if (!h) return 1;
  return ExportGuard([&] {
    const auto player = h->Channel(channel);
    // WithChannel is not used because an empty slot must answer 0 here, as CPlayer does when it
    // has no reader. A null info is stopped at this point, since CPlayer passes the pointer on
    // unchecked.
    return player && info ? player->GetTerminalInfo(info) : 0;
  });
}

OSTREL_API int WINAPI KESTRA_GetIOName(PlayHandle h, int channel, IoNameInfo* info) noexcept {
  if (!h) return 1;
  return ExportGuard([&] {
    const auto player = h->Channel(channel);
    // Same answers as KESTRA_GetTerminalInfo: 1 for a null handle, 0 for an empty slot or a null
    // info.
    return player && info ? player->GetIOName(info) : 0;
  });
}

OSTREL_API int WINAPI KESTRA_GetVideoSize(PlayHandle h, int channel, int* width, int* height) noexcept {
  // The range is tested here so that a channel number that cannot exist answers 1, while a valid
  // but empty slot answers 0.
  if (!h || channel < 0 || channel >= kestra::kChannelSlots) return 1;
  return ExportGuard([&] {
    // An empty slot leaves width and height unwritten. An open channel gives 352 x 288 until its
    // decoder knows a width, and either pointer may be null.
    if (const auto player = h->Channel(channel)) player->GetVideoSize(width, height);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_ReadFirstGPSInfo(PlayHandle h, int channel, int frameCount,
                                              _tagBRINNGPSInfo_S* gps) noexcept {
  // Reads up to frameCount frames from the current place and stops at the first valid GPS record.
  // Those frames are neither queued nor rewound, so playback goes on behind them unless a seek
  // follows.
  return WithChannel(h, channel, [&](CPlayer& player) { return player.ReadFirstGPS(frameCount, gps); });
}

OSTREL_API int WINAPI KESTRA_ReadInfoFrame(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) { return play.ReadInfoFrame(); });
}

OSTREL_API int WINAPI KESTRA_SetBFrameCallBack(PlayHandle h, void* user, BFrameCallBack callback) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetBFrameCallBack(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetEndCallBack(PlayHandle h, void* user, EndCallBack callback) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetEndCallBack(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetDecCallBack(PlayHandle h, void* user, DecCallBack callback) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    // CPlayer copies each decoded picture and calls back from DeliverPending after releasing the
    // channel lock, so the callback may call exports. Its plane pointers hold only during the
    // call, as the buffers are reused.
    play.SetDecCallBack(user, callback);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetDisplayCallBack(PlayHandle h, void* user, DrawDisplayCB callback) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    // The drawing table hands the callback on to libglimmet in its own type.
    play.SetDisplayCallBack(user, reinterpret_cast<kestra::DrawDisplayCB>(callback));
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetMsgInitDraw(PlayHandle h, KestraMsgWindow window, std::uint32_t message) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetMsgInitDraw(window, message);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_PlaySound(PlayHandle h, int channel) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.PlaySound(channel); });
}

OSTREL_API int WINAPI KESTRA_StopSound(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) {
    play.StopSound();
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetVolume(PlayHandle h, int volume) noexcept {
  return WithHandle(h, [&](CMulPlay& play) {
    play.SetVolume(volume);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetSplitScreenSound(PlayHandle h, int channel, int part) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) {
    // The player's result is not passed on: a part outside 0 to 4 changes nothing and still
    // answers 0. A new part applies to frames read from then on, not to sound already queued.
    player.SetSplitSound(part);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_CaptureBMP(PlayHandle h, int channel, const char* path) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) {
    // Waits for the channel lock, so it runs between two playback steps. The 0 means the channel
    // was there, not that a picture was written: without a decoder or a path CPlayer does nothing.
    player.CaptureBMP(path);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_CaptureJPEG(PlayHandle h, int channel, const char* path) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) {
    player.CaptureJPEG(path);
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_AdjustedWnd(PlayHandle h) noexcept {
  return WithHandle(h, [](CMulPlay& play) {
    play.AdjustedWnd();
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_ShowOSDText(PlayHandle h, int channel, int line, const char* text, int x, int y,
                                         int fromBottom, COLORREF colour) noexcept {
  return WithHandle(h, [&](CMulPlay& play) { return play.ShowOSDText(channel, line, text, x, y, fromBottom, colour); });
}

OSTREL_API int WINAPI KESTRA_SetPlayRect(PlayHandle h, int channel, const RECT* rect) noexcept {
  // The cast below reads a RECT as a DrawRect. Only the sizes are compared, so the order of the
  // fields must be kept equal by hand.
  static_assert(sizeof(RECT) == sizeof(kestra::DrawRect));
  return WithChannel(h, channel, [&](CPlayer& player) {
    return player.Draw()->SetPlayRect(reinterpret_cast<const kestra::DrawRect*>(rect));
  });
}

OSTREL_API int WINAPI KESTRA_SetMirrorMode(PlayHandle h, int channel, int flags) noexcept {
  // The drawing's own answer goes back unchanged; a null handle or an empty slot answers 1 without
  // reaching it. The drawing calls below follow the same pattern.
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SetMirrorMode(flags); });
}

OSTREL_API int WINAPI KESTRA_SetZoom(PlayHandle h, int channel, int x, int y, int factor) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SetZoom(x, y, factor); });
}

OSTREL_API int WINAPI KESTRA_SetMosaics(PlayHandle h, int channel, int left, int top, int right,
                                        int bottom) noexcept {
  return WithChannel(h, channel,
                     [&](CPlayer& player) { return player.Draw()->SetMosaics({left, top, right, bottom}); });
}

OSTREL_API int WINAPI KESTRA_SetRClickPt(PlayHandle h, int channel, int x, int y) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SetRClickPt(x, y); });
}

OSTREL_API int WINAPI KESTRA_UpdateMosaics(PlayHandle h, int channel, int add) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->UpdateMosaics(add); });
}

OSTREL_API int WINAPI KESTRA_SetOffsetStart(PlayHandle h, int channel, int pressed, int x, int y) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SetOffsetStart(pressed, x, y); });
}

OSTREL_API int WINAPI KESTRA_SetOffsetEnd(PlayHandle h, int channel, int x, int y) noexcept {
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SetOffsetEnd(x, y); });
}

OSTREL_API int WINAPI KESTRA_SplitScreen(PlayHandle h, int channel, int value) noexcept {
  // The value is handed on unchecked, so a limit on it has to be kept by the drawing.
  return WithChannel(h, channel, [&](CPlayer& player) { return player.Draw()->SplitScreen(value); });
}
