// The JT/T 808 media registration, its recognition row and its parser, over packets that the
// codec's own builders make: live video assembly, the audio forms of each media type, playback
// heads, talk audio and heartbeats out, and the end of a connection that sends a foreign head.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "media/MediaParseJT808.h"
#include "media/MediaRegJT808.h"
#include "protocols/Jt808Codec.h"

namespace {

using mediatest::Bytes;
using mediatest::Delivery;
using mediatest::Record;

// Runs the JT/T 808 registration, recognition row and parser over built packets, in the big and
// the little layout. A Jt808Pair registers with one first packet, whose channel byte decides the
// media type, and its Maker then puts parsers on that registration, so the type chosen there
// governs which records come out. RecordingAttach stands in for the sessions and keeps the last
// attach call. For the sending side a recording owner collects the packets, and a manual clock
// drives the heartbeat period.
constexpr const char* kSim = "013912345678";

// The defaults mean that the call passed no such value. -1000 keeps a missing channel apart from
// the negative channel -21 that an audio call can carry.
struct Attach {
  std::string call;
  std::string guid;
  int channel = -1000;
  int stream = -1;
};

class RecordingAttach : public CMediaAttachJT808 {
 public:
  int OnVideoConnect(const char* dev, const char* guid, int channel, int stream, CMediaConnect*) override {
    last = {"video", guid, channel, stream};
    // Accepts just when device and guid are the same text, so a bound result of 1 also shows that
    // the registration passed the SIM for both.
    return dev == std::string(guid) ? 1 : 0;
  }
  int OnAudioConnect(const char*, const char* guid, int channel, CMediaConnect*) override {
    last = {"audio", guid, channel};
    return 1;
  }
  int OnVoiceConnect(const char*, const char* guid, CMediaConnect*) override {
    last = {"voice", guid};
    return 1;
  }
  int OnPlaybackChnConnect(const char* guid, CMediaConnect*, int channel, char* record, int size) override {
    last = {"playback", guid, channel};
    std::snprintf(record, static_cast<std::size_t>(size), "%s", playbackRecord.c_str());
    return 1;
  }
  Attach last;
  std::string playbackRecord;
};

// Leaves 64 bytes of room for the head. The builders take the time in microseconds, hence timeMs *
// 1000. Some tests pass the layout as a plain 0 for big and 1 for little.
std::string Packet(int layout, BYTE dataType, BYTE subMark, BYTE channel, std::uint64_t timeMs,
                   const std::string& body, BYTE payloadType = 98) {
  std::vector<BYTE> out(64 + body.size());
  const auto build = layout == kJt1078LayoutBig ? &JT808_BuildRtpPacket : &JT808_BuildRtpPacketLE;
  const int n = build(out.data(), static_cast<int>(out.size()), kSim, payloadType, 1, dataType, subMark, channel,
                      timeMs * 1000, reinterpret_cast<const BYTE*>(body.data()), static_cast<int>(body.size()));
  EXPECT_GT(n, 0);
  return Bytes(out.data(), static_cast<std::size_t>(n));
}

// The start code begins with zero bytes, so the string needs its explicit length of 4; without it
// the string would be empty. The result is n + 5 bytes long.
std::string Nal(int type, std::size_t n) {
  std::string s("\0\0\0\1", 4);
  s += static_cast<char>(type);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// A registration bound by the media type in `channelByte`, and a parser on it.
struct Jt808Pair {
  // The first packet is an audio packet for each media type, so the binding must come from the
  // channel byte. The playback record is set before DoRegister, which fetches it through the
  // attach object. `rest` must equal the whole packet, because the parser has to receive it again
  // as media.
  Jt808Pair(int layout, BYTE channelByte, std::string playbackRecord = "")
      : registration(nullptr, layout, attach) {
    attach.playbackRecord = std::move(playbackRecord);
    const std::string first = Packet(layout, kJt1078Audio, 0, channelByte, 0, "x");
    int rest = 0;
    bound = registration.DoRegister(reinterpret_cast<const BYTE*>(first.data()), static_cast<int>(first.size()),
                                    &rest);
    EXPECT_EQ(rest, static_cast<int>(first.size())) << "the first packet is media too";
  }
  // Each parser points at this pair's registration, so the pair must outlive the parsers made
  // here.
  mediatest::ParserMaker Maker() {
    return [this](CMediaParseOwner* owner) {
      auto parser = std::make_unique<CMediaParseJT808>(owner, &registration, registration.GetLayout());
      parser->StartParse();
      return parser;
    };
  }
  // Declared before the registration that is constructed with it: members are built in this order
  // and destroyed in reverse.
  RecordingAttach attach;
  CMediaRegJT808 registration;
  int bound = 0;
};

class Jt808MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0); }
  static void TearDownTestSuite() { TARNEL_StopTarnel(); }
};

// The top three bits of the channel byte are the media type, the low five the channel. 0xA2 is 101
// 00010: type 5 and channel 2, attached as channel 1, since video and playback count from 0. Audio
// has a mapping of its own: 0x43 has low bits 3 and attaches as -21, 0x51 has 17 and attaches as
// 98. Voice passes no channel at all.
TEST_F(Jt808MediaTest, RegistrationAttachesByMediaTypeAndChannel) {
  struct Case {
    BYTE channelByte;
    Attach expected;
    int mediaType;
  } cases[] = {
      {0x01, {"video", kSim, 0, 1}, 0},   // live audio and video
      {0xA2, {"video", kSim, 1, 0}, 5},   // main stream
      {0xC3, {"video", kSim, 2, 1}, 6},   // sub stream
      {0x43, {"audio", kSim, -21, -1}, 2},
      {0x51, {"audio", kSim, 98, -1}, 2},
      {0x21, {"voice", kSim, -1000, -1}, 1},
      {0xE4, {"playback", kSim, 3, -1}, 7},
  };
  for (int layout : {kJt1078LayoutBig, kJt1078LayoutLittle}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "layout " << layout << " channel byte " << int{c.channelByte});
      Jt808Pair pair(layout, c.channelByte, "f.264;;;26;1;2;3600;3700;1;2");
      EXPECT_EQ(pair.bound, 1);
      EXPECT_EQ(pair.registration.GetMediaType(), c.mediaType);
      EXPECT_EQ(pair.attach.last.call, c.expected.call);
      EXPECT_EQ(pair.attach.last.guid, c.expected.guid);
      EXPECT_EQ(pair.attach.last.channel, c.expected.channel);
      EXPECT_EQ(pair.attach.last.stream, c.expected.stream);
      if (c.mediaType == 7) {
        EXPECT_STREQ(pair.registration.GetPlaybackRecord(), "f.264;;;26;1;2;3600;3700;1;2");
      }
    }
  }
  // Built without Jt808Pair, whose constructor expects the packet to be left for the parser. 0x61
  // is 011 00001, type 3: the result is 0 and no attach call is made.
  RecordingAttach attach;
  CMediaRegJT808 other(nullptr, kJt1078LayoutBig, attach);
  const std::string unknown = Packet(kJt1078LayoutBig, kJt1078Audio, 0, 0x61, 0, "x");  // media type 3
  int rest = 0;
  EXPECT_EQ(other.DoRegister(reinterpret_cast<const BYTE*>(unknown.data()), static_cast<int>(unknown.size()), &rest),
            0);
  EXPECT_EQ(attach.last.call, "");
}

TEST_F(Jt808MediaTest, RowRecognisesEitherLayout) {
  const std::string big = Packet(kJt1078LayoutBig, kJt1078IFrame, 0, 1, 0, Nal(5, 20));
  const std::string little = Packet(kJt1078LayoutLittle, kJt1078IFrame, 0, 1, 0, Nal(5, 20));
  auto sniff = [](const std::string& s) {
    return kMediaRowJT808.head({reinterpret_cast<const BYTE*>(s.data()), s.size()}, false);
  };
  EXPECT_EQ(sniff(big), SniffHead::kYes);
  EXPECT_EQ(sniff(little), SniffHead::kYes);
  EXPECT_EQ(sniff(big.substr(0, 13)), SniffHead::kMaybe);
  EXPECT_EQ(sniff("$#dc0000000000000000"), SniffHead::kNo);
  EXPECT_EQ(sniff("$$dc0000000000000000"), SniffHead::kNo);
  std::string versionOne = big;
  versionOne[0] = 0x11;
  EXPECT_EQ(sniff(versionOne), SniffHead::kNo);
  // A first read that ends after the bytes the head test needs but inside the head: the
  // registration would fail on it, so the row waits for the rest.
  for (const std::string& packet : {big, little}) {
    auto whole = [](const std::string& s) {
      return kMediaRowJT808.whole({reinterpret_cast<const BYTE*>(s.data()), s.size()});
    };
    // 26 bytes are the least that count as whole in both layouts; 25 still have to wait, although
    // 20 already satisfy the head test.
    EXPECT_TRUE(whole(packet.substr(0, 26)));
    EXPECT_EQ(sniff(packet.substr(0, 20)), SniffHead::kYes);
    EXPECT_FALSE(whole(packet.substr(0, 20)));
    EXPECT_FALSE(whole(packet.substr(0, 25)));
  }

  CMediaConnect connection(nullptr);
  MediaPair pair = kMediaRowJT808.make(connection, {reinterpret_cast<const BYTE*>(little.data()), little.size()});
  ASSERT_TRUE(pair.registration && pair.parser);
  EXPECT_EQ(static_cast<CMediaRegJT808*>(pair.registration.get())->GetLayout(), kJt1078LayoutLittle);
}

TEST_F(Jt808MediaTest, LiveVideoAssemblesUnitsInAnyPieces) {
  const std::string sps = Nal(0x67, 10), pps = Nal(0x68, 4), idr = Nal(0x65, 1500);
  const std::string p1 = Nal(0x41, 950), p2 = std::string(700, 'p');
  for (int layout : {kJt1078LayoutBig, kJt1078LayoutLittle}) {
    SCOPED_TRACE(layout);
    Jt808Pair pair(layout, 0xA1);
    const std::string bytes = Packet(layout, kJt1078IFrame, 0, 0xA1, 40, sps) +
                              Packet(layout, kJt1078IFrame, 0, 0xA1, 40, pps) +
                              Packet(layout, kJt1078IFrame, 0, 0xA1, 40, idr) +
                              Packet(layout, kJt1078PFrame, 1, 0xA1, 80, p1) +
                              Packet(layout, kJt1078PFrame, 2, 0xA1, 80, p2);
    const Delivery d = mediatest::ExpectSameInAnyPieces(pair.Maker(), bytes);
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0], (Record{MEDIA_DATA_VIDEO_KEY, sps + pps + idr, 40000, 0, 0}));
    EXPECT_EQ(d.records[1], (Record{MEDIA_DATA_VIDEO_PREDICTED, p1 + p2, 80000, 0, 0}));
    EXPECT_EQ(d.faults, 0);
    EXPECT_EQ(d.pending, 0u);
  }
}

TEST_F(Jt808MediaTest, AudioFormsFollowTheMediaType) {
  const std::string aac("\x00\x01\x64\x00zzzz", 8), plain("\x00\x01\x10\x00yyyy", 8);
  {  // live: one stream head, with the first audio body's codec
    // The first body sets codec 3 in the head. The second body is of the kind that gives 7 on its
    // own, as the next block shows, but it brings no second head.
    Jt808Pair pair(kJt1078LayoutLittle, 0x01);
    const Delivery d = mediatest::Feed(pair.Maker(),
                                       Packet(1, kJt1078Audio, 0, 1, 7, aac) + Packet(1, kJt1078Audio, 0, 1, 9, plain),
                                       {1u << 20});
    ASSERT_EQ(d.records.size(), 3u);
    EXPECT_EQ(d.records[0].type, MEDIA_DATA_STREAM_HEAD);
    MediaStreamHead head{};
    std::memcpy(&head, d.records[0].data.data(), sizeof head);
    EXPECT_EQ(head.codec, 3u);
    EXPECT_EQ(d.records[1], (Record{MEDIA_DATA_AUDIO_FRAME, aac, 7000, 0, 0}));
    EXPECT_EQ(d.records[2], (Record{MEDIA_DATA_AUDIO_FRAME, plain, 9000, 0, 0}));
  }
  {  // audio listening given video: the audio head still comes, the video does not
    Jt808Pair pair(kJt1078LayoutBig, 0x51);
    const Delivery d = mediatest::Feed(
        pair.Maker(), Packet(0, kJt1078IFrame, 0, 0x51, 5, Nal(0x65, 8)) + Packet(0, kJt1078Audio, 0, 0x51, 6, plain),
        {1u << 20});
    ASSERT_EQ(d.records.size(), 2u);
    EXPECT_EQ(d.records[0].type, MEDIA_DATA_AUDIO_HEAD);
    MediaAudioHead head{};
    std::memcpy(&head, d.records[0].data.data(), sizeof head);
    EXPECT_EQ(head.codec, 7u);
    EXPECT_EQ(d.records[1].type, MEDIA_DATA_AUDIO_DATA);
    EXPECT_EQ(d.records[1].data.substr(sizeof(MediaAudioData)), plain);
  }
}

// Checks with EXPECT because a fatal assertion cannot be used in a function that returns a value.
// The copy is limited to the record's size, so a short record leaves zeros in the head.
MediaPlaybackHead HeadOf(const Record& r) {
  MediaPlaybackHead head{};
  EXPECT_EQ(r.type, MEDIA_DATA_PLAYBACK_HEAD);
  EXPECT_EQ(r.data.size(), sizeof head);
  std::memcpy(&head, r.data.data(), std::min(r.data.size(), sizeof head));
  return head;
}

TEST_F(Jt808MediaTest, PlaybackHeads) {
  const char* oldTz = std::getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned. The pointer itself
  // is used later just to tell an unset variable from an empty one.
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string sps = Nal(0x67, 4), idr = Nal(0x65, 30), p = Nal(0x41, 20);
  {  // record type 20: the second video unit's stamp; the empty packet ends the playback
    Jt808Pair pair(kJt1078LayoutBig, 0xE1, "a.264;;;26;3;4;3723;3733;5;20");
    const Delivery d = mediatest::ExpectSameInAnyPieces(
        pair.Maker(), Packet(0, kJt1078IFrame, 0, 0xE1, 100, sps) + Packet(0, kJt1078IFrame, 0, 0xE1, 100, idr) +
                          Packet(0, kJt1078PFrame, 0, 0xE1, 140, p) + Packet(0, kJt1078PFrame, 0, 0xE1, 180, ""));
    ASSERT_EQ(d.records.size(), 4u);
    const MediaPlaybackHead head = HeadOf(d.records[0]);
    EXPECT_EQ(head.startStamp, 100000u);
    // From the record's fields 26;3;4;3723;3733: the year is 2000 + 26, and 3723 seconds into the
    // day are 3600 + 2 * 60 + 3, or 01:02:03. The length is 3733 - 3723 = 10 seconds, 10000 ms.
    EXPECT_EQ(std::vector<std::uint32_t>({head.year, head.month, head.day, head.hour, head.minute, head.second}),
              std::vector<std::uint32_t>({2026, 3, 4, 1, 2, 3}));
    EXPECT_EQ(head.lengthMs, 10000u);
    EXPECT_EQ(head.codec, 5u);
    EXPECT_EQ(std::vector<std::uint32_t>({head.audioChannels, head.sampleRate, head.bitsPerSample}),
              std::vector<std::uint32_t>({1, 8000, 16}));
    EXPECT_EQ(d.records[1], (Record{MEDIA_DATA_VIDEO_KEY, sps + idr, 100000, 0, 0}));
    EXPECT_EQ(d.records[2], (Record{MEDIA_DATA_VIDEO_PREDICTED, p, 140000, 0, 0}));
    EXPECT_EQ(d.records[3].type, MEDIA_DATA_PLAYBACK_FINISHED);
  }
  {  // record type 1, audio first: the head at once, stamped from the record's date as UTC+8
    Jt808Pair pair(kJt1078LayoutLittle, 0xE1, "a.264;;;26;3;4;3723;3733;5;1");
    const Delivery d = mediatest::Feed(pair.Maker(), Packet(1, kJt1078Audio, 0, 0xE1, 55, "abcd") +
                                                         Packet(1, kJt1078IFrame, 0, 0xE1, 60, sps),
                                       {1u << 20});
    ASSERT_EQ(d.records.size(), 2u);
    const MediaPlaybackHead head = HeadOf(d.records[0]);
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 are March 2026. 28800 is eight
    // hours in seconds, and the factor 1000000 turns the sum into microseconds.
    t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 1, t.tm_min = 2, t.tm_sec = 3;
    EXPECT_EQ(head.startStamp, (static_cast<std::uint64_t>(timegm(&t)) + 28800) * 1000000);
    EXPECT_EQ(head.codec, 7u);
    EXPECT_EQ(d.records[1], (Record{MEDIA_DATA_PLAYBACK_AUDIO, "abcd", 55000, 0, 0}));
  }
  if (oldTz != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

std::string TalkRecord(const std::string& voice) {
  MediaAudioData head{static_cast<std::uint32_t>(voice.size()), 1000, 0};
  return Bytes(&head, sizeof head) + voice;
}

// The third byte of the voice header is half the number of voice bytes: 0x50 is 80 for 160 bytes.
std::string Voice(char fill) {
  return std::string("\x00\x01\x50\x00", 4) + std::string(160, fill);
}

TEST_F(Jt808MediaTest, TalkAudioGoesOutInTheLayoutsForm) {
  auto talk = [](int layout, const std::vector<std::string>& records) {
    compat::ManualTick clock(5000);
    clock.Install();
    Jt808Pair pair(layout, 0x21);
    mediatest::RecordingOwner owner;
    CMediaParseJT808 parser(&owner, &pair.registration, layout);
    parser.StartParse();
    for (const std::string& r : records)
      parser.SendMedia(MEDIA_DATA_AUDIO_DATA, reinterpret_cast<const BYTE*>(r.data()), static_cast<int>(r.size()),
                       1000, 0);
    return owner.sent;
  };
  auto parse = [](int layout, const std::string& packet, Jt1078MediaHead* head) {
    const auto* b = reinterpret_cast<const BYTE*>(packet.data());
    const int n = layout == 0 ? JT808_ParseRtpHdr(b, static_cast<int>(packet.size()), head)
                              : JT808_ParseRtpHdrLE(b, static_cast<int>(packet.size()), head);
    return packet.substr(static_cast<std::size_t>(n));
  };
  const std::vector<std::string> three = {TalkRecord(Voice('a')), TalkRecord(Voice('b')), TalkRecord(Voice('c'))};

  const std::vector<std::string> big = talk(kJt1078LayoutBig, three);
  // The big layout joins two records into one packet and holds the third back. The joined body has
  // a single voice header, rewritten for 320 bytes: 320 / 2 = 160 = 0xA0.
  ASSERT_EQ(big.size(), 1u);
  Jt1078MediaHead head{};
  const std::string body = parse(0, big[0], &head);
  EXPECT_EQ(body, std::string("\x00\x01\xA0\x00", 4) + std::string(160, 'a') + std::string(160, 'b'));
  EXPECT_EQ(std::vector<int>({head.payloadType, head.dataType, head.channel, head.sequence}),
            std::vector<int>({8, 3, 20, 1}));
  EXPECT_STREQ(head.sim, kSim);

  // One packet per record here, each with its own voice header. The sequence starts at 1 because
  // talk() builds a new parser each time.
  const std::vector<std::string> little = talk(kJt1078LayoutLittle, three);
  ASSERT_EQ(little.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parse(1, little[i], &head), Voice(static_cast<char>('a' + i)));
    EXPECT_EQ(head.sequence, i + 1);
    EXPECT_EQ(head.timeStamp, 1000u);
  }

  // No voice header, or more than a pool buffer holds: nothing goes out.
  for (int layout : {kJt1078LayoutBig, kJt1078LayoutLittle}) {
    // Given twice because the big layout sends nothing after a single record in any case; with
    // two, silence shows that they were refused. "abc" is shorter than the four-byte voice header.
    EXPECT_TRUE(talk(layout, {TalkRecord("abc"), TalkRecord("abc")}).empty());
    const std::string huge = TalkRecord(std::string("\x00\x01\x00\x04", 4) + std::string(2100, 'h'));
    EXPECT_TRUE(talk(layout, {huge, huge}).empty());
  }
}

TEST_F(Jt808MediaTest, HeartbeatOncePerPeriodInTheLittleEndianLayoutOnly) {
  for (int layout : {kJt1078LayoutBig, kJt1078LayoutLittle}) {
    compat::ManualTick clock(1000);
    clock.Install();
    Jt808Pair pair(layout, 0x01);
    mediatest::RecordingOwner owner;
    CMediaParseJT808 parser(&owner, &pair.registration, layout);
    parser.StartParse();
    for (int step = 0; step < 30; ++step) {
      clock.Advance(1000);
      parser.SendKeepAlive();
      parser.SendHeartbeat(1);
    }
    if (layout == kJt1078LayoutBig) {
      EXPECT_TRUE(owner.sent.empty());
      continue;
    }
    // Both calls run at each of the 30 steps but share one period: three packets in 30000 ticks,
    // where separate periods would give six.
    ASSERT_EQ(owner.sent.size(), 3u);
    Jt1078MediaHead head{};
    ASSERT_EQ(JT808_ParseRtpHdrLE(reinterpret_cast<const BYTE*>(owner.sent[0].data()),
                                  static_cast<int>(owner.sent[0].size()), &head),
              static_cast<int>(owner.sent[0].size()));
    EXPECT_EQ(std::vector<int>({head.payloadType, head.dataType, head.channel, head.bodyLength}),
              std::vector<int>({113, 4, 0, 0}));
  }
}

TEST_F(Jt808MediaTest, ForeignVersionEndsTheConnection) {
  for (int layout : {kJt1078LayoutBig, kJt1078LayoutLittle}) {
    SCOPED_TRACE(layout);
    Jt808Pair pair(layout, 0x01);
    // Just the first byte is changed, so the version alone causes the fault. The two layouts write
    // version 1 differently, hence a value for each. The good packet behind it must give no
    // record, and no bytes may stay pending.
    std::string bad = Packet(layout, kJt1078Audio, 0, 1, 3, "late");
    bad[0] = layout == kJt1078LayoutBig ? 0x11 : 0x41;  // version 1
    const std::string good = Packet(layout, kJt1078Audio, 0, 1, 2, "ok");
    const Delivery d = mediatest::ExpectSameInAnyPieces(pair.Maker(), good + bad + good);
    ASSERT_EQ(d.records.size(), 2u);  // the stream head and the packet before the foreign head
    EXPECT_EQ(d.records[1].data, "ok");
    EXPECT_EQ(d.faults, 1);
    EXPECT_EQ(d.pending, 0u);
  }
}

}  // namespace
