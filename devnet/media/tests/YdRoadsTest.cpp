// The YD media road end to end: the library's media service on a port the system chose, a live
// session opened through the exports, and a plain socket of the test standing for the recorder. The
// recorder registers with its YD head and then sends RTP behind 8-byte interleave heads: the video as
// ffmpeg's RTP muxer packetises a libx264 clip in single NAL unit mode (each unit given the start
// code these recorders put before it), the sound as ffmpeg packetises the source's G.711 A-law.
// The pictures must decode to the clip's framemd5, the sound must be the bytes sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RoadsKit.h"
#include "RtpCapture.h"
#include "service/ByteReader.h"
#include "support/TestDir.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using roadskit::Device;
using roadskit::Le;
using roadskit::Seen;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Interleaved(int channel, const std::string& rtp) {
  return std::string("$") + static_cast<char>(channel) + std::string(2, '\0') + Be32(rtp.size()) + rtp;
}
std::uint64_t RtpTime(const std::string& rtp) {
  return std::uint64_t{ByteReader(reinterpret_cast<const BYTE*>(rtp.data()) + 4, 4).Be32()} * 1000;
}
int NalType(const std::string& rtp) { return rtp[12] & 0x1F; }
std::vector<std::string> Packets(const rtpcapture::Command& sender) {
  std::vector<std::string> out;
  for (const rtpcapture::Bytes& p : rtpcapture::Capture(sender)) out.emplace_back(p.begin(), p.end());
  return out;
}

TEST(YdRoads, LiveVideoAndSoundThroughTheExports) {
  const std::string clip = gEnv->dir.Path() + "sliced.h264";
  ASSERT_TRUE(rtpcapture::MakeSlicedClip(clip));
  const std::vector<std::string> md5s = testsupport::H264FrameMd5s(clip);
  ASSERT_EQ(md5s.size(), 30u);
  const std::vector<std::string> video = Packets(rtpcapture::FfmpegSingleNal(clip));
  const std::vector<std::string> sound = Packets({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "alaw", "-ar", "8000",
                                                  "-ac", "1", "-i", gEnv->dir.Path() + "a.alaw", "-c", "copy", "-f",
                                                  "rtp", "rtp://127.0.0.1:PORT"});
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(sound.empty());

  // What the session must give: every unit the recorders' dispatch keeps, with its start code; the
  // predicted slices one by one, at their packets' times.
  std::size_t videoBytes = 0;
  std::vector<std::uint64_t> predictedTimes;
  for (const std::string& p : video) {
    const int type = NalType(p);
    if (type == 1 || (type >= 5 && type <= 8)) videoBytes += p.size() - 12 + 4;
    if (type == 1) predictedTimes.push_back(RtpTime(p));
  }
  ASSERT_FALSE(predictedTimes.empty());

  Seen seen;
  ZorvSessionHandle live = roadskit::OpenLive("88", "G-YD", 0, 1, seen);

  Device peer(gEnv->mediaPort);
  // Command 3, a value, stream selector 1, device number 88, then the session GUID.
  ASSERT_TRUE(peer.Send(Le(3, 4) + Le(0, 4) + Le(1, 4) + Le(88, 4) + Le(4, 4) + "G-YD"));
  EXPECT_EQ(peer.Read(20), Le(3, 4) + Le(0, 16)) << "bound";
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Has(0); }));

  std::string out;
  for (std::size_t i = 0, a = 0; i < video.size() || a < sound.size(); ++i) {
    if (i < video.size()) {
      const std::string& p = video[i];
      out += Interleaved(0, p.substr(0, 12) + std::string("\0\0\0\1", 4) + p.substr(12));
    }
    if (i % 4 == 3 || i >= video.size()) {
      if (a < sound.size()) out += Interleaved(2, sound[a++]);
    }
  }
  ASSERT_TRUE(peer.Send(out));

  const std::initializer_list<int> pictures = {ZORVPLAY_FRAME_KEY, ZORVPLAY_FRAME_PREDICTED};
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        return seen.Bytes(pictures) == videoBytes && seen.Count({ZORVPLAY_FRAME_AUDIO}) == static_cast<int>(sound.size());
      },
      20s));
  roadskit::ExpectPicturesOf(seen, gEnv->dir.Path() + "yd.h264", md5s);
  const auto predicted = seen.Of({ZORVPLAY_FRAME_PREDICTED});
  ASSERT_EQ(predicted.size(), predictedTimes.size());
  for (std::size_t i = 0; i < predicted.size(); ++i)
    EXPECT_EQ(std::uint64_t{predicted[i].timeHigh} << 32 | predicted[i].timeLow, predictedTimes[i]) << "slice " << i;

  const auto audio = seen.Of({ZORVPLAY_FRAME_AUDIO});
  ASSERT_EQ(audio.size(), sound.size());
  std::string heard;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].data, sound[i].substr(12)) << "packet " << i;
    EXPECT_EQ(std::uint64_t{audio[i].timeHigh} << 32 | audio[i].timeLow, RtpTime(sound[i])) << "packet " << i;
    heard += audio[i].data;
  }
  EXPECT_EQ(heard, testsupport::ReadFile(gEnv->dir.Path() + "a.alaw"));
  // The recorders' audio names the stream head's codec: G.711 A-law.
  const auto heads = seen.Of({1});
  ASSERT_EQ(heads.size(), 1u);
  MediaStreamHead head{};
  ASSERT_EQ(heads[0].data.size(), sizeof head);
  std::memcpy(&head, heads[0].data.data(), sizeof head);
  EXPECT_EQ(head.codec, 10u);
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
}

}  // namespace
