// The program's hold on the playback engine: no window keeps an engine handle itself. CBrinnFactory
// names the reader plug-in every open and search passes on; CKestraer wraps the video area's play
// handle with the playback state the controls share (its program-wide instance is a start-up object
// whose end stops and closes what is still open; temporary ones read files for a moment); CAVConvertor
// wraps one export handle; GetRecordFileInfo reads one file's information. All on the UI thread; the
// engine's callbacks only read the program-wide wrapper's handle and current channel.
#pragma once

#include <cstdint>
#include <string>

#include "compat/SystemTime.h"
#include "kestra/Kestra.h"
#include "ui/StaticObject.h"

class QWidget;

class CBrinnFactory : public CStaticObject<CBrinnFactory> {
 public:
  // The engine finds a plug-in by its exact file name.
  static constexpr char kPluginName[] = "libbrinn_zuv.so";

  CBrinnFactory();
  const char* GetName() const { return m_szPluginName; }

  char m_szPluginName[48];
};

class CKestraer : public CStaticObject<CKestraer> {
 public:
  CKestraer();
  // With a handle: stopped (the three flags cleared), then closed.
  ~CKestraer();
  CKestraer(const CKestraer&) = delete;
  CKestraer& operator=(const CKestraer&) = delete;

  // With a handle: stopped (the three flags cleared), then closed; the handle is null afterwards. The
  // engine's threads that draw or call back for it have ended when it returns.
  void Close();
  // The play position of the channel (-1: the current one) in ms; 0 without a handle and never
  // negative.
  int GetPlayTime(int channel);
  // The clock time of the play position: the file's start plus the play time, or without file
  // information the engine clock as UTC.
  SYSTEMTIME GetPositionTime();
  // Sound on for the channel (-1: the one chosen in the control bar, else the current one): 1 when it
  // plays.
  int SetSoundChannel(int channel);
  // A JPEG and a BMP of the channel (-1: the current one) at the base path: 1 when the BMP was written.
  int Capture(int channel, const std::string& basePath);
  // Keeps and saves the mode, and hands it to the engine for the current channel: 1 when it took it.
  int SetEfficient(int mode);
  // Makes the channel current, with its sound while none was chosen, and the efficient mode again.
  int SetCurrentChannel(int channel);
  // Per mille of the current channel's picture; 1 when the engine took them.
  int SetMosaics(int left, int top, int right, int bottom);
  int UpdateMosaics(int value);
  // 0; 1 without a handle.
  int PlayOneFrame(int step);

  // The plug-in name and the group are copied in before each open.
  char m_szPluginName[48];
  FileGroupInfo m_group;
  PlayHandle m_hPlay = nullptr;
  std::int32_t m_bPlaying = 0;
  std::int32_t m_bPaused = 0;
  std::int32_t m_bSoundOn = 0;
  std::int32_t m_nVolume = 0;        // 0 to 100
  std::int32_t m_nRate = 0;          // -6 to 6
  std::int32_t m_nCurChannel = 0;
  std::int32_t m_nEfficient = 0;     // [VIDEO] EFFICIENT
  std::int32_t m_nFrameMode = 0;     // 0 normal, 1 backward, 2 forward by key frames
  std::int32_t m_nSoundChannel = -1;
  RecFileInfo m_fileInfo;            // of the current channel

 private:
  int Channel(int channel) const { return channel == -1 ? m_nCurChannel : channel; }
};

class CAVConvertor {
 public:
  CAVConvertor() = default;
  // With a handle: stopped, then closed.
  ~CAVConvertor();
  CAVConvertor(const CAVConvertor&) = delete;
  CAVConvertor& operator=(const CAVConvertor&) = delete;

  // Opens the export with the kept password, asking for one (modal over `parent`) as long as the engine
  // wants another; with [PASSWORD] SAVE 0 a password typed here is forgotten afterwards. The last
  // result of the engine, 2 when the prompt was cancelled.
  int Open(const char* pluginName, const KestraPathSlot* paths, const std::int32_t* channels, int count,
           int reencode, int audioSource, int* widths, int* heights, QWidget* parent = nullptr);
  // 1 when the export started. The whole path goes to the engine.
  int Start(const std::string& outputPath, std::int32_t startMs, std::int32_t endMs, std::int32_t largestGapMs);
  void Close();

  ConvertHandle m_hConvert = nullptr;
};

// The program-wide factory's plug-in name, or the plug-in's own name without one (tests that make none).
const char* ReaderPluginName();

// One file's path and information as GetRecordFileInfo reads them.
struct RecordFileInfo {
  std::string path;
  RecFileInfo info;
};

// Paths this long or longer cannot go into a group's path slot: its bytes 255 and 259 carry marks.
inline constexpr std::size_t kPathSlotLimit = 255;
inline bool FitsPathSlot(const std::string& path) { return path.size() < kPathSlotLimit; }

// Opens the file alone (channel 0, no window, no password, no check) and reads its information into
// *out: 1 when it opened, else 0 with *out unchanged. A path that does not fit a slot is refused
// without opening. The file is closed again in every case.
int GetRecordFileInfo(const std::string& path, RecordFileInfo* out);
