// The remaining text helpers, the Rxv framing (builders, probes, searches, head split) and the
// device status record, each against frames and values written out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocols/NetField.h"
#include "protocols/RxvCodec.h"
#include "protocols/RxvState.h"
#include "zorvnet/ZorvNet.h"

namespace {

// Splits the whole text, from position 0 up to its size. The helpers under test take the list
// together with the same text again, so both must come from one string.
NetFieldList Split(const std::string& text) {
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  return fields;
}
const BYTE* B(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
int N(const std::string& s) { return static_cast<int>(s.size()); }
std::string S(const BYTE* b, int n) {
  return std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(n));
}

// The fixed time behind the expected "250131 235959". The fields not set here, day of week and
// milliseconds, stay zero.
SYSTEMTIME Jan31() {
  SYSTEMTIME t{};
  t.wYear = 2025;
  t.wMonth = 1;
  t.wDay = 31;
  t.wHour = 23;
  t.wMinute = 59;
  t.wSecond = 59;
  return t;
}

TEST(NetTextHelpers, FieldsCopiesAndEchoes) {
  const std::string text = "a,,b";
  const NetFieldList f = Split(text);
  EXPECT_EQ(NetFindComma(text.c_str(), 0, 4), 1);
  // The start position is itself searched: the comma at 2 is found when the search starts on it.
  EXPECT_EQ(NetFindComma(text.c_str(), 2, 4), 2);
  EXPECT_EQ(NetFindComma(text.c_str(), 3, 4), -1);
  EXPECT_EQ(NetFindComma(text.c_str(), 0, 1), -1);  // the end is exclusive

  std::string echo;
  // Each call adds the field and then a comma, so "a,", ",", "b," and a lone "," for the absent
  // index 3 make "a,,b,,".
  for (int i = 0; i < 4; ++i) NetAppendField(text.c_str(), f, i, &echo);  // 3: beyond the list
  EXPECT_EQ(echo, "a,,b,,");

  // Bounded copy: padded when shorter, cut without a terminator when as long or longer.
  char out[4];
  std::memset(out, 'x', sizeof out);
  NetCopyField("ab,cdef", Split("ab,cdef"), 0, out, 4);
  EXPECT_EQ(std::string(out, 4), std::string("ab\0\0", 4));
  // "cdef" fills all four bytes and leaves no room for a terminator, which is why the check below
  // gives the length instead of reading a C string.
  NetCopyField("ab,cdef", Split("ab,cdef"), 1, out, 4);
  EXPECT_EQ(std::string(out, 4), "cdef");

  // Texts for the caller: GBK read as such, cut at a whole character, always terminated.
  char plate[6];
  // The literal is in two pieces because B and the digits after it are hex digits and would
  // otherwise be taken into the \xC1 escape.
  NetCopyDeviceText(
      "\xD4\xC1"
      "B1234",
      plate, sizeof plate);  // 粤 is 3 bytes in UTF-8
  // Three bytes for the first character, two for "B1" and one for the terminator use up the six
  // bytes, so "234" is cut.
  EXPECT_STREQ(plate,
               "\xE7\xB2\xA4"
               "B1");
  // Input that is already UTF-8 is kept as it is. Two characters need seven bytes with the
  // terminator, so the second is dropped whole and not split.
  NetCopyDeviceText("\xE7\xB2\xA4\xE7\xB2\xA4", plate, sizeof plate);
  EXPECT_STREQ(plate, "\xE7\xB2\xA4");
}

TEST(NetTextHelpers, Numbers) {
  struct Row {
    const char* field;
    int whole;
    int fraction;
  } rows[] = {{"-12.50", -12, 50}, {"-7", -7, 0}, {"3.", 3, 0}, {"25.05", 25, 5}, {"", 0, 0}, {".5", 0, 5}};
  for (const Row& r : rows) {
    // Both results start at 99, so the empty field's 0 and 0 show that they are written even when
    // there is nothing to read.
    std::int16_t w = 99;
    std::int16_t fr = 99;
    NetGetFieldDecimal(r.field, Split(r.field), 0, &w, &fr);
    EXPECT_EQ(w, r.whole) << r.field;
    // The digits after the point are read as a plain integer, without scale or sign: "25.05" gives
    // 5, as ".5" does, and "-12.50" gives 50.
    EXPECT_EQ(fr, r.fraction) << r.field;
  }
  // The range is a start and a count. A character that is no digit counts as zero but keeps its
  // place: '1', 'a', '2' read as 102.
  EXPECT_EQ(NetGetDigits("x1a2y", 1, 3), 102);
  EXPECT_EQ(NetGetDigits("12", 1, 0), 0);
  EXPECT_EQ(NetHexToInt("1aF", 3), 431u);
  EXPECT_EQ(NetHexToInt("1z", 2), 16u);
  EXPECT_EQ(NetHexToInt("FFFFFFFF1", 9), 0xFFFFFFF1u);  // modulo 2^32
  const std::string many(40, '1');
  EXPECT_EQ(NetHexToInt(many.c_str(), 40), NetHexToInt(many.c_str(), 32));

  std::string hex;
  const BYTE bytes[] = {0x00, 0xAB, 0x10};
  EXPECT_TRUE(NetBytesToHex(bytes, 3, &hex));
  EXPECT_EQ(hex, "00AB10");
  const std::vector<BYTE> big(6000, 0x5A);
  // The string still holds "00AB10" here, so the exact size checked below also shows that old
  // content is replaced, not appended to.
  NetBytesToHex(big.data(), static_cast<int>(big.size()), &hex);
  EXPECT_EQ(hex.size(), 2u * kNetHexMaxBytes);
}

TEST(NetTextHelpers, Times) {
  std::string text;
  NetFormatTime(&text, Jan31());
  EXPECT_EQ(text, "250131 235959");

  for (const char* field : {"250131 235959", "20250131 235959", "250131T235959"}) {
    SYSTEMTIME got;
    // Filled with ones beforehand, so the zero day of week below must have been written by the
    // call.
    std::memset(&got, 0xFF, sizeof got);
    NetGetFieldTime(&got, field, Split(field), 0);
    EXPECT_EQ(got.wYear, 2025) << field;
    EXPECT_EQ(got.wDay, 31) << field;
    EXPECT_EQ(got.wSecond, 59) << field;
    EXPECT_EQ(got.wDayOfWeek, 0) << field;
  }
  SYSTEMTIME none;
  std::memset(&none, 0xFF, sizeof none);
  // A date without a time is not accepted in part: the whole record becomes zero.
  NetGetFieldTime(&none, "250131", Split("250131"), 0);
  const SYSTEMTIME zero{};
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof zero), 0);

  // Read as hours, minutes and seconds: 1 * 3600 + 23 * 60 + 45 = 5025. With five digits, as in
  // the next line, the result is 0.
  EXPECT_EQ(NetGetFieldSeconds("012345", Split("012345"), 0), 5025);
  EXPECT_EQ(NetGetFieldSeconds("12345", Split("12345"), 0), 0);

  ::setenv("TZ", "UTC0", 1);
  NetLocalTimeText(&text);
  EXPECT_EQ(text.size(), 13u);
  EXPECT_EQ(text[6], ' ');
}

TEST(NetTextHelpers, EscapeAndCopy) {
  const BYTE in[] = {'a', ',', '#', 0x0F};
  BYTE out[8] = {};
  // The comma, '#' and the escape byte 0x0F itself each become two bytes, 0x0F and then 0, 1 or 2,
  // so 1 + 3 * 2 = 7. Output can need twice the input's room.
  EXPECT_EQ(NetEscapeField(in, out, 4), 7);
  const BYTE want[] = {'a', 0x0F, 0x00, 0x0F, 0x01, 0x0F, 0x02};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);
  BYTE copy[4] = {};
  // The source comes first and the destination second, the reverse of memcpy.
  NetCopyBytes(in, copy, 4);
  EXPECT_EQ(std::memcmp(copy, in, 4), 0);
}

TEST(RxvCodec, CommandAndReplyFrames) {
  BYTE out[256];
  // The four-digit length counts from the first comma up to, but not including, the '#': 27 here.
  // With the eight bytes of head and the '#' the frame is 36 bytes.
  const int n = RXV_BuildCommand(out, sizeof out, 0, 500, "dev1", "", nullptr, 0, Jan31());
  EXPECT_EQ(n, 36);
  EXPECT_EQ(S(out, n), "$$dc0027,0,C500,dev1,,250131 235959#");
  // The payload brings its own leading comma; the builder puts it directly behind the time.
  const std::string payload = ",7,x";
  const int m = RXV_BuildCommand(out, sizeof out, 12, 1111, "d", "t", B(payload), N(payload), Jan31());
  EXPECT_EQ(S(out, m), "$$dc0031,12,C1111,d,t,250131 235959,7,x#");
  // Refused for capacity: one byte short of the frame, and a payload past four digits.
  EXPECT_EQ(RXV_BuildCommand(out, 35, 0, 500, "dev1", "", nullptr, 0, Jan31()), 0);
  // A buffer of exactly the frame's size is enough, as no terminator is written.
  EXPECT_EQ(RXV_BuildCommand(out, 36, 0, 500, "dev1", "", nullptr, 0, Jan31()), 36);
  std::vector<BYTE> huge(12000, 'x');
  const std::vector<BYTE> long_(10000, 'y');
  EXPECT_EQ(RXV_BuildCommand(huge.data(), 12000, 0, 500, "dev1", "", long_.data(), 10000, Jan31()), 0);

  ::setenv("TZ", "UTC0", 1);
  const std::string request = "$$dc0000,7,V114,dev1,,250131 235959,A,1";
  const NetFieldList f = [&] {
    NetFieldList fl;
    // Splitting starts at 9, past the eight-byte head and the first comma, so field 0 is the
    // serial "7".
    NetSplitFields(request.c_str(), 9, N(request), &fl);
    return fl;
  }();
  // The reply carries the current time, so the clock is read before and after the build and either
  // reading is accepted.
  std::string now;
  NetLocalTimeText(&now);
  const int r = RXV_BuildResponse(request.c_str(), f, out, sizeof out, 1, nullptr, 0);
  ASSERT_GT(r, 0);
  std::string reply = S(out, r);
  std::string later;
  NetLocalTimeText(&later);
  if (reply.find(now) == std::string::npos) now = later;  // the second turned over
  // The reply repeats the request's serial and device id, then after its own time the request's
  // kind and time, and last the result code.
  const std::string body = ",7,C100,dev1,," + now + ",V114,250131 235959,1,";
  EXPECT_EQ(reply, "$$dc" + std::string(4 - std::to_string(body.size()).size(), '0') + std::to_string(body.size()) +
                       body + "#");
  const std::string params = "0,";
  const int r0 = RXV_BuildResponse(request.c_str(), f, out, sizeof out, 0, B(params), N(params));
  // The result code 0 and its comma come first, then the parameters "0," as given, which makes
  // ",0,0,#".
  EXPECT_NE(S(out, r0).find(",0,0,#"), std::string::npos);
  EXPECT_EQ(RXV_BuildResponse(request.c_str(), f, out, 20, 0, nullptr, 0), 0);
}

TEST(RxvCodec, SearchesInAStream) {
  const std::string two = "junk$$dc0004,abc#$$dc0004,def#";
  int at = -1;
  int end = -1;
  // Each frame is 8 + 4 + 1 = 13 bytes, so the first runs from 4 to 16. The end is the position of
  // the '#' itself, and the next search must start one past it.
  ASSERT_TRUE(RXV_SearchOnePack(B(two), N(two), 0, &at, &end));
  EXPECT_EQ(at, 4);
  EXPECT_EQ(end, 16);
  ASSERT_TRUE(RXV_SearchOnePack(B(two), N(two), end + 1, &at, &end));
  EXPECT_EQ(at, 17);
  EXPECT_EQ(end, 29);
  EXPECT_FALSE(RXV_SearchOnePack(B(two), N(two), end + 1, &at, &end));

  const std::string one = "$$dc0004,abc#";
  EXPECT_EQ(RXV_FindPackEnd(B(one), 12, 0), -1);
  EXPECT_EQ(RXV_FindPackEnd(B(one), 13, 0), 12);
  EXPECT_EQ(RXV_FindPackEnd(B(one), 8, 0), -1);  // not even the head
  EXPECT_FALSE(RXV_HasPackLength(B(one), 12));
  EXPECT_TRUE(RXV_HasPackLength(B(one), 13));
  EXPECT_TRUE(RXV_HasAtPackLength(B("@@" + one), 15));
  EXPECT_FALSE(RXV_HasAtPackLength(B("@@" + one), 14));
  const std::string noHash = "$$dc0004,abcX";
  EXPECT_EQ(RXV_FindPackEnd(B(noHash), N(noHash), 0), -1);
  EXPECT_EQ(RXV_SearchHead(B("xx$$d"), 5, 0), -1);  // a marker cut by the count
  EXPECT_EQ(RXV_SearchHead(B("$$dc"), 4, 0), 0);
  // As in NetGetDigits, the 'a' counts as a zero in its place. Fewer than eight bytes give -1 in
  // the next line.
  EXPECT_EQ(RXV_GetPackLength(B("$$dc12a4"), 8), 1204);
  EXPECT_EQ(RXV_GetPackLength(B("$$dc12"), 6), -1);

  const std::string probes = "@@$$dc";
  EXPECT_TRUE(RXV_IsAtHead(B(probes), 6));
  EXPECT_FALSE(RXV_IsAtHead(B(probes), 5));
  EXPECT_TRUE(RXV_IsAtMark(B(probes), 2));
  EXPECT_TRUE(RXV_IsHead(B(probes) + 2, 4));
  EXPECT_TRUE(RXV_IsQdlHead(B("88dc"), 4));
  EXPECT_TRUE(RXV_IsQvtHead(B("tqvt"), 4));
  EXPECT_TRUE(RXV_IsCryptoHead(B("$#dc"), 4));
  EXPECT_FALSE(RXV_IsCryptoHead(nullptr, 4));
}

TEST(RxvCodec, HeadSplit) {
  const std::string frame = "$$dc0000,5,V114,AB12,,250131 235959#";
  const int hash = N(frame) - 1;
  NetFieldList f;
  std::string id;
  char letter = 'x';
  int number = -1;
  // The range starts behind the head's comma and ends before the '#', so the time is the fifth and
  // last field. This variant puts the id in lower case; the Raw one below keeps it as sent.
  ASSERT_TRUE(RXV_ParsePackHead(frame.c_str(), 9, hash, &f, &id, &letter, &number));
  EXPECT_EQ(id, "ab12");
  EXPECT_EQ(letter, 'V');
  EXPECT_EQ(number, 114);
  EXPECT_EQ(f.size(), 5u);
  f.clear();
  ASSERT_TRUE(RXV_ParsePackHeadRaw(frame.c_str(), 9, hash, &f, &id, &letter, &number));
  EXPECT_EQ(id, "AB12");
  f.clear();
  // Too few fields for a head. The letter and number are reset to zero, so values from the earlier
  // call do not linger.
  EXPECT_FALSE(RXV_ParsePackHead("1,V2,d,", 0, 7, &f, &id, &letter, &number));
  EXPECT_EQ(letter, 0);
  EXPECT_EQ(number, 0);
  f.clear();
  // An empty kind field: no letter, no number, yet five fields.
  EXPECT_TRUE(RXV_ParsePackHead("1,,d,,t", 0, 7, &f, &id, &letter, &number));
  EXPECT_EQ(letter, 0);
}

TEST(RxvCodec, MediaAndCipheredFrames) {
  std::vector<BYTE> buf(200, 0xEE);
  // Twenty bytes before the payload and four after it: 20 + 100 + 4 = 124. Only the payload's size
  // is passed, so its bytes are the caller's to fill in.
  EXPECT_EQ(RXV_BuildMediaPacket(buf.data(), 200, 100, 0x1234, 7), 124);
  EXPECT_EQ(S(buf.data(), 8), "$$$$$$dc");
  // The little-endian length covers the eight bytes from offset 12 and the payload, 8 + 100, but
  // not the closing "####".
  EXPECT_EQ(buf[8] | buf[9] << 8, 108);
  EXPECT_EQ(buf[12] | buf[13] << 8, 0x1234);
  EXPECT_EQ(buf[14], 7);
  EXPECT_EQ(S(buf.data() + 120, 4), "####");
  EXPECT_EQ(RXV_BuildMediaPacket(buf.data(), 123, 100, 1, 0), 0);
  // The same framing around an eight-byte body: 24 + 8 = 32. The first number starts at offset 20,
  // low byte first, and the second at 24.
  EXPECT_EQ(RXV_BuildMediaAck(buf.data(), 200, 0x01020304, 9), 32);
  EXPECT_EQ(buf[12] | buf[13] << 8, 0x6000);
  EXPECT_EQ(buf[20], 0x04);
  EXPECT_EQ(buf[24], 9);
  // The short form has an eight-byte head, with the length at offset 4, then the eight-byte body,
  // and no closing mark.
  EXPECT_EQ(RXV_BuildAtMediaAck(buf.data(), 200, 5, 6), 16);
  EXPECT_EQ(S(buf.data(), 2), "@@");
  EXPECT_EQ(buf[2] | buf[3] << 8, 0x6000);
  EXPECT_EQ(buf[4], 8);
  EXPECT_EQ(RXV_BuildAtMediaAck(buf.data(), 15, 5, 6), 0);

  const std::vector<BYTE> part(128, 0x42);
  // An eight-byte head, the marker and a four-byte length, goes before the 128 bytes. The second
  // part may be null when its size is 0.
  EXPECT_EQ(RXV_BuildCryptoPacket(buf.data(), 200, part.data(), 128, nullptr, 0), 136);
  EXPECT_EQ(RXV_GetCryptoLength(buf.data(), 8), 128u);
  EXPECT_TRUE(RXV_HasCryptoPack(buf.data(), 136));
  EXPECT_FALSE(RXV_HasCryptoPack(buf.data(), 135));
  EXPECT_EQ(RXV_BuildCryptoPacket(buf.data(), 135, part.data(), 128, nullptr, 0), 0);

  std::vector<BYTE> stream(10, 'z');
  stream.insert(stream.end(), buf.begin(), buf.begin() + 136);
  int at = -1;
  DWORD length = 0;
  EXPECT_TRUE(RXV_SearchCryptoPack(stream.data(), static_cast<int>(stream.size()), 0, &at, &length));
  EXPECT_EQ(at, 10);
  EXPECT_EQ(length, 128u);
  // One byte short of the whole packet, so the search fails although the marker and length are
  // there.
  EXPECT_FALSE(RXV_SearchCryptoPack(stream.data(), static_cast<int>(stream.size()) - 1, 0, &at, &length));
  // A huge length from the wire does not wrap into "whole".
  const BYTE hostile[] = {'$', '#', 'd', 'c', 0xFF, 0xFF, 0xFF, 0xFF, 0};
  // In 32-bit arithmetic 8 + 0xFFFFFFFF is 7, less than the nine bytes held, so a plain sum would
  // pass this as complete.
  EXPECT_FALSE(RXV_HasCryptoPack(hostile, sizeof hostile));
  EXPECT_FALSE(RXV_SearchCryptoPack(hostile, sizeof hostile, 0, &at, &length));
  EXPECT_EQ(RXV_SearchCryptoHead(hostile, 6, 0, &length), 0);  // its length not yet there
}

// A status list as field `base` + k = "sK", with the given overrides, and `count` fields in all.
std::string StatusText(int count, int base, std::vector<std::pair<int, std::string>> values) {
  std::vector<std::string> fields(static_cast<std::size_t>(count));
  // Field base + k holds the plain number k, so a wrong index in the parser shows up as a wrong
  // value. Fields before the base are negative.
  for (int i = 0; i < count; ++i) fields[static_cast<std::size_t>(i)] = std::to_string(i - base);
  // An override must lie inside the list: base + k has to be below the count. The largest used
  // here is 25 + 22 = 47 of 49.
  for (auto& [k, v] : values) fields[static_cast<std::size_t>(base + k)] = v;
  std::string text;
  for (int i = 0; i < count; ++i) text += (i > 0 ? "," : "") + fields[static_cast<std::size_t>(i)];
  return text;
}

TEST(DeviceStatus, FieldsDisksAndLongLists) {
  // Kind 2 scales disk sizes by 100 / 1024, so 1024 becomes 100 and 512 becomes 50; the other
  // kinds here keep them. A total keeps its low 24 bits: 20000000 becomes 3222784. Nine disks are
  // cut to eight, and a list with the wrong number of pieces keeps the disk count but leaves the
  // sizes zero.
  struct Row {
    int fieldCount;
    int kind;
    std::string disks;
    std::string list;
    std::vector<DeviceStatusDisk> want;
    int wantCount;
  } rows[] = {
      {49, 2, "2", "1024_512_2048_1024", {{100, 50}, {200, 100}}, 2},
      {50, 1, "2", "1024_512_2048_1024", {{1024, 512}, {2048, 1024}}, 2},
      {51, 7, "1", "20000000_5", {{20000000 & 0xFFFFFF, 5}}, 1},
      {49, 2, "2", "1024_512_2048", {{0, 0}, {0, 0}}, 2},  // not two pieces per disk
      {49,
       1,
       "9",
       "1_2_3_4_5_6_7_8_9_10_11_12_13_14_15_16_17_18",
       {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}, {15, 16}},
       8},
  };
  for (const Row& r : rows) {
    const std::string text =
        StatusText(r.fieldCount, 25, {{3, "name\xD4\xC1"}, {7, r.disks}, {8, r.list}, {12, "t12"}, {22, "t22"}});
    NetFieldList f;
    NetSplitFields(text.c_str(), 0, N(text), &f);
    ASSERT_EQ(static_cast<int>(f.size()), r.fieldCount);
    DeviceStatusRecord rec;
    std::memset(&rec, 0, sizeof rec);
    NetParseDeviceStatus(&rec, f, text.c_str(), 25, r.kind);
    SCOPED_TRACE(r.fieldCount);
    EXPECT_STREQ(rec.text3, "name\xE7\xB2\xA4");
    EXPECT_EQ(rec.status4, 4);
    EXPECT_EQ(rec.status5, 5);
    EXPECT_EQ(rec.status17, 17);
    EXPECT_STREQ(rec.text12, "t12");
    EXPECT_EQ(rec.diskCount, r.wantCount);
    EXPECT_EQ(rec.diskCount2, r.wantCount);
    for (std::size_t i = 0; i < r.want.size(); ++i) {
      EXPECT_EQ(rec.disks[i].total, r.want[i].total) << i;
      EXPECT_EQ(rec.disks[i].free, r.want[i].free) << i;
    }
    // The total number of fields decides, not whether the field is there: with base 25, fields 45
    // and 46 exist even in a list of 49 but are not taken. The text at 47 needs more than 50.
    EXPECT_EQ(rec.status20, r.fieldCount >= 50 ? 20 : 0);
    EXPECT_EQ(rec.status21, r.fieldCount >= 50 ? 21 : 0);
    EXPECT_STREQ(rec.text22, r.fieldCount > 50 ? "t22" : "");
  }
}

}  // namespace
