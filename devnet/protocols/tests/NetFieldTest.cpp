// The text-field helpers and the Rxv status text: splitting, numbers with their saturation, times,
// out-of-range fields, and the vehicle state's fields and bits.
#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstring>
#include <map>
#include <string>

#include "ZorvTestLog.h"
#include "protocols/NetField.h"
#include "protocols/RxvState.h"
#include "service/CodecUtil.h"

namespace {

// The list holds the first and last offsets of the fields, not their texts, so the getters need
// the same text passed again. The end argument is exclusive: "a,,b" is split with end 4 and its
// last field ends at 3.
NetFieldList Split(const std::string& text) {
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  return fields;
}

TEST(NetField, SplittingAndTexts) {
  const std::string text = "a,,b";
  const NetFieldList f = Split(text);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].first, 0);
  EXPECT_EQ(f[0].last, 0);
  // An empty field has its last offset one before its first. Here the second comma is at 2, so the
  // field starts at 2 and ends at 1, which makes its length last - first + 1 = 0.
  EXPECT_EQ(f[1].first, 2);
  EXPECT_EQ(f[1].last, 1);
  EXPECT_EQ(f[2].first, 3);
  EXPECT_EQ(f[2].last, 3);
  EXPECT_EQ(NetGetField(text.c_str(), f, 1), "");
  EXPECT_EQ(NetGetFieldInt(text.c_str(), f, 1), 0);
  EXPECT_EQ(NetGetField(text.c_str(), f, 2), "b");
  // Beyond the list, or before it: empty and 0.
  EXPECT_EQ(NetGetField(text.c_str(), f, 3), "");
  EXPECT_EQ(NetGetField(text.c_str(), f, -1), "");
  EXPECT_EQ(NetGetFieldInt(text.c_str(), f, 99), 0);
  EXPECT_EQ(NetGetFieldScaled(text.c_str(), f, 99, 10), 0);
  EXPECT_EQ(NetGetFieldPackedTime(text.c_str(), f, 99), 0u);

  // A text without a comma is one field, and a comma at the end opens one more, empty field.
  EXPECT_EQ(Split("whole").size(), 1u);
  const NetFieldList trailing = Split("x,");
  ASSERT_EQ(trailing.size(), 2u);
  EXPECT_EQ(NetGetField("x,", trailing, 1), "");
  EXPECT_EQ(NetGetFieldText("abc", {2, 1}), "");
  EXPECT_EQ(NetGetFieldText("abc", {0, -1}), "");

  std::vector<std::string> pieces;
  // Here too the last '|' opens an empty piece, so four pieces come from three separators.
  NetSplitString("1|2||", '|', &pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"1", "2", "", ""}));
}

TEST(NetField, NumbersSaturateAndIgnoreTheLocale) {
  // A decimal-comma locale must not change how a device's '.' reads.
  const char* before = std::setlocale(LC_ALL, nullptr);
  // The text is copied because a later setlocale call may overwrite the storage that the returned
  // pointer refers to.
  const std::string saved = before != nullptr ? before : "C";
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // The two readings differ in more than scale. "-0.0019" x 1000 is -1.9, cut towards zero to -1.
  // In "1e999" the integer reading stops at the 'e' and gives 1, while the scaled one takes the
  // exponent and saturates.
  struct Row {
    const char* field;
    int asInt;
    int scaled;  // x 1000
  } rows[] = {
      {"  -42", -42, -42000},
      {"+17abc", 17, 17000},
      {"abc", 0, 0},
      {"12.345", 12, 12345},
      {"-0.0019", 0, -1},
      {"2147483647", INT_MAX, INT_MAX},
      {"2147483648", INT_MAX, INT_MAX},
      {"99999999999999999999", INT_MAX, INT_MAX},
      {"-2147483648", INT_MIN, INT_MIN},
      {"-99999999999999999999", INT_MIN, INT_MIN},
      {"1e999", 1, INT_MAX},
      {"nan", 0, 0},
  };
  for (const Row& r : rows) {
    const NetFieldList f = Split(r.field);
    EXPECT_EQ(NetGetFieldInt(r.field, f, 0), r.asInt) << r.field;
    EXPECT_EQ(NetGetFieldScaled(r.field, f, 0, 1000), r.scaled) << r.field;
  }
  // The locale belongs to the whole process, so it is put back before other tests run.
  std::setlocale(LC_ALL, saved.c_str());

  // A character that is no digit counts as 0 but keeps its place: 1 x 100 + 0 x 10 + 2 = 102. The
  // next line reads two of the four characters, "00".
  EXPECT_EQ(NetDigitsToInt("1a2", 3), 102);
  EXPECT_EQ(NetDigitsToInt("0042", 2), 0);
  EXPECT_EQ(NetDigitsToInt("99999999999", 11), INT_MAX);
  EXPECT_EQ(NetHexDigit('a'), 10);
  EXPECT_EQ(NetHexDigit('F'), 15);
  EXPECT_EQ(NetHexDigit('g'), 0);
  EXPECT_EQ(NetHexByte("aF"), 0xAF);
  // 'z' counts as 0 and the second digit still counts, so a bad character gives a value and no
  // error.
  EXPECT_EQ(NetHexByte("z1"), 0x01);
}

TEST(NetField, TimeTexts) {
  // Two forms are read: 13 characters with a two-digit year, to which 2000 is added, and 15 with a
  // four-digit year. In the last row the '2' at offset 6 stands where the separator would, leaving
  // "359590" for the time.
  struct Row {
    const char* text;
    int ok;
    WORD year, month, day, hour, minute, second;
  } rows[] = {
      {"250131 235959", 1, 2025, 1, 31, 23, 59, 59},
      {"20250131-235959", 1, 2025, 1, 31, 23, 59, 59},
      {"250131", 0, 0, 0, 0, 0, 0, 0},
      {"2501312359590", 1, 2025, 1, 31, 35, 95, 90},  // the separator is not looked at
  };
  for (const Row& r : rows) {
    SYSTEMTIME t{};
    const int length = static_cast<int>(std::string(r.text).size());
    // The second argument is the offset of the last character, not the length: 12 for a text of
    // 13.
    EXPECT_EQ(NetParseTimeText(r.text, length - 1, &t), r.ok) << r.text;
    EXPECT_EQ(t.wYear, r.year) << r.text;
    EXPECT_EQ(t.wMonth, r.month);
    EXPECT_EQ(t.wDay, r.day);
    EXPECT_EQ(t.wHour, r.hour);
    EXPECT_EQ(t.wMinute, r.minute);
    EXPECT_EQ(t.wSecond, r.second);
  }
  DWORD packed = 0x12345678;
  EXPECT_EQ(NetTimeTextToPacked("250131", 5, &packed), 0);
  EXPECT_EQ(packed, 0x12345678u) << "untouched";
  ASSERT_EQ(NetTimeTextToPacked("250131 235959", 12, &packed), 1);
  // The packed time holds, from bit 0 up, year - 2000 (6 bits), month (4), day (5), hour (5),
  // minute (6) and second (6), 32 bits in all. The seconds are on top, so comparing two packed
  // values as numbers does not give their order in time.
  EXPECT_EQ(packed & 0x3F, 25u);
  EXPECT_EQ(packed >> 6 & 0xF, 1u);
  EXPECT_EQ(packed >> 10 & 0x1F, 31u);
  EXPECT_EQ(packed >> 15 & 0x1F, 23u);
  EXPECT_EQ(packed >> 20 & 0x3F, 59u);
  EXPECT_EQ(packed >> 26, 59u);
  const std::string text = "x,20250131 235959,250131";
  EXPECT_EQ(NetGetFieldPackedTime(text.c_str(), Split(text), 1), packed);
  // A date without a time gives 0, the same value as a field beyond the list.
  EXPECT_EQ(NetGetFieldPackedTime(text.c_str(), Split(text), 2), 0u);
}

// ---- The Rxv status text ----

// A position packet of `count` fields with the given ones set; the rest are empty.
std::string Packet(std::map<int, std::string> set, int count = 24) {
  std::string text;
  // The comma goes before each field but the first, so 24 fields make 23 commas and empty fields
  // keep their numbers.
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    if (set.count(i) != 0) text += set[i];
  }
  return text;
}

// The state is first filled with 0xCC, so a field that the parser neither sets nor clears shows up
// as junk. The checks for 0 below rely on this.
VehicleState Parse(const std::string& packet, signed char factory, int* result = nullptr) {
  VehicleState s;
  std::memset(&s, 0xCC, sizeof s);
  const int r = NetParseVechileState(packet.c_str(), Split(packet), &s, factory);
  if (result != nullptr) *result = r;
  return s;
}

TEST(RxvState, FieldsOfAPositionReport) {
  const std::string full = Packet({{4, "250131 235959"},
                                   {5, "A"},
                                   {6, "-113"},
                                   {7, "30"},
                                   {8, "0"},
                                   {9, "22"},
                                   {10, "0"},
                                   {11, "1125000000"},
                                   {12, "65"},
                                   {13, "27000"},
                                   {16, "25.57"},
                                   {17, "-3.2"},
                                   {18, "x"},
                                   {19, "123456"},
                                   {20, "300.9"},
                                   {21, "-7"},
                                   {22, "12|34"}});
  int result = 0;
  VehicleState s = Parse(full, 0, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s.dateTime, 25u | 1u << 6 | 31u << 10 | 23u << 15 | 59u << 20 | 59u << 26);
  EXPECT_EQ(s.status & 1, 1u);
  // The sign of the degrees covers the minutes too: -113 and 30 give -113.5 degrees, not -112.5.
  EXPECT_EQ(s.longitude, -113500000);
  // The third part of a coordinate divided by 36000 gives millionths of a degree: 1125000000 /
  // 36000 = 31250, added to 22000000.
  EXPECT_EQ(s.latitude, 22031250);
  EXPECT_EQ(s.speed(), 650u);
  EXPECT_EQ(s.course(), 270u);
  // Temperatures are kept in tenths and cut, not rounded: 25.57 gives 255. The "x" in field 18
  // reads as 0.
  EXPECT_EQ(s.temperature[0], 255);
  EXPECT_EQ(s.temperature[1], -32);
  EXPECT_EQ(s.temperature[2], 0);
  EXPECT_EQ(s.temperature[3], 0);
  EXPECT_EQ(s.mileage, 123456);
  EXPECT_EQ(s.fuel(), 300u);
  EXPECT_EQ(s.ptValue, -7);
  // The first piece goes in as it is and the second x 10 from bit 12, so "12|34" gives 12 and 340.
  // The second word needs pieces three and four together, which is why three pieces leave it at 0.
  EXPECT_EQ(s.auxValues1, 12u + (340u << 12));
  EXPECT_EQ(s.auxValues2, 0u);
  EXPECT_EQ(s.status2, 0u);
  EXPECT_EQ(s.altitude, 0);

  // Not valid: no coordinates, the rest all the same; course in ten-thousandths for code 2.
  std::string notValid = Packet({{5, "V"}, {6, "113"}, {9, "22"}, {12, "65"}, {13, "2700000"}, {22, "1|2|3|4"}});
  s = Parse(notValid, 2, &result);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(s.status & 1, 0u);
  EXPECT_EQ(s.longitude, 0);
  EXPECT_EQ(s.latitude, 0);
  EXPECT_EQ(s.speed(), 650u);
  EXPECT_EQ(s.course(), 270u);
  EXPECT_EQ(s.auxValues1, 1u + (20u << 12));
  EXPECT_EQ(s.auxValues2, 3u + (40u << 12));
  EXPECT_EQ(Parse(Packet({{5, "A"}, {22, "1|2|3"}}), 0).auxValues2, 0u) << "three pieces";
  EXPECT_EQ(Parse(Packet({{5, "A"}, {6, "113"}, {7, "0"}, {8, "1125000000"}}), 0).longitude, 113031250);
}

TEST(RxvState, ShortPacketsAndEmptyValidity) {
  TestLog log;
  const std::string short23 = Packet({{4, "250131 235959"}, {5, "A"}, {12, "65"}}, 23);
  VehicleState s;
  // 24 fields are needed. With 23 the result is 0, yet the time has already been taken from field
  // 4, so a failed parse can still leave a time in the state.
  EXPECT_EQ(NetParseVechileState(short23.c_str(), Split(short23), &s, 0, log.Writer()), 0);
  EXPECT_NE(s.dateTime, 0u);
  EXPECT_EQ(s.speed(), 0u);
  EXPECT_TRUE(log.Has("NetParseVechileState Failed(" + short23 + ")"));

  int result = 1;
  // An empty validity field fails in the same way even with 24 fields: the time is set and the
  // speed is not.
  s = Parse(Packet({{4, "250131 235959"}, {12, "65"}}), 0, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(s.speed(), 0u);
  EXPECT_NE(s.dateTime, 0u);
}

TEST(RxvState, StatusBitsByFactoryCode) {
  // Status bit 1 is clear when the last byte has bit 0 set and bit 1 clear: 00 and 03 set it, 01
  // clears it. Code 1 adds the fourth byte from bit 20 and fills the io word from the first three
  // bytes and the low half of the fifth. Code 3 takes the alarm from the second character of the
  // validity and io bits 28 up from the third.
  struct Row {
    const char* valid;
    const char* status;
    signed char factory;
    std::uint32_t statusWord;
    std::uint32_t io;
    std::uint32_t alarm;
  } rows[] = {
      {"A", "0000000000000000", 0, 0x3, 0, 0},
      {"A", "0000000000000001", 0, 0x1, 0, 0},
      {"A", "0000000000000003", 0, 0x3, 0, 0},
      {"A", "000000000000000", 0, 0x1, 0, 0},  // 15 characters: no status bits
      // s0..s7 = 11 22 33 0F 75 E5 FD: s7 0x7D keeps bits 2-6 and bit 0 set, bit 1 clear.
      {"A", "1122330F75E5FD7D", 0,
       0x1u | 0x7Cu | (0xFDu & 1) << 7 | ((0xFDu >> 2) & 3) << 8 | ((0xFDu >> 5) & 7) << 10 | (0x75u & 0xF) << 13 |
           ((0xE5u >> 4) & 7) << 28,
       0, 0},
      {"A", "1122330F75E5FD7D", 1,
       0x1u | 0x7Cu | 1u << 7 | 3u << 8 | 7u << 10 | 5u << 13 | 6u << 28 | 0x0Fu << 20,
       0x22u | 0x11u << 8 | 0x33u << 16 | 0x5u << 24, 0},
      {"V93", "0000000000000000", 1, 0x2, 0, 0},  // code 1: the digits are not read
      {"V93", "0000000000000000", 3, 0x2, 3u << 28, 1},
      {"V9", "0000000000000000", 3, 0x2, 0, 1},  // a missing third character counts as 0
  };
  for (const Row& r : rows) {
    const VehicleState s = Parse(Packet({{5, r.valid}, {14, r.status}}), r.factory);
    // The code is printed through int because a signed char would come out as a character.
    EXPECT_EQ(s.status, r.statusWord) << r.valid << " " << r.status << " code " << int(r.factory);
    EXPECT_EQ(s.ioStatus, r.io) << r.status << " code " << int(r.factory);
    EXPECT_EQ(s.alarmBits, r.alarm) << r.valid;
  }
}

TEST(RxvState, SplitDegreesInSinglePrecisionSteps) {
  // Inputs are degrees x 10^7. Degrees round down, so minutes are not negative: -113.5 is -114 and
  // 30 minutes. 113.505 degrees is exactly 30 minutes 18 seconds, but single precision falls just
  // short and the cut leaves 17.
  struct Row {
    int in;
    int degrees, minutes, seconds;
  } rows[] = {
      {1135000000, 113, 30, 0},
      {-1135000000, -114, 30, 0},
      {1135050000, 113, 30, 17},
      {0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    int d = -1, m = -1, s = -1;
    RXV_SplitDegrees(r.in, &d, &m, &s);
    EXPECT_EQ(d, r.degrees) << r.in;
    EXPECT_EQ(m, r.minutes) << r.in;
    EXPECT_EQ(s, r.seconds) << r.in;
  }
}

}  // namespace
