// The RM media parser: live chunks (found among other bytes, handed on once a byte after them has
// come), file data counted against the announced size, and talk paired into "03wb" chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "TestUtil.h"
#include "media/MediaRM.h"

namespace {

using mediatest::Bytes;
using mediatest::Delivery;
using mediatest::ExpectSameInAnyPieces;
using mediatest::Feed;
using mediatest::ParserMaker;
using mediatest::Record;

// Writes v low byte first, so Le(324, 2) gives the bytes 0x44 0x01. Bytes above the n-th are
// dropped without notice, and n must not exceed 8, the width of v.
std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// A video chunk: tag, "H264", L, E, 2 spare bytes, time low and high, E skipped bytes, the data.
std::string Video(const std::string& tag, const std::string& data, std::uint32_t time, int skip = 0) {
  // L counts the data alone, not the E skipped bytes, and the header before those is 24 bytes
  // long. The high half of the time is fixed at 7, which is why the expected video records carry 7
  // there.
  return tag + "H264" + Le(static_cast<std::uint32_t>(data.size()), 4) + Le(static_cast<std::uint32_t>(skip), 2) +
         "xx" + Le(time, 4) + Le(7, 4) + std::string(static_cast<std::size_t>(skip), 'S') + data;
}
// The header is 8 bytes and has no time field, so the parser has to take an audio record's time
// from elsewhere.
std::string Audio(const std::string& tag, const std::string& data) {
  return tag + Le(static_cast<std::uint32_t>(data.size()), 2) + "xx" + data;
}

// The lambda copies the job's values, so the returned maker does not refer to this call's
// parameters. Total and offset matter for kFile jobs; the other kinds leave them at 0.
ParserMaker Maker(int kind, DWORD total = 0, DWORD offset = 0) {
  return mediatest::RegisteredMaker<CMediaRegRM, CMediaParseRM>(
      [=](CMediaRegRM& r) { r.SetJob(kind, total, offset); });
}

std::vector<int> Types(const std::vector<Record>& records) {
  std::vector<int> out;
  for (const Record& r : records) out.push_back(r.type);
  return out;
}

TEST(RmLive, ChunksOnALiveVideoConnection) {
  const std::string key(100, 'K');
  const std::string voice(40, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Record> records;  // after the stream head
  };
  // A trailing "z" is the one byte that releases a finished video chunk. Audio also needs 24 bytes
  // counted from its start: Audio("01wb", "ab") + "z" is 8 + 2 + 1 = 11 bytes, so it stays
  // pending.
  const std::vector<Case> cases = {
      {"00dc with 4 skipped bytes and one byte more", Video("00dc", key, 1234, 4) + "z",
       {{MEDIA_DATA_VIDEO_KEY, key, 1234, 7, 0}}},
      {"the same chunk at the very end waits", Video("00dc", key, 1234, 4), {}},
      {"01dc among other bytes", "garbage bytes before" + Video("01dc", "P", 9) + "z",
       {{MEDIA_DATA_VIDEO_PREDICTED, "P", 9, 7, 0}}},
      {"02dc is consumed, nothing handed on", Video("02dc", key, 5) + Video("01dc", "P", 6) + "z",
       {{MEDIA_DATA_VIDEO_PREDICTED, "P", 6, 7, 0}}},
      {"01wb carries the last video time", Video("00dc", key, 77) + Audio("01wb", voice) + std::string(24, 'z'),
       {{MEDIA_DATA_VIDEO_KEY, key, 77, 7, 0}, {MEDIA_DATA_AUDIO_FRAME, voice, 77, 7, 0}}},
      {"an audio chunk without 24 bytes after its start waits", Audio("01wb", "ab") + "z", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Delivery d = ExpectSameInAnyPieces(Maker(CMediaRegRM::kLive), c.bytes);
    // Must stop the test here on an empty list, since front() and begin() + 1 below need at least
    // one record.
    ASSERT_FALSE(d.records.empty());
    EXPECT_EQ(d.records.front().type, MEDIA_DATA_STREAM_HEAD);
    EXPECT_EQ(std::vector<Record>(d.records.begin() + 1, d.records.end()), c.records);
    EXPECT_EQ(d.faults, 0);
  }
}

// No video comes on this connection to lend its time, so the stamp is the tick count times 1000:
// 5000 ticks become 5000000. The record's data is a 12-byte head followed by the 30 voice bytes,
// 42 in all.
TEST(RmLive, AudioOnALiveAudioConnectionIsStampedWithTheTickCount) {
  const std::string voice(30, 'v');
  const Delivery d = ExpectSameInAnyPieces(Maker(CMediaRegRM::kAudio), Audio("01wb", voice) + std::string(24, 'z'));
  ASSERT_EQ(Types(d.records), (std::vector<int>{MEDIA_DATA_AUDIO_HEAD, MEDIA_DATA_AUDIO_DATA}));
  const Record& r = d.records[1];
  EXPECT_EQ(r.data.size(), voice.size() + 12);
  EXPECT_EQ(r.data.substr(12), voice);
  EXPECT_EQ(r.timeLow, 5000u * 1000u);  // the kit's tick count
}

// Eight bytes is the length of a tag plus "H264", so the start of a chunk split between two reads
// is still there when the rest comes. The other 492 bytes are let go, which keeps the buffer from
// growing on noise.
TEST(RmLive, GarbageKeepsOnlyItsLastEightBytes) {
  const Delivery d = Feed(Maker(CMediaRegRM::kLive), std::string(500, 'g'), {500});
  EXPECT_EQ(d.pending, 8u);
}

// Only the 24-byte header and one more byte are fed, so the fault comes from the length field
// alone, before any data is gathered. A length equal to kMaxChunk is already refused.
TEST(RmLive, AVideoChunkBeyondTheCapEndsTheConnection) {
  std::string head = "00dcH264" + Le(CRMParseAV::kMaxChunk, 4) + Le(0, 2) + "xx" + Le(0, 8) + "z";
  const Delivery d = Feed(Maker(CMediaRegRM::kLive), head, {head.size()});
  EXPECT_EQ(d.faults, 1);
}

TEST(RmDownload, FileDataIsCountedAgainstTheTotal) {
  const std::string file(1000, 'f');
  struct Case {
    const char* name;
    DWORD total;
    DWORD offset;
    std::string bytes;
    std::vector<std::size_t> pieces;
    std::vector<Record> records;
  };
  // In these records the third value is the file position of the data, not a time. A resumed job
  // starts at its offset: 600 bytes from 400 reach 1000. The end mark is an empty record of type 8
  // placed at the total.
  const std::vector<Case> cases = {
      {"600 + 400 of 1000", 1000, 0, file, {600, 400},
       {{8, file.substr(0, 600), 0, 0, 0}, {8, file.substr(600), 600, 0, 0}, {8, "", 1000, 0, 0}}},
      {"resumed at 400", 1000, 400, file.substr(0, 600), {600},
       {{8, file.substr(0, 600), 400, 0, 0}, {8, "", 1000, 0, 0}}},
      {"bytes past the total are cut and the end comes once", 1000, 0, file + "extra", {900, 200, 5},
       {{8, file.substr(0, 900), 0, 0, 0}, {8, file.substr(900), 900, 0, 0}, {8, "", 1000, 0, 0}}},
      {"no total: no end mark", 0, 0, file, {1000}, {{8, file, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Delivery d = Feed(Maker(CMediaRegRM::kFile, c.total, c.offset), c.bytes, c.pieces);
    EXPECT_EQ(d.records, c.records);
  }
}

// An RM download is raw bytes counted against the size its registration announced: it is complete
// only once that many have come, and the connection's end is the loss of one that is short.
TEST(RmDownload, AnnouncedSizesThatLieLeaveTheDownloadOpen) {
  using mediatest::DownloadEnd;
  const std::string source = tarnel_test::RandomBytes(7777, 9);
  const auto download = [](DWORD total) { return Maker(CMediaRegRM::kFile, total); };
  mediatest::ExpectDownloadEnds(download(7777), source, {{"the size it sends", source, DownloadEnd::kComplete}});
  // The count stops at 7777 of 8777, so the end is never reached.
  mediatest::ExpectDownloadEnds(download(8777), source,
                                {{"1000 bytes more than it sends", source, DownloadEnd::kOpen}});
  // A total of 0 gives nothing to count against, so no amount of data completes the download.
  mediatest::ExpectDownloadEnds(download(0), source, {{"no size", source, DownloadEnd::kOpen}});
}

// A talk record: the 12-byte MediaAudioData head, then a voice frame with its 4-byte header.
std::string TalkRecord(int voiceBytes, char fill) {
  // voiceBytes includes the 4-byte header, but the length field leaves it out: 164 gives (164 - 4)
  // / 2 = 80 units. Pass an even number of at least 4.
  std::string frame = std::string("\x01\x00", 2) + Le(static_cast<std::uint32_t>((voiceBytes - 4) / 2), 2) +
                      std::string(static_cast<std::size_t>(voiceBytes - 4), fill);
  return Le(static_cast<std::uint32_t>(voiceBytes), 4) + Le(0, 8) + frame;
}

// One parser takes all the records, because it holds an unpaired one from one SendMedia call to
// the next. A fresh parser for each record would never send anything.
std::vector<std::string> Talk(const std::vector<std::string>& records) {
  mediatest::RecordingOwner owner;
  CMediaRegRM registration(nullptr);
  registration.SetJob(CMediaRegRM::kAudio, 0, 0);
  CMediaParseRM parser(&owner, &registration);
  for (const std::string& r : records)
    parser.SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(r.data()), static_cast<int>(r.size()), 0,
                     0);
  return owner.sent;
}

// Talk chunks go out in the pool's buffers.
class RmTalk : public ::testing::Test {
 protected:
  // The pool must be running before a parser sends talk, so it is started once ahead of the
  // suite's tests.
  static void SetUpTestSuite() { ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0); }
  static void TearDownTestSuite() { TARNEL_StopTarnel(); }
};

TEST_F(RmTalk, TwoRecordsMakeOneChunk) {
  const std::string first = TalkRecord(164, 'a');
  const std::string second = TalkRecord(164, 'b');
  const std::vector<std::string> sent = Talk({first, second});
  ASSERT_EQ(sent.size(), 1u);
  const std::string& chunk = sent[0];
  // The data is the first frame whole and the second without its header, 164 + 160 = 324 bytes.
  // With the 8-byte chunk header that makes 332, padded to 336, the next multiple of 8.
  ASSERT_EQ(chunk.size(), 336u);
  EXPECT_EQ(chunk.substr(0, 8), "03wb" + Le(324, 2) + Le(324, 2));
  // The first frame's header now counts both voices in 16-bit units.
  EXPECT_EQ(chunk.substr(8, 4), std::string("\x01\x00", 2) + Le(160, 2));
  EXPECT_EQ(chunk.substr(12, 160), std::string(160, 'a'));
  // The second voice starts right after the first, at 12 + 160 = 172. The 4 padding bytes from 332
  // on are not compared.
  EXPECT_EQ(chunk.substr(172, 160), std::string(160, 'b'));
}

TEST_F(RmTalk, RecordsThatCannotBeSentAreDropped) {
  EXPECT_TRUE(Talk({TalkRecord(164, 'a')}).empty()) << "one record waits for its pair";
  // Two records are given so that a missing partner cannot be the reason for the drop; each frame
  // has 2 bytes, less than its 4-byte header.
  EXPECT_TRUE(Talk({Le(2, 4) + Le(0, 8) + "ab", Le(2, 4) + Le(0, 8) + "ab"}).empty()) << "no voice header";
  EXPECT_TRUE(Talk({TalkRecord(1100, 'a'), TalkRecord(100, 'b')}).empty()) << "a frame beyond the talk buffer";
  // Joined, the two frames would need 600 + 596 = 1196 bytes.
  EXPECT_TRUE(Talk({TalkRecord(600, 'a'), TalkRecord(600, 'b')}).empty()) << "a pair beyond the talk buffer";
  // After a dropped pair the next two records pair afresh.
  EXPECT_EQ(Talk({TalkRecord(600, 'a'), TalkRecord(600, 'b'), TalkRecord(20, 'c'), TalkRecord(20, 'd')}).size(), 1u);
}

}  // namespace
