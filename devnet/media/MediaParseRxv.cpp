/*
 * Reads a device's media frames in a long or a short form, turns them into session records, and
 * builds the commands and data that go back. AnalyzeContent picks the form; both frame readers
 * find a marker, wait until the frame is complete and pass it to DispatchFrame, which chooses a
 * handler by command. The stream and playback heads are remembered because they decide whether
 * later key frames are unscrambled. Frame times feed the statistics that heartbeats report, and
 * file blocks leave the sequence number that keep-alives return. Commands leave through
 * SendCommand and file data through SendBuffer.
 */
#include "media/MediaParseRxv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Ini.h"
#include "compat/SystemTime.h"
#include "protocols/RxvCodec.h"
#include "service/ByteReader.h"
#include "service/DeviceEvents.h"
#include "zorvnet/ZorvNet.h"

namespace {

constexpr std::string_view kLongMarker = "$$$$$$dc";
constexpr std::string_view kShortMarker = "@@";
// The bytes a long head needs before its length can be read.
constexpr std::size_t kLongLengthEnd = 12;
// The scrambled word of a key frame lies directly behind these bytes.
constexpr std::size_t kStartCode = 4;
// Eight single bytes, two words, the 244-byte name, three bytes, one skipped byte and two more
// words: 8 + 8 + 244 + 4 + 8 = 272.
constexpr std::size_t kSearchRecord = 272;
constexpr std::size_t kSearchName = 244;
// The session's record takes at most this many of the name's 244 bytes.
constexpr std::size_t kSearchNameChars = 230;
// Where the playback head, and below it the stream head, holds the word that says whether key
// frames are scrambled.
constexpr std::size_t kPlaybackScrambleAt = 56;
constexpr std::size_t kStreamScrambleAt = 4;
constexpr DWORD kScrambled = 2;
constexpr std::size_t kFileSpare = 32;

void PutLe32(BYTE* p, DWORD v) {
  // Low byte first whatever the host's order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD Le32At(const BYTE* d, std::size_t n, std::size_t at) {
  ByteReader r(d, n);
  r.Skip(at);
  return r.Le32();
}

// The first marker at or after `from` whose first `need` bytes lie within `count`, or -1.
long FindMarker(const BYTE* bytes, std::size_t count, std::size_t from, std::string_view marker, std::size_t need) {
  // A marker counts only when the head fields behind it have arrived too: with 20 bytes and a need
  // of 12, the last position tried is 8. The need must cover the marker itself, or the comparison
  // could read past the end.
  for (std::size_t p = from; p + need <= count; ++p) {
    if (std::memcmp(bytes + p, marker.data(), marker.size()) == 0) return static_cast<long>(p);
  }
  return -1;
}

// The error-code map of device results.
int DeviceResultCode(int code) {
  switch (code) {
    case 3: return 9;
    case 4: return 10;
    case 5: return 14;
    case 6: return 15;
    case 7: return 13;
    // Codes 8 to 15 map to 17 to 24, and whatever else is not listed becomes 25.
    default: return code >= 8 && code <= 15 ? code + 9 : 25;
  }
}

std::string_view NameAfterLastSeparator(std::string_view path) {
  std::size_t cut = path.rfind('/');
  // A backslash is looked for only when there is no slash, so a path with both is cut at its last
  // slash.
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Answers a zero past the end, which lets the name tests look at fixed positions without checking
// the length first.
char CharAt(std::string_view text, std::size_t at) { return at < text.size() ? text[at] : '\0'; }

bool EndsWithNoCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = text[text.size() - tail.size() + i];
    // Only the text is folded to lower case, so `tail` must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

// ---- File names ----

std::string_view RXV_NameYearPart(std::string_view path) {
  const std::string_view name = NameAfterLastSeparator(path);
  const char first = CharAt(name, 0);
  // The expected form is a kind letter, eight characters and a dash, as in H20240131-120000.
  // ParseRecSearch reads the year from positions 1 to 4 of the result.
  const bool kind = first == 'H' || first == 'W' || first == 'I' || first == 'R';
  return kind && CharAt(name, 9) == '-' ? name : std::string_view();
}

std::string_view RXV_NameAfterPath(std::string_view path) {
  const std::string_view name = NameAfterLastSeparator(path);
  // Unlike RXV_NameYearPart, this takes a name with any first letter but 'R'; an empty answer
  // means the name is not in the device's form.
  return CharAt(name, 9) == '-' && CharAt(name, 0) != 'R' ? name : std::string_view();
}

// A name too short to hold the flag reads as one without the 'N' there.
int RXV_IsAlarmFileName(std::string_view path) {
  const std::string_view name = RXV_NameAfterPath(path);
  if (name.empty()) return 0;
  // The flag's position depends on the extension. In H20240131-120000N1.kelv the 'N' stands at 16
  // and the answer is 0; another character there gives 1.
  const std::size_t flag = EndsWithNoCase(path, ".kelv") || EndsWithNoCase(path, ".kelvx") ? 16 : 18;
  return CharAt(name, flag) != 'N' ? 1 : 0;
}

int RXV_HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lower-case letters and other characters count as 0 without an error.
  return 0;
}

// 'A' and '3' give 16 * 10 + 3 = 163.
int RXV_HexByte(char high, char low) { return 16 * RXV_HexDigit(high) + RXV_HexDigit(low); }

int RXV_NameHexByte(std::string_view path) {
  const std::string_view name = RXV_NameAfterPath(path);
  return name.empty() ? 0 : RXV_HexByte(CharAt(name, 20), CharAt(name, 21));
}

DWORD LibraryMediaScrambleMask() {
  const std::string text =
      compat::ProfileString(LibraryDeviceEvents()->IniPath(), CDeviceEvents::kIniSection, "MediaScrambleMask", "0");
  // The setting is hexadecimal text. The default of 0 makes the XOR in DeliverFrame leave the data
  // as it came.
  return static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 16));
}

// ---- The parser ----

CMediaParseRxv::CMediaParseRxv(CMediaParseOwner* connection, bool shortForm, DWORD scrambleMask, LogWriter* log)
    : CMediaParseBase(connection, kMaxFrame + kLongHead + kLongTail),
      shortForm_(shortForm),
      scrambleMask_(scrambleMask),
      log_(log != nullptr ? log : GetLogWriter()) {}

int CMediaParseRxv::AnalyzeContent(const BYTE* bytes, int count) {
  return shortForm_ ? ParseShortFrames(bytes, count) : ParseLongFrames(bytes, count);
}

// A frame is the marker, its length L (command, sequence, second of day and payload), the payload
// and "####". The last 13 bytes without a marker wait: they may begin one.
int CMediaParseRxv::ParseLongFrames(const BYTE* bytes, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::size_t c = 0;
  while (c < n && n - c >= kLongLengthEnd) {
    const long found = FindMarker(bytes, n, c, kLongMarker, kLongLengthEnd);
    if (found < 0) {
      // The maximum keeps c from stepping back over frames already dispatched: with n at 40 and c
      // at 28, n - 13 would be 27.
      c = std::max(c, n >= 13 ? n - 13 : 0);
      break;
    }
    const auto marker = static_cast<std::size_t>(found);
    const DWORD length = Le32At(bytes + marker, n - marker, kLongMarker.size());
    // Refused at once, before the length enters a sum or makes the connection wait for that many
    // bytes.
    if (length > kMaxFrame) {
      log_->WriteLog(1, "CMediaParseRxv::ParseLongFrames frame of %u bytes refused", length);
      return kRejected;
    }
    if (length < 8) {
      DebugTrace("CMediaParseRxv::ParseLongFrames length %u below its head dropped", length);
      // The length must cover the eight bytes of command, sequence and second, or length - 8 below
      // would wrap. Only the marker and its length are skipped, and the search goes on behind
      // them.
      c = marker + kLongLengthEnd;
      continue;
    }
    const std::size_t end = marker + kLongLengthEnd + length + kLongTail;
    if (end > n) {
      // Bytes before the marker are given up; the incomplete frame stays pending from its marker
      // on.
      c = marker;
      break;
    }
    ByteReader head(bytes + marker + kLongLengthEnd, 8);
    const WORD command = head.Le16();
    const WORD sequence = head.Le16();
    const DWORD secondOfDay = head.Le32();
    DispatchFrame(command, sequence, secondOfDay, bytes + marker + kLongHead, length - 8);
    // A handler has already faulted the connection; the rejection ends the loop, and the base does
    // not report the fault twice.
    if (Faulted()) return kRejected;
    c = end;
  }
  return static_cast<int>(c);
}

// "@@", the command, the payload length and the payload. The last 8 bytes without a marker wait.
int CMediaParseRxv::ParseShortFrames(const BYTE* bytes, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::size_t c = 0;
  while (c < n && n - c > 7) {
    const long found = FindMarker(bytes, n, c, kShortMarker, kShortHead);
    if (found < 0) {
      // At least eight bytes are left here, so this cannot fall behind c.
      c = n - kShortHead;
      break;
    }
    const auto marker = static_cast<std::size_t>(found);
    ByteReader head(bytes + marker + kShortMarker.size(), 6);
    const WORD command = head.Le16();
    const DWORD length = head.Le32();
    // As in the long form, the limit comes before the sum that uses the length.
    if (length > kMaxFrame) {
      log_->WriteLog(1, "CMediaParseRxv::ParseShortFrames frame of %u bytes refused", length);
      return kRejected;
    }
    if (marker + kShortHead + length > n) {
      c = marker;
      break;
    }
    // The short head carries neither sequence nor second of day, so the handlers see 0 for both.
    DispatchFrame(command, 0, 0, bytes + marker + kShortHead, length);
    if (Faulted()) return kRejected;
    c = marker + kShortHead + length;
  }
  return static_cast<int>(c);
}

bool CMediaParseRxv::Holds(WORD command, std::size_t n, std::size_t need) const {
  // Handlers call this before they read at fixed offsets or subtract a head size from n, which
  // would wrap on a shorter payload.
  if (n >= need) return true;
  DebugTrace("CMediaParseRxv::DispatchFrame 0x%04X of %zu bytes, %zu needed: dropped", command, n, need);
  return false;
}

void CMediaParseRxv::DispatchFrame(WORD command, WORD sequence, DWORD secondOfDay, const BYTE* d, std::size_t n) {
  switch (command) {
    case 0x6001: ParseLiveChunk(secondOfDay, d, n); break;
    case 0x6011:
    case 0x6012:
    case 0x6013:
    case 0x6014: ParseLiveFrame(command, secondOfDay, d, n); break;
    case 0x6015: ParseStreamHead(d, n); break;
    case 0x6101: ParseRecSearch(d, n); break;
    case kFrameFileData: ParseFileData(sequence, d, n); break;
    case kFrameClose: Connection()->NotifyFinished(); break;
    case 0x6106: Deliver(MEDIA_DATA_TRANSPARENT, d, n); break;
    case kFrameAudioHead:
      DebugTrace("CMediaParseRxv::ParseAudioHead length:%d", static_cast<int>(n));
      Deliver(MEDIA_DATA_AUDIO_HEAD, d, n);
      break;
    case kFrameAudioData: {
      if (!Holds(command, n, sizeof(MediaAudioData))) break;
      const DWORD inner = Le32At(d, n, 0);
      // The record's own length must fit behind its 12-byte head: in 172 bytes it may announce at
      // most 160.
      if (inner > n - sizeof(MediaAudioData)) {
        DebugTrace("CMediaParseRxv::DispatchFrame audio data of %u bytes in %zu: dropped", inner, n);
        break;
      }
      const DWORD timeLow = Le32At(d, n, 4);
      const DWORD timeHigh = Le32At(d, n, 8);
      UpdateFrameStats(secondOfDay, timeLow, timeHigh);
      // The payload already has the layout of a MediaAudioData record, so it goes up unchanged,
      // head included.
      Deliver(MEDIA_DATA_AUDIO_DATA, d, n, timeLow, timeHigh);
      break;
    }
    case 0x6404: Deliver(MEDIA_DATA_TALK_ENDED, nullptr, 0); break;
    case kFrameAudioDataShort: {
      if (!Holds(command, n, 8)) break;
      const DWORD timeLow = Le32At(d, n, 0);
      const DWORD timeHigh = Le32At(d, n, 4);
      UpdateFrameStats(secondOfDay, timeLow, timeHigh);
      // This form has two time words and no length, so the missing head is built here: 168 bytes
      // hold 160 of voice and become a record of 172.
      const std::size_t voice = n - 8;
      scratch_.resize(sizeof(MediaAudioData) + voice);
      const MediaAudioData head{static_cast<std::uint32_t>(voice), timeLow, timeHigh};
      std::memcpy(scratch_.data(), &head, sizeof head);
      if (voice > 0) std::memcpy(scratch_.data() + sizeof head, d + 8, voice);
      DebugTrace("CMediaParseRxv::ParseAudioDataEx length:%d", static_cast<int>(voice));
      Deliver(MEDIA_DATA_AUDIO_DATA, scratch_.data(), scratch_.size(), timeLow, timeHigh);
      break;
    }
    case 0x6501: ParseUploadResult(d, n); break;
    case 0x6701: ParsePlaybackHead(d, n); break;
    case 0x6702:
    case 0x6703:
    case 0x6704:
    case 0x6705: ParsePlaybackFrame(command, d, n); break;
    case kFrameVodFinish: Deliver(MEDIA_DATA_PLAYBACK_FINISHED, nullptr, 0); break;
    case 0x6801: ParseAlarm(d, n); break;
    default: break;
  }
}

// A chunk: its four-character tag, the data length, the time, the data. A tag of no known kind is
// dropped rather than taken for a stream head.
void CMediaParseRxv::ParseLiveChunk(DWORD secondOfDay, const BYTE* d, std::size_t n) {
  if (!Holds(0x6001, n, 16)) return;
  const DWORD m = Le32At(d, n, 4);
  // The Holds call above makes n - 16 safe from wrapping.
  if (m > n - 16) {
    DebugTrace("CMediaParseRxv::DispatchFrame chunk of %u bytes in %zu: dropped", m, n);
    return;
  }
  int type = -1;
  // Tags look like "00dc", and the second character picks the record type.
  if ((d[0] & 0xF0) == '0' && d[2] == 'd' && d[3] == 'c') {
    switch (d[1]) {
      case '0': type = MEDIA_DATA_VIDEO_KEY; break;
      case '1': type = MEDIA_DATA_VIDEO_PREDICTED; break;
      case '2': type = MEDIA_DATA_AUDIO_FRAME; break;
      case '9': type = MEDIA_DATA_OTHER_FRAME; break;
      default: break;
    }
  }
  if (type < 0) {
    DebugTrace("CMediaParseRxv::DispatchFrame chunk tag %02X%02X%02X%02X dropped", d[0], d[1], d[2], d[3]);
    return;
  }
  const DWORD timeLow = Le32At(d, n, 8);
  const DWORD timeHigh = Le32At(d, n, 12);
  // A placeholder for devices that sent no head of their own; it does nothing once a head has gone
  // out. It comes after the tag test, so a dropped chunk triggers none.
  SendStreamHead(0);
  UpdateFrameStats(secondOfDay, timeLow, timeHigh);
  Deliver(type, d + 16, m, timeLow, timeHigh);
}

void CMediaParseRxv::ParseLiveFrame(WORD command, DWORD secondOfDay, const BYTE* d, std::size_t n) {
  if (!Holds(command, n, 8)) return;
  const DWORD timeLow = Le32At(d, n, 0);
  const DWORD timeHigh = Le32At(d, n, 4);
  SendStreamHead(0);
  UpdateFrameStats(secondOfDay, timeLow, timeHigh);
  // Only 0x6011, the key frame, is ever scrambled, and only when the last stream head said so.
  const bool scrambled = command == 0x6011 && Le32At(streamHead_, sizeof streamHead_, kStreamScrambleAt) == kScrambled;
  // The four commands map to consecutive record types, so those constants must keep the order of
  // the commands.
  DeliverFrame(MEDIA_DATA_VIDEO_KEY + (command - 0x6011), d + 8, n - 8, timeLow, timeHigh, 0, scrambled);
}

void CMediaParseRxv::ParseStreamHead(const BYTE* d, std::size_t n) {
  // Cleared first, so a shorter head leaves zeros behind it and nothing of the previous head.
  std::memset(streamHead_, 0, sizeof streamHead_);
  std::memcpy(streamHead_, d, std::min(n, sizeof streamHead_));
  BYTE head[sizeof(MediaStreamHead)] = {};
  std::memcpy(head, d, std::min(n, sizeof head));
  // The session receives unscrambled frames, so its copy of the head must not announce scrambling.
  // streamHead_ keeps the original word for ParseLiveFrame.
  if (Le32At(head, sizeof head, kStreamScrambleAt) == kScrambled) PutLe32(head + kStreamScrambleAt, 0);
  Deliver(MEDIA_DATA_STREAM_HEAD, head, sizeof head);
  MarkStreamHeadSent();
}

void CMediaParseRxv::ParseRecSearch(const BYTE* d, std::size_t n) {
  if (!Holds(0x6101, n, kSearchRecord)) return;
  ByteReader r(d, n);
  const int year = r.U8();
  const int month = r.U8();
  const int day = r.U8();
  const int hour = r.U8();
  const int minute = r.U8();
  const int second = r.U8();
  const int recordType = r.U8();
  const int channel = r.U8();
  const DWORD duration = r.Le32();
  const DWORD size = r.Le32();
  // One byte longer than the field and zeroed, because a name that fills all 244 bytes has no
  // terminator of its own.
  char rawName[kSearchName + 1] = {};
  r.Bytes(rawName, kSearchName);
  const auto flagA = static_cast<std::int8_t>(r.U8());
  const auto flagB = static_cast<std::int8_t>(r.U8());
  const BYTE passed = r.U8();
  r.Skip(1);
  const DWORD value264 = r.Le32();
  const DWORD value268 = r.Le32();
  const std::string_view name(rawName, strnlen(rawName, kSearchName));
  DebugTrace("CMediaParseRxv::ParseRecSearch %02d-%02d-%02d %d,%s time:%d, type:%d", year, month, day,
             static_cast<int>(size), rawName, static_cast<int>(duration), recordType);
  // An entry with neither size nor duration goes up as a record without data.
  if (size == 0 && duration == 0) {
    Deliver(MEDIA_DATA_SEARCH_RECORD, nullptr, 0);
    return;
  }
  MediaSearchRecord record{};
  const std::size_t kept = std::min(name.size(), kSearchNameChars);
  std::memcpy(record.fileName, name.data(), kept);
  record.start = static_cast<std::uint32_t>(hour * 3600 + minute * 60 + second);
  // Not wrapped at midnight: a start of 86000 with a duration of 600 ends at 86600.
  record.end = record.start + duration;
  record.channel = static_cast<std::uint32_t>(channel);
  record.fileSize = size;
  record.deviceByte = passed;
  record.deviceWord = value268;
  // Channel 12 with a zero value is stored as 12, while channels 5 and 98 keep the 0.
  record.word = value264 == 0 && channel > 11 && channel != 98 ? static_cast<std::uint32_t>(channel) : value264;
  record.month = static_cast<std::uint8_t>(month);
  record.day = static_cast<std::uint8_t>(day);

  int yearByte = year;
  // The name is consulted for the year only when both signed flags are below 1; otherwise the
  // device's year byte stands.
  const std::string_view yearPart = flagA < 1 && flagB < 1 ? RXV_NameYearPart(name) : std::string_view();
  if (!yearPart.empty()) {
    int value = 0;
    for (std::size_t i = 1; i <= 4 && CharAt(yearPart, i) >= '0' && CharAt(yearPart, i) <= '9'; ++i)
      value = value * 10 + (yearPart[i] - '0');
    // Keeps the years since 2000 in one byte: 2024 + 48 = 2072, and 2072 & 0xFF = 24. The year
    // 1999 gives 255, which the limit of 50 below turns into 0.
    yearByte = (value + 48) & 0xFF;
  }
  record.year = static_cast<std::uint8_t>(yearByte > 50 ? 0 : yearByte);
  // The type is read from the name when flagB is below 1 and the name has the device's form;
  // otherwise the device's own type is used.
  record.recordType = flagB < 1 && !RXV_NameAfterPath(name).empty()
                          ? static_cast<std::uint32_t>(RXV_IsAlarmFileName(name))
                          : static_cast<std::uint32_t>(recordType);
  // Only the record's copy changes; the tests above read the raw name.
  std::replace(record.fileName, record.fileName + kept, '\\', '/');
  Deliver(MEDIA_DATA_SEARCH_RECORD, reinterpret_cast<const BYTE*>(&record), sizeof record);
}

// A block that cannot be written whole, or that begins past the bytes written so far, would leave a
// hole in a file whose transfer still ends as complete: the transfer fails instead. Bytes after a
// block's own length are not file data.
void CMediaParseRxv::ParseFileData(WORD sequence, const BYTE* d, std::size_t n) {
  const DWORD offset = Le32At(d, n, 0);
  const DWORD k = Le32At(d, n, 4);
  // The size is tested first, so n - 8 is not evaluated for a block too short for its two words.
  if (n < 8 || k > n - 8) {
    log_->WriteLog(1, "CMediaParseRxv::ParseFileData block of %zu bytes announces %u: transfer failed", n, k);
    Fault();
    return;
  }
  // The first block may begin anywhere. Once the end stands at 1000, a block at 1000 or at 500 is
  // taken and one at 1200 faults.
  if (fileBegun_ && offset > fileEnd_) {
    log_->WriteLog(1, "CMediaParseRxv::ParseFileData block at %u after %llu bytes: transfer failed", offset,
                   static_cast<unsigned long long>(fileEnd_));
    Fault();
    return;
  }
  // Added in 64 bits, since an offset near 4 GiB plus the block length would wrap in 32.
  const std::uint64_t end = std::uint64_t{offset} + k;
  // The maximum keeps a repeated earlier block from moving the end back, which would make the next
  // block look like a gap.
  fileEnd_ = fileBegun_ ? std::max(fileEnd_, end) : end;
  fileBegun_ = true;
  // SendKeepAlive reports this number back to the device.
  fileSequence_ = sequence;
  // The offset travels in the place of the low time word.
  Deliver(MEDIA_DATA_FILE, d + 8, k, offset, 0);
}

void CMediaParseRxv::ParsePlaybackHead(const BYTE* d, std::size_t n) {
  std::memset(playbackHead_, 0, sizeof playbackHead_);
  std::memcpy(playbackHead_, d, std::min(n, sizeof playbackHead_));
  // As with the stream head, the session's copy has the word cleared while playbackHead_ keeps it
  // for ParsePlaybackFrame.
  if (Le32At(d, n, kPlaybackScrambleAt) == kScrambled) {
    scratch_.assign(d, d + n);
    PutLe32(scratch_.data() + kPlaybackScrambleAt, 0);
    Deliver(MEDIA_DATA_PLAYBACK_HEAD, scratch_.data(), n);
  } else {
    Deliver(MEDIA_DATA_PLAYBACK_HEAD, d, n);
  }
}

void CMediaParseRxv::ParsePlaybackFrame(WORD command, const BYTE* d, std::size_t n) {
  // Two time words and one extra word precede the frame data.
  if (!Holds(command, n, 12)) return;
  const bool scrambled =
      command == 0x6702 && Le32At(playbackHead_, sizeof playbackHead_, kPlaybackScrambleAt) == kScrambled;
  // The record types from MEDIA_DATA_PLAYBACK_KEY on must follow the order of commands 0x6702 to
  // 0x6705.
  DeliverFrame(MEDIA_DATA_PLAYBACK_KEY + (command - 0x6702), d + 12, n - 12, Le32At(d, n, 0), Le32At(d, n, 4),
               static_cast<int>(Le32At(d, n, 8)), scrambled);
}

void CMediaParseRxv::ParseAlarm(const BYTE* d, std::size_t n) {
  if (!Holds(0x6801, n, 24)) return;
  ByteReader r(d, n);
  DevAlarmRecord alarm{};
  // Two 16-bit values come first, each followed by two skipped bytes; the rest is read as 32-bit
  // parameters.
  alarm.alarmType = static_cast<std::int16_t>(r.Le16());
  r.Skip(2);
  alarm.subValue = r.Le16();
  r.Skip(2);
  for (std::int32_t& p : alarm.param) p = static_cast<std::int32_t>(r.Le32());
  Deliver(MEDIA_DATA_ALARM, reinterpret_cast<const BYTE*>(&alarm), sizeof alarm);
}

// The device answers the whole upload: the connection is closed first, then the result goes up.
void CMediaParseRxv::ParseUploadResult(const BYTE* d, std::size_t n) {
  if (!Holds(0x6501, n, 4)) return;
  ByteReader r(d, n);
  const int done = r.Le16();
  const int code = DeviceResultCode(r.Le16());
  ProcClose();
  // There is no data: `done` travels as the length and the mapped code as the low time word.
  Connection()->OnMediaData(MEDIA_DATA_UPLOAD_RESULT, nullptr, done, static_cast<DWORD>(code), 0, 0);
}

// Frame data shorter than the start code and the word is left as it is.
void CMediaParseRxv::DeliverFrame(int type, const BYTE* data, std::size_t n, DWORD timeLow, DWORD timeHigh, int extra,
                                  bool scrambled) {
  if (!scrambled || n < kStartCode + 4) {
    Deliver(type, data, n, timeLow, timeHigh, extra);
    return;
  }
  // The received bytes are read-only, so the change is made in a copy that the next use of
  // scratch_ overwrites.
  scratch_.assign(data, data + n);
  // Only the four bytes after the start code are changed: with a mask of 0x000000FF, 0x12345678
  // becomes 0x12345687.
  PutLe32(scratch_.data() + kStartCode, Le32At(data, n, kStartCode) ^ scrambleMask_);
  Deliver(type, scratch_.data(), n, timeLow, timeHigh, extra);
}

void CMediaParseRxv::UpdateFrameStats(DWORD secondOfDay, DWORD timeLow, DWORD timeHigh) {
  // Two zero time words mean that no first frame is recorded yet, so a frame with time 0/0 leaves
  // the place open for the next one.
  if (firstStats_[1].load() == 0 && firstStats_[2].load() == 0) {
    firstStats_[0] = secondOfDay;
    firstStats_[1] = timeLow;
    firstStats_[2] = timeHigh;
  }
  lastStats_[0] = secondOfDay;
  lastStats_[1] = timeLow;
  lastStats_[2] = timeHigh;
}

// ---- Sending ----

int CMediaParseRxv::MaxSendMedia(int type) const {
  const int room = TARNEL_BUFFER_SIZE - wrapSpare_ - static_cast<int>(FrameOverhead());
  // The short form carries the voice behind the two time words, not the 12-byte record head.
  if (type == MEDIA_DATA_AUDIO_DATA && shortForm_) return room + static_cast<int>(sizeof(MediaAudioData)) - 8;
  return room;
}

int CMediaParseRxv::BuildFrame(BYTE* buffer, int capacity, int payloadLength, WORD command) {
  // The payload must already lie at PayloadOffset, since the builder gets only its length. Just
  // the long form consumes a sequence number.
  if (shortForm_) return RXV_MakeAtHead(buffer, capacity, payloadLength, command);
  return RXV_BuildMediaPacket(buffer, capacity, payloadLength, command, ++frameSequence_);
}

void CMediaParseRxv::SendCommand(WORD command, const BYTE* payload, int length) {
  const auto offset = static_cast<int>(PayloadOffset());
  // Tested before a buffer is taken, so a refusal here has nothing to free.
  if (length < 0 || length > TARNEL_BUFFER_SIZE - wrapSpare_ - static_cast<int>(FrameOverhead())) {
    DebugTrace("CMediaParseRxv::BuildFrame 0x%04X of %d bytes does not fit a buffer", command, length);
    return;
  }
  NetIOBuffer buffer{};
  if (TARNEL_GetNetIOBuffer(&buffer) != 0) return;
  auto* bytes = reinterpret_cast<BYTE*>(buffer.data);
  // Copied before BuildFrame, which completes the frame around it.
  if (length > 0) std::memcpy(bytes + offset, payload, static_cast<std::size_t>(length));
  const int n = BuildFrame(bytes, buffer.capacity, length, command);
  if (n <= 0) {
    // Still owned here, because only SendIOBuffer passes the buffer on.
    TARNEL_FreeNetIOBuffer(&buffer);
    return;
  }
  buffer.length = static_cast<std::uint16_t>(n);
  SendIOBuffer(&buffer);
}

int CMediaParseRxv::SendIOBuffer(NetIOBuffer* buffer) { return Connection()->SendIOBuffer(buffer); }

int CMediaParseRxv::SendBuffer(const BYTE* bytes, int count) {
  for (int at = 0; at < count;) {
    NetIOBuffer buffer{};
    if (TARNEL_GetNetIOBuffer(&buffer) != 0) break;
    // The frame is cut without regard to its content: with a capacity of 4096, 10000 bytes go as
    // 4096, 4096 and 1808. The pieces must leave in order, since only the first holds the marker.
    const int piece = std::min<int>(count - at, buffer.capacity);
    std::memcpy(buffer.data, bytes + at, static_cast<std::size_t>(piece));
    buffer.length = static_cast<std::uint16_t>(piece);
    SendIOBuffer(&buffer);
    at += piece;
  }
  return 1;
}

void CMediaParseRxv::RequireIFrame() { SendCommand(kFrameRequireIFrame); }

void CMediaParseRxv::RequireAudio() {
  BYTE one[4];
  PutLe32(one, 1);
  SendCommand(kFrameRequireAudio, one, 4);
}

void CMediaParseRxv::ChangeStream(int stream) {
  BYTE value[4];
  PutLe32(value, static_cast<DWORD>(stream));
  SendCommand(kFrameChangeStream, value, 4);
}

void CMediaParseRxv::SendHeartbeat(int flag) {
  // SendKeepAlive shares this period, so sending either one delays both.
  if (!HeartbeatDue()) return;
  BYTE stats[24];
  for (int i = 0; i < 3; ++i) {
    // The first frame's three values fill bytes 0 to 11 and the last frame's fill bytes 12 to 23.
    PutLe32(stats + 4 * i, firstStats_[i].load());
    PutLe32(stats + 12 + 4 * i, lastStats_[i].load());
  }
  SendCommand(flag != 0 ? kFrameHeartbeatTalk : kFrameHeartbeat, stats, sizeof stats);
  // The next report starts from the last frame of this one, so consecutive reports join up.
  for (int i = 0; i < 3; ++i) firstStats_[i] = lastStats_[i].load();
}

void CMediaParseRxv::SendKeepAlive() {
  if (!HeartbeatDue()) return;
  const WORD sequence = fileSequence_.load();
  // The sequence of the last file block, low byte first, followed by two zero bytes.
  const BYTE payload[4] = {static_cast<BYTE>(sequence), static_cast<BYTE>(sequence >> 8), 0, 0};
  SendCommand(kFrameKeepAlive, payload, 4);
}

void CMediaParseRxv::SendMedia(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh) {
  if (data == nullptr || length <= 0) return;
  if (type == MEDIA_DATA_AUDIO_HEAD) {
    SendCommand(kFrameAudioHead, data, length);
  } else if (type == MEDIA_DATA_AUDIO_DATA) {
    if (length > MaxSendMedia(type)) {
      DebugTrace("CMediaParseRxv::SendMedia voice of %d bytes does not fit a frame", length);
      return;
    }
    if (!shortForm_) {
      // The record already holds its length and times, so the long form sends it as it is and
      // ignores the time arguments.
      SendCommand(kFrameAudioData, data, length);
      return;
    }
    if (length < static_cast<int>(sizeof(MediaAudioData))) return;
    // The 12-byte head gives way to the two time words: a record of 172 bytes holds 160 of voice
    // and goes out as 168.
    const int voice = length - static_cast<int>(sizeof(MediaAudioData));
    // Built apart from scratch_: the session's tick sends while the connection's thread may be handing
    // the device's voice, built there, to the application.
    std::vector<BYTE> record(8 + static_cast<std::size_t>(voice));
    PutLe32(record.data(), timeLow);
    PutLe32(record.data() + 4, timeHigh);
    if (voice > 0) std::memcpy(record.data() + 8, data + sizeof(MediaAudioData), static_cast<std::size_t>(voice));
    SendCommand(kFrameAudioDataShort, record.data(), static_cast<int>(record.size()));
  }
}

// Prepared in a buffer of its own with room in front (the ciphered form writes its head there), and
// sent in pieces.
void CMediaParseRxv::SendFileData(const BYTE* data, int length, DWORD value) {
  if (length < 0 || (data == nullptr && length > 0)) return;
  // The eight bytes are the value and the length, the same layout that ParseFileData reads.
  const std::size_t frame = FrameOverhead() + 8 + static_cast<std::size_t>(length);
  // Twice the need is reserved, rounded down to a multiple of four: a frame of 1001 bytes gets
  // 2000 behind the spare. As a frame has at least eight bytes, the rounding never falls below it.
  if (fileSend_.size() < kFileSpare + frame) fileSend_.resize(kFileSpare + ((2 * frame) & ~std::size_t{3}));
  BYTE* out = fileSend_.data() + kFileSpare;
  BYTE* payload = out + PayloadOffset();
  PutLe32(payload, value);
  PutLe32(payload + 4, static_cast<DWORD>(length));
  if (length > 0) std::memcpy(payload + 8, data, static_cast<std::size_t>(length));
  // The capacity leaves out the spare bytes, because `out` begins behind them.
  const int n = BuildFrame(out, static_cast<int>(fileSend_.size() - kFileSpare), length + 8, kFrameFileData);
  if (n > 0) SendBuffer(out, n);
}

void CMediaParseRxv::PlaybackCtrl(int command, DWORD parameter) {
  BYTE payload[8];
  PutLe32(payload, static_cast<DWORD>(command));
  PutLe32(payload + 4, parameter);
  SendCommand(kFramePlaybackCtrl, payload, 8);
}

void CMediaParseRxv::SendVodFinish() { SendCommand(kFrameVodFinish); }

// ParseUploadResult also sends this, before it reports the result.
void CMediaParseRxv::ProcClose() { SendCommand(kFrameClose); }

int CMediaParseRxv::MakeRealPlayRequest(NetIOBuffer* out, int channel, int stream, const char* guid) {
  if (out == nullptr) return 0;
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  char params[64];
  // Channel 2 and stream 1 give ",,1,2,1,0,,0". Even the longest two integers stay well within the
  // 64 characters, so n is the full length of the text.
  const int n = std::snprintf(params, sizeof params, ",%s,%d,%d,%d,%d,%s,%d", "", 1, channel, stream, 0, "", 0);
  return RXV_BuildCommand(reinterpret_cast<BYTE*>(out->data), out->capacity, 0, 508, guid != nullptr ? guid : "", "",
                          reinterpret_cast<const BYTE*>(params), n, now);
}

int CMediaParseRxv::MakeMediaRequest(NetIOBuffer* out, const char* guid) {
  if (out == nullptr) return 0;
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  // Built like the live request but with command 530 and no parameters; a null guid is sent as an
  // empty one.
  return RXV_BuildCommand(reinterpret_cast<BYTE*>(out->data), out->capacity, 0, 530, guid != nullptr ? guid : "", "",
                          nullptr, 0, now);
}
