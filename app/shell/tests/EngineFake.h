// An engine table that records the playback wrappers' calls and answers from values a test sets.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppTestKit.h"
#include "kestra/Kestra.h"
#include "shell/MsgTip.h"
#include "shell/Setting.h"

namespace apptest {

struct EngineFake {
  std::vector<std::string> calls;
  int openResult = 0;
  std::uint32_t playTimeMs = 0;
  std::uint64_t fullTimeUs = 0;
  RecFileInfo fileInfo{};
  int playSoundResult = 0;
  // How the captures go: 0 writes the picture file, anything else writes none (a full disk). The
  // exports answer 0 either way, as the engine's do.
  int jpegResult = 0;
  int bmpResult = 0;
  std::vector<int> bmpResults;  // outcomes of KESTRA_CaptureBMP in turn before bmpResult
  int playModeResult = 0;
  int mosaicsResult = 0;
  int rClickResult = 1;  // what KESTRA_SetRClickPt answers: 0 when a mosaic lies under the point
  int paused = 0;  // what KESTRA_IsPause answers; KESTRA_Pause sets it
  // Answers of KESTRA_OpenConvert in turn; the last one repeats.
  std::vector<int> convertResults{0};
  // When set, KESTRA_OpenConvert answers 0 for this password in the list and 2 otherwise.
  std::string rightPassword;
  int convertCalls = 0;
  std::vector<std::string> convertPasswords;  // the text of the list's entry, "-" for none
  std::string startPath;
  int startConvertResult = 0;
  bool failAtStart = false;  // KESTRA_StartConvert reports the export failed before it returns
  // The picture sizes KESTRA_OpenConvert reports, one per source (none: 0).
  std::vector<int> convertWidths, convertHeights;
  // What the last KESTRA_OpenConvert got: "<count> reencode<r> audio<a> ch<c>,<c>...".
  std::string convertOpened;
  ConvertCallBack convertCallback = nullptr;
  void* convertUser = nullptr;
  // The frames KESTRA_ReadInfoFrame hands to the information-frame callback, in order, each in a heap
  // block of exactly its size.
  std::vector<std::pair<std::vector<std::uint8_t>, std::int64_t>> infoFrames;
  // What the last KESTRA_OpenFile got.
  FileGroupInfo openedPaths{};
  std::vector<void*> openedWindows;
  int openedPasswordCount = -1;
  bool openedPasswordList = true;
  int openedCheckFlag = -1;
  std::string openedPlugin;
  // Every render target an open was given, in order; the draws below go to them.
  std::vector<HWND> targets;
  TerminalInfo terminalInfo{};
  // The callbacks the last SetEndCallBack and SetBFrameCallBack set.
  EndCallBack endCallback = nullptr;
  void* endUser = nullptr;
  BFrameCallBack infoCallback = nullptr;
  void* infoUser = nullptr;
  // Pictures that reached a target's present, and those it refused.
  int presented = 0;
  int refused = 0;

  // Each runs the engine's callback on a thread of the engine's own, as a playing handle does, and
  // returns when it has returned.
  void FireEnd(int channel) {
    std::thread([this, channel] {
      if (endCallback) endCallback(channel, endUser);
    }).join();
  }
  void FireInfo(int channel, const std::vector<std::uint8_t>& frame, std::int64_t timeUs) {
    std::thread([&, channel, timeUs] {
      if (infoCallback) infoCallback(channel, frame.data(), static_cast<int>(frame.size()), timeUs, infoUser);
    }).join();
  }
  // One draw into the target: a picture of the size it asks for, all of one colour (B, G, R). False when
  // the target composes nothing (a size of 0).
  static bool Draw(HWND target, std::uint8_t b, std::uint8_t g, std::uint8_t r, int* result = nullptr) {
    if (!target || target->magic != GLIMMET_RENDER_TARGET_MAGIC) return false;
    std::int32_t width = 0, height = 0;
    target->size(target->user, &width, &height);
    if (width <= 0 || height <= 0) return false;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) pixels[i] = b, pixels[i + 1] = g, pixels[i + 2] = r;
    GlimmetPicture picture{pixels.data(), width * 4, width, height, GLIMMET_PIXEL_BGRX};
    const int rc = target->present(target->user, &picture);
    if (result) *result = rc;
    return true;
  }
  // A draw from a thread of its own.
  bool DrawFromThread(HWND target, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    bool drawn = false;
    int rc = 0;
    std::thread([&] { drawn = Draw(target, b, g, r, &rc); }).join();
    (drawn && rc == 0 ? presented : refused)++;
    return drawn && rc == 0;
  }

  static EngineFake*& Current() {
    static EngineFake* current = nullptr;
    return current;
  }
  static EngineFake& Get() { return *Current(); }
  static void Log(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    Get().calls.push_back(line);
  }
  static PlayHandle Play() { return reinterpret_cast<PlayHandle>(0x5000); }
  static ConvertHandle Convert() { return reinterpret_cast<ConvertHandle>(0x6000); }
};

// The password prompt of an open: keeps the next of its answers as the typed password; "" cancels.
struct ScriptedPrompt : PasswordPromptSeam {
  int AskPassword(QWidget*) override {
    ++asked;
    const std::string typed = answers.empty() ? std::string() : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    if (typed.empty()) return IDCANCEL;
    CSetting::Instance()->KeepEnteredPassword(typed);
    return IDOK;
  }
  std::vector<std::string> answers;
  int asked = 0;
};

// Installs a recording engine for a scope; the real table comes back after it.
class ScopedEngine {
 public:
  ScopedEngine() {
    EngineFake::Current() = &engine;
    LibraryCalls& c = Libraries();
    c.KESTRA_OpenFile = [](const char* plugin, const KestraPathSlot* paths, const std::int32_t* channels,
                           HWND* windows, int count, PasswordEntry* list, int listCount, int check,
                           PlayHandle* handle) {
      EngineFake& e = EngineFake::Get();
      e.openedPlugin = plugin;
      std::memset(&e.openedPaths, 0, sizeof(e.openedPaths));
      e.openedWindows.clear();
      for (int i = 0; i < count; ++i) {
        std::memcpy(e.openedPaths.paths[i], paths[i], MAX_PATH);
        e.openedPaths.channels[i] = channels[i];
        e.openedWindows.push_back(windows[i]);
      }
      e.openedPaths.count = count;
      e.openedPasswordList = list != nullptr;
      e.openedPasswordCount = listCount;
      e.openedCheckFlag = check;
      for (int i = 0; i < count; ++i)
        if (windows[i]) e.targets.push_back(windows[i]);
      EngineFake::Log("OpenFile");
      int rc = e.openResult;
      if (!e.rightPassword.empty())
        rc = list && listCount > 0 && std::string(list->password, strnlen(list->password, 8)) == e.rightPassword ? 0 : 2;
      // A failed open closes the handle it was given, as the engine does.
      *handle = rc == 0 ? EngineFake::Play() : nullptr;
      if (rc != 0) e.endCallback = nullptr, e.infoCallback = nullptr;
      return rc;
    };
    c.KESTRA_CloseFile = [](PlayHandle) {
      EngineFake& e = EngineFake::Get();
      // A closing handle's last draws still reach its targets: they must be alive.
      for (HWND target : e.targets) EngineFake::Draw(target, 0, 0, 0);
      e.targets.clear();
      e.endCallback = nullptr, e.infoCallback = nullptr;
      return EngineFake::Log("CloseFile"), 0;
    };
    c.KESTRA_Play = [](PlayHandle) { return EngineFake::Log("Play"), 0; };
    c.KESTRA_SetEndCallBack = [](PlayHandle, void* user, EndCallBack callback) {
      EngineFake::Get().endCallback = callback, EngineFake::Get().endUser = user;
      return EngineFake::Log("SetEndCallBack"), 0;
    };
    c.KESTRA_SetBFrameCallBack = [](PlayHandle, void* user, BFrameCallBack callback) {
      EngineFake::Get().infoCallback = callback, EngineFake::Get().infoUser = user;
      return EngineFake::Log("SetBFrameCallBack"), 0;
    };
    c.KESTRA_GetTerminalInfo = [](PlayHandle, int channel, TerminalInfo* info) {
      EngineFake::Log("GetTerminalInfo %d", channel);
      *info = EngineFake::Get().terminalInfo;
      return 0;
    };
    c.KESTRA_SetPlayRate = [](PlayHandle, int rate) { return EngineFake::Log("SetPlayRate %d", rate), 0; };
    c.KESTRA_SetFrameMode = [](PlayHandle, int mode) { return EngineFake::Log("SetFrameMode %d", mode), 0; };
    c.KESTRA_AdjustedWnd = [](PlayHandle) { return EngineFake::Log("AdjustedWnd"), 0; };
    c.KESTRA_SetRClickPt = [](PlayHandle, int channel, int x, int y) {
      EngineFake::Log("SetRClickPt %d %d %d", channel, x, y);
      return EngineFake::Get().rClickResult;
    };
    c.KESTRA_SetOffsetStart = [](PlayHandle, int channel, int pressed, int x, int y) {
      return EngineFake::Log("SetOffsetStart %d %d %d %d", channel, pressed, x, y), 0;
    };
    c.KESTRA_SetOffsetEnd = [](PlayHandle, int channel, int x, int y) {
      return EngineFake::Log("SetOffsetEnd %d %d %d", channel, x, y), 0;
    };
    c.KESTRA_Stop = [](PlayHandle) { return EngineFake::Log("Stop"), 0; };
    c.KESTRA_GetPlayTime = [](PlayHandle, int channel, std::uint32_t* ms) {
      EngineFake::Log("GetPlayTime %d", channel);
      *ms = EngineFake::Get().playTimeMs;
      return 0;
    };
    c.KESTRA_GetPlayFullTime = [](PlayHandle, std::uint64_t* us) { return *us = EngineFake::Get().fullTimeUs, 0; };
    c.KESTRA_GetFileInfo = [](PlayHandle, int channel, RecFileInfo* info) {
      EngineFake::Log("GetFileInfo %d", channel);
      *info = EngineFake::Get().fileInfo;
      return 0;
    };
    c.KESTRA_PlaySound = [](PlayHandle, int channel) {
      EngineFake::Log("PlaySound %d", channel);
      return EngineFake::Get().playSoundResult;
    };
    c.KESTRA_SetVolume = [](PlayHandle, int volume) { return EngineFake::Log("SetVolume %d", volume), 0; };
    c.KESTRA_CaptureJPEG = [](PlayHandle, int channel, const char* path) {
      EngineFake::Log("CaptureJPEG %d %s", channel, path);
      if (EngineFake::Get().jpegResult == 0) std::ofstream(path) << "JPEG";
      return 0;
    };
    c.KESTRA_CaptureBMP = [](PlayHandle, int channel, const char* path) {
      EngineFake::Log("CaptureBMP %d %s", channel, path);
      EngineFake& e = EngineFake::Get();
      int result = e.bmpResult;
      if (!e.bmpResults.empty()) {
        result = e.bmpResults.front();
        e.bmpResults.erase(e.bmpResults.begin());
      }
      if (result == 0) std::ofstream(path) << "BM";
      return 0;
    };
    c.KESTRA_SetPlayMode = [](PlayHandle, int channel, int mode) {
      EngineFake::Log("SetPlayMode %d %d", channel, mode);
      return EngineFake::Get().playModeResult;
    };
    c.KESTRA_SetMosaics = [](PlayHandle, int channel, int l, int t, int r, int b) {
      EngineFake::Log("SetMosaics %d %d %d %d %d", channel, l, t, r, b);
      return EngineFake::Get().mosaicsResult;
    };
    c.KESTRA_UpdateMosaics = [](PlayHandle, int channel, int value) {
      EngineFake::Log("UpdateMosaics %d %d", channel, value);
      return EngineFake::Get().mosaicsResult;
    };
    c.KESTRA_PlayOneFrame = [](PlayHandle, int a, int b) { return EngineFake::Log("PlayOneFrame %d %d", a, b), 1; };
    c.KESTRA_SetPlayTime = [](PlayHandle, int channel, std::int32_t seconds) {
      return EngineFake::Log("SetPlayTime %d %d", channel, seconds), 0;
    };
    c.KESTRA_Pause = [](PlayHandle, int pause) {
      EngineFake::Get().paused = pause;
      return EngineFake::Log("Pause %d", pause), 0;
    };
    c.KESTRA_IsPause = [](PlayHandle) { return EngineFake::Get().paused; };
    c.KESTRA_StopSound = [](PlayHandle) { return EngineFake::Log("StopSound"), 0; };
    c.KESTRA_SetMirrorMode = [](PlayHandle, int channel, int mode) {
      return EngineFake::Log("SetMirrorMode %d %d", channel, mode), 0;
    };
    c.KESTRA_SetZoom = [](PlayHandle, int channel, int x, int y, int step) {
      return EngineFake::Log("SetZoom %d %d %d %d", channel, x, y, step), 0;
    };
    c.KESTRA_SplitScreen = [](PlayHandle, int channel, int value) {
      return EngineFake::Log("SplitScreen %d %d", channel, value), 0;
    };
    c.KESTRA_SetSplitScreenSound = [](PlayHandle, int channel, int part) {
      return EngineFake::Log("SetSplitScreenSound %d %d", channel, part), 0;
    };
    c.KESTRA_ReadInfoFrame = [](PlayHandle) {
      EngineFake::Log("ReadInfoFrame");
      EngineFake& e = EngineFake::Get();
      for (const auto& [bytes, timeUs] : e.infoFrames) {
        const auto block = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
        std::memcpy(block.get(), bytes.data(), bytes.size());
        if (e.infoCallback) e.infoCallback(0, block.get(), static_cast<int>(bytes.size()), timeUs, e.infoUser);
      }
      return 0;
    };
    c.KESTRA_OpenConvert = [](const char*, const KestraPathSlot*, const std::int32_t* channels, int count,
                              int reencode, int audio, PasswordEntry* list, int listCount, int* widths, int* heights,
                              ConvertHandle* handle) {
      EngineFake& e = EngineFake::Get();
      e.convertOpened = std::to_string(count) + " reencode" + std::to_string(reencode) + " audio" +
                        std::to_string(audio) + " ch";
      for (int i = 0; i < count; ++i) {
        e.convertOpened += (i ? "," : "") + std::to_string(channels[i]);
        if (widths && i < int(e.convertWidths.size())) widths[i] = e.convertWidths[i];
        if (heights && i < int(e.convertHeights.size())) heights[i] = e.convertHeights[i];
      }
      e.convertPasswords.push_back(list ? std::string(list->password, strnlen(list->password, 8)) + "/" +
                                              std::to_string(listCount)
                                        : "-");
      int rc = e.convertResults[std::min<std::size_t>(e.convertCalls++, e.convertResults.size() - 1)];
      if (!e.rightPassword.empty())
        rc = list && listCount > 0 && std::string(list->password, strnlen(list->password, 8)) == e.rightPassword ? 0 : 2;
      if (rc == 0) *handle = EngineFake::Convert();
      return rc;
    };
    c.KESTRA_SetConvertCallBack = [](ConvertHandle, void* user, ConvertCallBack callback) {
      EngineFake::Get().convertCallback = callback, EngineFake::Get().convertUser = user;
      return EngineFake::Log("SetConvertCallBack"), 0;
    };
    c.KESTRA_StartConvert = [](ConvertHandle, std::int32_t startMs, std::int32_t endMs, const char* path,
                               std::int32_t gapMs) {
      EngineFake::Get().startPath = path;
      EngineFake::Log("StartConvert %d %d %d", startMs, endMs, gapMs);
      EngineFake& e = EngineFake::Get();
      if (e.failAtStart && e.convertCallback) e.convertCallback(KESTRA_CONVERT_FAILED, ENOSPC, e.convertUser);
      return e.startConvertResult;
    };
    c.KESTRA_StopConvert = [](ConvertHandle) { return EngineFake::Log("StopConvert"), 0; };
    c.KESTRA_CloseConvert = [](ConvertHandle) { return EngineFake::Log("CloseConvert"), 0; };
  }
  ~ScopedEngine() { EngineFake::Current() = nullptr; }

  EngineFake engine;

 private:
  ScopedLibraries saved_;
};

}  // namespace apptest
