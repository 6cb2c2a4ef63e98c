// The media parser base: how received bytes are offered to a parser and kept, the same records for
// any split of the bytes, the H.264 assembler, the once-only heads, audio-data records and the caps
// that end a connection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "media/MediaParseBase.h"

namespace {

using namespace mediatest;

// ---- What AnalyzeContent is offered ----

// Consumes by a script, one entry per call (the last repeats), and records what it was offered.
class ScriptedParser : public CMediaParseBase {
 public:
  ScriptedParser(CMediaParseOwner* owner, std::vector<int> script, std::size_t maxMessage)
      : CMediaParseBase(owner, maxMessage), script_(std::move(script)) {}
  int AnalyzeContent(const BYTE* bytes, int count) override {
    offered.push_back(Bytes(bytes, static_cast<std::size_t>(count)));
    pointers.push_back(bytes);
    // The index stops at the last entry: {2, 3, 0} answers 2, 3, 0, 0 and so on. The script must
    // not be empty, since size() - 1 would wrap.
    const int answer = script_[std::min(calls_++, script_.size() - 1)];
    return answer == kAll ? count : answer;
  }
  // Far above the length of the inputs used here, so it cannot be mistaken for a scripted byte
  // count.
  static constexpr int kAll = 1 << 30;
  std::vector<std::string> offered;
  // Kept for comparing addresses only; the bytes behind them may be gone after the call, which is
  // why `offered` holds copies.
  std::vector<const BYTE*> pointers;

 private:
  std::vector<int> script_;
  std::size_t calls_ = 0;
};

// The "part consumed" row, traced: "abc" loses 2 bytes and leaves "c"; with "def" that is offered
// as "cdef", loses 3 and leaves "f"; with "gh" it is offered as "fgh", of which nothing is
// consumed, so 3 bytes stay pending.
TEST(MediaParseBase, OffersPendingBytesAgainUntilConsumed) {
  struct Case {
    const char* name;
    std::vector<int> script;
    std::vector<std::string> inputs;
    std::vector<std::string> offered;
    std::string pending;
    int faults;
  } cases[] = {
      {"nothing consumed", {0}, {"abc", "def", "g"}, {"abc", "abcdef", "abcdefg"}, "abcdefg", 0},
      {"all consumed", {ScriptedParser::kAll}, {"abc", "def"}, {"abc", "def"}, "", 0},
      {"part consumed", {2, 3, 0}, {"abc", "def", "gh"}, {"abc", "cdef", "fgh"}, "fgh", 0},
      {"rejected: nothing more is parsed", {1, CMediaParseBase::kRejected}, {"abc", "def", "ghi"},
       {"abc", "bcdef"}, "", 1},
      {"at the cap", {0}, {"abcd", "efgh"}, {"abcd", "abcdefgh"}, "abcdefgh", 0},
      {"one over the cap", {0}, {"abcd", "efghi"}, {"abcd", "abcdefghi"}, "", 1},
  };
  for (const Case& c : cases) {
    RecordingOwner owner;
    // The cap is 8 bytes: "abcd" and "efgh" make exactly 8 and are kept, while "efghi" makes 9.
    // Those 9 are still offered once, and the fault comes only because the parser left them
    // unconsumed.
    ScriptedParser parser(&owner, c.script, 8);
    for (const std::string& in : c.inputs) parser.InputData(reinterpret_cast<const BYTE*>(in.data()), in.size());
    EXPECT_EQ(parser.offered, c.offered) << c.name;
    // After a fault the expected count is 0: what was pending is dropped along with the rest of
    // the input.
    EXPECT_EQ(parser.PendingBytes(), c.pending.size()) << c.name;
    EXPECT_EQ(owner.faults, c.faults) << c.name;
  }
}

TEST(MediaParseBase, ParsesInPlaceWhileNothingIsPending) {
  RecordingOwner owner;
  // The first call takes 2 of 4 bytes, which leaves "cd" pending for the second.
  ScriptedParser parser(&owner, {2, ScriptedParser::kAll}, 64);
  const std::string first = "abcd", second = "efgh";
  parser.InputData(reinterpret_cast<const BYTE*>(first.data()), 4);
  parser.InputData(reinterpret_cast<const BYTE*>(second.data()), 4);
  ASSERT_EQ(parser.pointers.size(), 2u);
  EXPECT_EQ(parser.pointers[0], reinterpret_cast<const BYTE*>(first.data()));
  // The pending "cd" and the new "efgh" lie in different places, so they must be joined in another
  // buffer before the parser can see them as one run.
  EXPECT_NE(parser.pointers[1], reinterpret_cast<const BYTE*>(second.data())) << "the tail was copied";
  EXPECT_EQ(parser.offered[1], "cdefgh");
}

// ---- Any split gives the same records ----

std::string Nal(int type, std::size_t size, char fill = 'x') {
  // The length is given because the start code begins with zero bytes, which would end a C string
  // at once.
  std::string unit("\0\0\0\1", 4);
  // In H.264 the low five bits of this byte are the unit type, so type 5 gives 0x65 and type 7
  // gives 0x67.
  unit += static_cast<char>(0x60 | type);
  if (size > unit.size()) unit.append(size - unit.size(), fill);
  // `size` counts the start code too, and sizes below 5 cut the unit short: Nal(1, 4) is a bare
  // start code without a type byte.
  return unit.substr(0, size);
}

// Each call of the maker builds a fresh parser, so no pending bytes or already sent heads pass
// from one delivery to the next.
ParserMaker Maker(std::size_t maxMessage = CMediaParseBase::kMaxTextMessage) {
  return [maxMessage](CMediaParseOwner* owner) { return std::make_unique<TestParser>(owner, maxMessage); };
}

TEST(MediaParseBase, AnySplitGivesTheSameRecords) {
  std::string stream;
  stream += TestFrameBytes(kFrameStreamHead, "", 7);
  stream += TestFrameBytes(3, std::string(5000, 'a'), 40);  // more than a pool buffer
  stream += TestFrameBytes(kFrameAudioData, "pcm!", 0);      // stamped by the tick
  // One 20-byte unit cut after 9 bytes across two frames; only the second frame runs the
  // assembler.
  stream += TestFrameBytes(kFrameNalPiece, Nal(7, 20).substr(0, 9), 100);
  stream += TestFrameBytes(kFrameNalEnd, Nal(7, 20).substr(9), 100);
  stream += TestFrameBytes(kFrameNalEnd, Nal(5, 3000), 100);
  // This predicted unit ends the key frame gathered from the two units before it, so the key frame
  // is recorded first.
  stream += TestFrameBytes(kFrameNalEnd, Nal(1, 700), 140);
  stream += TestFrameBytes(17, "", 0);
  const Delivery d = ExpectSameInAnyPieces(Maker(), stream);
  // Eight frames give six records: the first half of the SPS, its second half and the IDR end up
  // together in one key frame.
  ASSERT_EQ(d.records.size(), 6u);
  EXPECT_EQ(d.records[0].type, MEDIA_DATA_STREAM_HEAD);
  EXPECT_EQ(d.records[1], (Record{3, std::string(5000, 'a'), 40, 0, 0}));
  // The frame's time is 0, so the stamp comes from the clock that Feed holds at 5000, multiplied
  // by 1000.
  EXPECT_EQ(d.records[2].timeLow, 5000u * 1000);
  EXPECT_EQ(d.records[3], (Record{MEDIA_DATA_VIDEO_KEY, Nal(7, 20) + Nal(5, 3000), 100, 0, 0}));
  EXPECT_EQ(d.records[4], (Record{MEDIA_DATA_VIDEO_PREDICTED, Nal(1, 700), 140, 0, 0}));
  EXPECT_EQ(d.records[5], (Record{17, "", 0, 0, 0}));
  EXPECT_EQ(d.faults, 0);
  EXPECT_EQ(d.pending, 0u);
}

// Fed one byte at a time, the parser rejects as soon as "X" follows "T", long before a full
// 11-byte head is there; fed whole, it rejects inside its loop. Both ways must deliver "first" and
// nothing after it.
TEST(MediaParseBase, AnySplitRejectsABadHeadAtTheSamePlace) {
  const std::string stream = TestFrameBytes(3, "first") + "TX" + TestFrameBytes(3, "never");
  const Delivery d = ExpectSameInAnyPieces(Maker(), stream);
  EXPECT_EQ(d.records, (std::vector<Record>{{3, "first", 0, 0, 0}}));
  EXPECT_EQ(d.faults, 1);
}

// ---- The H.264 assembler ----

TEST(MediaParseBase, AssemblerGathersKeyFramesAndPassesPredictedFrames) {
  struct Unit {
    std::string bytes;
    DWORD time;
  };
  struct Expect {
    int type;
    std::string bytes;
    DWORD time;
  };
  // Different sizes and fill letters make a lost, repeated or swapped unit show up in the
  // comparison.
  const std::string sps = Nal(7, 12), pps = Nal(8, 8), sei = Nal(6, 10), idr = Nal(5, 400);
  const std::string p1 = Nal(1, 90, 'a'), p2 = Nal(1, 80, 'b'), p3 = Nal(1, 70, 'c');
  const std::string aud = Nal(9, 6);
  // In the first row the SPS, PPS, SEI and IDR at times 1 to 4 become one key frame (type 1)
  // stamped 4, the time of its IDR. The predicted unit at time 5 releases it and then follows as
  // its own record (type 2).
  struct Case {
    const char* name;
    std::vector<Unit> units;
    std::vector<Expect> records;
  } cases[] = {
      {"SPS, PPS, SEI, IDR, P, P, SPS, PPS, IDR, P",
       {{sps, 1}, {pps, 2}, {sei, 3}, {idr, 4}, {p1, 5}, {p2, 6}, {sps, 7}, {pps, 8}, {idr, 9}, {p3, 10}},
       {{1, sps + pps + sei + idr, 4}, {2, p1, 5}, {2, p2, 6}, {1, sps + pps + idr, 9}, {2, p3, 10}}},
      {"an access unit delimiter flushes and is dropped", {{sps, 1}, {idr, 2}, {aud, 3}}, {{1, sps + idr, 2}}},
      {"a delimiter alone delivers nothing", {{aud, 1}}, {}},
      {"a unit of 4 bytes is dropped, of 5 kept", {{Nal(1, 4), 1}, {Nal(1, 5), 2}}, {{2, Nal(1, 5), 2}}},
      {"a key frame waits for what follows", {{sps, 1}, {idr, 2}}, {}},
  };
  for (const Case& c : cases) {
    std::string stream;
    for (const Unit& u : c.units) {
      // Each unit in two pieces, the second completing it.
      const std::size_t half = u.bytes.size() / 2;
      // For the 4-byte unit the cut falls inside the start code, so the assembler has to judge the
      // joined unit and not its pieces.
      stream += TestFrameBytes(kFrameNalPiece, u.bytes.substr(0, half), u.time);
      stream += TestFrameBytes(kFrameNalEnd, u.bytes.substr(half), u.time);
    }
    // No flush follows the last unit, so a key frame with nothing behind it stays undelivered, as
    // the last row expects.
    const Delivery d = Feed(Maker(), stream, {stream.size()});
    std::vector<Record> want;
    for (const Expect& e : c.records) want.push_back({e.type, e.bytes, e.time, 0, 0});
    EXPECT_EQ(d.records, want) << c.name;
  }
}

// ---- Heads and audio data ----

TEST(MediaParseBase, HeadsAreDeliveredOnce) {
  // The repeated heads carry other values, 13 and 7, so the codec checks below also show that the
  // first head is the one delivered.
  const std::string stream = TestFrameBytes(kFrameStreamHead, "", 12) + TestFrameBytes(kFrameStreamHead, "", 13) +
                             TestFrameBytes(kFrameAudioHead, "", 6) + TestFrameBytes(kFrameAudioHead, "", 7);
  const Delivery d = Feed(Maker(), stream, {stream.size()});
  ASSERT_EQ(d.records.size(), 2u);
  ASSERT_EQ(d.records[0].type, MEDIA_DATA_STREAM_HEAD);
  ASSERT_EQ(d.records[0].data.size(), 512u);
  MediaStreamHead stream_head;
  // Copied out because the string's bytes are not a MediaStreamHead object and need not be aligned
  // for one.
  std::memcpy(&stream_head, d.records[0].data.data(), sizeof stream_head);
  EXPECT_EQ(stream_head.magic, 0x40000001u);
  EXPECT_EQ(stream_head.codec, 12u);
  // 12 bytes of fields and 500 zeros make up the 512: the unused rest must be cleared, not left
  // with stray memory.
  EXPECT_EQ(d.records[0].data.substr(12), std::string(500, '\0'));
  ASSERT_EQ(d.records[1].type, MEDIA_DATA_AUDIO_HEAD);
  ASSERT_EQ(d.records[1].data.size(), 512u);
  MediaAudioHead audio;
  std::memcpy(&audio, d.records[1].data.data(), sizeof audio);
  EXPECT_EQ(audio.magic, 0x60000001u);
  EXPECT_EQ(audio.codec, 6);
  // The test frame supplied only the 6, so this value is filled in by the base.
  EXPECT_EQ(audio.value, 104);
  EXPECT_EQ(d.records[1].data.substr(8), std::string(504, '\0'));
}

// The second row needs both time words: 0xFFFFF000 times 1000 is 4294963200000, which splits into
// a high word of 999 and a low word of 4290871296. In the third row the frame's own time, 77, is
// passed on without the multiplication.
TEST(MediaParseBase, AudioDataIsStampedByTheTickOnlyWithoutATime) {
  struct Case {
    std::uint32_t tick;
    std::uint32_t time;
    std::uint64_t stamp;
  } cases[] = {
      {5000, 0, 5000000},
      {0xFFFFF000u, 0, std::uint64_t{0xFFFFF000u} * 1000},  // passes 32 bits
      {5000, 77, 77},
  };
  for (const Case& c : cases) {
    const std::string voice(300, 'v');
    // The single piece size exceeds the stream, and Feed cuts it to what is there, so the frame
    // arrives in one call.
    const Delivery d = Feed(Maker(), TestFrameBytes(kFrameAudioData, voice, c.time), {1 << 20}, c.tick);
    ASSERT_EQ(d.records.size(), 1u);
    const Record& r = d.records[0];
    EXPECT_EQ(r.type, MEDIA_DATA_AUDIO_DATA);
    ASSERT_EQ(r.data.size(), 12 + voice.size());
    MediaAudioData head;
    std::memcpy(&head, r.data.data(), sizeof head);
    EXPECT_EQ(head.length, voice.size());
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    EXPECT_EQ((std::uint64_t{head.timeHigh} << 32) | head.timeLow, c.stamp) << c.tick << " " << c.time;
    // The time appears twice, in the record's arguments and in the 12-byte head before the
    // payload, and the two must agree.
    EXPECT_EQ(r.timeLow, head.timeLow);
    EXPECT_EQ(r.timeHigh, head.timeHigh);
    EXPECT_EQ(r.data.substr(12), voice);
  }
}

// ---- Caps ----

TEST(MediaParseBase, EachCapHoldsAtItsSizeAndEndsOneByteOver) {
  constexpr std::size_t kMiB = 1u << 20;
  constexpr std::size_t kMiB4 = 4 * kMiB;
  const std::size_t text = CMediaParseBase::kMaxTextMessage;
  // A frame that announces more than it brings: this many bytes of it wait.
  const auto waiting = [](std::size_t pendingBytes) {
    std::string head = TestFrameBytes(3, "");
    const std::uint32_t n = 1u << 30;
    // Overwrites the length field, which follows "TP" and the type byte, with 1 GiB, so the frame
    // never completes. The copy uses the host's byte order and so needs a little-endian machine.
    std::memcpy(&head[3], &n, 4);
    // The head counts towards the total, so `pendingBytes` must be at least kTestHead or the
    // subtraction wraps.
    return head + std::string(pendingBytes - kTestHead, 'w');
  };
  // IDR slices of about 1 MiB adding up to `total`, then a predicted frame.
  const auto idrs = [](std::size_t total) {
    std::string stream;
    const std::size_t units = total / kMiB;
    for (std::size_t i = 0; i < units; ++i) {
      // The last slice takes the remainder: 4 MiB gives four slices of 1 MiB, and 4 MiB + 1 gives
      // three of 1 MiB and one of 1 MiB + 1.
      stream += TestFrameBytes(kFrameNalEnd, Nal(5, i + 1 < units ? kMiB : total - (units - 1) * kMiB), 1);
    }
    // Without a unit behind them the gathered slices would stay in the assembler and no last key
    // frame would be recorded.
    return stream + TestFrameBytes(kFrameNalEnd, Nal(1, 8), 2);
  };
  struct Case {
    const char* name;
    // The NAL unit rows use 8 MiB because a frame with a 4 MiB payload plus its 11-byte head would
    // break a 4 MiB pending cap first and hide the limit under test.
    std::size_t maxMessage;
    std::string stream;
    int faults;
    std::vector<int> types;  // of the records delivered
    std::size_t keyBytes;    // in all key frames
  } cases[] = {
      {"text: pending at the cap", text, waiting(text), 0, {}, 0},
      {"text: one byte over", text, waiting(text + 1), 1, {}, 0},
      {"media: pending at the cap", kMiB4, waiting(kMiB4), 0, {}, 0},
      {"media: one byte over", kMiB4, waiting(kMiB4 + 1), 1, {}, 0},
      {"NAL unit at the cap", 2 * kMiB4, TestFrameBytes(kFrameNalEnd, Nal(1, kMiB4)), 0, {2}, 0},
      {"NAL unit one byte over", 2 * kMiB4,
       TestFrameBytes(kFrameNalPiece, Nal(1, kMiB4)) + TestFrameBytes(kFrameNalEnd, "x") + TestFrameBytes(3, "late"),
       1, {}, 0},
      {"key frame at the cap", kMiB4, idrs(kMiB4), 0, {1, 2}, kMiB4},
      {"key frame one byte over: delivered as it stands", kMiB4, idrs(kMiB4 + 1), 0, {1, 1, 2}, kMiB4 + 1},
  };
  for (const Case& c : cases) {
    // Pieces of 64 KiB let the pending bytes grow step by step; the extra entry covers a
    // remainder, and Feed gives the last piece whatever is left.
    const Delivery d = Feed(Maker(c.maxMessage), c.stream, std::vector<std::size_t>(c.stream.size() / 65536 + 1, 65536));
    EXPECT_EQ(d.faults, c.faults) << c.name;
    std::vector<int> types;
    std::size_t keyBytes = 0;
    for (const Record& r : d.records) {
      types.push_back(r.type);
      if (r.type != MEDIA_DATA_VIDEO_KEY) continue;
      // For 4 MiB + 1 the bytes must come as two key frames, neither above 4 MiB; the sum compared
      // below shows that no byte was lost between them.
      EXPECT_LE(r.data.size(), kMiB4) << c.name;
      keyBytes += r.data.size();
    }
    EXPECT_EQ(types, c.types) << c.name;
    EXPECT_EQ(keyBytes, c.keyBytes) << c.name;
    // Checked only after a fault, because the rows that wait exactly at the cap rightly still hold
    // their bytes.
    if (c.faults != 0) {
      EXPECT_EQ(d.pending, 0u) << c.name << ": nothing kept after the end";
    }
  }
}

}  // namespace
