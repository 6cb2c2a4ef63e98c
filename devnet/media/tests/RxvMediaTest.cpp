// The Rxv media parser over frames that the test peer writes: every received command in both forms,
// the frames it must drop and go on after, split delivery equal to whole, the commands it writes
// back, the heartbeat and keep-alive timing, descrambling and the recording file-name helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MediaTestKit.h"
#include "RxvPeer.h"
#include "TestUtil.h"
#include "media/DevMgr.h"
#include "media/MediaParseRxv.h"
#include "media/MediaRxvCrypto.h"
#include "service/SignalServ.h"
#include "service/VekkoCrypto.h"
#include "support/TestDir.h"

namespace {

using mediatest::Delivery;
using mediatest::Record;
using rxvpeer::Le16;
using rxvpeer::Le32;

// None of the mask's four bytes is zero, so a word that should have been XORed and was not differs
// from the expected one in every byte.
constexpr DWORD kMask = 0xA5C3E10F;

// Returns a factory, not a parser, with the form and mask captured by value, so that one test can
// run the same bytes through a fresh parser for each way of splitting them.
mediatest::ParserMaker Maker(bool shortForm, DWORD mask = kMask) {
  return
      [shortForm, mask](CMediaParseOwner* owner) { return std::make_unique<CMediaParseRxv>(owner, shortForm, mask); };
}

// Pads with zero bytes up to 512, the size in which live heads are expected back. A 312-byte head
// from the device therefore gains 200 zeros.
std::string Head512(std::string bytes) {
  bytes.resize(512, '\0');
  return bytes;
}
// The head expected when media arrives before the device has sent one: the word 0x40000001
// followed by 508 zero bytes.
std::string PlaceholderHead() { return Head512(Le32(0x40000001)); }
// A key frame: start code, the scrambled word, the rest.
std::string KeyFrame(std::uint32_t word) { return std::string("\0\0\0\1", 4) + Le32(word) + "frame-rest"; }
// Just the four bytes after the start code change; the start code and the rest stay as sent. For
// example 0x11223344 becomes 0xB4E1D24B under kMask.
std::string Descrambled(std::uint32_t word) { return KeyFrame(word ^ kMask); }
// The eight bytes of time that precede media data, low word first. The parser hands the two words
// on separately, as a record's low and high.
std::string Times(std::uint32_t low, std::uint32_t high) { return Le32(low) + Le32(high); }

// The library is started once before the fixture's first test and stopped once after its last. The
// file-name tests at the end use a plain TEST, so they do not depend on it.
class RxvMediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0); }
  static void TearDownTestSuite() { TARNEL_StopTarnel(); }
};

// Each row's frames, fed whole, byte by byte and in random pieces, in either form, must give the
// row's records; frames that cannot be read are dropped and the next one is still read.
TEST_F(RxvMediaTest, ReceivedCommandsInEitherFormAndAnyPieces) {
  // Holds the command and payload without framing, so that one row serves both forms; the frame
  // bytes are added in the loop below.
  struct Frame {
    std::uint16_t command;
    std::string payload;
  };
  // The records are compared in order and in full: type, data, low and high time words, and the
  // extra value, which playback frames fill from the word after their times.
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<Record> records;
  };
  // The second word, 2, turns descrambling of key frames on. The expected record carries 0 in its
  // place, so the receiver of the head does not see the stream marked as scrambled.
  const std::string head2 = Le32(0x40000001) + Le32(2) + Le32(7) + std::string(300, 'h');
  // In a playback head the scrambling word sits at offset 56 instead of 4. This head is 64 bytes
  // long and is delivered at that size, without padding to 512.
  const std::string playHead2 = std::string(56, 'p') + Le32(2) + "tail";
  std::string playHead0 = playHead2;
  // The expected copy differs from the sent head in the four bytes at offset 56 alone, where the 2
  // becomes 0.
  std::memset(playHead0.data() + 56, 0, 4);
  const std::string hundred(100, 'v');
  // In the 0x6001 rows the tag's second character picks the kind: 0 gives type 1, 1 gives 2, 2
  // gives 3 and 9 gives 4. Several frames in the row of short payloads are one byte below their
  // fixed part, such as 15 of 16, 23 of 24 and 271 of 272. The placeholder head appears once,
  // before the first media frame that is delivered.
  const Case cases[] = {
      {"a frame before the device's head gets the placeholder; the device's head still follows",
       {{0x6011, Times(5, 6) + "k1"}, {0x6015, Le32(0x40000001) + Le32(0) + Le32(9)}, {0x6012, Times(7, 0) + "p1"}},
       {{0, PlaceholderHead(), 0, 0, 0},
        {1, "k1", 5, 6, 0},
        {0, Head512(Le32(0x40000001) + Le32(0) + Le32(9)), 0, 0, 0},
        {2, "p1", 7, 0, 0}}},
      {"a scrambling head: delivered with 0, key frames descrambled, predicted ones not",
       {{0x6015, head2},
        {0x6011, Times(1, 0) + KeyFrame(0x11223344)},
        {0x6012, Times(2, 0) + KeyFrame(0x11223344)},
        {0x6011, Times(3, 0) + std::string("\0\0\0\1ab", 6)}},
       {{0, Head512(Le32(0x40000001) + Le32(0) + Le32(7) + std::string(300, 'h')), 0, 0, 0},
        {1, Descrambled(0x11223344), 1, 0, 0},
        {2, KeyFrame(0x11223344), 2, 0, 0},
        {1, std::string("\0\0\0\1ab", 6), 3, 0, 0}}},
      {"a scrambling playback head: delivered with 0, playback key frames descrambled",
       {{0x6701, playHead2},
        {0x6702, Times(8, 9) + Le32(77) + KeyFrame(0x01020304)},
        {0x6703, Times(10, 0) + Le32(78) + KeyFrame(0x01020304)},
        {0x6704, Times(11, 0) + Le32(0) + "au"},
        {0x6705, Times(12, 0) + Le32(5) + "ex"},
        {0x6707, ""}},
       {{11, playHead0, 0, 0, 0},
        {12, Descrambled(0x01020304), 8, 9, 77},
        {13, KeyFrame(0x01020304), 10, 0, 78},
        {14, "au", 11, 0, 0},
        {15, "ex", 12, 0, 5},
        {16, "", 0, 0, 0}}},
      {"live chunks by tag; the first character's low bits do not count; an unknown tag is dropped",
       {{0x6001, "00dc" + Le32(3) + Times(1, 0) + "key"},
        {0x6001, ";1dc" + Le32(1) + Times(2, 0) + "p"},
        {0x6001, "05dc" + Le32(1) + Times(3, 0) + "x"},
        {0x6001, "02dc" + Le32(2) + Times(4, 0) + "au"},
        {0x6001, "09dc" + Le32(0) + Times(5, 0)}},
       {{0, PlaceholderHead(), 0, 0, 0}, {1, "key", 1, 0, 0}, {2, "p", 2, 0, 0}, {3, "au", 4, 0, 0}, {4, "", 5, 0, 0}}},
      {"a 108-byte payload is a 100-byte frame; the other live kinds",
       {{0x6011, Times(0, 0) + hundred}, {0x6013, Times(1, 0) + "a"}, {0x6014, Times(2, 0) + "o"}},
       {{0, PlaceholderHead(), 0, 0, 0}, {1, hundred, 0, 0, 0}, {3, "a", 1, 0, 0}, {4, "o", 2, 0, 0}}},
      {"payloads shorter than their command reads, and inner lengths past the end, are dropped",
       {{0x6001, std::string(15, '0')},
        {0x6001, "00dc" + Le32(9) + Times(0, 0) + "short"},
        {0x6011, "1234567"},
        {0x6402, Le32(9) + Times(0, 0) + "short"},
        {0x6411, "1234567"},
        {0x6501, "123"},
        {0x6702, std::string(11, 'x')},
        {0x6801, std::string(23, 'x')},
        {0x6101, std::string(271, 'x')},
        {0x6012, Times(4, 0) + "after"}},
       {{0, PlaceholderHead(), 0, 0, 0}, {2, "after", 4, 0, 0}}},
      {"file data, transparent answers, talk, the end of a transfer",
       {{0x6102, Le32(4096) + Le32(3) + "abc"},
        {0x6106, "query"},
        {0x6401, "ahead"},
        {0x6402, Le32(2) + Times(9, 1) + "vv"},
        {0x6411, Times(10, 2) + "www"},
        {0x6404, ""},
        {0x6105, ""},
        {0x6999, "ignored"}},
       {{8, "abc", 4096, 0, 0},
        {17, "query", 0, 0, 0},
        {5, "ahead", 0, 0, 0},
        {6, Le32(2) + Times(9, 1) + "vv", 9, 1, 0},
        {6, Le32(3) + Times(10, 2) + "www", 10, 2, 0},
        {7, "", 0, 0, 0}}},
  };
  for (bool shortForm : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shortForm ? " (short form)" : " (long form)"));
      // The leading bytes belong to no frame, so the parser has to search for the first frame's
      // mark instead of expecting it at offset 0.
      std::string bytes = "noise before";
      for (const Frame& f : c.frames) bytes += rxvpeer::Frame(shortForm, f.command, f.payload);
      const Delivery got = mediatest::ExpectSameInAnyPieces(Maker(shortForm), bytes, 3);
      EXPECT_EQ(got.records, c.records);
      EXPECT_EQ(got.faults, 0);
      // Nothing may be left waiting after the last frame, which also shows that a dropped frame
      // was consumed whole.
      EXPECT_EQ(got.pending, 0u);
    }
  }
}

// A file block whose length does not fit its frame, or that begins past the bytes written so far,
// ends the connection (the session reports the loss) and nothing after it reports the download
// complete: in either form, and ciphered.
TEST_F(RxvMediaTest, FileBlocksThatLieAboutTheirLengthFailTheDownload) {
  using mediatest::DownloadEnd;
  // 7777 bytes make seven blocks of 1000 and a last one of 777, so the final, shorter block has
  // index 7.
  const std::string source = tarnel_test::RandomBytes(7777, 3);
  // The announced length k and the number of bytes carried are separate arguments so that a row
  // can make them disagree. substr stops at the end of the source, so asking for 1000 bytes at
  // 7000 yields 777.
  const auto block = [&](std::uint32_t at, std::uint32_t k, std::size_t carried) {
    return Le32(at) + Le32(k) + source.substr(at, carried);
  };
  // The source in blocks of 1000, the one at `lying` replaced, then the device's close.
  const auto blocks = [&](std::size_t lying, const std::string& instead) {
    std::vector<std::string> out;
    // The index of a block is its offset divided by 1000, so a `lying` value of 2 replaces the
    // block at offset 2000.
    for (std::uint32_t at = 0; at < source.size(); at += 1000)
      out.push_back(at / 1000 == lying ? instead : block(at, std::min<std::uint32_t>(1000, 7777 - at), 1000));
    return out;
  };
  // The block indexes run from 0 to 7, so 99 matches none and leaves the whole list honest.
  const std::size_t kNone = 99;
  struct Row {
    const char* name;
    std::vector<std::string> blocks;
    DownloadEnd end;
  };
  // Two rows sit close to the limits: 778 announced against 777 carried, and a block at offset
  // 2500 when 2000 bytes have been written. The 0xFFFFFFFF row would wrap round in a 32-bit sum of
  // length and head size, and must still fail.
  const Row rows[] = {
      {"honest blocks", blocks(kNone, ""), DownloadEnd::kComplete},
      {"a block announcing 1000 bytes more than it carries", blocks(1, block(1000, 2000, 1000)), DownloadEnd::kFailed},
      {"the last block announcing one byte more", blocks(7, block(7000, 778, 777)), DownloadEnd::kFailed},
      {"a block announcing 4 GiB", blocks(3, block(3000, 0xFFFFFFFF, 1000)), DownloadEnd::kFailed},
      {"a block shorter than its offset and length", blocks(2, "1234567"), DownloadEnd::kFailed},
      {"a block beginning past the bytes written", blocks(2, block(2500, 500, 500)), DownloadEnd::kFailed},
      {"a block written again, and bytes past a block's length",
       [&] {
         std::vector<std::string> b = blocks(kNone, "");
         // By the time this copy arrives 3000 bytes are written, so offset 1000 lies inside the
         // file and the block is accepted a second time.
         b.insert(b.begin() + 3, block(1000, 1000, 1000));
         // The insertion moved the block for offset 3000 to index 4. Its length still says 1000,
         // so the seven bytes added here must not reach the file.
         b[4] += "padding";
         return b;
       }(),
       DownloadEnd::kComplete},
  };
  static CVekkoCrypto identity;  // nothing loaded: the cipher keeps the data
  static CDevMgr registry;
  // Being static, these objects can be named in the factory lambda below without a capture, and
  // they outlive the parsers that hold a pointer to crypto.
  static CMediaRegRxvCrypto crypto(nullptr, &registry, nullptr, &identity);
  const mediatest::ParserMaker ciphered = [](CMediaParseOwner* owner) {
    return std::make_unique<CMediaParseRxvCrypto>(owner, &crypto, 0);
  };
  // Form 0 is the long form, 1 the short form and 2 the ciphered one, in which short frames travel
  // inside an outer frame.
  for (int form = 0; form < 3; ++form) {
    std::vector<mediatest::DownloadCase> cases;
    for (const Row& row : rows) {
      std::string bytes;
      // Taken by value because the ciphered branch replaces the payload with its framed version,
      // and the rows are used again for the next form.
      for (std::string frame : row.blocks) {
        if (form == 2) {
          frame = rxvpeer::ShortFrame(0x6102, frame);
          // The outer frame is its mark, the size of the inner frame and the inner frame itself,
          // so the inner length can be checked against the outer one.
          bytes += "$#dc" + Le32(static_cast<std::uint32_t>(frame.size())) + frame;
        } else {
          bytes += rxvpeer::Frame(form == 1, 0x6102, frame);
        }
      }
      // A close follows every row's blocks, the failing ones included, so a failed download has to
      // stay failed even though the device ends the transfer normally. A short frame without
      // payload is 8 bytes, hence the outer length of 8.
      const std::string close = form == 2 ? "$#dc" + Le32(8) + rxvpeer::ShortFrame(0x6105, "")
                                          : rxvpeer::Frame(form == 1, 0x6105, "");
      cases.push_back({row.name, bytes + close, row.end});
    }
    // Ciphered, the frame's own length can lie too: its inner length passes the ciphertext.
    if (form == 2) {
      std::string bytes;
      for (const std::string& frame : blocks(kNone, "")) {
        std::string inner = rxvpeer::ShortFrame(0x6102, frame);
        // Only the first block is altered. A short frame keeps its payload length at offset 4:
        // here it says 1009 for a payload of 1008, while the outer length stays right.
        if (bytes.empty()) inner.replace(4, 4, Le32(static_cast<std::uint32_t>(frame.size() + 1)));
        bytes += "$#dc" + Le32(static_cast<std::uint32_t>(inner.size())) + inner;
      }
      cases.push_back({"a ciphered block whose inner length passes its frame",
                       bytes + "$#dc" + Le32(8) + rxvpeer::ShortFrame(0x6105, ""), DownloadEnd::kFailed});
    }
    SCOPED_TRACE(form == 0 ? "long form" : form == 1 ? "short form" : "ciphered");
    mediatest::ExpectDownloadEnds(form == 2 ? ciphered : Maker(form == 1), source, cases);
  }
}

// A long frame whose length field is below its own head is dropped and the stream goes on; one that
// announces more than 4 MiB ends the connection at once, before its bytes arrive.
TEST_F(RxvMediaTest, LengthFieldsBelowTheHeadAreDroppedAndHugeOnesEndTheConnection) {
  // The length of 5 is smaller than the head that contains it, so it cannot be used to skip the
  // frame. The parser has to find the next frame's mark by searching on.
  const std::string bad = "$$$$$$dc" + Le32(5) + "xxxxx####";
  const std::string good = rxvpeer::LongFrame(0x6106, "ok");
  const Delivery got = mediatest::ExpectSameInAnyPieces(Maker(false), bad + good, 3);
  EXPECT_EQ(got.records, (std::vector<Record>{{17, "ok", 0, 0, 0}}));

  for (bool shortForm : {false, true}) {
    // 5 MiB, which is above the 4 MiB limit in both forms.
    const std::string huge = shortForm ? "@@" + Le16(0x6011) + Le32(5u << 20) : "$$$$$$dc" + Le32(5u << 20);
    // The first piece ends right after the length field, so the fault must come from the head
    // alone. The later bytes must not raise a second one.
    const Delivery cut = mediatest::Feed(Maker(shortForm), good + huge + "more", {good.size() + huge.size()});
    EXPECT_EQ(cut.faults, 1) << shortForm;
    EXPECT_EQ(cut.pending, 0u);
  }
}

// The device's records: the search record's fields, the year from the name, '/' paths, the end of
// the list; the alarm record; the upload result after the close it sends.
TEST_F(RxvMediaTest, SearchAlarmAndUploadRecords) {
  // Builds the 272-byte payload of command 0x6101: eight single bytes, duration at 8, size at 12,
  // the name in 244 bytes from 16, two flags at 260 and 261, the device byte at 262, and two words
  // at 264 and 268.
  const auto search = [](int year, std::uint32_t duration, std::uint32_t size, const std::string& name, int flagA,
                         int flagB, std::uint32_t word264, int channel, int type) {
    std::string d;
    d += static_cast<char>(year);
    // Month 3, day 4 and the time 10:11:12, which the checks below expect as 36672 seconds since
    // midnight.
    d += "\x03\x04\x0a\x0b\x0c";
    d += static_cast<char>(type);
    d += static_cast<char>(channel);
    d += Le32(duration) + Le32(size);
    std::string field = name;
    field.resize(244, '\0');
    d += field;
    d += static_cast<char>(flagA);
    d += static_cast<char>(flagB);
    d += '\x2a';
    d += '\0';
    d += Le32(word264) + Le32(0x5150);
    return d;
  };
  // The first two rows send year 5 and type 7, yet the name decides: H20190102 gives 19 and type
  // 0, W20200102 gives 20 and type 1. With both flags set the device's year and type stand, and
  // the word comes out as the channel, 12. In the last row year 60 comes out as 0.
  struct Case {
    std::string payload;
    std::string name;
    int year, channel, type;
    std::uint32_t word;
  } cases[] = {
      {search(5, 60, 1000, "D:\\rec\\H20190102-123456N0000.kelv", 0, 0, 0, 3, 7), "D:/rec/H20190102-123456N0000.kelv",
       19, 3, 0, 0},
      {search(5, 60, 1000, "/mnt/W20200102-X000000000000", 0, 0, 9, 12, 7), "/mnt/W20200102-X000000000000", 20, 12, 1,
       9},
      {search(5, 60, 1000, "/mnt/W20200102-X000000000000", 1, 1, 0, 12, 7), "/mnt/W20200102-X000000000000", 5, 12, 7,
       12},
      {search(60, 60, 1000, "short", 0, 0, 0, 98, 2), "short", 0, 98, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Delivery got = mediatest::Feed(Maker(true), rxvpeer::ShortFrame(0x6101, c.payload), {});
    ASSERT_EQ(got.records.size(), 1u);
    ASSERT_EQ(got.records[0].type, 9);
    MediaSearchRecord r{};
    // The size must be confirmed before the copy, or memcpy could read past the received bytes.
    // Copying also avoids reading the struct through a pointer into a string.
    ASSERT_EQ(got.records[0].data.size(), sizeof r);
    std::memcpy(&r, got.records[0].data.data(), sizeof r);
    EXPECT_EQ(std::string(r.fileName), c.name);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(std::vector<int>({r.month, r.day, r.deviceByte}), std::vector<int>({3, 4, 0x2a}));
    EXPECT_EQ(r.start, 10u * 3600 + 11 * 60 + 12);
    EXPECT_EQ(r.end, r.start + 60);
    EXPECT_EQ(r.channel, static_cast<std::uint32_t>(c.channel));
    EXPECT_EQ(r.fileSize, 1000u);
    EXPECT_EQ(r.recordType, static_cast<std::uint32_t>(c.type));
    EXPECT_EQ(r.word, c.word);
    EXPECT_EQ(r.deviceWord, 0x5150u);
  }
  // With duration and size both 0 the parser delivers type 9 with no data, which is how the
  // receiver learns that the list has ended.
  const Delivery end =
      mediatest::Feed(Maker(false), rxvpeer::LongFrame(0x6101, search(5, 0, 0, "x", 0, 0, 0, 1, 0)), {});
  EXPECT_EQ(end.records, (std::vector<Record>{{9, "", 0, 0, 0}}));

  // The payload is 24 bytes: 16-bit values at 0 and 4, each followed by two zero bytes, then four
  // 32-bit parameters from offset 8.
  const Delivery alarm = mediatest::Feed(
      Maker(true),
      rxvpeer::ShortFrame(0x6801, Le16(17) + Le16(0) + Le16(3) + Le16(0) + Le32(1) + Le32(2) + Le32(3) + Le32(4)), {});
  ASSERT_EQ(alarm.records.size(), 1u);
  DevAlarmRecord a{};
  ASSERT_EQ(alarm.records[0].data.size(), sizeof a);
  std::memcpy(&a, alarm.records[0].data.data(), sizeof a);
  EXPECT_EQ(std::vector<int>({a.alarmType, a.subValue, a.param[0], a.param[1], a.param[2], a.param[3]}),
            std::vector<int>({17, 3, 1, 2, 3, 4}));

  // The device's done flag and code go in; the length argument and the low word come out. Done
  // gives 1 and 25. Otherwise the length is 0 and the code is translated: 3 to 9, 5 to 14, 15 to
  // 24, and the unlisted 99 to 25.
  struct Upload {
    int done, code, length, result;
  } uploads[] = {{0, 5, 0, 14}, {1, 0, 1, 25}, {0, 3, 0, 9}, {0, 15, 0, 24}, {0, 99, 0, 25}};
  for (const Upload& u : uploads) {
    // A Record has no field for the length argument, which carries the done flag here, so this
    // owner keeps it. It also notes how many frames had been sent at the moment of the callback.
    struct LengthOwner : mediatest::RecordingOwner {
      void OnMediaData(int type, const BYTE* data, int length, DWORD low, DWORD high, int extra) override {
        // The close must be out before the result reaches the session.
        lengths.push_back({type, length, static_cast<int>(low), static_cast<int>(sent.size())});
        RecordingOwner::OnMediaData(type, data, length, low, high, extra);
      }
      std::vector<std::vector<int>> lengths;
    } owner;
    CMediaParseRxv parser(&owner, true, 0);
    const std::string in = rxvpeer::ShortFrame(
        0x6501, Le16(static_cast<std::uint16_t>(u.done)) + Le16(static_cast<std::uint16_t>(u.code)));
    parser.InputData(reinterpret_cast<const BYTE*>(in.data()), static_cast<int>(in.size()));
    EXPECT_EQ(owner.sent, (std::vector<std::string>{rxvpeer::ShortFrame(0x6105, "")}));
    // The last value, 1, is the number of frames sent when the result arrived, which proves that
    // the close went first.
    EXPECT_EQ(owner.lengths, (std::vector<std::vector<int>>{{10, u.length, u.result, 1}})) << u.code;
  }
}

// Every command a session sends, in both forms: the long form numbers its frames from 1.
TEST_F(RxvMediaTest, SentCommandsInBothForms) {
  // A voice record is a 12-byte head, made of the data length and two time words, followed by the
  // data: 16 bytes here. The long form sends it whole, while the short form leaves out the length
  // and sends 12.
  const std::string record = Le32(4) + Times(0x10, 0x20) + "VOIC";
  const std::string audioHead = Head512(Le32(0x60000001));
  // The command listed is the long form's. The two payloads differ for voice alone.
  struct Case {
    const char* name;
    std::function<void(CMediaParseRxv&)> send;
    std::uint16_t command;
    std::string longPayload;
    std::string shortPayload;
  } cases[] = {
      {"key frame", [](CMediaParseRxv& p) { p.RequireIFrame(); }, 0x6002, "", ""},
      {"audio", [](CMediaParseRxv& p) { p.RequireAudio(); }, 0x6004, Le32(1), Le32(1)},
      {"stream", [](CMediaParseRxv& p) { p.ChangeStream(1); }, 0x6007, Le32(1), Le32(1)},
      {"audio head",
       [&](CMediaParseRxv& p) {
         p.SendMedia(MEDIA_DATA_AUDIO_HEAD, reinterpret_cast<const BYTE*>(audioHead.data()), 512, 0, 0);
       },
       0x6401, audioHead, audioHead},
      {"voice",
       [&](CMediaParseRxv& p) {
         p.SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(record.data()), 16, 0x10, 0x20);
       },
       0x6402, record, Times(0x10, 0x20) + "VOIC"},
      {"playback control", [](CMediaParseRxv& p) { p.PlaybackCtrl(2, 300); }, 0x6706, Le32(2) + Le32(300),
       Le32(2) + Le32(300)},
      {"end of playback", [](CMediaParseRxv& p) { p.SendVodFinish(); }, 0x6707, "", ""},
      {"close", [](CMediaParseRxv& p) { p.ProcClose(); }, 0x6105, "", ""},
      {"file data", [](CMediaParseRxv& p) { p.SendFileData(reinterpret_cast<const BYTE*>("blk"), 3, 0x77); }, 0x6102,
       Le32(0x77) + Le32(3) + "blk", Le32(0x77) + Le32(3) + "blk"},
  };
  // One parser serves all the rows of a form, so the long form's sequence numbers must run on from
  // one command to the next.
  for (bool shortForm : {false, true}) {
    mediatest::RecordingOwner owner;
    CMediaParseRxv parser(&owner, shortForm, 0);
    std::uint16_t sequence = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shortForm ? " (short form)" : " (long form)"));
      owner.sent.clear();
      c.send(parser);
      // A frame may leave in more than one send, so the pieces are joined before they are read.
      // TakeFrames removes what it reads, and an empty string afterwards means no stray bytes were
      // written.
      std::string bytes;
      for (const std::string& s : owner.sent) bytes += s;
      bool bad = false;
      const std::vector<rxvpeer::Got> frames = rxvpeer::TakeFrames(&bytes, shortForm, &bad);
      EXPECT_FALSE(bad);
      EXPECT_TRUE(bytes.empty());
      ASSERT_EQ(frames.size(), 1u);
      // Short-form voice has a command of its own.
      EXPECT_EQ(frames[0].command, shortForm && c.command == 0x6402 ? 0x6411 : c.command);
      EXPECT_EQ(frames[0].payload, shortForm ? c.shortPayload : c.longPayload);
      // The counter moves in the long form only, from 1 to 9 over the nine rows. Short frames
      // carry no number, and the peer reports 0 for them.
      EXPECT_EQ(frames[0].sequence, shortForm ? 0 : ++sequence);
    }
  }
}

// Talkback in the short form: the session's tick sends the application's voice on its own thread
// while the connection's thread hands the device's voice to the application. The record handed over
// stays as the device sent it until the callback returns, whether the voice sent meanwhile is shorter
// or longer than it.
TEST_F(RxvMediaTest, VoiceSentWhileTheDevicesVoiceIsHandedOverLeavesItAlone) {
  // At 36 bytes this lies between the two lengths sent, 4 and 400, so a shared buffer would be
  // overwritten partly in one run and wholly in the other.
  const std::string heard = "device voice, sixteen bytes and more";
  for (const std::size_t said : {std::size_t{4}, std::size_t{400}}) {
    SCOPED_TRACE(said);
    struct TalkOwner : mediatest::RecordingOwner {
      void OnMediaData(int type, const BYTE* data, int length, DWORD low, DWORD high, int extra) override {
        if (type == MEDIA_DATA_AUDIO_DATA) {
          std::thread tick([this] {
            parser->SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(voice.data()),
                              static_cast<int>(voice.size()), 7, 8);
          });
          // Joining inside the callback guarantees that the send is finished while the device's
          // record is still in use. It would also hang if the parser held a lock during the
          // callback that SendMedia needs.
          tick.join();
        }
        // The data is recorded after the send, so any change the send made to it would show in the
        // comparison.
        RecordingOwner::OnMediaData(type, data, length, low, high, extra);
      }
      // Set after construction, because the parser needs its owner first and the owner needs the
      // parser to send with.
      CMediaParseRxv* parser = nullptr;
      std::string voice;
    } owner;
    CMediaParseRxv parser(&owner, true, 0);
    owner.parser = &parser;
    owner.voice = Le32(static_cast<std::uint32_t>(said)) + Times(7, 8) + std::string(said, 'v');
    const std::string in = rxvpeer::ShortFrame(0x6411, Times(0x10, 0x20) + heard);
    parser.InputData(reinterpret_cast<const BYTE*>(in.data()), static_cast<int>(in.size()));
    ASSERT_EQ(owner.records.size(), 1u);
    // The short form's voice arrives without a length, so the parser puts one in front and the
    // application receives the same 12-byte head in either form.
    EXPECT_EQ(owner.records[0].data, Le32(static_cast<std::uint32_t>(heard.size())) + Times(0x10, 0x20) + heard);
    ASSERT_EQ(owner.sent.size(), 1u);
    std::string bytes = owner.sent[0];
    const auto frames = rxvpeer::TakeFrames(&bytes, true);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Times(7, 8) + std::string(said, 'v'));
  }
}

// The mended fault: a record longer than one buffer's frame can hold is never written, and the
// parser says how long a record fits.
TEST_F(RxvMediaTest, VoiceAndHeadsThatDoNotFitABufferAreNotWritten) {
  // A buffer holds 2048 bytes. The long form adds 24, leaving 2024, and the short form adds 8,
  // leaving 2040 for a head. Short voice also drops the record's 4-byte length, so 2044 fits: 2044
  // - 4 + 8 = 2048.
  struct Case {
    bool shortForm;
    int type;
    int fits;
  } cases[] = {{false, MEDIA_DATA_AUDIO_DATA, 2024},
               {true, MEDIA_DATA_AUDIO_DATA, 2044},
               {false, MEDIA_DATA_AUDIO_HEAD, 2024},
               {true, MEDIA_DATA_AUDIO_HEAD, 2040}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.shortForm ? " short" : " long"));
    mediatest::RecordingOwner owner;
    CMediaParseRxv parser(&owner, c.shortForm, 0);
    EXPECT_EQ(parser.MaxSendMedia(c.type), c.fits);
    std::string record = Le32(static_cast<std::uint32_t>(c.fits + 1 - 12)) + Times(0, 0);
    record.resize(static_cast<std::size_t>(c.fits + 1), 'x');
    parser.SendMedia(c.type, reinterpret_cast<const BYTE*>(record.data()), c.fits + 1, 0, 0);
    EXPECT_TRUE(owner.sent.empty());
    // The same bytes go in again and just the size argument is one less, so it is the size that
    // decides between writing and refusing.
    parser.SendMedia(c.type, reinterpret_cast<const BYTE*>(record.data()), c.fits, 0, 0);
    ASSERT_EQ(owner.sent.size(), 1u);
    EXPECT_EQ(owner.sent[0].size(), 2048u);
  }
  // File data larger than a buffer goes out as one frame in pieces.
  mediatest::RecordingOwner owner;
  CMediaParseRxv parser(&owner, false, 0);
  const std::string block(5000, 'b');
  parser.SendFileData(reinterpret_cast<const BYTE*>(block.data()), 5000, 1);
  // The 5000 bytes, the 8 of offset and length and the 24 of framing make 5032, which needs three
  // buffers of 2048.
  EXPECT_EQ(owner.sent.size(), 3u);
  std::string bytes;
  for (const std::string& s : owner.sent) bytes += s;
  const auto frames = rxvpeer::TakeFrames(&bytes, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Le32(1) + Le32(5000) + block);
}

// One heartbeat per 3000 ms, carrying the first and last frames' statistics since the last one; the
// keep-alive carries the last file-data sequence and shares the heartbeat's wait.
TEST_F(RxvMediaTest, HeartbeatStatisticsAndKeepAlive) {
  // The clock stands still until it is advanced. It has to be installed before the parser is
  // built, because the first waiting period is measured from the parser's construction.
  compat::ManualTick clock(10000);
  clock.Install();
  mediatest::RecordingOwner owner;
  CMediaParseRxv parser(&owner, false, 0);
  // The last two arguments are the frame's sequence number and a counter that the heartbeat
  // returns. Only the two media frames' counters, 3600 and 3601, come back in it; the file-data
  // frame gives its sequence, 7, to the keep-alive.
  const std::string in = rxvpeer::LongFrame(0x6011, Times(100, 1) + "a", 0, 3600) +
                         rxvpeer::LongFrame(0x6012, Times(200, 1) + "b", 0, 3601) +
                         rxvpeer::LongFrame(0x6102, Le32(0) + Le32(1) + "c", 7, 3602);
  parser.InputData(reinterpret_cast<const BYTE*>(in.data()), static_cast<int>(in.size()));

  parser.SendHeartbeat(1);
  EXPECT_TRUE(owner.sent.empty()) << "the period runs from the parser's start";
  // Exactly 3000 ms is enough. The first call then sends and restarts the wait, so the second
  // heartbeat and the keep-alive at the same tick write nothing.
  clock.Advance(3000);
  parser.SendHeartbeat(1);
  parser.SendHeartbeat(1);
  parser.SendKeepAlive();
  ASSERT_EQ(owner.sent.size(), 1u);
  std::string bytes = owner.sent[0];
  auto frames = rxvpeer::TakeFrames(&bytes, false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].command, 0x6403);
  EXPECT_EQ(frames[0].payload, Le32(3600) + Times(100, 1) + Le32(3601) + Times(200, 1));

  const std::string more = rxvpeer::LongFrame(0x6013, Times(300, 1) + "d", 0, 3700);
  parser.InputData(reinterpret_cast<const BYTE*>(more.data()), static_cast<int>(more.size()));
  clock.Advance(3000);
  parser.SendHeartbeat(0);
  // The heartbeat just sent restarted the shared wait, so without this second advance the
  // keep-alive would not go out.
  clock.Advance(3000);
  parser.SendKeepAlive();
  ASSERT_EQ(owner.sent.size(), 3u);
  bytes = owner.sent[1] + owner.sent[2];
  frames = rxvpeer::TakeFrames(&bytes, false);
  ASSERT_EQ(frames.size(), 2u);
  // The argument selects the command: SendHeartbeat(1) wrote 0x6403 above, SendHeartbeat(0) writes
  // 0x6003.
  EXPECT_EQ(frames[0].command, 0x6003);
  EXPECT_EQ(frames[0].payload, Le32(3601) + Times(200, 1) + Le32(3700) + Times(300, 1))
      << "the first statistics restart from the last";
  EXPECT_EQ(frames[1].command, 0x6104);
  EXPECT_EQ(frames[1].payload, Le16(7) + Le16(0));
  // The numbers follow straight on from the first heartbeat, so calls that were held back by the
  // wait used none.
  EXPECT_EQ(std::vector<int>({frames[0].sequence, frames[1].sequence}), std::vector<int>({2, 3}));
}

// The out-going connection's requests: the Rxv text commands 508 and 530 with the session key.
TEST_F(RxvMediaTest, RealPlayAndMediaRequests) {
  mediatest::RecordingOwner owner;
  CMediaParseRxv parser(&owner, true, 0);
  NetIOBuffer buffer{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&buffer), 0);
  int n = parser.MakeRealPlayRequest(&buffer, 2, 1, "");
  // The text is taken by the returned length, so the test does not rely on a terminating zero in
  // the buffer.
  std::string text(buffer.data, static_cast<std::size_t>(n));
  ASSERT_GT(n, 30);
  EXPECT_EQ(text.substr(0, 4), "$$dc");
  // The four-digit length leaves out the eight-character head and the closing '#': 44 characters
  // in all give 35.
  EXPECT_EQ(std::stoi(text.substr(4, 4)), n - 9);
  EXPECT_EQ(text.substr(8, 10), ",0,C508,,,");
  EXPECT_EQ(text.substr(text.size() - 13), ",,1,2,1,0,,0#") << text;
  // The 13 characters between the two compared parts are checked by their number alone, as their
  // value is not known to the test.
  EXPECT_EQ(text.size(), 8u + 10 + 13 + 13);
  n = parser.MakeMediaRequest(&buffer, "KEY");
  text.assign(buffer.data, static_cast<std::size_t>(n));
  EXPECT_EQ(text.substr(8, 13), ",0,C530,KEY,,");
  EXPECT_EQ(text.size(), 8u + 13 + 13 + 1) << text;
  TARNEL_FreeNetIOBuffer(&buffer);
}

// The descrambling mask comes from libzorvnet.ini (hexadecimal), and is 0 without the key.
TEST_F(RxvMediaTest, ScrambleMaskFromTheSettingsFile) {
  testsupport::TestDir dir;
  CSignalServ::GetInstance()->SetSettingsFolder(dir.Path());
  EXPECT_EQ(LibraryMediaScrambleMask(), 0u);
  testsupport::WriteFile(dir.Path() + "libzorvnet.ini", "[CONFIG]\nMediaScrambleMask=A5C3E10F\n");
  // The first call found no file and gave 0, so this one also shows that the setting is read again
  // and not kept from the earlier call.
  EXPECT_EQ(LibraryMediaScrambleMask(), kMask);
  const std::string in =
      rxvpeer::ShortFrame(0x6015, Le32(0x40000001) + Le32(2)) + rxvpeer::ShortFrame(0x6011, Times(1, 0) + KeyFrame(0));
  const Delivery got = mediatest::Feed(Maker(true, LibraryMediaScrambleMask()), in, {});
  ASSERT_EQ(got.records.size(), 2u);
  // The scrambled word sent was 0, and 0 XOR the mask is the mask itself.
  EXPECT_EQ(got.records[1].data, KeyFrame(kMask));
  // The settings folder belongs to a shared instance, so it is set back before other tests can
  // read from this test's directory.
  CSignalServ::GetInstance()->SetSettingsFolder("");
}

TEST(RxvFileNames, HelpersOnLongAndShortNames) {
  // Where a hex byte is found, it stands at characters 20 and 21 of the name, counted from 0: "AB"
  // in the first row, "1F" in the third. In the second row the shorter time moves ".a" there,
  // which gives 0. The W row alone counts as an alarm file. A lower-case i passes for the name
  // after the path but not for the year part.
  struct Case {
    const char* path;
    const char* yearPart;
    const char* afterPath;
    int alarm;
    int hexByte;
  } cases[] = {
      {"/a/b/H20190102-000000N000AB.kelv", "H20190102-000000N000AB.kelv", "H20190102-000000N000AB.kelv", 0, 0xAB},
      {"C:\\v\\W20190102-123456N01F.avi", "W20190102-123456N01F.avi", "W20190102-123456N01F.avi", 1, 0},
      {"/v/I20190102-12345678N01F.avi", "I20190102-12345678N01F.avi", "I20190102-12345678N01F.avi", 0, 0x1F},
      {"/v/i20190102-123456N.KELVX", "", "i20190102-123456N.KELVX", 0, 0},
      {"/v/R20190102-xx", "R20190102-xx", "", 0, 0},
      {"/v/X20190102x", "", "", 0, 0},
      {"H2019", "", "", 0, 0},
      {"", "", "", 0, 0},
      {"/dir/", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RXV_NameYearPart(c.path), c.yearPart);
    EXPECT_EQ(RXV_NameAfterPath(c.path), c.afterPath);
    EXPECT_EQ(RXV_IsAlarmFileName(c.path), c.alarm);
    EXPECT_EQ(RXV_NameHexByte(c.path), c.hexByte);
  }
  // The invalid second digit counts as 0 and does not spoil the first: 10 * 16 + 0 = 160.
  EXPECT_EQ(RXV_HexByte('A', 'f'), 160) << "lower case is no digit";
  EXPECT_EQ(RXV_HexDigit('9'), 9);
}

}  // namespace
