/*
 * Turns calls on the engine's play and export handles into simple answers, mostly 1 or 0, where
 * the engine itself reports success as 0. The play wrapper never opens a file: whoever opens one
 * stores the handle in it, and without a handle its methods leave the engine alone. Current
 * channel, sound channel, volume and efficient mode are shared fields, so a change of channel
 * applies sound and mode again. An export runs through Open, Start and Close, with the destructor
 * ending what is left. Reading one file's information uses a temporary play wrapper, whose
 * destruction closes the file.
 */
#include "shell/Playback.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "shell/Seams.h"
#include "shell/Setting.h"

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// At most 32 bytes are copied into the zeroed 48, so the name always ends in a zero; a longer one
// is cut.
void CopyName(char (&to)[48], const char* from) {
  std::memset(to, 0, sizeof(to));
  std::memcpy(to, from, strnlen(from, 32));
}

}  // namespace

CBrinnFactory::CBrinnFactory() { CopyName(m_szPluginName, kPluginName); }

CKestraer::CKestraer() : m_szPluginName{}, m_group{}, m_fileInfo{} {}

CKestraer::~CKestraer() { Close(); }

// The handle is nulled last, so a second call, such as the destructor's after an explicit close,
// returns at once.
void CKestraer::Close() {
  if (!m_hPlay) return;
  Libraries().KESTRA_Stop(m_hPlay);
  m_bPlaying = m_bSoundOn = m_bPaused = 0;
  Libraries().KESTRA_CloseFile(m_hPlay);
  m_hPlay = nullptr;
  m_bPlaying = m_bSoundOn = m_bPaused = 0;
}

int CKestraer::GetPlayTime(int channel) {
  if (!m_hPlay) return 0;
  std::uint32_t ms = 0;
  if (Libraries().KESTRA_GetPlayTime(m_hPlay, Channel(channel), &ms) != 0) return 0;
  // Read as signed, a position of 0xFFFFFFFF is -1 and is reported as 0.
  const auto signedMs = static_cast<std::int32_t>(ms);
  return signedMs < 0 ? 0 : signedMs;
}

SYSTEMTIME CKestraer::GetPositionTime() {
  std::uint64_t clock = 0;
  if (m_hPlay) {
    Libraries().KESTRA_GetPlayFullTime(m_hPlay, &clock);
    RecFileInfo fresh{};
    Libraries().KESTRA_GetFileInfo(m_hPlay, m_nCurChannel, &fresh);
    // An answer without a plausible start year does not replace the information already held.
    if (fresh.start.wYear > 1970) m_fileInfo = fresh;
  }
  SYSTEMTIME result{};
  if (m_fileInfo.start.wYear > 1970) {
    // Whole seconds through the calendar, so a minute, hour, day, month or year boundary carries.
    const std::int64_t start = compat::UtcToUnix(m_fileInfo.start);
    // The engine clock and startUs share one microsecond scale. With startUs 5000000 and a clock
    // of 67500000, 62 whole seconds have passed, so a start of 23:59:30 gives 00:00:32 on the next
    // day.
    const std::int64_t seconds = (static_cast<std::int64_t>(clock) - m_fileInfo.startUs) / kMicrosPerSecond;
    if (start >= 0 && compat::UnixToUtc(start + seconds, &result)) {
      result.wMilliseconds = m_fileInfo.start.wMilliseconds;
      return result;
    }
  }
  // Reached without a usable start time or when the conversion fails; the clock is then taken as
  // microseconds since 1970.
  compat::UnixToUtc(static_cast<std::int64_t>(clock / kMicrosPerSecond), &result);
  return result;
}

int CKestraer::SetSoundChannel(int channel) {
  if (!m_hPlay) return 0;
  if (channel == -1) {
    const int chosen = CSetting::Instance()->SoundChannel;
    channel = chosen != -1 ? chosen : m_nCurChannel;
  }
  // The channel already sounds, so the engine is not called again.
  if (m_bSoundOn && channel == m_nSoundChannel) return 1;
  m_nSoundChannel = channel;
  const int rc = Libraries().KESTRA_PlaySound(m_hPlay, channel);
  m_bSoundOn = 1;
  Libraries().KESTRA_SetVolume(m_hPlay, m_nVolume);
  return rc == 0 ? 1 : 0;
}

int CKestraer::Capture(int channel, const std::string& basePath) {
  if (!m_hPlay) return 0;
  // The capture exports answer 0 whatever the outcome (a full disk, no picture yet): the capture has
  // succeeded when its BMP is on disk, and a cut one is never left there. One from before is not its.
  const std::string bmp = basePath + ".bmp";
  ::unlink(bmp.c_str());
  Libraries().KESTRA_CaptureJPEG(m_hPlay, Channel(channel), (basePath + ".jpg").c_str());
  Libraries().KESTRA_CaptureBMP(m_hPlay, Channel(channel), bmp.c_str());
  struct stat st {};
  // The answer rests on the BMP alone: it must be a regular file and not empty.
  return ::stat(bmp.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

// The mode is kept and saved before the handle is checked, so a choice made with no file open is
// not lost, although the answer is then 0.
int CKestraer::SetEfficient(int mode) {
  m_nEfficient = mode;
  CSetting::Instance()->SaveEfficient(mode);
  if (!m_hPlay) return 0;
  return Libraries().KESTRA_SetPlayMode(m_hPlay, m_nCurChannel, mode) == 0 ? 1 : 0;
}

int CKestraer::SetCurrentChannel(int channel) {
  if (channel == m_nCurChannel) return channel;
  // This must come first, because SetEfficient sends the mode to whatever channel is current.
  m_nCurChannel = channel;
  if (CSetting::Instance()->SoundChannel == -1) SetSoundChannel(channel);
  SetEfficient(m_nEfficient);
  return channel;
}

int CKestraer::SetMosaics(int left, int top, int right, int bottom) {
  if (!m_hPlay) return 0;
  return Libraries().KESTRA_SetMosaics(m_hPlay, m_nCurChannel, left, top, right, bottom) == 0 ? 1 : 0;
}

int CKestraer::UpdateMosaics(int value) {
  if (!m_hPlay) return 0;
  return Libraries().KESTRA_UpdateMosaics(m_hPlay, m_nCurChannel, value) == 0 ? 1 : 0;
}

// The answer tells only whether there was a handle; the engine's own result is not passed on.
int CKestraer::PlayOneFrame(int step) {
  if (!m_hPlay) return 1;
  Libraries().KESTRA_PlayOneFrame(m_hPlay, m_nCurChannel, step);
  return 0;
}

CAVConvertor::~CAVConvertor() {
  if (!m_hConvert) return;
  Libraries().KESTRA_StopConvert(m_hConvert);
  Libraries().KESTRA_CloseConvert(m_hConvert);
  m_hConvert = nullptr;
}

int CAVConvertor::Open(const char* pluginName, const KestraPathSlot* paths, const std::int32_t* channels, int count,
                       int reencode, int audioSource, int* widths, int* heights, QWidget* parent) {
  CSetting* setting = CSetting::Instance();
  // The password is read from the settings at each call, so a retry sends what was just typed.
  auto open = [&] {
    return Libraries().KESTRA_OpenConvert(pluginName, paths, channels, count, reencode, audioSource,
                                          setting->m_pPasswordList, 1, widths, heights, &m_hConvert);
  };
  int rc = open();
  // 2 is the engine's request for a password. The loop ends on any other result, or on a cancelled
  // prompt with rc still 2.
  while (rc == 2) {
    // The prompt keeps what was typed as the settings' password, which the next attempt passes.
    if (ProgramSeams().passwordPrompt->AskPassword(parent) != 1) break;
    rc = open();
  }
  // This waits until the loop is over, since the retries need the password; it also runs when the
  // open failed.
  if (setting->IsSavePassword() == 0) setting->ClearStoredPassword();
  return rc;
}

int CAVConvertor::Start(const std::string& outputPath, std::int32_t startMs, std::int32_t endMs,
                        std::int32_t largestGapMs) {
  if (!m_hConvert) return 0;
  return Libraries().KESTRA_StartConvert(m_hConvert, startMs, endMs, outputPath.c_str(), largestGapMs) == 0 ? 1 : 0;
}

void CAVConvertor::Close() {
  if (m_hConvert) Libraries().KESTRA_CloseConvert(m_hConvert);
  // The null handle keeps the destructor from closing the export a second time.
  m_hConvert = nullptr;
}

const char* ReaderPluginName() {
  const CBrinnFactory* factory = CBrinnFactory::Instance();
  return factory ? factory->GetName() : CBrinnFactory::kPluginName;
}

int GetRecordFileInfo(const std::string& path, RecordFileInfo* out) {
  if (!out || !FitsPathSlot(path)) return 0;
  CKestraer reader;
  FileGroupInfo group{};
  // No terminator is copied: the group is zeroed and the path is shorter than 255 bytes, so a zero
  // follows it.
  std::memcpy(group.paths[0], path.data(), path.size());
  group.channels[0] = 0;
  group.count = 1;
  CopyName(reader.m_szPluginName, ReaderPluginName());
  reader.m_group = group;
  HWND windows[BRINN_GROUP_MAX_FILES] = {};
  const int rc = Libraries().KESTRA_OpenFile(reader.m_szPluginName, reader.m_group.paths, reader.m_group.channels,
                                             windows, 1, nullptr, 0, 0, &reader.m_hPlay);
  // Should the engine report an error yet leave a handle, the reader's destructor still closes it.
  if (rc != 0 || !reader.m_hPlay) return 0;
  RecFileInfo info{};
  Libraries().KESTRA_GetFileInfo(reader.m_hPlay, 0, &info);
  out->path = path;
  out->info = info;
  return 1;
}
