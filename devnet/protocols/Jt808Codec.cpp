/*
 * Frames and parses JT/T 808 messages, and builds and parses the JT/T 1078 media heads that go
 * before audio and video data. For a received message the steps are search, unescape, then head
 * parse, because the head's length check holds only for unescaped bytes; building runs the other
 * way in one call. Media heads come in a big-endian and a little-endian layout, and the first byte
 * tells which parser fits. The functions keep no state between calls: buffers and the search
 * position belong to the caller, and refused input gives 0 or false.
 */
#include "protocols/Jt808Codec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/LogWriter.h"
#include "base/TextUtil.h"
#include "base/Trace.h"
#include "protocols/NetField.h"
#include "service/ByteReader.h"
#include "service/CodecUtil.h"
#include "zorvnet/MediaRecords.h"

// A message with an empty body has 15 bytes: two flags, 12 of head and one check code. Anything
// shorter cannot be a frame.
bool JT808_IsHead(const BYTE* data, int length) { return data != nullptr && length > 14 && data[0] == kJt808Flag; }

// Finds the next whole frame at or after *position. On true, *position is its opening flag and
// *frameLength counts both flags; the caller moves past the frame before searching again. On
// false, *frameLength is left alone and the bytes before *position can be dropped.
bool JT808_SearchPack(const BYTE* data, int length, int* position, int* frameLength) {
  if (data == nullptr || position == nullptr || frameLength == nullptr) return false;
  for (;;) {
    const BYTE* end = data + length;
    // The clamp keeps a negative or too large position inside the buffer.
    const BYTE* open = std::find(data + std::clamp(*position, 0, length), end, kJt808Flag);
    if (open == end) {
      *position = length;
      return false;
    }
    *position = static_cast<int>(open - data);
    const BYTE* close = std::find(open + 1, end, kJt808Flag);
    // The frame has not ended yet: *position stays on its opening flag, so the caller can keep the
    // bytes from there and search again when more arrive.
    if (close == end) return false;
    const int size = static_cast<int>(close - open) + 1;
    if (size > 14) {
      *frameLength = size;
      return true;
    }
    // Two flags too close together enclose no message, so the second is tried as an opening flag.
    // With flags at 0, 1 and 20, the size 2 is refused and the next round finds a frame of 20
    // bytes at 1. This recovers when a search starts on the closing flag of an earlier frame.
    DebugTrace("JT808_SearchPack InvalidPacket");
    *position = static_cast<int>(close - data);
  }
}

// Copies a frame with its escapes resolved and returns the new length. The first and last bytes
// are the flags and are copied unchanged; `out` needs room for `length` bytes and may be `frame`
// itself.
int JT808_Unescape(const BYTE* frame, int length, BYTE* out) {
  if (frame == nullptr || out == nullptr || length <= 0) return 0;
  // A single byte is both first and last and would otherwise be written twice.
  if (length == 1) {
    out[0] = frame[0];
    return 1;
  }
  int n = 0;
  out[n++] = frame[0];
  const int last = length - 1;
  for (int i = 1; i < last; ++i) {
    BYTE b = frame[i];
    // The closing flag is never an escaped byte's partner.
    if (b == kJt808Escape && i + 1 < last) {
      // Escape and 0x02 stand for the flag, escape and 0x01 for the escape byte, which `b` already
      // holds. An escape before any other value is kept, and that value is copied in the next
      // round.
      if (frame[i + 1] == 0x02) {
        b = kJt808Flag;
        ++i;
      } else if (frame[i + 1] == 0x01) {
        ++i;
      }
    }
    out[n++] = b;  // n <= i always: in place is safe
  }
  out[n++] = frame[last];
  return n;
}

// Packs two digits into a byte, the first in the high half. A last digit without a partner is
// checked but not written: "123" gives 0x12 and true. On a character that is not a digit, the
// bytes packed so far stay in `out`.
bool JT808_StrToBcd(std::string_view digits, BYTE* out) {
  if (out == nullptr) return false;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return false;
    if (i % 2 == 1) out[i / 2] = static_cast<BYTE>((digits[i - 1] - '0') << 4 | (c - '0'));
  }
  return true;
}

// Writes 2 * count characters and no terminator. A half above 9 does not give a digit (0x0A
// becomes ':'), so ParseHead checks the halves before it calls this.
void JT808_BcdToText(const BYTE* bcd, int count, char* out) {
  if (bcd == nullptr || out == nullptr) return;
  for (int i = 0; i < count; ++i) {
    out[2 * i] = static_cast<char>((bcd[i] >> 4) | 0x30);
    out[2 * i + 1] = static_cast<char>((bcd[i] & 0x0F) | 0x30);
  }
}

void JT808_BcdToPackedTime(const BYTE* bcd, DWORD* packed) {
  if (bcd == nullptr || packed == nullptr) return;
  // Exactly the twelve digits of six bytes, in the order year, month, day, hour, minute, second.
  // No terminator is needed because each number is read with a length of 2. A first byte of 0x24
  // gives the year 2024.
  char text[12];
  JT808_BcdToText(bcd, 6, text);
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(2000 + NetDigitsToInt(text, 2));
  time.wMonth = static_cast<WORD>(NetDigitsToInt(text + 2, 2));
  time.wDay = static_cast<WORD>(NetDigitsToInt(text + 4, 2));
  time.wHour = static_cast<WORD>(NetDigitsToInt(text + 6, 2));
  time.wMinute = static_cast<WORD>(NetDigitsToInt(text + 8, 2));
  time.wSecond = static_cast<WORD>(NetDigitsToInt(text + 10, 2));
  *packed = PackTime(time);
}

// Takes one whole unescaped frame with both flags. `head` is written only after the checks pass,
// and head->body points into `frame`, so the frame must outlive the head.
bool JT808_ParseHead(const BYTE* frame, int length, Jt808Head* head) {
  if (frame == nullptr || head == nullptr || length < kJt808MinFrame) return false;
  const WORD attributes = JT808_Be16(frame + 3);
  const bool sub = (attributes & kJt808SubPacketBit) != 0;
  // The low ten bits of the attributes do not count the sub-packet head, so it is added here. For
  // a sub-packet, head->body therefore starts with that head and bodyLength includes it.
  const int bodyLength = (attributes & 0x3FF) + (sub ? kJt808SubHeadSize : 0);
  // The match must be exact. A frame still escaped is one byte longer for each escape and is
  // refused.
  if (length != bodyLength + kJt808MinFrame) return false;
  for (int i = 0; i < 6; ++i)
    if ((frame[5 + i] >> 4) > 9 || (frame[5 + i] & 0x0F) > 9) return false;
  head->messageId = JT808_Be16(frame + 1);
  head->attributes = attributes;
  JT808_BcdToText(frame + 5, 6, head->deviceId);
  head->deviceId[kJt808PhoneDigits] = '\0';
  head->serial = JT808_Be16(frame + 11);
  head->subPacket = sub;
  head->body = frame + kJt808HeadSize;
  head->bodyLength = bodyLength;
  return true;
}

namespace {

constexpr bool NeedsEscape(BYTE b) { return b == kJt808Flag || b == kJt808Escape; }

// The unescaped frame from the id to the check code: head, body, check code.
int FillPlain(BYTE* plain, WORD messageId, std::string_view deviceId, WORD serial, const BYTE* body, int bodyLength) {
  plain[0] = static_cast<BYTE>(messageId >> 8);
  plain[1] = static_cast<BYTE>(messageId);
  // The mask keeps the ten-bit length and leaves the other attribute bits zero, so built messages
  // are neither marked as sub-packets nor given other attributes.
  plain[2] = static_cast<BYTE>(bodyLength >> 8 & 0x03);
  plain[3] = static_cast<BYTE>(bodyLength);
  // The id is packed from the left over zeros, so a short one is filled up behind: "1380" becomes
  // 13 80 00 00 00 00. Longer ids are cut to kJt808PhoneDigits.
  std::memset(plain + 4, 0, 6);
  JT808_StrToBcd(deviceId.substr(0, kJt808PhoneDigits), plain + 4);
  plain[10] = static_cast<BYTE>(serial >> 8);
  plain[11] = static_cast<BYTE>(serial);
  if (bodyLength > 0) std::memcpy(plain + 12, body, static_cast<std::size_t>(bodyLength));
  // The check code is the XOR of head and body as they are before escaping, without the flags.
  BYTE check = 0;
  for (int i = 0; i < 12 + bodyLength; ++i) check ^= plain[i];
  plain[12 + bodyLength] = check;
  return 13 + bodyLength;
}

}  // namespace

// Gives the size JT808_BuildPacket needs for the same values, or 0 for a bad body. The escapes
// depend on the bytes, check code included, so the message has to be composed to count them: 2
// flags, 13 bytes plus the body, and one more for each byte escaped.
int JT808_PacketSize(const BYTE* body, int bodyLength, WORD messageId, std::string_view deviceId, WORD serial) {
  if (bodyLength < 0 || bodyLength > kJt808MaxBody || (bodyLength > 0 && body == nullptr)) return 0;
  std::array<BYTE, kJt808HeadSize + kJt808MaxBody> plain;
  const int n = FillPlain(plain.data(), messageId, deviceId, serial, body, bodyLength);
  return 2 + n + static_cast<int>(std::count_if(plain.begin(), plain.begin() + n, NeedsEscape));
}

int JT808_BuildPacket(BYTE* out, int capacity, WORD messageId, std::string_view deviceId, WORD serial,
                      const BYTE* body, int bodyLength) {
  if (out == nullptr || bodyLength < 0 || bodyLength > kJt808MaxBody || (bodyLength > 0 && body == nullptr)) return 0;
  std::array<BYTE, kJt808HeadSize + kJt808MaxBody> plain;
  const int n = FillPlain(plain.data(), messageId, deviceId, serial, body, bodyLength);
  const int size = 2 + n + static_cast<int>(std::count_if(plain.begin(), plain.begin() + n, NeedsEscape));
  // The full size is known before the first write, so a buffer that is too small is left
  // untouched.
  if (size > capacity) return 0;
  int at = 0;
  out[at++] = kJt808Flag;
  // `n` takes in the check code, which may need escaping too; the two flags are written outside
  // the loop because they must stay raw.
  for (int i = 0; i < n; ++i) {
    if (NeedsEscape(plain[i])) {
      out[at++] = kJt808Escape;
      out[at++] = plain[i] == kJt808Flag ? 0x02 : 0x01;
    } else {
      out[at++] = plain[i];
    }
  }
  out[at++] = kJt808Flag;
  return at;
}

// ---- JT/T 1078 media head ----

namespace {

// One first byte passes in each layout: 0x12 in the big-endian one (low two bits 2, high half 1)
// and 0x81 in the little-endian one (high two bits 2, low half 1). Neither passes in the other, so
// the layouts cannot be confused.
bool ValidHead(const Jt1078MediaHead& h) {
  return h.version == 2 && h.padding == 0 && h.extension == 0 && h.csrcCount == 1;
}

// Version, padding, extension and CSRC count: from the low bits up in the big-endian layout, from
// the high bits down in the little-endian one.
void FirstByte(BYTE b, bool little, Jt1078MediaHead* head) {
  head->version = little ? b >> 6 : b & 3;
  head->padding = little ? b >> 5 & 1 : b >> 2 & 1;
  head->extension = little ? b >> 4 & 1 : b >> 3 & 1;
  head->csrcCount = little ? b & 0x0F : b >> 4;
}

// The digits get no terminator here; both parsers zero the whole head first.
void ReadSim(ByteReader& r, Jt1078MediaHead* head) {
  BYTE bcd[6];
  r.Bytes(bcd, sizeof bcd);
  JT808_BcdToText(bcd, 6, head->sim);
}

std::uint64_t ReadLe64(ByteReader& r) {
  // The first half is read in a statement of its own because C++ does not fix which operand of |
  // is evaluated first, and the reader moves on with each read.
  const std::uint64_t low = r.Le32();
  return low | static_cast<std::uint64_t>(r.Le32()) << 32;
}

std::uint64_t ReadBe64(ByteReader& r) {
  const std::uint64_t high = r.Be32();
  return high << 32 | r.Be32();
}

}  // namespace

// Parses the big-endian layout and returns the head's size, which is where the payload starts: 26
// bytes, or 18 for transparent data, which has no time stamp. The reads are not checked one by
// one; Overread() at the end turns a head cut short into 0, and `head` may then be partly filled.
int JT808_ParseRtpHdr(const BYTE* data, int length, Jt1078MediaHead* head, LogWriter* log) {
  if (head == nullptr) return 0;
  std::memset(head, 0, sizeof *head);
  ByteReader r(data, static_cast<std::size_t>(std::max(length, 0)));
  FirstByte(r.U8(), false, head);
  const BYTE b1 = r.U8();
  head->marker = b1 & 1;
  head->payloadType = b1 >> 1;
  head->sequence = r.Be16();
  ReadSim(r, head);
  head->channel = r.U8();
  const BYTE b11 = r.U8();
  head->dataType = b11 & 0x0F;
  head->subMark = b11 >> 4;
  if (head->dataType < kJt1078Transparent) {
    // The time is multiplied by 1000 here and divided by 1000 in BuildRtp, so 40 in the packet is
    // 40000 in the head.
    head->timeStamp = ReadBe64(r) * 1000;
  } else if (length >= 8) {
    (log != nullptr ? log : GetLogWriter())
        ->WriteLog(1, "JT808_ParseRtpHdr Trans data(%02X %02X %02X %02X %02X %02X %02X %02X)", data[0], data[1],
                   data[2], data[3], data[4], data[5], data[6], data[7]);
  }
  // This layout has both intervals for each data type, while the little-endian one leaves them out
  // by type.
  head->lastIFrameInterval = r.Be16();
  head->lastFrameInterval = r.Be16();
  head->bodyLength = r.Be16();
  return r.Overread() ? 0 : static_cast<int>(r.Pos());
}

int JT808_ParseRtpHdrLE(const BYTE* data, int length, Jt1078MediaHead* head) {
  if (head == nullptr) return 0;
  std::memset(head, 0, sizeof *head);
  ByteReader r(data, static_cast<std::size_t>(std::max(length, 0)));
  FirstByte(r.U8(), true, head);
  const BYTE b1 = r.U8();
  head->marker = b1 >> 7;
  head->payloadType = b1 & 0x7F;
  head->sequence = r.Le16();
  ReadSim(r, head);
  head->channel = r.U8();
  const BYTE b11 = r.U8();
  // The halves are swapped against the big-endian layout: the data type is the high one here.
  head->dataType = b11 >> 4;
  head->subMark = b11 & 0x0F;
  const BYTE type = head->dataType;
  // The fields present depend on the data type, so the payload's start does too: 26 bytes with the
  // time and both intervals, 24 without the I-frame interval, 22 with the time alone and 14 with
  // none of them. A field skipped stays zero.
  if (type < kJt1078Transparent) head->timeStamp = ReadLe64(r) * 1000;
  if (type <= kJt1078PFrame) head->lastIFrameInterval = r.Le16();
  if (type <= kJt1078BFrame) head->lastFrameInterval = r.Le16();
  head->bodyLength = r.Le16();
  return r.Overread() ? 0 : static_cast<int>(r.Pos());
}

// Tells the layout from the first byte alone; 14 bytes is the shortest head of either layout.
// `layout` may be null and is written only on true.
bool JT808_CheckRtpHead(const BYTE* data, int length, int* layout) {
  if (data == nullptr || length <= 13) return false;
  // Version, padding, extension and CSRC count live in the first byte in both layouts.
  Jt1078MediaHead big{};
  FirstByte(data[0], false, &big);
  Jt1078MediaHead little{};
  FirstByte(data[0], true, &little);
  int found = -1;
  if (ValidHead(big))
    found = kJt1078LayoutBig;
  else if (ValidHead(little))
    found = kJt1078LayoutLittle;
  if (found < 0) return false;
  if (layout != nullptr) *layout = found;
  return true;
}

namespace {

// The parts both layouts share; `little` chooses the bit order and the integers' byte order.
int BuildRtp(bool little, BYTE* out, int capacity, std::string_view sim, BYTE payloadType, WORD sequence,
             BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeStamp, const BYTE* payload,
             int payloadLength) {
  // The length field has 16 bits, which limits the payload to 0xFFFF bytes.
  if (out == nullptr || payloadLength < 0 || payloadLength > 0xFFFF || (payloadLength > 0 && payload == nullptr))
    return 0;
  const bool timed = dataType < kJt1078Transparent;
  // 12 bytes up to the data type, the time if there is one, and the 2-byte length. The intervals
  // added below must follow the same conditions as the writes further down, because the capacity
  // check relies on this sum.
  int headSize = 12 + (timed ? 8 : 0) + 2;
  if (little) {
    headSize += (dataType <= kJt1078PFrame ? 2 : 0) + (dataType <= kJt1078BFrame ? 2 : 0);
  } else {
    headSize += 4;
  }
  if (headSize + payloadLength > capacity) return 0;
  std::vector<BYTE> head;
  head.reserve(static_cast<std::size_t>(headSize));
  // Appends the low `bytes` bytes of `v` in the layout's order: 0x0102 goes out as 02 01 in the
  // little-endian layout and as 01 02 in the big-endian one.
  auto put = [&](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = little ? 8 * i : 8 * (bytes - 1 - i);
      head.push_back(static_cast<BYTE>(v >> shift));
    }
  };
  head.push_back(little ? 0x81 : 0x12);
  // The marker is set in each packet built: bit 7 in the little-endian layout, bit 0 in the
  // big-endian one. Payload type 98 gives 0xE2 and 0xC5.
  head.push_back(little ? static_cast<BYTE>(0x80 | (payloadType & 0x7F)) : static_cast<BYTE>(1 | payloadType << 1));
  put(sequence, 2);
  BYTE bcd[6] = {};
  JT808_StrToBcd(sim.substr(0, kJt808PhoneDigits), bcd);
  head.insert(head.end(), bcd, bcd + 6);
  head.push_back(channel);
  head.push_back(little ? static_cast<BYTE>(dataType << 4 | (subMark & 0x0F))
                        : static_cast<BYTE>((dataType & 0x0F) | subMark << 4));
  // The division drops what is below 1000: 40999 is sent as 40 and parsed back as 40000.
  if (timed) put(timeStamp / 1000, 8);
  // The intervals are sent as zero, but their places must be there or the parser would read the
  // length from the wrong bytes.
  if (!little || dataType <= kJt1078PFrame) put(0, 2);
  if (!little || dataType <= kJt1078BFrame) put(0, 2);
  put(static_cast<std::uint64_t>(payloadLength), 2);
  std::memcpy(out, head.data(), head.size());
  if (payloadLength > 0) std::memcpy(out + head.size(), payload, static_cast<std::size_t>(payloadLength));
  return headSize + payloadLength;
}

}  // namespace

int JT808_BuildRtpPacket(BYTE* out, int capacity, std::string_view sim, BYTE payloadType, WORD sequence,
                         BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeStamp, const BYTE* payload,
                         int payloadLength) {
  return BuildRtp(false, out, capacity, sim, payloadType, sequence, dataType, subMark, channel, timeStamp, payload,
                  payloadLength);
}

int JT808_BuildRtpPacketLE(BYTE* out, int capacity, std::string_view sim, BYTE payloadType, WORD sequence,
                           BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeStamp, const BYTE* payload,
                           int payloadLength) {
  return BuildRtp(true, out, capacity, sim, payloadType, sequence, dataType, subMark, channel, timeStamp, payload,
                  payloadLength);
}

// Reads one file entry of at least ten fields separated by ';': 0 is the name, 3 to 5 the date, 6
// and 7 start and end, 8 the stream, 9 the record type; 1 and 2 are passed over. Each output may
// be null. With fewer fields it returns 0 and writes nothing.
int JT808_ParseVodFileInfo(const char* text, MediaSearchRecord* file, int* stream, int* recordType) {
  std::vector<std::string> fields;
  SplitString(text, ';', &fields);
  if (fields.size() < 10) return 0;
  auto number = [&](std::size_t i) { return NetTextToInt(fields[i]); };
  if (file != nullptr) {
    // A long name is cut one short of the array, so the zeros set below always leave a terminator.
    const std::size_t n = std::min(fields[0].size(), sizeof file->fileName - 1);
    std::memset(file->fileName, 0, sizeof file->fileName);
    std::memcpy(file->fileName, fields[0].data(), n);
    file->year = static_cast<std::uint8_t>(number(3));
    file->month = static_cast<std::uint8_t>(number(4));
    file->day = static_cast<std::uint8_t>(number(5));
    file->start = static_cast<std::uint32_t>(number(6));
    file->end = static_cast<std::uint32_t>(number(7));
  }
  if (stream != nullptr) *stream = number(8);
  if (recordType != nullptr) *recordType = number(9);
  return 1;
}
