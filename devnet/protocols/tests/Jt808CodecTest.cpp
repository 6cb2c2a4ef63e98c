// The JT/T 808 codec against frames built from the standard by the test: building, searching and
// unescaping round trips over bodies rich in 7E and 7D, the head's length rule, BCD, the capacity
// and body limits, both media head layouts and the playback file record.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Jt808Frames.h"
#include "ZorvTestLog.h"
#include "protocols/Jt808Codec.h"
#include "service/CodecUtil.h"
#include "zorvnet/MediaRecords.h"

namespace {

// Searches, unescapes and reads the head of the one frame in `stream`.
bool ReadOne(const Bytes& stream, Jt808Head* head, Bytes* unescaped, int* position = nullptr) {
  int at = 0;
  int length = 0;
  // On failure the caller's head and bytes are left as they were, so they mean nothing after a
  // false.
  if (!JT808_SearchPack(stream.data(), static_cast<int>(stream.size()), &at, &length)) return false;
  if (position != nullptr) *position = at;
  // A copy, because unescaping is done in place and the stream is const. It is the caller's
  // vector, so the bytes the head was read from outlive this call.
  unescaped->assign(stream.begin() + at, stream.begin() + at + length);
  unescaped->resize(static_cast<std::size_t>(JT808_Unescape(unescaped->data(), length, unescaped->data())));
  return JT808_ParseHead(unescaped->data(), static_cast<int>(unescaped->size()), head);
}

TEST(Jt808Codec, RandomBodiesRoundTripThroughBuilderSearchAndUnescape) {
  // A fixed seed, so a failing round can be run again by its number.
  std::mt19937 rng(808);
  // 1023 is the longest body the builder takes; 1024 is refused in a later test.
  std::uniform_int_distribution<int> lengthOf(0, 1023);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 3);
  // The worst case: 12 head bytes, 1023 of body and the check code, all of them escaped to two
  // bytes, and the two flags that are not escaped.
  Bytes out(2 * (13 + 1023) + 2);
  for (int round = 0; round < 2000; ++round) {
    FrameSpec f;
    f.id = static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng));
    f.serial = static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng));
    f.phone.clear();
    for (int i = 0; i < 12; ++i) f.phone += static_cast<char>('0' + byte(rng) % 10);
    // Odd rounds are sub-packets. The builder has no arguments for total and index, so those
    // frames are only read back, while even rounds are also compared byte for byte with the
    // builder's.
    f.sub = round % 2 == 1;
    if (f.sub) {
      f.total = static_cast<std::uint16_t>(byte(rng));
      f.index = static_cast<std::uint16_t>(byte(rng));
    }
    f.body.resize(static_cast<std::size_t>(lengthOf(rng)));
    // Half the bytes are flags or escapes.
    for (auto& b : f.body) b = pick(rng) == 0 ? 0x7E : pick(rng) == 0 ? 0x7D : static_cast<std::uint8_t>(byte(rng));
    const Bytes expected = Frame(f);
    if (!f.sub) {
      const int n = JT808_BuildPacket(out.data(), static_cast<int>(out.size()), f.id, f.phone, f.serial,
                                      f.body.data(), static_cast<int>(f.body.size()));
      ASSERT_EQ(Bytes(out.begin(), out.begin() + n), expected) << "round " << round;
      // The size is computed without writing anything and must agree with the builder, escapes
      // included, since callers can size a buffer by it.
      ASSERT_EQ(JT808_PacketSize(f.body.data(), static_cast<int>(f.body.size()), f.id, f.phone, f.serial), n);
    }
    Jt808Head head;
    Bytes plain;
    // Text in front makes the search look for the flag, and the start of another frame behind
    // checks that it stops at the first closing one.
    ASSERT_TRUE(ReadOne(Cat({Text("junk"), expected, {0x7E, 0x01}}), &head, &plain)) << "round " << round;
    EXPECT_EQ(head.messageId, f.id);
    EXPECT_EQ(head.deviceId, f.phone);
    EXPECT_EQ(head.serial, f.serial);
    EXPECT_EQ(head.subPacket, f.sub);
    const Bytes body(head.body, head.body + head.bodyLength);
    // Total and index are not part of the head here: they are the first four bytes of the reported
    // body.
    EXPECT_EQ(body, f.sub ? Cat({Be16(f.total), Be16(f.index), f.body}) : f.body) << "round " << round;
  }
}

TEST(Jt808Codec, CheckCodeThatIsAFlagOrEscapeIsEscapedToo) {
  for (std::uint8_t wanted : {std::uint8_t{0x7E}, std::uint8_t{0x7D}}) {
    FrameSpec f;
    f.id = 0x0200;
    f.body = {0x00};
    // The check code is an XOR over the frame, so changing the one body byte by a difference
    // changes the code by the same difference. With the byte at 0 and a code c, setting it to c ^
    // wanted gives c ^ c ^ wanted.
    f.body[0] = static_cast<std::uint8_t>(PlainFrame(f).back() ^ wanted);  // the check code becomes `wanted`
    ASSERT_EQ(PlainFrame(f).back(), wanted);
    Bytes out(64);
    const int n = JT808_BuildPacket(out.data(), 64, f.id, f.phone, f.serial, f.body.data(), 1);
    out.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(out, Frame(f));
    // The frame ends in three bytes: the escape, its second byte and the closing flag, so 7D 02 7E
    // for a code of 7E and 7D 01 7E for 7D.
    EXPECT_EQ(out[out.size() - 3], 0x7D);
    EXPECT_EQ(out[out.size() - 2], wanted == 0x7E ? 0x02 : 0x01);
    Jt808Head head;
    Bytes plain;
    // After unescaping, the code is a single byte again, just before the closing flag.
    ASSERT_TRUE(ReadOne(out, &head, &plain));
    EXPECT_EQ(plain[plain.size() - 2], wanted);
  }
}

TEST(Jt808Codec, SearchSkipsShortCandidatesAndKeepsAnOpenFrame) {
  const Bytes frame = Frame({.id = 0x0002});
  // A closing flag and an opening one before the frame: two 2-byte candidates, skipped in the same search.
  const Bytes stream = Cat({{0x7E, 0x7E}, frame});
  int at = 0;
  int length = 0;
  ASSERT_TRUE(JT808_SearchPack(stream.data(), static_cast<int>(stream.size()), &at, &length));
  EXPECT_EQ(at, 2);
  EXPECT_EQ(length, static_cast<int>(frame.size()));

  struct Row {
    Bytes data;
    // Set even when nothing is found: bytes before it are done with, those from it on must be
    // kept. Text without a flag is used up whole, 14 of 14, while an open frame stays from its
    // flag, at 2 behind "ab".
    int position;  // where the search leaves it
  } rows[] = {
      {Text("no flag at all"), 14},
      {Cat({Text("ab"), Bytes(frame.begin(), frame.end() - 1)}), 2},  // kept for the next receive
      {{0x7E, 1, 2, 0x7E}, 3},                                         // short, and nothing after it
  };
  for (const Row& r : rows) {
    at = 0;
    EXPECT_FALSE(JT808_SearchPack(r.data.data(), static_cast<int>(r.data.size()), &at, &length));
    EXPECT_EQ(at, r.position);
  }
  // 15 bytes is the smallest frame: two flags, 12 bytes of head and the check code, with no body.
  EXPECT_TRUE(JT808_IsHead(frame.data(), 15));
  EXPECT_FALSE(JT808_IsHead(frame.data(), 14));
}

TEST(Jt808Codec, UnescapeKeepsStrayEscapesAndNeverPairsTheClosingFlag) {
  // In the first row 6 bytes become 4. In the others nothing is a pair: 7D 05 stays as two bytes,
  // and a 7D right before the closing flag must not swallow that flag, or the frame would lose its
  // end.
  struct Row {
    Bytes in;
    Bytes out;
  } rows[] = {
      {{0x7E, 0x7D, 0x02, 0x7D, 0x01, 0x7E}, {0x7E, 0x7E, 0x7D, 0x7E}},
      {{0x7E, 0x7D, 0x05, 0x7E}, {0x7E, 0x7D, 0x05, 0x7E}},
      {{0x7E, 0x01, 0x7D, 0x7E}, {0x7E, 0x01, 0x7D, 0x7E}},
      {{0x7E, 0x7E}, {0x7E, 0x7E}},
  };
  for (const Row& r : rows) {
    Bytes b = r.in;
    // Source and destination are the same buffer, which works because the output never gets ahead
    // of the input.
    b.resize(static_cast<std::size_t>(JT808_Unescape(b.data(), static_cast<int>(b.size()), b.data())));
    EXPECT_EQ(b, r.out);
  }
}

TEST(Jt808Codec, HeadLengthRuleWithSubPacketsAndTheOtherForms) {
  FrameSpec sub{.id = 0x0104, .body = Bytes(100, 0x11), .sub = true, .total = 2, .index = 1};
  Jt808Head head;
  Bytes plain;
  ASSERT_TRUE(ReadOne(Frame(sub), &head, &plain));
  // 1 + 12 + 4 + 100 + 1 + 1: flag, head, total and index, body, check code, flag. The body length
  // read back is 104, as it takes in total and index.
  EXPECT_EQ(plain.size(), 119u);
  EXPECT_EQ(head.bodyLength, 104);

  // Frames whose length does not fit their head. In the first, the field says 100 but 96 bytes
  // follow total and index, which would fit only if the field counted those four. The last passes
  // as 15 bytes on the wire and falls below the minimum once its escape is undone, so the size has
  // to be checked after unescaping.
  struct Row {
    const char* what;
    Bytes frame;
  } rows[] = {
      {"sub-packet flag, 115 bytes", Frame({.id = 0x0104, .body = Bytes(96, 0x11), .sub = true, .lengthField = 100})},
      {"length field one short", Frame({.id = 0x0200, .body = Bytes(10, 1), .lengthField = 9})},
      {"a 2019 frame: version byte and a 10-byte phone",
       Escape(Cat({Be16(0x0100), Be16(0x4000 | 2), {0x01}, Bytes(10, 0x13), Be16(1), {0xAA, 0xBB}, {0x00}}))},
      {"phone nibble above 9", Escape(Cat({Be16(0x0002), Be16(0), {0x01, 0x3A, 0, 0, 0, 0}, Be16(1), {0}}))},
      {"15 bytes escaped, 14 after unescaping", Escape(Cat({Be16(0x0002), Be16(0), Bytes(6, 0), {0x00, 0x7E}}))},
  };
  for (const Row& r : rows) EXPECT_FALSE(ReadOne(r.frame, &head, &plain)) << r.what;

  FrameSpec bad{.id = 0x0002, .checkDelta = 0x55};
  EXPECT_TRUE(ReadOne(Frame(bad), &head, &plain)) << "the check code is not compared";
}

TEST(Jt808Codec, BcdTextsAndTimes) {
  BYTE bcd[6] = {};
  EXPECT_TRUE(JT808_StrToBcd("013912345678", bcd));
  EXPECT_EQ(Bytes(bcd, bcd + 6), (Bytes{0x01, 0x39, 0x12, 0x34, 0x56, 0x78}));
  // The filling shows which bytes are written: five digits make two whole bytes, and the third
  // keeps its EE.
  BYTE odd[3] = {0xEE, 0xEE, 0xEE};
  EXPECT_TRUE(JT808_StrToBcd("12345", odd));
  EXPECT_EQ(Bytes(odd, odd + 3), (Bytes{0x12, 0x34, 0xEE})) << "the odd 5 is not written";
  EXPECT_FALSE(JT808_StrToBcd("12a4", odd));

  // Room for the 12 digits and no terminator, so the string is built with an explicit length.
  char text[12];
  JT808_BcdToText(bcd, 6, text);
  EXPECT_EQ(std::string(text, 12), "013912345678");

  // Each byte is two decimal digits, so 0x25 means 25, not 37, and 2000 is added for the year.
  const BYTE when[6] = {0x25, 0x01, 0x31, 0x23, 0x59, 0x58};
  DWORD packed = 0;
  JT808_BcdToPackedTime(when, &packed);
  const SYSTEMTIME t = UnpackTime(packed);
  EXPECT_EQ(t.wYear, 2025);
  EXPECT_EQ(t.wMonth, 1);
  EXPECT_EQ(t.wDay, 31);
  EXPECT_EQ(t.wHour, 23);
  EXPECT_EQ(t.wMinute, 59);
  EXPECT_EQ(t.wSecond, 58);
}

TEST(Jt808Codec, BuilderRefusesLongBodiesAndSmallDestinationsAndZeroesAPhoneAfterANonDigit) {
  Bytes body(1024, 0x7E);
  Bytes out(4096);
  // The destination is ample even for an escaped body of 1024, so the 0 comes from the body limit
  // alone.
  EXPECT_EQ(JT808_BuildPacket(out.data(), 4096, 0x8001, "013912345678", 1, body.data(), 1024), 0);
  EXPECT_EQ(JT808_PacketSize(body.data(), 1024, 0x8001, "013912345678", 1), 0);

  body.resize(100);  // escaped: 200 body bytes
  const int size = JT808_PacketSize(body.data(), 100, 0x8001, "013912345678", 1);
  // The capacity is measured against the escaped size. One byte short gives 0, the exact size is
  // enough.
  EXPECT_EQ(JT808_BuildPacket(out.data(), size - 1, 0x8001, "013912345678", 1, body.data(), 100), 0);
  EXPECT_EQ(JT808_BuildPacket(out.data(), size, 0x8001, "013912345678", 1, body.data(), 100), size);

  // The digits after the x are dropped as well, not just the x, so the phone reads 0139 and eight
  // zeroes. A null body is fine with length 0.
  const int n = JT808_BuildPacket(out.data(), 64, 0x8001, "0139x2345678", 1, nullptr, 0);
  Jt808Head head;
  Bytes plain;
  ASSERT_TRUE(ReadOne(Bytes(out.begin(), out.begin() + n), &head, &plain));
  EXPECT_STREQ(head.deviceId, "013900000000");
}

// ---- Media heads ----

struct MediaRow {
  int layout;
  BYTE dataType;
  // Bytes before the payload: 12 fixed, 8 of time for types below 4, 2 for each interval present
  // and 2 of length. The little layout with type 2 has one interval, so 12 + 8 + 2 + 2 = 24.
  int headSize;
};

// The head as the test reads the layouts: sequence 0x0102, SIM 013912345678, channel 3, sub-mark 2,
// time 0x0000011122334455 ms, intervals 0x0A0B and 0x0C0D where the type carries them, payload "xyz".
Bytes MediaPacket(const MediaRow& r, bool zeroIntervals = false) {
  const bool little = r.layout == kJt1078LayoutLittle;
  auto n16 = [&](unsigned v) { return little ? Bytes{BYTE(v), BYTE(v >> 8)} : Be16(v); };
  // The two layouts mirror the bit fields within a byte. Version 2 with one CSRC is 0x81 in the
  // little one and 0x12 in the big; marker with payload type 98 is 0xE2 and 0xC5.
  Bytes p{little ? BYTE(0x81) : BYTE(0x12), little ? BYTE(0x80 | 98) : BYTE(1 | 98 << 1)};
  p = Cat({p, n16(0x0102), {0x01, 0x39, 0x12, 0x34, 0x56, 0x78}, {0x03}});
  // The nibbles change places too: the type is the high one in the little layout and the low one
  // in the big.
  p.push_back(little ? BYTE(r.dataType << 4 | 2) : BYTE(r.dataType | 2 << 4));
  if (r.dataType < 4) {
    Bytes t = Cat({Be32(0x111), Be32(0x22334455)});
    // The time is one 64-bit number, so all eight bytes are reversed together, not each half by
    // itself.
    if (little) std::reverse(t.begin(), t.end());
    p = Cat({p, t});
  }
  // The big layout carries both intervals whatever the type. In the little one types 0 and 1 have
  // both, type 2 only the second, and the rest none.
  if (!little || r.dataType <= 1) p = Cat({p, n16(zeroIntervals ? 0 : 0x0A0B)});
  if (!little || r.dataType <= 2) p = Cat({p, n16(zeroIntervals ? 0 : 0x0C0D)});
  return Cat({p, n16(3), Text("xyz")});
}

TEST(Jt1078Head, BothLayoutsEveryTypeReadAndBuilt) {
  TestLog log;
  const MediaRow rows[] = {
      {kJt1078LayoutBig, 3, 26},    {kJt1078LayoutBig, 4, 18},    {kJt1078LayoutLittle, 0, 26},
      {kJt1078LayoutLittle, 1, 26}, {kJt1078LayoutLittle, 2, 24}, {kJt1078LayoutLittle, 3, 22},
      {kJt1078LayoutLittle, 4, 14},
  };
  for (const MediaRow& r : rows) {
    SCOPED_TRACE(testing::Message() << "layout " << r.layout << " type " << int(r.dataType));
    const Bytes packet = MediaPacket(r);
    ASSERT_EQ(packet.size(), static_cast<std::size_t>(r.headSize) + 3);
    int layout = -1;
    ASSERT_TRUE(JT808_CheckRtpHead(packet.data(), static_cast<int>(packet.size()), &layout));
    EXPECT_EQ(layout, r.layout);
    Jt1078MediaHead h;
    const int n = r.layout == kJt1078LayoutBig
                      ? JT808_ParseRtpHdr(packet.data(), static_cast<int>(packet.size()), &h, log.Writer())
                      : JT808_ParseRtpHdrLE(packet.data(), static_cast<int>(packet.size()), &h);
    EXPECT_EQ(n, r.headSize);
    EXPECT_EQ(h.version, 2);
    EXPECT_EQ(h.csrcCount, 1);
    EXPECT_EQ(h.marker, 1);
    EXPECT_EQ(h.payloadType, 98);
    EXPECT_EQ(h.sequence, 0x0102);
    EXPECT_STREQ(h.sim, "013912345678");
    EXPECT_EQ(h.channel, 3);
    EXPECT_EQ(h.dataType, r.dataType);
    EXPECT_EQ(h.subMark, 2);
    // The packet holds milliseconds and the parsed head microseconds; type 4 carries no time and
    // reads as 0.
    EXPECT_EQ(h.timeStamp, r.dataType < 4 ? 0x0000011122334455ull * 1000 : 0u);
    const bool little = r.layout == kJt1078LayoutLittle;
    EXPECT_EQ(h.lastIFrameInterval, !little || r.dataType <= 1 ? 0x0A0B : 0);
    EXPECT_EQ(h.lastFrameInterval, !little || r.dataType <= 2 ? 0x0C0D : 0) << "a B-frame's one interval";
    EXPECT_EQ(h.bodyLength, 3);
    // Shorter than the head: not read.
    EXPECT_EQ(little ? JT808_ParseRtpHdrLE(packet.data(), r.headSize - 1, &h)
                     : JT808_ParseRtpHdr(packet.data(), r.headSize - 1, &h, log.Writer()),
              0);

    Bytes out(64);
    // Both builders have the same signature, so one call below serves either layout.
    const auto build = little ? &JT808_BuildRtpPacketLE : &JT808_BuildRtpPacket;
    // The 999 microseconds beyond the whole millisecond are cut off by the builder. It takes no
    // intervals and writes zeroes for them, hence the zeroed packet it is compared with.
    const int built = build(out.data(), 64, "013912345678", 98, 0x0102, r.dataType, 2, 3,
                            0x0000011122334455ull * 1000 + 999, reinterpret_cast<const BYTE*>("xyz"), 3);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + built), MediaPacket(r, true));
    // One byte less than head and payload need.
    EXPECT_EQ(build(out.data(), r.headSize + 2, "013912345678", 98, 1, r.dataType, 0, 0, 0,
                    reinterpret_cast<const BYTE*>("xyz"), 3),
              0)
        << "does not fit";
  }
  EXPECT_TRUE(log.Has("JT808_ParseRtpHdr Trans data(12 C5 01 02 01 39 12 34)")) << log.Text();
}

TEST(Jt1078Head, ProbesByFirstBytesAndLength) {
  struct Row {
    Bytes start;
    int length;
    bool valid;
    int layout;
  } rows[] = {
      {{0x81, 0x62}, 30, true, kJt1078LayoutLittle}, {{0x12, 0xC5}, 30, true, kJt1078LayoutBig},
      {{0x12, 0xC5}, 13, false, 0},                  {{0x12, 0xC5}, 14, true, kJt1078LayoutBig},
      {{0x81, 0x62}, 25, true, kJt1078LayoutLittle}, {{0x16, 0x00}, 30, false, 0},  // padding set
      {{0x91, 0x00}, 30, false, 0},                                                 // extension set
  };
  for (const Row& r : rows) {
    Bytes p = r.start;
    // The rest is zero, so the first two bytes and the length decide the result.
    p.resize(static_cast<std::size_t>(r.length));
    int layout = -1;
    EXPECT_EQ(JT808_CheckRtpHead(p.data(), r.length, &layout), r.valid) << r.length;
    // Rows that are refused say nothing about the layout; their 0 is a filler.
    if (r.valid) {
      EXPECT_EQ(layout, r.layout);
    }
  }
  // 14 to 25 bytes: the layout is known, the video head is not all there.
  Bytes p = MediaPacket({kJt1078LayoutBig, 0, 26});
  Jt1078MediaHead h;
  for (int n = 14; n <= 25; ++n) EXPECT_EQ(JT808_ParseRtpHdr(p.data(), n, &h), 0) << n;
}

TEST(Jt808Codec, PlaybackFileRecord) {
  MediaSearchRecord file{};
  int stream = -1;
  int type = -1;
  // Nine fields, one short of the ten needed. The record and both numbers keep their starting
  // values, so a refused text leaves no half-filled result.
  EXPECT_EQ(JT808_ParseVodFileInfo("a.264;;;25;1;31;3600;7200;1", &file, &stream, &type), 0);
  EXPECT_EQ(stream, -1);
  EXPECT_EQ(file.fileName[0], 0);
  // The second and third fields are passed over: x and y here, and empty ones below, give the same
  // reading.
  ASSERT_EQ(JT808_ParseVodFileInfo("/rec/a.264;x;y;25;1;31;3600;7200;1;6", &file, &stream, &type), 1);
  EXPECT_STREQ(file.fileName, "/rec/a.264");
  EXPECT_EQ(file.year, 25);
  EXPECT_EQ(file.month, 1);
  EXPECT_EQ(file.day, 31);
  EXPECT_EQ(file.start, 3600u);
  EXPECT_EQ(file.end, 7200u);
  EXPECT_EQ(stream, 1);
  EXPECT_EQ(type, 6);
  const std::string longName(300, 'n');
  ASSERT_EQ(JT808_ParseVodFileInfo((longName + ";;;25;1;31;0;1;0;0").c_str(), &file, &stream, &type), 1);
  // Of 300 characters the first 230 are kept; building the string from the array relies on the
  // terminator behind them.
  EXPECT_EQ(std::string(file.fileName), longName.substr(0, 230)) << "kept terminated";
}

}  // namespace
