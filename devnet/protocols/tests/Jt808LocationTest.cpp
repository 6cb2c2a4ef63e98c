// The location block and its items, written byte by byte from the standard's layout, against the
// VehicleState and extras each must yield.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Jt808Frames.h"
#include "protocols/Jt808Location.h"

namespace {

// Feeds hand-built location bodies to JT808_ReadLocation and compares the decoded state words and
// extras bit by bit. Location turns a Block and a run of items into the body's bytes, Item frames
// one item, and ReadOf decodes the body into a zeroed Read. Every Block field has a default, so a
// test names just the fields it is about. The bit table compares each read with a base read, which
// cancels the bits the reader sets by default.
struct Block {
  std::uint32_t alarm = 0;
  std::uint32_t status = 0;
  std::uint32_t latitude = 0;
  std::uint32_t longitude = 0;
  std::uint16_t altitude = 0;
  std::uint16_t speed = 0;
  std::uint16_t course = 0;
  // BCD digits, not binary numbers: 0x25 0x01 0x31 reads as 25-01-31, so day 0x31 is 31 and not
  // 49.
  Bytes time = {0x25, 0x01, 0x31, 0x23, 0x59, 0x59};
};

// The fixed part is four 4-byte words, three 2-byte words and six time bytes, 28 in all; the items
// follow without a separator.
Bytes Location(const Block& b, const Bytes& items = {}) {
  return Cat({Be32(b.alarm), Be32(b.status), Be32(b.latitude), Be32(b.longitude), Be16(b.altitude), Be16(b.speed),
              Be16(b.course), b.time, items});
}
// The length is a single byte, so a value must stay within 255 bytes or the cast cuts its length
// short.
Bytes Item(std::uint8_t id, const Bytes& value) {
  return Cat({{id, static_cast<std::uint8_t>(value.size())}, value});
}

// Both parts start zeroed, so a bit found set after a read was set by the reader.
struct Read {
  VehicleState s{};
  Jt808LocationExtras x{};
};
Read ReadOf(const Bytes& body, int variant = 1) {
  Read r;
  EXPECT_TRUE(JT808_ReadLocation(body, variant, &r.s, &r.x));
  return r;
}

// The state's time word, low bits first: year from 2000 in bits 0-5, month 6-9, day 10-14, hour
// 15-19, minute 20-25, second 26-31. The second is shifted as unsigned because 59 << 26 does not
// fit a signed int.
constexpr std::uint32_t Packed(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<std::uint32_t>((y - 2000) | mo << 6 | d << 10 | h << 15 | mi << 20) | static_cast<std::uint32_t>(s) << 26;
}

// Speed 0x4123 has bit 14 set and course 0x2FF has bit 9 set, each just above its field, so an
// unmasked copy would spill into a neighbouring field.
TEST(Jt808Location, BlockFields) {
  const Read r = ReadOf(Location({.status = 0b0111, .latitude = 22543096, .longitude = 113948500, .altitude = 35,
                                  .speed = 0x4123, .course = 0x2FF}));
  EXPECT_EQ(r.s.dateTime, Packed(2025, 1, 31, 23, 59, 59));
  // The body carries the latitude as a magnitude; status bit 2 gives the sign.
  EXPECT_EQ(r.s.latitude, -22543096) << "S2: south";
  EXPECT_EQ(r.s.longitude, 113948500);
  EXPECT_EQ(r.s.altitude, 35);
  EXPECT_EQ(r.s.speed(), 0x0123u) << "14 bits";
  EXPECT_EQ(r.s.course(), 0xFFu) << "9 bits";
  EXPECT_EQ(r.s.status & 3u, 3u) << "positioned and ACC";
  // No items: signal level 3, bits 8 and 31; satellite sound (bit 7).
  EXPECT_EQ((r.s.status >> 10) & 7u, 3u);
  EXPECT_EQ(r.s.status & (1u << 8 | 1u << 31 | 1u << 7), 1u << 8 | 1u << 31 | 1u << 7);
  EXPECT_EQ(r.x.flags, 0u);

  EXPECT_EQ(ReadOf(Location({.status = 0b1000, .longitude = 1000})).s.longitude, -1000) << "S3: west";
  // The magnitude 2^31 has no positive int32 counterpart, so negating it as a signed int would
  // overflow.
  EXPECT_EQ(ReadOf(Location({.status = 0b0100, .latitude = 0x80000000})).s.latitude, INT32_MIN) << "no overflow";
  Read none;
  // One byte short of the fixed part: the read fails and leaves the state as it was.
  EXPECT_FALSE(JT808_ReadLocation(Bytes(27, 0xFF), 1, &none.s, &none.x));
  EXPECT_EQ(none.s.status, 0u);
}

TEST(Jt808Location, EveryStatusAndAlarmBitToItsRecordBit) {
  enum Word { kStatus, kStatus2, kIo, kAlarm };
  struct Row {
    bool fromAlarm;
    int source;
    Word word;
    int bit;
  };
  // Status bits 0 and 1 trade places on the way into the record. Bits 2 and 3, the signs of the
  // coordinates, are checked in BlockFields instead.
  const Row rows[] = {
      {false, 0, kStatus, 1},  {false, 1, kStatus, 0},  {false, 4, kIo, 20},    {false, 5, kIo, 21},
      {false, 10, kIo, 22},    {false, 11, kIo, 23},    {false, 12, kIo, 24},   {true, 0, kAlarm, 3},
      {true, 1, kStatus, 14},  {true, 2, kAlarm, 5},    {true, 3, kAlarm, 6},   {true, 4, kAlarm, 7},
      {true, 5, kAlarm, 8},    {true, 6, kAlarm, 9},    {true, 7, kStatus2, 15}, {true, 8, kStatus2, 16},
      {true, 9, kAlarm, 10},   {true, 10, kAlarm, 11},  {true, 11, kAlarm, 12}, {true, 18, kAlarm, 13},
      {true, 19, kAlarm, 14},  {true, 20, kAlarm, 15},  {true, 21, kAlarm, 16}, {true, 22, kAlarm, 17},
      {true, 23, kAlarm, 18},  {true, 24, kAlarm, 19},  {true, 25, kAlarm, 20}, {true, 26, kAlarm, 21},
      {true, 27, kAlarm, 22},  {true, 28, kAlarm, 23},  {true, 29, kAlarm, 24},
  };
  // A moving vehicle, because alarm bit 19 at speed 0 would change status bit 13 as well and break
  // the one-bit rule below.
  const Read base = ReadOf(Location({.speed = 5}));
  for (const Row& row : rows) {
    Block b{.speed = 5};
    (row.fromAlarm ? b.alarm : b.status) = 1u << row.source;
    const Read r = ReadOf(Location(b));
    // XOR with the base leaves just what the one source bit changed. The order of the words must
    // match the Word enum, which indexes this array.
    std::uint32_t changed[4] = {r.s.status ^ base.s.status, r.s.status2 ^ base.s.status2,
                                r.s.ioStatus ^ base.s.ioStatus, r.s.alarmBits ^ base.s.alarmBits};
    // A4-A6 also clear the "satellite sound" bit.
    const bool satellite = row.fromAlarm && row.source >= 4 && row.source <= 6;
    EXPECT_EQ(changed[kStatus] & (1u << 7), satellite ? 1u << 7 : 0u) << "A" << row.source;
    // Judged on the line above, so it is taken out before the loop that allows a single changed
    // bit.
    changed[kStatus] &= ~(1u << 7);
    for (int w = 0; w < 4; ++w)
      EXPECT_EQ(changed[w], w == row.word ? 1u << row.bit : 0u)
          << (row.fromAlarm ? "A" : "S") << row.source << " word " << w;
  }
  // Parking too long while standing still also sets status bit 13; moving it does not.
  EXPECT_NE(ReadOf(Location({.alarm = 1u << 19})).s.status & (1u << 13), 0u);
  EXPECT_EQ(ReadOf(Location({.alarm = 1u << 19, .speed = 5})).s.status & (1u << 13), 0u);
}

TEST(Jt808Location, Items) {
  // Mileage is scaled by 100 and fuel by 10, so 12345 becomes 1234500 and 523 becomes 5230; the
  // tachograph speed stays 610.
  const Read mileage = ReadOf(Location({}, Cat({Item(0x01, Be32(12345)), Item(0x02, Be16(523)), Item(0x03, Be16(610))})));
  EXPECT_EQ(mileage.s.mileage, 1234500);
  EXPECT_EQ(mileage.s.fuel(), 5230u);
  EXPECT_EQ(mileage.s.tachoSpeed(), 610u);

  struct Level {
    std::uint8_t strength;
    unsigned level;
  };
  // One strength for each level from 1 to 5, read back from status bits 10 to 12.
  for (const Level l : {Level{15, 3}, {0, 1}, {200, 5}, {12, 2}, {26, 4}})
    EXPECT_EQ((ReadOf(Location({}, Item(0x30, {l.strength}))).s.status >> 10) & 7u, l.level) << int(l.strength);

  // Over-speed in area 7 of kind 1: the plain over-speed bit stays and the area one is added.
  const Read area = ReadOf(Location({.alarm = 1u << 1, .status = 3}, Item(0x11, Cat({{1}, Be32(7)}))));
  EXPECT_EQ(area.x.flags, 1u);
  EXPECT_EQ(area.x.overSpeedType, 1);
  EXPECT_EQ(area.x.overSpeedAreaId, 7u);
  EXPECT_EQ(area.s.status & 3u, 3u);
  EXPECT_NE(area.s.status & (1u << 14), 0u);
  EXPECT_NE(area.s.alarmBits & (1u << 4), 0u);
  // Kind 0 has no area id behind it, so one byte is a whole item and no area bit is set.
  const Read plain = ReadOf(Location({.alarm = 1u << 1}, Item(0x11, {0})));
  EXPECT_EQ(plain.x.flags, 0u);
  EXPECT_EQ(plain.s.alarmBits & (1u << 4), 0u);

  const Read entry = ReadOf(Location({}, Cat({Item(0x12, Cat({{2}, Be32(0x01020304), {1}})),
                                              Item(0x13, Cat({Be32(99), Be16(300), {1}}))})));
  // Items 0x12 and 0x13 add flags 2 and 4; item 0x11 above gave 1.
  EXPECT_EQ(entry.x.flags, 6u);
  EXPECT_EQ(entry.x.areaType, 2);
  EXPECT_EQ(entry.x.areaId, 0x01020304u);
  EXPECT_EQ(entry.x.areaDirection, 1);
  EXPECT_EQ(entry.x.sectionId, 99u);
  EXPECT_EQ(entry.x.drivingTime, 300u);
  EXPECT_EQ(entry.x.sectionResult, 1);

  EXPECT_EQ(ReadOf(Location({}, Item(0xE1, Be32(0x1234AB)))).s.ioStatus & 0xFF00u, 0xAB00u);
  // The inner length 8 counts the 2-byte id 0x23 and the six characters; 123.45 is kept in
  // hundredths as 12345.
  EXPECT_EQ(ReadOf(Location({}, Item(0xEB, Cat({Be16(8), Be16(0x23), Text("123.45")})))).s.fuel(), 12345u);
  EXPECT_EQ(ReadOf(Location({}, Item(0xEB, Cat({Be16(8), Be16(0x24), Text("123.45")})))).s.fuel(), 0u);

  // An unknown item is skipped by its length and the next one still read.
  EXPECT_EQ(ReadOf(Location({}, Cat({Item(0x77, Bytes(9, 0x01)), Item(0x01, Be32(2))}))).s.mileage, 200);
}

TEST(Jt808Location, VideoItemsUnderBothModelVariants) {
  struct Row {
    std::uint8_t id;
    std::uint32_t value;
    int variant;
    bool bit8, bit28, bit29;
    std::uint32_t io;
  };
  // Item 0x25 copies its top byte to the low I/O byte. Which of its bits clear status bits 8 and
  // 29 depends on the variant: 19 and 20 under variant 1, 22 and 19 under variant 2.
  const Row rows[] = {
      {0x14, 0, 1, true, false, false, 0},
      {0x14, 2, 1, false, false, false, 0},
      {0x25, 0xA5000000, 1, true, true, true, 0xA5},
      {0x25, 1u << 19, 1, false, true, true, 0},
      {0x25, 1u << 20, 1, true, true, false, 0},
      {0x25, 1u << 22, 2, false, true, true, 0},
      {0x25, 1u << 19, 2, true, true, false, 0},
  };
  for (const Row& row : rows) {
    const Read r = ReadOf(Location({}, Item(row.id, Be32(row.value))), row.variant);
    const std::string at = std::to_string(row.id) + " " + std::to_string(row.value) + " v" + std::to_string(row.variant);
    EXPECT_EQ((r.s.status >> 8) & 1u, row.bit8 ? 1u : 0u) << at;
    EXPECT_EQ((r.s.status >> 28) & 1u, row.bit28 ? 1u : 0u) << at;
    EXPECT_EQ((r.s.status >> 29) & 1u, row.bit29 ? 1u : 0u) << at;
    EXPECT_EQ(r.s.status >> 31, 0u) << at << ": a video item was present";
    EXPECT_EQ(r.s.ioStatus & 0xFFu, row.io) << at;
  }
}

TEST(Jt808Location, ShortAndRunawayItemsStayInsideTheBody) {
  // Each item one byte shorter than its value: skipped, and the mileage item after it still read.
  const std::pair<std::uint8_t, std::size_t> shortItems[] = {
      {0x01, 3}, {0x02, 1}, {0x03, 1}, {0x11, 0}, {0x12, 5}, {0x13, 6}, {0x14, 3}, {0x25, 3}, {0x30, 0}, {0xE1, 3}, {0xEB, 9}};
  for (const auto& [id, n] : shortItems) {
    // All ones, so that a value read in spite of its length would leave bits behind.
    Bytes value(n, 0xFF);
    if (id == 0x11 && n == 0) value = {};
    const Read r = ReadOf(Location({}, Cat({Item(id, value), Item(0x01, Be32(4))})));
    EXPECT_EQ(r.s.mileage, 400) << int(id);
    EXPECT_EQ(r.s.fuel(), 0u) << int(id);
    EXPECT_EQ(r.x.flags, 0u) << int(id);
    // Level 3 is the default without a signal item; an empty 0x30 item must not replace it.
    EXPECT_EQ((r.s.status >> 10) & 7u, 3u) << int(id);
    EXPECT_NE(r.s.status & (1u << 31), 0u) << int(id) << ": a short video item is not present";
  }
  const Read typeOnly = ReadOf(Location({.alarm = 2}, Item(0x11, {1, 0, 0})));
  EXPECT_EQ(typeOnly.x.flags, 0u) << "an area type without its 4-byte id";

  // A length past the end stops the reading; bytes of the item are never read (ASan).
  const Bytes body = Location({}, Cat({Item(0x01, Be32(3)), {0x02, 0xFF, 0x01}}));
  // A buffer of exactly the body's size, so a read one byte past it leaves the allocation.
  const std::vector<BYTE> exact(body.begin(), body.end());
  const Read r = ReadOf(exact);
  EXPECT_EQ(r.s.mileage, 300);
  EXPECT_EQ(r.s.fuel(), 0u);
  // A lone id byte at the end.
  EXPECT_EQ(ReadOf(Cat({Location({}), {0x01}})).s.mileage, 0);
}

}  // namespace
