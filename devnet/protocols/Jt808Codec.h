// The JT/T 808 signalling frame and the JT/T 1078 media head: finding and unescaping 0x7E frames,
// reading the message head, building outgoing frames, BCD phone numbers and times, and the media
// head in the two layouts that terminals send. No state: serial numbers belong to the callers.
//
// Frame after unescaping (integers big-endian): 7E, message id (2), attributes (2: bits 0-9 body
// length, bit 13 sub-packets), phone number (6 BCD bytes), serial (2), [total (2), index (2)],
// body, check code (XOR of every byte from the id to the end of the body), 7E. Between the flags
// 7E travels as 7D 02 and 7D as 7D 01.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "compat/Platform.h"

class LogWriter;
struct MediaSearchRecord;

inline constexpr BYTE kJt808Flag = 0x7E;
inline constexpr BYTE kJt808Escape = 0x7D;
inline constexpr int kJt808HeadSize = 13;       // flag, id, attributes, phone, serial
inline constexpr int kJt808SubHeadSize = 4;     // total and index, with the sub-packet flag
inline constexpr int kJt808MinFrame = 15;       // head, check code, closing flag
inline constexpr int kJt808MaxBody = 1023;      // the 10 bits of the attribute word
inline constexpr WORD kJt808SubPacketBit = 0x2000;
inline constexpr int kJt808PhoneDigits = 12;

// Longer than 14 bytes and starting with 0x7E: how a connection is recognised as JT/T 808.
bool JT808_IsHead(const BYTE* data, int length);

// The next frame from *position: true with *position on its opening 0x7E and *frameLength the
// escaped length with both flags. A candidate of 14 bytes or fewer between two flags (a closing
// flag followed by an opening one) is skipped with a debug line and the search goes on from its
// second flag. False when no frame is complete: without a 0x7E *position goes to the end (nothing
// is worth keeping); with only an opening 0x7E it stays on it for the next receive.
bool JT808_SearchPack(const BYTE* data, int length, int* position, int* frameLength);

// Undoes the escaping between the first and the last byte, keeping both; `out` may be `frame`.
// A 0x7D before any byte but 01 and 02 stays 0x7D and the byte is read normally; a 0x7D just
// before the closing flag stays as it is. Returns the unescaped length.
int JT808_Unescape(const BYTE* frame, int length, BYTE* out);

// Two digits a byte, the first in the high nibble; stops with false at a character that is not a
// digit. An odd last digit is not written. `out` holds half the text's length.
bool JT808_StrToBcd(std::string_view digits, BYTE* out);
// Two characters a byte ('0' | nibble); no terminator.
void JT808_BcdToText(const BYTE* bcd, int count, char* out);
// 6 BCD bytes YYMMDDhhmmss into the packed date-time word.
void JT808_BcdToPackedTime(const BYTE* bcd, DWORD* packed);

inline WORD JT808_Be16(const BYTE* p) { return static_cast<WORD>(p[0] << 8 | p[1]); }
inline DWORD JT808_Be32(const BYTE* p) {
  return static_cast<DWORD>(p[0]) << 24 | static_cast<DWORD>(p[1]) << 16 | static_cast<DWORD>(p[2]) << 8 | p[3];
}

// What an unescaped frame's head says; `body` points into the frame and, with the sub-packet
// flag, begins with total and index (bodyLength includes them).
struct Jt808Head {
  WORD messageId = 0;
  WORD attributes = 0;
  char deviceId[kJt808PhoneDigits + 1] = {};
  WORD serial = 0;
  bool subPacket = false;
  const BYTE* body = nullptr;
  int bodyLength = 0;
};
// True for an unescaped frame of exactly body length + 15 (+ 19 with sub-packets) bytes whose
// phone number is 12 decimal digits. The check code is not compared.
bool JT808_ParseHead(const BYTE* frame, int length, Jt808Head* head);

// The escaped length of a frame for this body, or 0 for a body over 1023 bytes.
int JT808_PacketSize(const BYTE* body, int bodyLength, WORD messageId, std::string_view deviceId, WORD serial);
// A whole escaped frame without sub-packets. The phone number is the first 12 characters of the
// device id; its bytes after a character that is not a digit are 0. Returns the length, or 0 when
// the body is over 1023 bytes or the frame does not fit `capacity`.
int JT808_BuildPacket(BYTE* out, int capacity, WORD messageId, std::string_view deviceId, WORD serial,
                      const BYTE* body, int bodyLength);

// ---- JT/T 1078 media head ----

enum : int {
  kJt1078LayoutBig = 0,     // first byte 0x12, integers big-endian
  kJt1078LayoutLittle = 1,  // first byte 0x81, integers little-endian
};
enum : BYTE {
  kJt1078IFrame = 0,
  kJt1078PFrame = 1,
  kJt1078BFrame = 2,
  kJt1078Audio = 3,
  kJt1078Transparent = 4,
};

struct Jt1078MediaHead {
  std::uint16_t csrcCount;  // 1 in a valid head
  std::uint16_t extension;  // 0
  std::uint16_t padding;    // 0
  std::uint16_t version;    // 2
  std::uint16_t payloadType;
  std::uint16_t marker;
  std::uint16_t sequence;
  char sim[32];  // the 12 BCD digits as text, zero-filled
  std::uint8_t channel;
  std::uint8_t dataType;
  std::uint8_t subMark;
  std::uint64_t timeStamp;  // microseconds; 0 for transparent data
  std::uint16_t lastIFrameInterval;
  std::uint16_t lastFrameInterval;
  std::uint16_t bodyLength;
};

// Which layout a media packet is in: false for 13 bytes or fewer or a head valid in neither.
bool JT808_CheckRtpHead(const BYTE* data, int length, int* layout);
// Read the head (zeroed first) of a packet; the head length (big-endian 26, or 18 for data types
// 4 and above; little-endian 26, 24, 22 or 14 by data type), or 0 when the packet is shorter.
// Transparent data is logged at level 1 (to `log`, or the module's writer).
int JT808_ParseRtpHdr(const BYTE* data, int length, Jt1078MediaHead* head, LogWriter* log = nullptr);
int JT808_ParseRtpHdrLE(const BYTE* data, int length, Jt1078MediaHead* head);
// A packet with the marker bit set and the intervals 0; the time stamp (microseconds) goes out in
// milliseconds for data types 0-3. The SIM is written as JT808_BuildPacket writes a phone number.
// The packet length, or 0 when it does not fit `capacity` or the payload passes 65535 bytes.
int JT808_BuildRtpPacket(BYTE* out, int capacity, std::string_view sim, BYTE payloadType, WORD sequence,
                         BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeStamp, const BYTE* payload,
                         int payloadLength);
int JT808_BuildRtpPacketLE(BYTE* out, int capacity, std::string_view sim, BYTE payloadType, WORD sequence,
                           BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeStamp, const BYTE* payload,
                           int payloadLength);

// A playback file record "name;;;YY;MM;DD;start;end;stream;type" (seconds of the day): 1 and the
// name (at most 230 characters, terminated), date, start and end in `file`, the two values in the
// others; 0 and nothing filled with fewer than 10 fields.
int JT808_ParseVodFileInfo(const char* text, MediaSearchRecord* file, int* stream, int* recordType);
