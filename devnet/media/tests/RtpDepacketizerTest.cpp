// The H.264 RTP depacketizer on hand-made packets, and on the packets that two independent
// packetisers send to a socket of the test.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RtpCapture.h"
#include "media/RtpH264Depacketizer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet starts with a 12-byte header: version 2 with no padding, extension or CSRC, the marker
// in the top bit of byte 1, a big-endian sequence number, timestamp 3000 (0x0BB8) and SSRC bytes 1
// to 4. With payload type 96, byte 1 is 0x60, or 0xE0 when the marker is set.
Bytes Rtp(std::uint16_t seq, bool marker, Bytes payload, std::uint8_t pt = 96) {
  Bytes p{0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq), 0, 0, 0x0B, 0xB8, 1, 2, 3, 4};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}
// An FU-A payload splits the unit's header byte: the NRI bits go in the indicator and the type in
// the second byte, beside the start and end flags. For nri 0x60 and type 5 the start fragment
// begins 0x7C 0x85, and the receiver must put 0x65 together again.
Bytes Fu(std::uint8_t nri, int type, bool start, bool end, Bytes frag) {
  Bytes p{static_cast<std::uint8_t>(nri | 28),
          static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
  p.insert(p.end(), frag.begin(), frag.end());
  return p;
}
Bytes WithStart(Bytes unit) {
  unit.insert(unit.begin(), {0, 0, 0, 1});
  return unit;
}

// The low five bits of the first byte give the type: 0x67 is 7, a sequence parameter set, and 0x68
// is 8, a picture parameter set.
const Bytes kSps{0x67, 0x42, 0x00, 0x1E};
const Bytes kPps{0x68, 0xCE, 0x38};

struct Step {
  Bytes packet;
  Bytes expect;  // empty: no unit
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failure then shows the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DepacketizerCases : public testing::TestWithParam<Case> {};

TEST_P(DepacketizerCases, GivesTheUnitsInOrder) {
  // One depacketizer serves all steps of a case, so a step's result depends on the packets before
  // it.
  RtpH264Depacketizer d;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    // A value that no expected unit has as its length, so a unit returned without its length being
    // set makes the comparison fail.
    std::size_t len = 99;
    RtpH264Depacketizer::PacketTime t;
    const std::uint8_t* unit = d.Input(s.packet.data(), s.packet.size(), &len, &t);
    const Bytes got = unit ? Bytes(unit, unit + len) : Bytes{};
    EXPECT_EQ(got, s.expect) << "step " << i;
    ++i;
  }
}

// The three fragments {1, 2}, {3, 4} and {5, 6} joined behind the rebuilt header 0x60 | 5 = 0x65.
const Bytes kIdrWhole = WithStart({0x65, 1, 2, 3, 4, 5, 6});
const Bytes kP = {0x41, 9, 9};

// Parameter sets come out at once without a marker, while slices wait for the marked packet. In
// the missing-fragment case the step from 65535 to 0 is an ordinary wrap, but 0 to 2 is a gap: the
// picture is lost, and so are the whole slices after it until both sets have come again.
INSTANTIATE_TEST_SUITE_P(
    Rtp, DepacketizerCases,
    testing::Values(
        Case{"FuAfterSpsPps",
             {{Rtp(10, false, kSps), WithStart(kSps)},
              {Rtp(11, false, kPps), WithStart(kPps)},
              {Rtp(12, false, Fu(0x60, 5, true, false, {1, 2})), {}},
              {Rtp(13, false, Fu(0x60, 5, false, false, {3, 4})), {}},
              {Rtp(14, true, Fu(0x60, 5, false, true, {5, 6})), kIdrWhole},
              {Rtp(15, true, kP), WithStart(kP)}}},
        Case{"MissingMiddleResetsUntilNextSps",
             {{Rtp(65534, false, kSps), WithStart(kSps)},
              {Rtp(65535, false, kPps), WithStart(kPps)},
              {Rtp(0, false, Fu(0x60, 5, true, false, {1, 2})), {}},
              {Rtp(2, true, Fu(0x60, 5, false, true, {5, 6})), {}},
              {Rtp(3, true, kP), {}},
              {Rtp(4, true, {0x65, 7}), {}},
              {Rtp(5, false, kSps), WithStart(kSps)},
              {Rtp(6, false, kPps), WithStart(kPps)},
              {Rtp(7, true, {0x65, 7}), WithStart({0x65, 7})}}},
        Case{"OtherPayloadTypeAndVersionIgnored",
             {{Rtp(1, false, kSps, 97), {}},
              {Rtp(2, false, kPps), {}},
              {Bytes{0x40, 0x60, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x67, 1}, {}},
              {Bytes{0x80, 0x60, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}, {}},
              {Rtp(5, false, kSps), WithStart(kSps)}}},
        Case{"SlicesOfOneFrameComeOutTogether",
             {{Rtp(1, false, kSps), WithStart(kSps)},
              {Rtp(2, false, kPps), WithStart(kPps)},
              {Rtp(3, false, {0x65, 1}), {}},
              {Rtp(4, true, {0x65, 2}), Bytes{0, 0, 0, 1, 0x65, 1, 0, 0, 0, 1, 0x65, 2}}}},
        // A predicted picture between the parameter sets and the IDR picture means they do not belong
        // together: the stream waits for the next set.
        Case{"PredictedPictureWhileWaitingDropsTheSets",
             {{Rtp(1, false, kSps), WithStart(kSps)},
              {Rtp(2, false, kPps), WithStart(kPps)},
              {Rtp(3, true, kP), {}},
              {Rtp(4, true, {0x65, 1}), {}}}},
        // Fragments whose start was never seen, and aggregation packets, are not read as units.
        Case{"FragmentWithoutStartAndStapRefused",
             {{Rtp(1, false, kSps), WithStart(kSps)},
              {Rtp(2, false, kPps), WithStart(kPps)},
              {Rtp(3, true, Fu(0x60, 5, false, true, {5, 6})), {}},
              {Rtp(4, false, Bytes{0x18, 0, 2, 0x67, 1}), {}},
              {Rtp(5, true, {0x65, 1}), WithStart({0x65, 1})},
              {Rtp(6, true, Fu(0x40, 1, false, true, {5, 6})), {}},
              {Rtp(7, true, kP), {}}}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Depacketizer, GivesTimeOfAnyWholeHeaderAndRefusesAnOversizedFrame) {
  RtpH264Depacketizer d;
  std::size_t len = 0;
  RtpH264Depacketizer::PacketTime t;
  Bytes p = Rtp(1, false, kSps, 97);
  // Payload type 97 yields no unit, yet the time is still filled in. The raw fields hold the
  // header bytes read as little-endian: 00 00 0B B8 becomes 0xB80B0000.
  EXPECT_EQ(d.Input(p.data(), p.size(), &len, &t), nullptr);
  EXPECT_EQ(t.timestamp, 3000u);
  EXPECT_EQ(t.rawLow, 0xB80B0000u);
  EXPECT_EQ(t.rawHigh, 0x04030201u);
  EXPECT_EQ(d.Input(p.data(), 12, &len, &t), nullptr);

  p = Rtp(1, false, kSps);
  ASSERT_NE(d.Input(p.data(), p.size(), &len, &t), nullptr);
  p = Rtp(2, false, kPps);
  ASSERT_NE(d.Input(p.data(), p.size(), &len, &t), nullptr);
  std::uint16_t seq = 3;
  Bytes slice(60000, 0x11);
  slice[0] = 0x65;
  // Nine unmarked slices of 60000 bytes and a last one of 2 make 540002 bytes of one picture. The
  // test holds only while the depacketizer's buffer is smaller than that.
  for (int i = 0; i < 9; ++i) {
    p = Rtp(seq++, false, slice);
    EXPECT_EQ(d.Input(p.data(), p.size(), &len, &t), nullptr);
  }
  p = Rtp(seq++, true, {0x65, 1});
  EXPECT_EQ(d.Input(p.data(), p.size(), &len, &t), nullptr) << "the frame past the buffer was cut off";
}

// ---- Independent packetisers ----

std::filesystem::path TempDir() {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("rtpdepack-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// NAL units of an Annex B stream, without start codes or trailing zero bytes.
std::vector<Bytes> SplitNals(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t i = 0;
  // npos means that no start code has been seen, so bytes before the first one belong to no unit.
  std::size_t begin = std::string::npos;
  while (i + 3 <= s.size()) {
    // A four-byte start code matches at its last three bytes, which leaves its first zero on the
    // unit before: 67 42 00 00 00 01 68 gives 67 42 00 until the trailing zeros are stripped
    // below.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin != std::string::npos) out.emplace_back(s.begin() + begin, s.begin() + i);
      begin = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (begin != std::string::npos) out.emplace_back(s.begin() + begin, s.end());
  for (Bytes& n : out)
    while (!n.empty() && n.back() == 0) n.pop_back();
  // Packetisers repeat parameter sets before key frames; one copy between two pictures is what counts.
  std::vector<Bytes> unique;
  std::vector<Bytes> setsSincePicture;
  for (Bytes& n : out) {
    const int type = n.empty() ? 0 : n[0] & 0x1F;
    if (type == 7 || type == 8) {
      // Only an identical copy is dropped; a set with other bytes stays. SPS PPS SPS PPS IDR
      // becomes SPS PPS IDR, and the same SPS after that picture is kept again.
      if (std::find(setsSincePicture.begin(), setsSincePicture.end(), n) != setsSincePicture.end()) continue;
      // Copied here, before the unit is moved into the result.
      setsSincePicture.push_back(n);
    } else if (type >= 1 && type <= 5) {
      setsSincePicture.clear();
    }
    unique.push_back(std::move(n));
  }
  return unique;
}

// Type and size of each unit, as "7:24 8:4 ", with -1 for an empty one, to show where two lists
// part.
std::string Types(const std::vector<Bytes>& nals) {
  std::string s;
  for (const Bytes& n : nals) s += std::to_string(n.empty() ? -1 : n[0] & 0x1F) + ":" + std::to_string(n.size()) + " ";
  return s;
}

// The clip's NAL units as the depacketizer rebuilds them from what the sender sent.
std::vector<Bytes> Receive(const rtpcapture::Command& sender) {
  RtpH264Depacketizer d;
  Bytes stream;
  for (const Bytes& packet : rtpcapture::Capture(sender)) {
    std::size_t len = 0;
    RtpH264Depacketizer::PacketTime t;
    // One result may hold several slices, each behind its own start code, so the results are
    // joined and split again instead of being counted as units.
    if (const std::uint8_t* u = d.Input(packet.data(), packet.size(), &len, &t)) stream.insert(stream.end(), u, u + len);
  }
  return SplitNals(stream);
}

// The clip is made once for the suite, and the tests only read it.
class Packetisers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = TempDir();
    clip_ = (dir_ / "clip.h264").string();
    ASSERT_TRUE(rtpcapture::MakeSlicedClip(clip_));
    std::ifstream in(clip_, std::ios::binary);
    nals_ = SplitNals(Bytes(std::istreambuf_iterator<char>(in), {}));
    // Thirty frames give at least thirty slices besides the parameter sets. The check also keeps
    // the tests from passing on two empty lists.
    ASSERT_GT(nals_.size(), 30u);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::filesystem::path dir_;
  static std::string clip_;
  static std::vector<Bytes> nals_;
};
std::filesystem::path Packetisers::dir_;
std::string Packetisers::clip_;
std::vector<Bytes> Packetisers::nals_;

TEST_F(Packetisers, SingleNalModeGivesTheClip) {
  const auto got = Receive(rtpcapture::FfmpegSingleNal(clip_));
  EXPECT_EQ(got, nals_) << Types(got) << "\n" << Types(nals_);
}

// The payloader's limit of 1200 bytes includes the RTP header, so a slice near the clip's own
// limit of 1200 must be fragmented: 1195 + 12 is 1207.
TEST_F(Packetisers, FragmentingPayloaderGivesTheClip) {
  if (!rtpcapture::HaveGst()) GTEST_SKIP() << "no gst-launch-1.0";
  const auto got = Receive(rtpcapture::GstFuA(clip_));
  EXPECT_EQ(got, nals_) << Types(got) << "\n" << Types(nals_);
}

}  // namespace
