// The media records that the device library's media parsers hand to its sessions, and through them
// to the application's data callbacks and the live player. Each record is (type, data, length, a
// 64-bit time stamp in two 32-bit halves, an extra value); some types carry one of the layouts
// below. The layouts are little-endian and byte-packed: copy them in and out with memcpy, never
// through a cast of a received pointer.
#pragma once

#include <cstddef>
#include <cstdint>

// What a media record carries.
enum MediaDataType : int {
  MEDIA_DATA_STREAM_HEAD = 0,         // MediaStreamHead, 512 bytes; time 0
  MEDIA_DATA_VIDEO_KEY = 1,           // H.264 NAL units with 4-byte start codes
  MEDIA_DATA_VIDEO_PREDICTED = 2,     // as 1
  MEDIA_DATA_AUDIO_FRAME = 3,         // the codec's frame as sent
  MEDIA_DATA_OTHER_FRAME = 4,         // another live frame, as sent
  MEDIA_DATA_AUDIO_HEAD = 5,          // MediaAudioHead; time 0
  MEDIA_DATA_AUDIO_DATA = 6,          // one MediaAudioData record, length = data + 12
  MEDIA_DATA_TALK_ENDED = 7,          // none
  MEDIA_DATA_FILE = 8,                // file bytes; length 0 ends; time low = file offset (at the end: total)
  MEDIA_DATA_SEARCH_RECORD = 9,       // MediaSearchRecord; length 0 ends the list
  MEDIA_DATA_UPLOAD_RESULT = 10,      // none; length = done flag; time = result code, sign-extended
  MEDIA_DATA_PLAYBACK_HEAD = 11,      // MediaPlaybackHead
  MEDIA_DATA_PLAYBACK_KEY = 12,       // as 1; extra = the device's third prefix word
  MEDIA_DATA_PLAYBACK_PREDICTED = 13, // as 2; extra as 12
  MEDIA_DATA_PLAYBACK_AUDIO = 14,     // as 3
  MEDIA_DATA_PLAYBACK_OTHER = 15,     // as 4; extra as 12
  MEDIA_DATA_PLAYBACK_FINISHED = 16,  // none
  MEDIA_DATA_TRANSPARENT = 17,        // the device's bytes
  MEDIA_DATA_ALARM = 18,              // DevAlarmRecord, 716 bytes
};

#pragma pack(push, 1)

constexpr std::uint32_t kMediaStreamHeadMagic = 0x40000001;
constexpr std::uint32_t kMediaAudioHeadMagic = 0x60000001;

// The head before a stream's first frame. Every head the library builds is zero but where a
// field is set.
struct MediaStreamHead {
  std::uint32_t magic;     // kMediaStreamHeadMagic
  std::uint32_t scramble;  // 2 in a device's own head: a word of every key frame is scrambled (delivered as 0)
  std::uint32_t codec;
  std::uint32_t values[4];
  std::uint8_t reserved1[72];
  std::uint8_t streamByte;
  std::uint8_t reserved2[411];
};
static_assert(sizeof(MediaStreamHead) == 512);
static_assert(offsetof(MediaStreamHead, scramble) == 4);
static_assert(offsetof(MediaStreamHead, codec) == 8);
static_assert(offsetof(MediaStreamHead, values) == 12);
static_assert(offsetof(MediaStreamHead, streamByte) == 100);

struct MediaAudioHead {
  std::uint32_t magic;  // kMediaAudioHeadMagic
  std::uint16_t codec;
  std::uint16_t value;  // 104
  std::uint8_t reserved[504];
};
static_assert(sizeof(MediaAudioHead) == 512);
static_assert(offsetof(MediaAudioHead, codec) == 4);
static_assert(offsetof(MediaAudioHead, value) == 6);
constexpr std::uint16_t kMediaAudioHeadValue = 104;

// The head of a MediaAudioData record; `length` data bytes follow it.
struct MediaAudioData {
  std::uint32_t length;
  std::uint32_t timeLow;
  std::uint32_t timeHigh;
};
static_assert(sizeof(MediaAudioData) == 12);
static_assert(offsetof(MediaAudioData, timeLow) == 4);
static_assert(offsetof(MediaAudioData, timeHigh) == 8);

// A recording's playback head: the parsers of some devices keep its first kMediaPlaybackHeadKept
// bytes, others build all 512.
struct MediaPlaybackHead {
  std::uint32_t year, month, day;
  std::uint32_t hour, minute, second;
  std::uint64_t startStamp;
  std::uint32_t lengthMs;
  std::uint32_t codec;
  std::uint32_t audioChannels;
  std::uint32_t sampleRate;
  std::uint32_t bitsPerSample;
  std::uint32_t streamValue;  // copied into the stream head
  std::uint32_t scramble;     // 2: a word of every playback key frame is scrambled (delivered as 0)
  std::uint8_t streamByte;    // copied into the stream head
  std::uint8_t reserved[451];
};
static_assert(sizeof(MediaPlaybackHead) == 512);
static_assert(offsetof(MediaPlaybackHead, hour) == 12);
static_assert(offsetof(MediaPlaybackHead, startStamp) == 24);
static_assert(offsetof(MediaPlaybackHead, lengthMs) == 32);
static_assert(offsetof(MediaPlaybackHead, codec) == 36);
static_assert(offsetof(MediaPlaybackHead, audioChannels) == 40);
static_assert(offsetof(MediaPlaybackHead, sampleRate) == 44);
static_assert(offsetof(MediaPlaybackHead, bitsPerSample) == 48);
static_assert(offsetof(MediaPlaybackHead, streamValue) == 52);
static_assert(offsetof(MediaPlaybackHead, scramble) == 56);
static_assert(offsetof(MediaPlaybackHead, streamByte) == 60);
constexpr std::size_t kMediaPlaybackHeadKept = 120;

// One file of a remote search.
struct MediaSearchRecord {
  char fileName[231];  // at most 230 characters, '/' separated
  std::uint8_t deviceByte;
  std::uint32_t word;  // the device's word, or the channel
  std::uint32_t deviceWord;
  std::uint8_t year;   // - 2000
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t zero[13];
  std::uint32_t start;  // seconds since midnight
  std::uint32_t end;
  std::uint32_t channel;
  std::uint32_t fileSize;
  std::uint32_t recordType;
};
static_assert(sizeof(MediaSearchRecord) == 276);
static_assert(offsetof(MediaSearchRecord, deviceByte) == 231);
static_assert(offsetof(MediaSearchRecord, word) == 232);
static_assert(offsetof(MediaSearchRecord, deviceWord) == 236);
static_assert(offsetof(MediaSearchRecord, year) == 240);
static_assert(offsetof(MediaSearchRecord, month) == 241);
static_assert(offsetof(MediaSearchRecord, day) == 242);
static_assert(offsetof(MediaSearchRecord, zero) == 243);
static_assert(offsetof(MediaSearchRecord, start) == 256);
static_assert(offsetof(MediaSearchRecord, end) == 260);
static_assert(offsetof(MediaSearchRecord, channel) == 264);
static_assert(offsetof(MediaSearchRecord, fileSize) == 268);
static_assert(offsetof(MediaSearchRecord, recordType) == 272);

#pragma pack(pop)
