// The HanV media connections: the parser's packets (frames, voice, file data counted against the
// announced size, heads it cannot use), what it sends, and the registration over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MediaLoopback.h"
#include "MediaTestKit.h"
#include "TestUtil.h"
#include "media/DevMgr.h"
#include "media/MediaHanV.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"

namespace {

using mediatest::Delivery;
using mediatest::ExpectSameInAnyPieces;
using mediatest::Feed;
using mediatest::MediaLoopback;
using mediatest::ParserMaker;
using mediatest::Record;
using Statuses = std::vector<std::pair<int, int>>;

// Tests the HanV parser and registration against bytes built by hand. Le and Packet make the wire
// form, and Maker puts a parser on a registration whose state is set directly, so the parser tests
// need no connection; they compare the delivered records with lists written out in full. The send
// test runs under a started pool and reads what a recording owner collected. The loopback tests
// open a session first and then let a device send its first packet, which has to find that
// session.
std::string Le(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}
// The length counts the eight bytes of command and length too: an empty payload announces 8,
// "voice" 13. Tests that need a wrong length write both words with Le.
std::string Packet(std::uint32_t command, const std::string& payload) {
  return Le(command, 4) + Le(payload.size() + 8, 4) + payload;
}

ParserMaker Maker(bool mark = false, DWORD offset = 0, int job = CMediaRegHanV::kNone) {
  return mediatest::RegisteredMaker<CMediaRegHanV, CMediaParseHanV>([=](CMediaRegHanV& r) {
    r.SetCodecMark(mark);
    r.SetDownloadOffset(offset);
    r.SetJob(job);
  });
}

std::vector<int> Types(const std::vector<Record>& records) {
  std::vector<int> out;
  for (const Record& r : records) out.push_back(r.type);
  return out;
}
DWORD HeadCodec(const Record& r) {
  MediaStreamHead head{};
  std::memcpy(&head, r.data.data(), std::min(sizeof head, r.data.size()));
  return head.codec;
}

TEST(HanVParse, FramesAndHeads) {
  const std::string key(300, 'K');
  const std::string stamp = Le(1234, 8);
  const std::uint64_t time = 1234 * 1000;
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Record> records;  // after the stream head
  };
  // The short heads announce 0 and 7, both below the 8 bytes of a head. Just those 8 bytes are
  // skipped, so the packet right behind them must still be read. The audio packet's own stamp is
  // 0, yet its record has 1234 * 1000 = 1234000 from the key frame before it.
  const std::vector<Case> cases = {
      {"a head with T = 0 is skipped alone", Le(0x2001, 4) + Le(0, 4) + Packet(0x2001, stamp + key),
       {{1, key, DWORD(time), 0, 0}}},
      {"T from 1 to 7 as well", Le(0x2001, 4) + Le(7, 4) + Packet(0x2002, stamp + "P"), {{2, "P", DWORD(time), 0, 0}}},
      {"audio carries the last video time", Packet(0x2001, stamp + key) + Packet(0x2003, Le(0, 8) + "aud"),
       {{1, key, DWORD(time), 0, 0}, {3, "aud", DWORD(time), 0, 0}}},
      {"frames without their time stamp and unknown commands are skipped",
       Packet(0x2001, "short") + Packet(0x7777, "x") + Packet(0x2009, "y") + Packet(0x2002, stamp + "P"),
       {{2, "P", DWORD(time), 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Delivery d = ExpectSameInAnyPieces(Maker(), c.bytes);
    ASSERT_FALSE(d.records.empty());
    EXPECT_EQ(d.records.front().type, MEDIA_DATA_STREAM_HEAD);
    EXPECT_EQ(HeadCodec(d.records.front()), 1u);
    EXPECT_EQ(std::vector<Record>(d.records.begin() + 1, d.records.end()), c.records);
    EXPECT_EQ(d.faults, 0);
  }
}

TEST(HanVParse, TheCodecMarkGivesCodec12AndTalkIsOneAudioHeadThenType6) {
  const std::string voice(80, 'v');
  const Delivery d = ExpectSameInAnyPieces(Maker(true), Packet(0x2001, Le(5, 8) + "K") + Packet(0x2005, voice) +
                                                            Packet(0x2005, voice));
  ASSERT_EQ(Types(d.records), (std::vector<int>{MEDIA_DATA_STREAM_HEAD, MEDIA_DATA_VIDEO_KEY, MEDIA_DATA_AUDIO_HEAD,
                                                MEDIA_DATA_AUDIO_DATA, MEDIA_DATA_AUDIO_DATA}));
  EXPECT_EQ(HeadCodec(d.records[0]), 12u);
  MediaAudioHead audio{};
  std::memcpy(&audio, d.records[2].data.data(), std::min(sizeof audio, d.records[2].data.size()));
  EXPECT_EQ(audio.codec, 12u);
  EXPECT_EQ(d.records[3].data.size(), voice.size() + 12);
  // A 0x2005 packet has no stamp of its own. Its voice takes the time of the video before it, 5,
  // scaled by 1000 twice: 5000000, where a frame record would carry 5000.
  EXPECT_EQ(d.records[3].timeLow, 5000u * 1000u);
}

// A live-audio session takes no frames: there the sound comes as the audio head and voice records.
TEST(HanVParse, SoundOnALiveAudioConnectionIsVoiceRecords) {
  // With no job set, 0x2003 gives a type 3 frame; kAudio changes the form. The eight-byte stamp is
  // cut off, so just "snd" and "more" follow the audio data heads.
  const Delivery d = ExpectSameInAnyPieces(Maker(false, 0, CMediaRegHanV::kAudio),
                                           Packet(0x2003, Le(5, 8) + "snd") + Packet(0x2003, Le(6, 8) + "more"));
  ASSERT_EQ(Types(d.records),
            (std::vector<int>{MEDIA_DATA_AUDIO_HEAD, MEDIA_DATA_AUDIO_DATA, MEDIA_DATA_AUDIO_DATA}));
  EXPECT_EQ(d.records[1].data.substr(sizeof(MediaAudioData)), "snd");
  EXPECT_EQ(d.records[2].data.substr(sizeof(MediaAudioData)), "more");
}

TEST(HanVParse, AnOversizedPacketEndsTheConnection) {
  const std::string head = Le(0x2001, 4) + Le(CMediaParseHanV::kMaxPacket + 1, 4);
  EXPECT_EQ(Feed(Maker(), head, {head.size()}).faults, 1);
}

TEST(HanVParse, FileDataIsCountedAgainstTheAnnouncedSize) {
  const std::string file(10000, 'f');
  const auto piece = [&](std::size_t at, std::size_t n, DWORD offset) { return Record{8, file.substr(at, n), offset, 0, 0}; };
  struct Case {
    const char* name;
    DWORD offset;
    std::string bytes;
    std::vector<Record> records;
  };
  // The end mark is an empty type 8 record whose offset is the file's size, and it comes when the
  // count reaches that size. Resumed at 9000, 1000 bytes are enough for 10000. After 0x20001051
  // the count starts at 0 again, now towards 500. With a size of 100, the last 50 of the first 150
  // bytes and the whole second packet are dropped.
  const std::vector<Case> cases = {
      {"10000 bytes as 4096, 4096, 1808 and the end mark", 0, Packet(0x20000001, Le(10000, 4)) + Packet(0x2004, file),
       {piece(0, 4096, 0), piece(4096, 4096, 4096), piece(8192, 1808, 8192), {8, "", 10000, 0, 0}}},
      {"data before any size gives no end mark", 0, Packet(0x2004, file.substr(0, 100)), {piece(0, 100, 0)}},
      {"resumed at the registry's offset", 9000, Packet(0x20000001, Le(10000, 4)) + Packet(0x2006, file.substr(0, 1000)),
       {piece(0, 1000, 9000), {8, "", 10000, 0, 0}}},
      {"0x20001051 restarts the count", 0,
       Packet(0x20000001, Le(10000, 4)) + Packet(0x2004, file.substr(0, 300)) + Packet(0x20001051, Le(500, 4)) +
           Packet(0x2004, file.substr(0, 500)),
       {piece(0, 300, 0), piece(0, 500, 0), {8, "", 500, 0, 0}}},
      {"bytes past the size are cut and the end comes once", 0,
       Packet(0x20000001, Le(100, 4)) + Packet(0x2004, file.substr(0, 150)) + Packet(0x2004, file.substr(0, 50)),
       {piece(0, 100, 0), {8, "", 100, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExpectSameInAnyPieces(Maker(false, c.offset), c.bytes, 2).records, c.records);
  }
}

// A file packet's length is the only check of its bytes: one below its own head would leave its
// bytes to be read as heads and the file with a hole, so it ends the connection; one that announces
// more than it carries waits, and the connection's end is the loss.
TEST(HanVParse, FilePacketsThatLieAboutTheirLengthFailTheDownload) {
  using mediatest::DownloadEnd;
  // The second block zero-filled, as a file's empty stretch is: read as heads, its bytes are skipped
  // without a trace.
  std::string source = tarnel_test::RandomBytes(7777, 5);
  source.replace(1000, 1000, std::string(1000, '\0'));
  // Cuts the 7777 bytes into packets 0 to 7, the last with 777 bytes, and puts `instead` in place
  // of number `lying`; 99 matches none of them.
  const auto packets = [&](std::size_t lying, const std::string& instead) {
    std::string out = Packet(0x20000001, Le(source.size(), 4));
    for (std::size_t at = 0; at < source.size(); at += 1000)
      out += at / 1000 == lying ? instead : Packet(0x2004, source.substr(at, 1000));
    return out;
  };
  const std::size_t kNone = 99;
  const std::string second = source.substr(1000, 1000);
  // 4, 0 and 0x80000000, negative as a signed 32-bit number, are all below the eight-byte head and
  // fail the download. The last case announces 8 + 777 + 1000 = 1785 bytes and carries 785: that
  // looks the same as a packet still on its way, so the download stays open.
  mediatest::ExpectDownloadEnds(
      Maker(false, 0, CMediaRegHanV::kDownload), source,
      {{"honest packets", packets(kNone, ""), DownloadEnd::kComplete},
       {"a length of 4, below the head", packets(1, Le(0x2004, 4) + Le(4, 4) + second), DownloadEnd::kFailed},
       {"a length of 0", packets(1, Le(0x2006, 4) + Le(0, 4) + second), DownloadEnd::kFailed},
       {"a negative length", packets(1, Le(0x2004, 4) + Le(0x80000000u, 4) + second), DownloadEnd::kFailed},
       {"the last packet announcing 1000 bytes more than it carries",
        packets(7, Le(0x2004, 4) + Le(8 + 777 + 1000, 4) + source.substr(7000)), DownloadEnd::kOpen}});
}

// What the parser sends goes out in the pool's buffers.
class HanVSend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0); }
  static void TearDownTestSuite() { TARNEL_StopTarnel(); }
};

TEST_F(HanVSend, TalkAndTheHeartbeat) {
  // The manual clock has to be in place before the parser is built, because the first heartbeat
  // period counts from the parser's start.
  compat::ManualTick clock(100000);
  clock.Install();
  mediatest::RecordingOwner owner;
  CMediaRegHanV registration(nullptr);
  CMediaParseHanV parser(&owner, &registration);
  const std::string record = Le(5, 4) + Le(0, 8) + "voice";
  parser.SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(record.data()), int(record.size()), 0, 0);
  const std::string big = Le(3000, 4) + Le(0, 8) + std::string(3000, 'v');
  parser.SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(big.data()), int(big.size()), 0, 0);
  parser.SendMedia(MEDIA_DATA_AUDIO_HEAD, reinterpret_cast<const BYTE*>(record.data()), int(record.size()), 0, 0);
  ASSERT_EQ(owner.sent, std::vector<std::string>{Packet(0x2003, "voice")});
  owner.sent.clear();
  // The period runs from the parser's start, then from each heartbeat.
  clock.Advance(4999);
  parser.SendHeartbeat(0);
  clock.Advance(1);
  parser.SendHeartbeat(0);
  // SendKeepAlive shares its period with SendHeartbeat: right after a heartbeat it is silent, and
  // 5000 ticks later it sends the second one. Separate periods would give a third packet.
  parser.SendKeepAlive();
  clock.Advance(5000);
  parser.SendKeepAlive();
  EXPECT_EQ(owner.sent, (std::vector<std::string>{Packet(0x1001, ""), Packet(0x1001, "")}));
}

// ---- Registration over loopback ----

CDevMgr* g_registry = nullptr;

// The registry's address is a template argument, which needs an object with static storage, hence
// the global pointer. RegistryCase gets the same address, so one set of rows serves all the cases.
MediaSniffRows Rows() { return mediatest::RowWithRegistry<kMediaRowHanV, &MakeHanVPair, &g_registry>(); }

// The first packet: head, one spare word, then the body of the given layout.
std::string Register(int bodySize, const std::string& id, int channel, int streamValue, DWORD number,
                     bool mark = false) {
  std::string body(static_cast<std::size_t>(bodySize), '\0');
  std::memcpy(body.data(), id.data(), id.size());
  if (mark) body[id.size() + 1] = 'a';
  const auto put = [&](std::size_t at, const std::string& v) { body.replace(at, v.size(), v); };
  // Three 32-bit fields at 20, 24 and 28 here, and at 32, 36 and 40 in the 48-byte body. The
  // 28-byte body has channel and stream as single bytes at 18 and 19 and the number at 20. A size
  // with no layout, such as 40, gets the id alone.
  if (bodySize == 36) put(20, Le(channel, 4) + Le(streamValue, 4) + Le(number, 4));
  if (bodySize == 48) put(32, Le(channel, 4) + Le(streamValue, 4) + Le(number, 4));
  if (bodySize == 28) put(18, Le(channel, 1) + Le(streamValue, 1) + Le(number, 4));
  return Le(0x20001002, 4) + Le(body.size() + 12, 4) + Le(0, 4) + body;
}

// The packet has no field that tells video, audio, snapshot and download apart. Each bound case
// opens one kind of session for 77 and "G1", and the connection has to find it.
TEST(HanVRegister, TheKindsAreTriedInOrderForEachLayout) {
  struct Case {
    const char* name;
    std::function<CMediaSession*(CDevMgr&)> open;
    std::string bytes;
    bool bound;
    std::string sent;  // what the device reads back
  };
  const auto video = [](int channel, int stream) {
    return [=](CDevMgr& r) -> CMediaSession* {
      CMediaSessRealPlay* s = r.OpenRealPlay("77", "G1", channel, stream);
      if (s != nullptr) s->StartRealPlay(nullptr);
      return s;
    };
  };
  // The snapshot's channel comes from its session, not from the packet: the packet says 0, the
  // session 3, and the command sent is nine bytes long and ends in 3 + 1 = 4.
  const Case cases[] = {
      {"36: video, stream value 1 is stream 0", video(2, 0), Register(36, "G1", 2, 1, 77), true, ""},
      {"48: video, another stream value is stream 1", video(3, 1), Register(48, "G1", 3, 0, 77), true, ""},
      {"28: video", video(1, 0), Register(28, "G1", 1, 1, 77), true, ""},
      {"live audio", [](CDevMgr& r) -> CMediaSession* {
         CMediaSessRealAudio* s = r.OpenRealAudio("77", "G1", 4);
         if (s != nullptr) s->Start(0);
         return s;
       }, Register(36, "G1", 4, 0, 77), true, ""},
      {"snapshot: the command carries the channel + 1", [](CDevMgr& r) -> CMediaSession* {
         CMediaSessFileDown* s = r.OpenSnapshot("77", "G1", 3);
         if (s != nullptr) s->Start();
         return s;
       }, Register(36, "G1", 0, 0, 77), true, Le(0x10002023, 4) + Le(9, 4) + "\x04"},
      {"download", [](CDevMgr& r) -> CMediaSession* {
         CMediaSessRecDown* s = r.OpenDownload("77", "G1", "f");
         if (s != nullptr) s->Start();
         return s;
       }, Register(36, "G1", 0, 0, 77), true, ""},
      {"no session: nothing sent", nullptr, Register(36, "G1", 0, 0, 77), false, ""},
      {"another body size", video(2, 0), Register(40, "G1", 2, 1, 77), false, ""},
  };
  MediaLoopback lb(Rows());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::RegistryCase one(lb, &g_registry, c.open);
    const int fd = lb.Device(c.bytes);
    one.ExpectBound(fd, c.bound);
    if (c.bound && !c.sent.empty()) EXPECT_EQ(tarnel_test::RecvUpTo(fd, c.sent.size()), c.sent);
    if (c.bound) EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 50));
    lb.Hangup(fd);
  }
}

// The 48-byte layout's mark after the id makes the parser's heads codec 12.
TEST(HanVRegister, TheMarkAfterTheIdSetsTheCodecMark) {
  for (bool mark : {false, true}) {
    const std::string bytes = Register(48, "G1", 0, 0, 77, mark);
    CMediaRegHanV registration(nullptr);
    // Starts at -1 so that the 0 expected below must have been written by DoRegister: all 60 bytes
    // of the packet are used up and none are left for the parser.
    int rest = -1;
    registration.DoRegister(reinterpret_cast<const BYTE*>(bytes.data()), int(bytes.size()), &rest);
    EXPECT_EQ(registration.HasCodecMark(), mark);
    EXPECT_EQ(rest, 0);
  }
}

}  // namespace
