// The YD media parser: interleaved RTP with 8-byte heads, RTSP-style text among the packets, and
// the recorder's keep-alive.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "MediaTestKit.h"
#include "compat/Sync.h"
#include "media/MediaParseYD.h"
#include "zorvnet/MediaRecords.h"

namespace {

using mediatest::Record;

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// One interleaved packet: head, RTP header (timestamp in seconds) and payload.
std::string Packet(int payloadType, std::uint32_t timestamp, const std::string& payload) {
  // 0x80 is RTP version 2 with no padding, extension or CSRC entries. The two bytes after the
  // payload type are the sequence number, fixed at 1 because no case here depends on it.
  std::string rtp{'\x80', static_cast<char>(payloadType), 0, 1};
  // Timestamp and SSRC complete the 12-byte RTP header, so a payload of 6 bytes makes 18 bytes of
  // RTP.
  rtp += Be32(timestamp) + Be32(0x1234);
  rtp += payload;
  // The length in the head counts the RTP header and payload but not the 8 bytes of the head
  // itself.
  return std::string{'$', 0, 0, 0} + Be32(static_cast<std::uint32_t>(rtp.size())) + rtp;
}

// The explicit length 4 keeps the zeros of the start code; read as a plain C string, the literal
// would end at its first byte.
std::string Nal(int header, const std::string& body) { return std::string("\0\0\0\1", 4) + static_cast<char>(header) + body; }

// The time is split into two 32-bit halves, low first: kLate * 1000 is 4294968000, which becomes
// low 704 and high 1.
Record Rec(int type, const std::string& data, std::uint64_t time) {
  return {type, data, static_cast<DWORD>(time), static_cast<DWORD>(time >> 32), 0};
}

// The expected stream head has zeros in its fields other than the magic and the codec.
std::string StreamHead(DWORD codec) {
  MediaStreamHead head{};
  head.magic = kMediaStreamHeadMagic;
  head.codec = codec;
  return mediatest::Bytes(&head, sizeof head);
}

const mediatest::ParserMaker kYd = [](CMediaParseOwner* owner) { return std::make_unique<CMediaParseYD>(owner); };

struct Case {
  const char* name;
  std::string in;
  std::vector<Record> records;
  // A case that leaves this out expects its input to raise no fault.
  int faults = 0;
};
// GoogleTest finds this by overload and prints the case's name in failures instead of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class YdStream : public testing::TestWithParam<Case> {};

TEST_P(YdStream, GivesTheRecordsInAnyPieces) {
  const mediatest::Delivery got = mediatest::ExpectSameInAnyPieces(kYd, GetParam().in, 4);
  EXPECT_EQ(got.records, GetParam().records);
  EXPECT_EQ(got.faults, GetParam().faults);
}

// The low five bits of the header give the NAL unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS), 0x65
// is 5 (IDR) and 0x41 is 1 (a predicted slice).
const std::string kSps = Nal(0x67, "sps"), kPps = Nal(0x68, "pps"), kIdr = Nal(0x65, "idr"), kP = Nal(0x41, "p");
// 2^32 / 1000 + 1 seconds: the time in milliseconds passes 32 bits.
constexpr std::uint32_t kLate = 4294968;

// Record types here are 0 stream head, 1 key frame, 2 predicted, 3 audio. A key frame record takes
// the time of its last unit: SPS and PPS at 1 s with the IDR at 2 s give 2000. A unit of type 9
// adds nothing. The first audio packet settles the codec, so payload type 8 after 97 brings no
// second head, and type 99 is dropped. The six '$' of the response are its body by Content-Length
// and must not be taken for packet heads.
INSTANTIATE_TEST_SUITE_P(
    Yd, YdStream,
    testing::Values(
        Case{"KeyFrameGathersUntilThePredicted",
             Packet(96, 1, kSps) + Packet(96, 1, kPps) + Packet(96, 2, kIdr) + Packet(96, kLate, kP) +
                 Packet(96, 3, Nal(0x67, "s2")) + Packet(96, 3, Nal(0x69, "x")) + Packet(96, 4, kP),
             {Rec(1, kSps + kPps + kIdr, 2000), Rec(2, kP, std::uint64_t{kLate} * 1000), Rec(1, Nal(0x67, "s2"), 3000),
              Rec(2, kP, 4000)}},
        Case{"AudioTypesWithOneStreamHead",
             Packet(97, 5, "abcd") + Packet(8, 6, "ef") + Packet(99, 7, "zz"),
             {Rec(0, StreamHead(6), 0), Rec(3, "abcd", 5000), Rec(3, "ef", 6000)}},
        Case{"G711StreamHead", Packet(8, 6, "ef"), {Rec(0, StreamHead(10), 0), Rec(3, "ef", 6000)}},
        Case{"ResponseAndStrayBytesAmongPackets",
             Packet(96, 1, kP) + "RTSP/1.0 200 OK\r\nCSeq: 4\r\nContent-Length: 6\r\n\r\n$$$$$$" + "xy" +
                 "RTSP/1.0 200 OK\r\nSession: 1\r\n\r\n" + Packet(97, 2, "ab") + Packet(96, 3, kP),
             {Rec(2, kP, 1000), Rec(0, StreamHead(6), 0), Rec(3, "ab", 2000), Rec(2, kP, 3000)}},
        // Too short for an RTP header, or for a NAL unit's type: read past.
        Case{"ShortPacketsSkipped",
             std::string{'$', 0, 0, 0} + Be32(5) + "short" + Packet(96, 1, std::string("\0\0\0", 3)) +
                 Packet(96, 2, kP),
             {Rec(2, kP, 2000)}},
        Case{"OversizedPacketEndsTheConnection", std::string{'$', 0, 0, 0} + Be32(5u << 20) + "rest", {}, 1},
        Case{"EndlessTextEndsTheConnection", "RTSP/1.0 200 OK\r\n" + std::string(5000, 'a'), {}, 1},
        Case{"HugeBodyEndsTheConnection", "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 70000\r\n\r\n", {}, 1}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(YdMedia, IncompletePacketWaits) {
  const std::string in = Packet(96, 1, kP) + Packet(96, 2, kP);
  const mediatest::Delivery got = mediatest::Feed(kYd, in.substr(0, in.size() - 1), {in.size()});
  EXPECT_EQ(got.records, std::vector<Record>{Rec(2, kP, 1000)});
  // Each packet is 8 + 12 + 6 = 26 bytes, so 51 go in: the first 26 give the record and the other
  // 25 stay pending.
  EXPECT_EQ(got.pending, in.size() / 2 - 1);
}

TEST(YdMedia, KeepAliveOncePerPeriodAndNotWhileFlagClear) {
  ASSERT_EQ(TARNEL_StartTarnel(16, 64), 0);
  compat::ManualTick clock(10000);
  clock.Install();
  mediatest::RecordingOwner owner;
  CMediaParseYD parser(&owner);
  // No time has passed since the parser was built, so even a set flag sends nothing.
  parser.SendHeartbeat(1);
  EXPECT_TRUE(owner.sent.empty());
  clock.Advance(5000);
  // The period is over but the flag is clear. The next call still sends, so a refused call does
  // not use up the period.
  parser.SendHeartbeat(0);
  EXPECT_TRUE(owner.sent.empty());
  parser.SendHeartbeat(1);
  parser.SendHeartbeat(1);
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(mediatest::Hex(owner.sent[0].data(), static_cast<int>(owner.sent[0].size())),
            "2400000000150000"
            "006400000000000000000000" +
                mediatest::Hex("keepalive", 9));
  TARNEL_StopTarnel();
}

TEST(YdMedia, NothingReadWhileNotParsing) {
  mediatest::RecordingOwner owner;
  CMediaParseYD parser(&owner);
  parser.SetParsing(false);
  // The packet is whole, so the 0 and the empty record list come from the switch and not from
  // bytes still awaited.
  const std::string in = Packet(96, 1, kP);
  EXPECT_EQ(parser.AnalyzeContent(reinterpret_cast<const BYTE*>(in.data()), static_cast<int>(in.size())), 0);
  EXPECT_TRUE(owner.records.empty());
}

}  // namespace
