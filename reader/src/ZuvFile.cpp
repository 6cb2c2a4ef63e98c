/*
 * Reads one recorder AVI file and hands out its video, sound and information chunks as timed
 * frames. Opening loads the index, fills the file information, compares the password and works out
 * the sound format; each later read takes a chunk from the media reader and completes it according
 * to its kind. The index's videoPos and the reader's byte position belong together, so the seeks
 * to video set both. currentUs_ carries the time of the latest picture or seek on to the
 * information frames behind it. Public calls hold lock_ and call each other, so the lock has to
 * admit its own thread again.
 */
#include "ZuvFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "RecSearch.h"
#include "base/Trace.h"
#include "compat/Format.h"
#include "compat/Trace.h"

namespace reader {
namespace {

// Compared with the second sound header word. When it matches, the third header word is the block
// size and the format words describe PCM.
constexpr std::uint32_t kExportAudioMark = 0x15679832u;
constexpr std::size_t kCipherFrom = 24;
// With kCipherFrom this covers bytes 24 to 279 of a key frame. The bytes in front stay readable,
// so the unit types at offsets 4 and 10 can be tested before deciphering.
constexpr std::size_t kCipherBytes = 256;
// Four bytes of start code, the header byte 9 and one byte of content.
constexpr std::size_t kDelimiterBytes = 6;

std::int16_t ClampInt16(double v) {
  if (!(v == v)) return 0;  // NaN
  // The limits are applied before the cast because converting a double outside the target's range
  // is undefined. 40000 becomes 32767.
  v = std::clamp(v, double(std::numeric_limits<std::int16_t>::min()), double(std::numeric_limits<std::int16_t>::max()));
  return std::int16_t(v);  // truncates toward zero
}

// The sound's sample size as its own format states it. The format's third word is the byte rate, which
// tells the size only when the format is too short to carry it.
int SampleBits(int stated, unsigned channels, std::uint32_t rate, std::uint32_t bytesPerSecond) {
  if (stated != 0) return stated;
  // 16000 bytes per second at 8000 Hz with one channel gives 16000 / 8000 / 1 * 8 = 16 bits. A
  // zero rate or channel count would divide by zero, so 16 is assumed there.
  return rate && channels ? int(bytesPerSecond / rate / channels * 8) : 16;
}

// The length must exceed the delimiter, so cutting it off leaves at least one byte of payload.
bool StartsWithDelimiter(const std::uint8_t* p, std::size_t n) {
  return n > kDelimiterBytes && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 9;
}

// Index of the unit header behind the first start code at or after `from`; `n` when there is none.
std::size_t NextUnit(const std::uint8_t* p, std::size_t n, std::size_t from) {
  for (std::size_t i = from; i + 3 < n; ++i) {
    if (p[i] == 0 && p[i + 1] == 0) {
      if (p[i + 2] == 1) return i + 3;
      // With the start code at the very end, i + 4 equals n, which callers treat the same as
      // finding none.
      if (p[i + 2] == 0 && p[i + 3] == 1) return i + 4;
    }
  }
  return n;
}

}  // namespace

// ---- Payload inspection ---------------------------------------------------------------------------

int NalTypeAt(const std::uint8_t* data, std::size_t length, std::size_t at) {
  return at < length ? data[at] & 0x1F : -1;
}

bool PayloadIsKeyFrame(const std::uint8_t* data, std::size_t length, int videoCodec) {
  // Only the units that open a frame count; a delimiter in front is skipped.
  constexpr std::size_t kLook = 64;
  // Only the first 64 bytes are searched, so a start code beyond them is not seen and the frame
  // counts as no key frame.
  const std::size_t n = std::min(length, kLook);
  std::size_t at = NextUnit(data, n, 0);
  if (at >= n) return false;
  if (videoCodec == BRINN_VIDEO_H265) {
    // H.265 keeps the unit type in bits 1 to 6 of the header byte: 0x40 gives 32, a parameter set.
    int type = (data[at] >> 1) & 0x3F;
    if (type == 35) {
      at = NextUnit(data, n, at + 1);
      if (at >= n) return false;
      type = (data[at] >> 1) & 0x3F;
    }
    // 16 to 23 are the random access pictures. 32 is the video parameter set, which is sent in
    // front of such a picture.
    return (type >= 16 && type <= 23) || type == 32;
  }
  int type = data[at] & 0x1F;
  if (type == 9) {
    at = NextUnit(data, n, at + 1);
    if (at >= n) return false;
    type = data[at] & 0x1F;
  }
  // 5 is a slice of an IDR picture, 7 the sequence parameter set that precedes one.
  return type == 5 || type == 7;
}

// ---- Information frames ---------------------------------------------------------------------------

double NmeaToDegrees(std::string_view text) {
  char buf[32];
  // The view need not end in a zero, so at most 31 characters are copied and terminated for the
  // conversion.
  const std::size_t n = std::min(text.size(), sizeof buf - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  const double v = compat::CStrToD(buf);
  // A value no receiver writes would overflow the integer part.
  if (!std::isfinite(v) || std::fabs(v) >= 1e12) return 0;
  const auto a = static_cast<std::int64_t>(v);
  // For 11404.5 the integer part is 11404: 114 degrees, 4 / 60 for the whole minutes and 0.5 / 60
  // for their fraction, together 114.075.
  return double(a / 100) + double(a % 100) / 60.0 + (v - double(a)) / 60.0;
}

// The form is recognised by structure alone: a little-endian flag word, two zero bytes and a
// length that fits the flags exactly. Text starting with "$GPRMC" fails at once because its third
// byte is not zero.
bool IsBinaryInfoFrame(const std::uint8_t* data, std::size_t length) {
  if (length < 4 || data[2] != 0 || data[3] != 0) return false;
  const unsigned flags = unsigned(data[0]) | unsigned(data[1]) << 8;
  // A flag outside the three known parts has no size to add, so the length could not be verified.
  if (flags & ~7u) return false;
  const std::size_t want = 4 + ((flags & INFO_FRAME_HAS_GPS) ? sizeof(_tagBRINNGPSInfo_S) : 0) +
                           ((flags & INFO_FRAME_HAS_SENSOR) ? INFO_FRAME_SENSOR_SAMPLES * sizeof(SensorSample) : 0) +
                           ((flags & INFO_FRAME_HAS_STATUS) ? sizeof(TerminalStatus) : 0);
  return length == want;
}

namespace {

constexpr std::size_t kRmcFields = 11;
// Buffers for one field are kFieldChars + 1 bytes long, which leaves room for the closing zero.
constexpr std::size_t kFieldChars = 15;

// Splits an RMC sentence into its first eleven fields; false when a comma is missing.
bool SplitRmc(std::string_view text, std::string_view fields[kRmcFields]) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < kRmcFields; ++i) {
    std::size_t comma = text.find(',', from);
    if (comma == std::string_view::npos) {
      // Only the eleventh field may end with the text instead of a comma.
      if (i + 1 < kRmcFields) return false;
      comma = text.size();
    }
    // A long field is cut to 15 characters, but the search goes on behind its comma, so the later
    // fields keep their numbers.
    fields[i] = text.substr(from, std::min(comma - from, kFieldChars));
    from = comma + 1;
  }
  return true;
}

// Takes a field from SplitRmc, whose cut to 15 characters is what makes the copy fit. An empty
// field gives 0, and "84.4" gives 84 because the conversion stops at the point.
std::int16_t FieldToInt16(std::string_view field) {
  char buf[kFieldChars + 1];
  std::memcpy(buf, field.data(), field.size());
  buf[field.size()] = 0;
  return ClampInt16(double(std::strtol(buf, nullptr, 10)));
}

// Fills the output only after the sentence type, the field count and the status have passed; on
// false it is left untouched.
bool ParseRmc(std::string_view text, _tagBRINNGPSInfo_S* gps) {
  if (text.size() < 6) return false;
  const std::string_view id = text.substr(0, 6);
  if (id != "$GPRMC" && id != "$GNRMC" && id != "$BDRMC") return false;
  std::string_view f[kRmcFields];
  if (!SplitRmc(text, f)) return false;
  if (compat::TraceEnabled()) DebugTrace("%.*s", int(f[3].size()), f[3].data());
  // Status A means that the receiver has a valid fix. Sentences without one yield no GPS part.
  if (f[2].empty() || f[2][0] != 'A') return false;
  *gps = {};
  gps->valid = 1;
  gps->longitude = NmeaToDegrees(f[5]);
  // Anything but E, an empty field included, counts as west and makes the longitude negative.
  // Latitude does the same with N.
  if (f[6].empty() || f[6][0] != 'E') gps->longitude = -gps->longitude;
  gps->latitude = NmeaToDegrees(f[3]);
  if (f[4].empty() || f[4][0] != 'N') gps->latitude = -gps->latitude;
  gps->course = FieldToInt16(f[8]);
  gps->speedUnit = BRINN_SPEED_KMH;
  char knots[kFieldChars + 1];
  std::memcpy(knots, f[7].data(), f[7].size());
  knots[f[7].size()] = 0;
  // Knots become hundredths of km/h: 10 knots give 1851.949, stored as 1851. From about 177 knots
  // on the result stays at 32767.
  gps->speed = ClampInt16(compat::CStrToD(knots) * 1.851949 * 100);
  return true;
}

}  // namespace

// Accepts both payload forms. A binary frame is copied as it is; text is converted part by part,
// and the flags record which parts were found. Text with neither part still gives a valid frame of
// 4 bytes.
std::uint32_t BuildInfoFrame(const std::uint8_t* text, std::size_t length, InfoFrame* out) {
  if (IsBinaryInfoFrame(text, length)) {
    std::memcpy(out, text, length);
    return std::uint32_t(length);
  }
  out->flags = 0;
  out->reserved = 0;
  std::size_t at = 0;
  // The sentence ends at the first zero: the sensor block follows it in the same text.
  const auto* chars = reinterpret_cast<const char*>(text);
  const std::string_view sentence(chars, std::find(chars, chars + length, '\0') - chars);
  _tagBRINNGPSInfo_S gps;
  if (length >= 2 && ParseRmc(sentence, &gps)) {
    out->flags |= INFO_FRAME_HAS_GPS;
    // Parts are packed without gaps. When there is no GPS part, the sensor samples start at the
    // beginning of parts.
    std::memcpy(out->parts, &gps, sizeof gps);
    at += sizeof gps;
  }
  // Offsets are fixed within the text payload: sample i starts at 266 + 16 * i, so sample 2 is at
  // 298. A text shorter than 417 bytes gets no sensor part.
  constexpr std::size_t kSensorFrom = 266, kSensorStride = 16, kSensorText = 417;
  if (length >= kSensorText) {
    out->flags |= INFO_FRAME_HAS_SENSOR;
    for (int i = 0; i < INFO_FRAME_SENSOR_SAMPLES; ++i) {
      const std::uint8_t* p = text + kSensorFrom + kSensorStride * std::size_t(i);
      SensorSample s{};
      // Low byte first. The cast restores the sign: FF FF is 65535 as int and -1 as the sample.
      s.x = std::int16_t(p[0] | p[1] << 8);
      s.y = std::int16_t(p[2] | p[3] << 8);
      s.z = std::int16_t(p[4] | p[5] << 8);
      s.divisor = 1024;
      std::memcpy(out->parts + at, &s, sizeof s);
      at += sizeof s;
    }
  }
  // The 4 bytes are the flags and the reserved word in front of the parts.
  return std::uint32_t(4 + at);
}

// ---- CRecFile ------------------------------------------------------------------------------------

CRecFile::CRecFile() {
  // These defaults hold until a file is opened. The sound values also stay when DetectAudioFormat
  // cannot read a first chunk.
  info_.frameRate = 25;
  SetPcm(1, 8000, 16);
  blockBytes_ = 4096;
  audioCodec_ = 5;
  codecParam_ = 3;
}

// Has to run after every direct change to the channels, rate or sample size. One channel of 16
// bits at 8000 Hz gives a block of 2 bytes and 16000 bytes per second.
void CRecFile::Recompute() {
  wave_.nBlockAlign = WORD(unsigned(wave_.nChannels) * wave_.wBitsPerSample / 8);
  wave_.nAvgBytesPerSec = DWORD(wave_.nBlockAlign) * wave_.nSamplesPerSec;
  wave_.cbSize = 0;
}

void CRecFile::SetPcm(int channels, int rate, int bits) {
  wave_.wFormatTag = WAVE_FORMAT_PCM;
  wave_.nChannels = WORD(channels);
  wave_.nSamplesPerSec = DWORD(rate);
  wave_.wBitsPerSample = WORD(bits);
  Recompute();
}

int CRecFile::SetAudioFormat(int codec, int channels, int rate, int bits) {
  // Any other sample size falls back to 8000 Hz mono and reports 1, leaving the codec and block
  // size as they were.
  if (bits != 8 && bits != 16) {
    SetPcm(1, 8000, 16);
    return 1;
  }
  SetPcm(channels, rate, bits);
  audioCodec_ = codec;
  blockBytes_ = codec == 4 ? 8192 : 1280;
  return 0;
}

int CRecFile::GetVideoCodec(int* out) {
  if (out) *out = info_.videoCodec;
  return 0;
}

// Each output is optional; a null pointer skips that value.
int CRecFile::GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* codec,
                            std::int32_t* param) const {
  if (format) *format = wave_;
  if (blockBytes) *blockBytes = blockBytes_;
  if (codec) *codec = audioCodec_;
  if (param) *param = codecParam_;
  return 0;
}

int CRecFile::GetTerminalInfo(TerminalInfo* out) const {
  *out = terminalValid_ ? terminal_ : TerminalInfo{};
  // The output is written in either case, so a caller must look at the result to tell real data
  // from an empty structure.
  return terminalValid_ ? 0 : 1;
}

int CRecFile::GetIoName(IoNameInfo* out) const {
  *out = ioNameValid_ ? ioName_ : IoNameInfo{};
  return ioNameValid_ ? 0 : 1;
}

// ---- CFileAviZuv ---------------------------------------------------------------------------------

CFileAviZuv::CFileAviZuv(const DesKey& fieldKey)
    : fieldKey_(fieldKey) {}

CFileAviZuv::~CFileAviZuv() { Close(); }

// Opens in dependent steps: index, media reader, file information, password, sound format. A
// failing step closes what was opened before it, so index_ is null and later reads and seeks
// return BRINN_FAILED.
int CFileAviZuv::Open(const char* path, int channel, const PasswordEntry* list, int count, int checkFlag) {
  Close();
  if (!path) return BRINN_FAILED;
  path_ = path;
  index_ = AviIndex_Open(path_, fieldKey_);
  if (!index_) return BRINN_FAILED;
  movi_ = std::make_unique<MoviReader>();
  if (MoviReader_Open(path_, *index_, movi_.get()) != 0) {
    Close();
    return BRINN_FAILED;
  }
  std::uint8_t header[kRecordHeaderSize];
  std::uint8_t block[kRecordInfoSize];
  AviIndex_GetRecordInfo(*index_, header, block);

  const std::int64_t start = index_->StartSeconds(), stop = index_->StopSeconds();
  info_ = {};
  // RecFileTime gets the path alone; without a result from it the index's start is used. Frame
  // times rest on the index's start and stop in both cases.
  if (!RecFileTime(path_, &info_.start)) compat::UnixToUtc(start, &info_.start);
  info_.recordKind = header[3];
  info_.channel = channel;
  info_.startUs = start * 1000000;
  info_.stopUs = stop * 1000000;
  // An int32 holds about 24.8 days of milliseconds; longer recordings report that limit.
  info_.lengthMs = std::int32_t(std::min<std::int64_t>((info_.stopUs - info_.startUs) / 1000, INT32_MAX));
  int rate = 0;
  // A rate below 7 is not accepted, and header byte 6 then decides between 25 and 30.
  if (RecFrameRate(path_, &rate) && rate >= 7) {
    info_.frameRate = std::uint8_t(rate);
  } else {
    info_.frameRate = header[6] == 1 ? 25 : 30;
  }
  info_.videoCodec = std::uint8_t(AviIndex_GetVideoCodec(*index_));
  currentUs_ = info_.startUs;

  encrypted_ = EncryptionNibble(header) != 0;
  // Bytes 1 to 8 of the information block are both the password to compare and the key for the key
  // frames.
  std::memcpy(frameKey_.data(), block + 1, frameKey_.size());
  if (encrypted_ && checkFlag != 0) {
    bool matched = false;
    // With a null or empty list nothing can match, so an encrypted file then returns
    // BRINN_PASSWORD.
    for (int i = 0; list && i < count && !matched; ++i) {
      matched = std::memcmp(list[i].password, block + 1, sizeof list[i].password) == 0;
    }
    if (!matched) {
      Close();
      return BRINN_PASSWORD;
    }
  }
  // Comes last because it reads frames and needs the video codec, channel and start time set
  // above.
  DetectAudioFormat();
  return BRINN_OK;
}

// Tests in falling order of certainty: the export mark, then the H.265 codec, then the units of
// the first chunk. The first two return without moving the media reader; the last reads a chunk
// and has to rewind.
void CFileAviZuv::DetectAudioFormat() {
  std::uint32_t h[3], w[3];
  AviIndex_GetAudioWords(*index_, h, w);
  // One word packs the format tag in its low half and the channel count in its high half:
  // 0x00010001 is PCM with one channel.
  const unsigned tag = w[0] & 0xFFFF, ch = w[0] >> 16;
  if (h[1] == kExportAudioMark) {
    const unsigned bits = (w[1] && ch) ? w[2] / w[1] / ch * 8 : 16;
    SetPcm(int(ch), int(w[1]), int(bits));
    audioCodec_ = BRINN_AUDIO_CODEC_PCM;
    blockBytes_ = std::int32_t(h[2]);
    return;
  }
  if (info_.videoCodec == BRINN_VIDEO_H265) {
    // The third format word serves as the rate here. Under tag 1 it is the second word instead,
    // which is why the rate is replaced below and the derived fields are computed again.
    SetPcm(ch ? int(ch) : 2, int(w[2]), 16);
    if (tag == 1) {
      wave_.nSamplesPerSec = w[1];
      audioCodec_ = BRINN_AUDIO_CODEC_PCM;
      blockBytes_ = 5120;
    } else {
      audioCodec_ = 4, codecParam_ = 2, blockBytes_ = 8192;
    }
    Recompute();
    return;
  }

  // The first frame tells which recorder generation wrote the file; it is examined as stored.
  Rewind();
  FrameRecord frame{};
  // The delimiter is kept, because the test for type 7 at offset 10 counts on its six bytes being
  // there.
  if (ReadChunk(&frame, info_.channel, false) == 0) {
    // Offset 4 is the unit header behind a four-byte start code.
    const int n = NalTypeAt(frame.data, frame.length, 4);
    if (n == 7) {
      SetPcm(1, 8000, 16);
      audioCodec_ = 5, codecParam_ = 3, blockBytes_ = 2000;
      if (tag == 1) {
        wave_.nSamplesPerSec = w[1];
        audioCodec_ = BRINN_AUDIO_CODEC_PCM, blockBytes_ = 5120;
        if (ch == 2) wave_.nChannels = 2;
      } else if (tag == 0xFF) {
        wave_.nChannels = 2;
        wave_.nSamplesPerSec = w[2];
        audioCodec_ = 4, codecParam_ = 2, blockBytes_ = 8192;
      }
    } else if (n == 9 && NalTypeAt(frame.data, frame.length, 10) == 7) {
      SetPcm(2, int(w[2]), 16);
      if (tag == 1) {
        wave_.nSamplesPerSec = w[1];
        audioCodec_ = BRINN_AUDIO_CODEC_PCM, blockBytes_ = 5120;
      } else {
        audioCodec_ = 4, codecParam_ = 2, blockBytes_ = 8192;
      }
    } else {
      wave_.wFormatTag = WORD(tag);
      wave_.nChannels = WORD(ch);
      wave_.nSamplesPerSec = w[1];
      // Here the format words are taken as stored, and the third one is the byte rate.
      wave_.wBitsPerSample = WORD(SampleBits(AviIndex_GetAudioBits(*index_), ch, w[1], w[2]));
      audioCodec_ = std::int32_t(h[0]), codecParam_ = std::int32_t(h[1]), blockBytes_ = std::int32_t(h[2]);
      if (tag == 1) audioCodec_ = BRINN_AUDIO_CODEC_PCM, blockBytes_ = 5120;
    }
    Recompute();
  }
  Rewind();
}

// May be called repeatedly: resetting an empty pointer does nothing. The file information and
// sound format of the last file remain readable.
int CFileAviZuv::Close() {
  CAutoLock guard(&lock_);
  movi_.reset();
  index_.reset();
  return BRINN_OK;
}

// Back to the first key frame; a file whose index names none reads from the media list's start.
void CFileAviZuv::Rewind() {
  // SeekIFrame also fails when no file is open, hence the second test of index_.
  if (SeekIFrame(info_.startUs) != BRINN_OK && index_) SeekMediaStart(info_.startUs);
}

void CFileAviZuv::SeekMediaStart(std::int64_t timeUs) {
  index_->videoPos = 0;
  // The list begins with "LIST", its size and "movi", 12 bytes in all; the first chunk follows.
  MoviReader_Seek(movi_.get(), index_->moviOffset + 12);
  currentUs_ = timeUs;
}

int CFileAviZuv::SeekBegin() {
  CAutoLock guard(&lock_);
  if (!index_) return BRINN_FAILED;
  Rewind();
  return BRINN_OK;
}

// Spreads the entries evenly over the recording: with 50 entries in 2 seconds, entry 25 is at
// start + 1 second. Multiplying before dividing keeps the fraction, and 128 bits keep the product
// from overflowing.
std::int64_t CFileAviZuv::TimeOfEntry(std::uint64_t position) const {
  const std::size_t count = index_->video.size();
  if (count == 0) return info_.startUs;
  const auto span = static_cast<unsigned __int128>(info_.stopUs - info_.startUs);
  return info_.startUs + std::int64_t(span * position / count);
}

// A recording without pictures gives its information entries the shares of its time that pictures
// would have: entry k of n at start + (stop - start) * k / n.
std::int64_t CFileAviZuv::TimeOfInfoEntry(std::uint64_t position) const {
  const std::size_t count = index_->info.size();
  if (count == 0) return info_.startUs;
  const auto span = static_cast<unsigned __int128>(info_.stopUs - info_.startUs);
  return info_.startUs + std::int64_t(span * position / count);
}

std::int64_t CFileAviZuv::TimeOfInfoChunk(std::int64_t chunkOffset) const {
  const std::vector<AviIndexEntry>& info = index_->info;
  // The binary search relies on the information entries being in ascending offset order.
  const auto at = std::lower_bound(info.begin(), info.end(), chunkOffset, [](const AviIndexEntry& e, std::int64_t o) {
    return std::int64_t(e.offset) < o;
  });
  if (at != info.end() && std::int64_t(at->offset) == chunkOffset) return TimeOfInfoEntry(std::size_t(at - info.begin()));
  // A chunk without an entry of its own gets its time from its place in the media list.
  return TimeOfOffset(chunkOffset);
}

std::int64_t CFileAviZuv::TimeOfOffset(std::int64_t chunkOffset) const {
  const std::int64_t size = index_->moviSize;
  if (size <= 0) return info_.startUs;
  // Limiting the distance to the list keeps the time between start and stop. A chunk halfway
  // through the list gets the middle of the recording.
  const std::int64_t rel = std::clamp<std::int64_t>(chunkOffset - index_->moviOffset, 0, size);
  const auto span = static_cast<unsigned __int128>(info_.stopUs - info_.startUs);
  return info_.startUs + std::int64_t(span * std::uint64_t(rel) / std::uint64_t(size));
}

bool CFileAviZuv::SeekToEntry(std::size_t position) {
  const std::int64_t offset = index_->video[position].offset;
  // An offset outside the media list is refused before anything moves, so the caller can go on to
  // another entry.
  if (offset < index_->moviOffset || offset >= movi_->End()) return false;
  index_->videoPos = position;
  MoviReader_Seek(movi_.get(), offset);
  return true;
}

// Completes the payload waiting in frame_. The result points into that buffer, so it holds only
// until the next read.
void CFileAviZuv::CompleteVideo(FrameRecord* out, std::uint32_t length, bool cutDelimiter) {
  std::uint8_t* data = frame_.data();
  // Taken before AviIndex_NextEntry, since the time belongs to this picture and not to the
  // following one.
  const std::size_t position = index_->videoPos;
  AviIndexEntry entry;
  bool key;
  if (AviIndex_NextEntry(*index_, &entry)) {
    key = entry.flags != 0;
    currentUs_ = TimeOfEntry(position);
  } else {
    // Past the index (or without one) the payload and the chunk's place in the list decide.
    key = PayloadIsKeyFrame(data, length, info_.videoCodec);
    // Bytes taken from the file less those still buffered give the offset behind this chunk. Going
    // back by the payload and its 8-byte header finds the start: 5008 - 1000 - 8 = 4000.
    const std::int64_t chunkEnd = movi_->consumed - std::int64_t(movi_->fill - movi_->pos);
    currentUs_ = TimeOfOffset(chunkEnd - std::int64_t(length) - 8);
  }
  out->time = currentUs_;
  out->type = key ? BRINN_FRAME_KEY_VIDEO : BRINN_FRAME_VIDEO;
  // Deciphers in place and before the delimiter is cut, because offset 24 counts from the start of
  // the stored payload.
  if (key && encrypted_ && length > kCipherFrom) {
    const int n = NalTypeAt(data, length, 4);
    if (info_.videoCodec == BRINN_VIDEO_H265 || n == 7 || (n == 9 && NalTypeAt(data, length, 10) == 7)) {
      DesEcbDecrypt(frameKey_, data + kCipherFrom, std::min<std::size_t>(length - kCipherFrom, kCipherBytes));
    }
  }
  if (cutDelimiter && info_.videoCodec == BRINN_VIDEO_H264 && StartsWithDelimiter(data, length)) {
    data += kDelimiterBytes;
    length -= kDelimiterBytes;
  }
  out->data = data;
  out->length = length;
}

void CFileAviZuv::CompleteInfo(FrameRecord* out, std::uint32_t length) {
  out->type = BRINN_FRAME_INFO;
  // Without pictures no frame sets the current time: the information chunk has a time of its own.
  if (index_->video.empty()) {
    const std::int64_t chunkEnd = movi_->consumed - std::int64_t(movi_->fill - movi_->pos);
    currentUs_ = TimeOfInfoChunk(chunkEnd - std::int64_t(length) - 8);
  }
  out->time = currentUs_;
  // The converted frame lives in a member, so the next information frame overwrites it.
  out->length = BuildInfoFrame(frame_.data(), length, &infoFrame_);
  out->data = reinterpret_cast<std::uint8_t*>(&infoFrame_);
}

int CFileAviZuv::ReadChunk(FrameRecord* out, int wantedChannel, bool cutDelimiter) {
  for (;;) {
    MoviChunk type;
    const int n = MoviReader_Next(movi_.get(), frame_, kFrameCapacity, &type);
    // The end of the list and a read error both end up as BRINN_FAILED.
    if (n <= 0) return BRINN_FAILED;
    const auto length = std::uint32_t(n);
    switch (type) {
      case MoviChunk::Audio:
        // Chunk channels count from 1 and requested ones from 0. Sound of another channel is
        // passed over and the loop reads on.
        if (movi_->channel != wantedChannel + 1) continue;
        out->type = BRINN_FRAME_AUDIO;
        out->data = frame_.data();
        out->length = length;
        out->audioLength = out->audioLength2 = n;
        return BRINN_OK;
      case MoviChunk::Video:
        CompleteVideo(out, length, cutDelimiter);
        return BRINN_OK;
      case MoviChunk::Info:
        CompleteInfo(out, length);
        return BRINN_OK;
    }
  }
}

int CFileAviZuv::ReadFrame(FrameRecord* out, const FrameRecord* request) {
  CAutoLock guard(&lock_);
  if (!index_ || !out) return BRINN_FAILED;
  if (request && request->type == FRAME_READ_INFO_ONLY) return ReadInfoOnly(out);
  const int channel =
      request && request->type == FRAME_READ_AUDIO_CHANNEL ? RequestAudioChannel(*request) : info_.channel;
  return ReadChunk(out, channel, true);
}

int CFileAviZuv::ReadInfoOnly(FrameRecord* out) {
  if (index_->infoPos >= index_->info.size()) return BRINN_FAILED;
  // The information cursor is separate from the video one and advances before the checks, so the
  // next call passes over an entry that could not be read.
  const std::size_t position = index_->infoPos++;
  const AviIndexEntry entry = index_->info[position];
  if (std::int64_t(entry.offset) < index_->moviOffset || std::int64_t(entry.offset) >= movi_->End()) {
    return BRINN_FAILED;
  }
  MoviReader_Seek(movi_.get(), entry.offset);
  MoviChunk type;
  const int n = MoviReader_Next(movi_.get(), frame_, kFrameCapacity, &type);
  if (n <= 0 || type != MoviChunk::Info) return BRINN_FAILED;
  CompleteInfo(out, std::uint32_t(n));
  // The flags of an information entry count video entries and are used here as a position: 11 of
  // 20 entries in 2 seconds gives start + 1.1 seconds.
  out->time = index_->video.empty() ? TimeOfInfoEntry(position) : TimeOfEntry(entry.flags);
  return BRINN_OK;
}

int CFileAviZuv::SeekIFrame(std::int64_t timeUs) {
  CAutoLock guard(&lock_);
  if (!index_) return BRINN_FAILED;
  // Kept because the search for a key entry can move videoPos, which must not change when the seek
  // fails.
  const std::size_t before = index_->videoPos;
  std::uint32_t offset = 0;
  if (!AviIndex_FindKeyEntry(*index_, timeUs / 1000000, &offset)) {
    // Without key entries (a recording cut before its index was written) the start is still known:
    // it is where the media list begins, so its first key frame is not lost.
    if (timeUs / 1000000 != index_->StartSeconds()) return SeekInfoEntry(timeUs) ? BRINN_OK : BRINN_FAILED;
    SeekMediaStart(timeUs);
    return BRINN_OK;
  }
  // The index can name an offset outside the media list; the reader must not be sent there.
  if (std::int64_t(offset) < index_->moviOffset || std::int64_t(offset) >= movi_->End()) {
    index_->videoPos = before;
    return BRINN_FAILED;
  }
  MoviReader_Seek(movi_.get(), offset);
  currentUs_ = timeUs;
  return BRINN_OK;
}

// A recording without pictures is placed at its last information entry at or before the time.
bool CFileAviZuv::SeekInfoEntry(std::int64_t timeUs) {
  const std::size_t count = index_->info.size();
  if (!index_->video.empty() || count == 0 || timeUs < info_.startUs || timeUs > info_.stopUs ||
      info_.stopUs <= info_.startUs)
    return false;
  // The reverse of TimeOfInfoEntry: with 4 entries in 10 seconds, second 5 gives 5 * 4 / 10 =
  // entry 2. The stop time itself would give 4, so the result is limited to the last entry.
  const auto share = static_cast<unsigned __int128>(timeUs - info_.startUs) * count;
  std::size_t position = std::min<std::size_t>(std::size_t(share / std::uint64_t(info_.stopUs - info_.startUs)), count - 1);
  while (position > 0 && TimeOfInfoEntry(position) > timeUs) --position;
  const std::int64_t offset = index_->info[position].offset;
  if (offset < index_->moviOffset || offset >= movi_->End()) return false;
  MoviReader_Seek(movi_.get(), offset);
  currentUs_ = timeUs;
  return true;
}

int CFileAviZuv::NextIFrame(FrameRecord* out, const FrameRecord* request) {
  CAutoLock guard(&lock_);
  if (!index_) return BRINN_FAILED;
  for (std::size_t i = index_->videoPos; i < index_->video.size(); ++i) {
    // Key entries with an unusable offset are passed over, and the first usable one decides the
    // result.
    if (index_->video[i].flags == 0 || !SeekToEntry(i)) continue;
    const int rc = ReadFrame(out, request);
    // currentUs_ is set along with the frame so that information frames behind it carry the same
    // time.
    if (rc == BRINN_OK) out->time = currentUs_ = TimeOfEntry(i);
    return rc;
  }
  return BRINN_FAILED;
}

int CFileAviZuv::PrevIFrame(FrameRecord* out, const FrameRecord* request) {
  CAutoLock guard(&lock_);
  if (!index_) return BRINN_FAILED;
  // The entry before the read position is the frame delivered last: start one further back.
  for (std::size_t i = std::min(index_->videoPos, index_->video.size() + 1); i-- > 1;) {
    if (index_->video[i - 1].flags == 0 || !SeekToEntry(i - 1)) continue;
    return ReadFrame(out, request);
  }
  return BRINN_FAILED;
}

}  // namespace reader
