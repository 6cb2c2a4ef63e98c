// The Unimv media parser: the RTSP-style handshake that it drives (answers, SETUP of both tracks,
// PLAY), then RTP behind 4-byte interleave heads with text among the packets, fed whole, one byte at
// a time and in random pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MediaTestKit.h"
#include "UnimvPeer.h"
#include "media/MediaUnimv.h"
#include "zorvnet/MediaRecords.h"

namespace {

using mediatest::Record;

// Announce's default argument and the expected SETUP and PLAY lines all read this string, so the
// requests are checked for repeating the announced URL. Constants at namespace scope are
// initialized from top to bottom within a file, so this one has to stay above kHandshake and
// kHandshakeSent, which are built from it.
const std::string kUrl = "rtsp://10.0.0.1/cif/2/MAC=001122AABBCC/live";

std::string Announce(int cseq, const std::string& url = kUrl) { return unimvpeer::Announce(cseq, url); }
using unimvpeer::Ok;

// What the parser sends.
std::string Answer(int cseq) { return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: s1\r\n\r\n"; }
// The cases compare sent bytes whole, so header order and spacing count. Setup(1, 2, 2) asks for
// trackID=1 under CSeq 2 and claims channels 2-3; the channel pair is what later tells video
// packets (2) from audio packets (0).
std::string Setup(int track, int cseq, int channel) {
  return "SETUP " + kUrl + "/trackID=" + std::to_string(track) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nSession: s1\r\nUser-Agent: Unimv\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" +
         std::to_string(channel) + "-" + std::to_string(channel + 1) + "\r\n\r\n";
}
// Here User-Agent comes before Session, the reverse of SETUP, and the exact comparison depends on
// that order.
std::string Play(int cseq) {
  return "PLAY " + kUrl + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
         "\r\nUser-Agent: Unimv\r\nSession: s1\r\nRange: npt=0.000-\r\n\r\n";
}

// The device's repeated ANNOUNCE and its answers to the three requests.
const std::string kHandshake = Announce(5) + Ok(1) + Ok(2) + Ok(3);
// Each entry is set off by one piece of kHandshake: the ANNOUNCE brings its answer and the first
// SETUP, Ok(1) the second SETUP, Ok(2) the PLAY. Ok(3) brings no message; it opens the way for
// packets to become records.
const std::vector<std::string> kHandshakeSent = {Answer(5), Setup(0, 1, 0), Setup(1, 2, 2), Play(3)};

// Writes the low n bytes of v in network order, the highest first: Be(9000, 4) gives 00 00 23 28.
std::string Be(std::uint32_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  return out;
}
// An RTP packet (SSRC 01 02 03 04) behind its interleave head.
std::string Rtp(int channel, std::uint16_t seq, bool marker, std::uint32_t timestamp, const std::string& payload,
                int payloadType = 96) {
  // 0x80 is RTP version 2 with no padding, extension or contributing sources, so the header is
  // exactly 12 bytes. The marker shares its byte with the payload type: type 96 with the marker
  // set gives 0xE0.
  const std::string rtp = std::string{'\x80', static_cast<char>((marker ? 0x80 : 0) | payloadType)} + Be(seq, 2) +
                          Be(timestamp, 4) + "\x01\x02\x03\x04" + payload;
  return unimvpeer::Interleaved(channel, rtp);
}
// The time of a unit: the header's timestamp bytes and SSRC bytes, each read little-endian.
DWORD RawTime(std::uint32_t timestamp) { return __builtin_bswap32(timestamp); }
constexpr DWORD kRawSsrc = 0x04030201;

// An FU-A fragment: the low five bits of the first byte are 28, and the second byte carries start,
// end and the real NAL type. For type 5 that second byte is 0x85 at the start, 0x05 in the middle
// and 0x45 at the end. The NAL's own header byte is not sent; it is rebuilt as 0x60 | 5 = 0x65,
// which is why expected units begin with \x65.
std::string Fu(int type, bool start, bool end, const std::string& fragment) {
  return std::string{static_cast<char>(0x60 | 28), static_cast<char>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)} +
         fragment;
}
// The explicit length 4 is needed: built from the bare literal, the string would end at its first
// zero byte and be empty.
std::string Unit(const std::string& nal) { return std::string("\0\0\0\1", 4) + nal; }

const std::string kSps = "\x67\x42\x00\x1E", kPps = "\x68\xCE\x38", kP = "\x41pp";

struct Case {
  const char* name;
  std::string in;
  std::vector<std::string> sent;
  std::vector<Record> records;
  int faults = 0;
  bool video = true;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnimvStream : public testing::TestWithParam<Case> {
 protected:
  // Runs once for the whole suite, so the cases share one started library.
  static void SetUpTestSuite() { ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0); }
  static void TearDownTestSuite() { TARNEL_StopTarnel(); }
};

TEST_P(UnimvStream, AnswersAndGivesTheRecordsInAnyPieces) {
  const bool video = GetParam().video;
  const auto make = mediatest::RegisteredMaker<CMediaRegUnimv, CMediaParseUnimv>([video](CMediaRegUnimv& r) {
    // The session text must equal the one in Answer, Setup and Play, since no registration runs
    // here to supply it.
    r.SetSessionText("s1");
    r.SetVideo(video);
  });
  const mediatest::Delivery got = mediatest::ExpectSameInAnyPieces(make, GetParam().in, 4);
  EXPECT_EQ(got.sent, GetParam().sent);
  EXPECT_EQ(got.records, GetParam().records);
  EXPECT_EQ(got.faults, GetParam().faults);
}

std::vector<std::string> HandshakeAnd(std::vector<std::string> more) {
  std::vector<std::string> all = kHandshakeSent;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// In the cases type 1 is a key frame joined with its parameter sets, 2 another video unit and 3
// audio. Audio is expected with the time of the last video unit, not its own: "a0" comes before
// any video and has 0, 0, while "a1", sent with timestamp 200, has the time of 6600.
Record Rec(int type, const std::string& data, DWORD low, DWORD high) { return {type, data, low, high, 0}; }

// An IDR picture far larger than one fixed 100 KB key-frame buffer, in FU-A fragments.
std::string BigIdrPackets(std::uint16_t* seq, std::string* unit) {
  const std::string body(300000, '\x5A');
  *unit = Unit("\x65" + body);
  std::string out;
  // 300000 bytes in steps of 1400 make 215 fragments, the last of 400 bytes; only that one has the
  // end bit and the RTP marker.
  for (std::size_t at = 0; at < body.size(); at += 1400) {
    const bool start = at == 0, end = at + 1400 >= body.size();
    out += Rtp(2, (*seq)++, end, 9000, Fu(5, start, end, body.substr(at, 1400)));
  }
  return out;
}
const std::string kBigIdrIn = [] {
  std::uint16_t seq = 3;
  std::string unit;
  // Built in its own statement because it moves seq on, from 3 to 218, and the closing packet
  // needs the moved value. Operands of + have no fixed order of evaluation.
  const std::string idr = BigIdrPackets(&seq, &unit);
  return kHandshake + Rtp(2, 1, false, 9000, kSps) + Rtp(2, 2, false, 9000, kPps) + idr + Rtp(2, seq, true, 12600, kP);
}();
// Repeats the build only for the unit, whose bytes do not depend on the sequence numbers.
const std::string kBigIdrUnit = [] {
  std::uint16_t seq = 3;
  std::string unit;
  BigIdrPackets(&seq, &unit);
  return unit;
}();

INSTANTIATE_TEST_SUITE_P(
    Unimv, UnimvStream,
    testing::Values(
        Case{"HandshakeThenVideoAndAudio",
             kHandshake + Rtp(0, 1, true, 100, "a0", 8) + Rtp(2, 10, false, 3000, kSps) +
                 Rtp(2, 11, false, 3000, kPps) + Rtp(2, 12, false, 3000, Fu(5, true, false, "i1")) +
                 Rtp(2, 13, false, 3000, Fu(5, false, false, "i2")) + Rtp(2, 14, true, 3000, Fu(5, false, true, "i3")) +
                 Rtp(2, 15, true, 6600, kP) + Rtp(0, 2, true, 200, "a1", 8) + Rtp(4, 3, true, 300, "other") +
                 Rtp(1, 4, true, 300, "rtcp"),
             kHandshakeSent,
             {Rec(3, "a0", 0, 0), Rec(1, Unit(kSps) + Unit(kPps) + Unit("\x65i1i2i3"), RawTime(3000), kRawSsrc),
              Rec(2, Unit(kP), RawTime(6600), kRawSsrc), Rec(3, "a1", RawTime(6600), kRawSsrc)}},
        // Before PLAY is answered packets are read past; a CSeq that names no awaited request, or one
        // already answered, changes nothing.
        Case{"UnknownCSeqIgnoredAndPacketsBeforePlayReadPast",
             Announce(5) + Rtp(2, 1, false, 1, kSps) + Ok(9) + Ok(1) + Ok(1) + Rtp(0, 1, true, 1, "a"),
             {Answer(5), Setup(0, 1, 0), Setup(1, 2, 2)},
             {}},
        Case{"AnnounceAfterTheSecondTrackIsOnlyAnswered",
             Announce(5) + Ok(1) + Announce(6) + "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n",
             {Answer(5), Setup(0, 1, 0), Setup(1, 2, 2), Answer(6)},
             {}},
        Case{"TalkConnectionStaysInText",
             Announce(1, "rtsp://10.0.0.1/voice") + Ok(1) + Rtp(0, 1, true, 1, "a"),
             {Answer(1)},
             {},
             0,
             false},
        Case{"TextAmongPacketsWhilePlaying",
             kHandshake + Rtp(2, 1, true, 3000, kP) + "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 6\r\n\r\n$$$$$$" +
                 "xy" + Announce(7) + "rtsp/1.0 200 OK\r\n\r\n" + Rtp(0, 2, true, 1, "a"),
             HandshakeAnd({Answer(7)}),
             {Rec(3, "a", 0, 0)}},
        Case{"ShortPacketsSkipped",
             kHandshake + std::string{'$', 2, 0, 5} + "short" + std::string{'$', 0, 0, 11} + std::string(11, 'x') +
                 Rtp(0, 1, true, 1, "") + Rtp(0, 2, true, 1, "a"),
             kHandshakeSent,
             {Rec(3, "a", 0, 0)}},
        Case{"KeyFrameBeyond100KBGrows",
             kBigIdrIn,
             kHandshakeSent,
             {Rec(1, Unit(kSps) + Unit(kPps) + kBigIdrUnit, RawTime(9000), kRawSsrc),
              Rec(2, Unit(kP), RawTime(12600), kRawSsrc)}},
        Case{"EndlessTextEndsTheConnection", "ANNOUNCE rtsp://x\r\n" + std::string(5000, 'a'), {}, {}, 1},
        Case{"HugeBodyEndsTheConnection", "ANNOUNCE rtsp://x RTSP/1.0\r\nContent-Length: 70000\r\n\r\n", {}, {}, 1},
        Case{"NegativeLengthEndsTheConnection", "ANNOUNCE rtsp://x RTSP/1.0\r\nContent-Length: -1\r\n\r\n", {}, {}, 1},
        Case{"LengthThatIsNoNumberEndsTheConnection",
             kHandshake + "RTSP/1.0 200 OK\r\nContent-Length: 1x\r\n\r\nx" + Rtp(0, 1, true, 1, "a"), kHandshakeSent,
             {}, 1},
        Case{"EndlessTextWhilePlayingEndsTheConnection", kHandshake + "RTSP/1.0 200 OK\r\n" + std::string(5000, 'a'),
             kHandshakeSent, {}, 1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
