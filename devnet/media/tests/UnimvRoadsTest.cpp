// The Unimv live road end to end: the library's media service on a port the system chose, a live
// session opened through the exports, and a plain socket of the test standing for the device. After
// the handshake the device sends the RTP packets that two independent packetisers made of a clip;
// the frames of the data callback must decode to the clip's framemd5.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "RoadsKit.h"
#include "RtpCapture.h"
#include "TestUtil.h"
#include "UnimvPeer.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using unimvpeer::Announce;
using unimvpeer::Ok;

roadskit::Env* const gEnv = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

// The video frames of the data callback, up to the audio frame that the device sends last.
struct Video {
  std::mutex m;
  std::string bytes;
  bool ended = false;
  static void CALLBACK Data(const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
    auto* self = static_cast<Video*>(user);
    std::lock_guard lock(self->m);
    if (kind == ZORVPLAY_FRAME_AUDIO) self->ended = true;
    if (kind == ZORVPLAY_FRAME_KEY || kind == ZORVPLAY_FRAME_PREDICTED)
      self->bytes.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
  }
  bool Ended() {
    std::lock_guard lock(m);
    return ended;
  }
};

// Live video of channel 1 of device `mac` from the packets the sender made of a fresh clip: the device
// registers, announces again, answers SETUP, SETUP and PLAY, then sends every packet on interleave
// channel 2 and one audio packet on channel 0.
void ExpectLiveVideo(const std::string& mac, rtpcapture::Command (*sender)(const std::string& clip), const std::string& name) {
  const std::string clip = gEnv->dir.Path() + name + ".h264";
  ASSERT_TRUE(rtpcapture::MakeSlicedClip(clip));
  const std::vector<std::string> md5s = testsupport::H264FrameMd5s(clip);
  ASSERT_FALSE(md5s.empty());
  const std::vector<rtpcapture::Bytes> packets = rtpcapture::Capture(sender(clip));
  ASSERT_FALSE(packets.empty());

  Video video;
  ZorvSessionHandle live = nullptr;
  ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(mac.c_str(), mac.c_str(), 1, 1, &live), 0);
  ZORVNET_SetRealDataCallBack(live, &video, &Video::Data);
  ASSERT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);

  const int fd = tarnel_test::ConnectTo(gEnv->mediaPort);
  ASSERT_GE(fd, 0);
  tarnel_test::SetTimeouts(fd, 10000);
  const std::string url = "rtsp://127.0.0.1/cif/2/MAC=" + mac + "/live";
  ASSERT_TRUE(tarnel_test::SendAll(fd, Announce(1, url, "s7")));
  EXPECT_NE(tarnel_test::RecvTextMessage(fd).find("Content-Type: application/serial"), std::string::npos);
  ASSERT_TRUE(tarnel_test::SendAll(fd, Announce(2, url, "s7")));
  EXPECT_EQ(tarnel_test::RecvTextMessage(fd).rfind("RTSP/1.0 200 OK\r\nCSeq: 2\r\n", 0), 0u);
  const char* const requests[] = {"SETUP ", "SETUP ", "PLAY "};
  for (int cseq = 1; cseq <= 3; ++cseq) {
    const std::string request = tarnel_test::RecvTextMessage(fd);
    EXPECT_EQ(request.rfind(requests[cseq - 1], 0), 0u) << request;
    EXPECT_NE(request.find("CSeq: " + std::to_string(cseq) + "\r\n"), std::string::npos) << request;
    ASSERT_TRUE(tarnel_test::SendAll(fd, Ok(cseq)));
  }
  std::string stream;
  for (const rtpcapture::Bytes& p : packets)
    stream += unimvpeer::Interleaved(2, std::string(p.begin(), p.end()));
  // One connection keeps its order: the audio frame comes out after every picture.
  stream += unimvpeer::Interleaved(0, std::string("\x80\x08\0\1\0\0\0\0\0\0\0\0end", 15));
  ASSERT_TRUE(tarnel_test::SendAll(fd, stream));

  EXPECT_TRUE(testsupport::WaitFor([&] { return video.Ended(); }, 20s));
  const std::string path = gEnv->dir.Path() + name + "-got.h264";
  {
    std::lock_guard lock(video.m);
    testsupport::WriteFile(path, video.bytes);
  }
  EXPECT_EQ(testsupport::H264FrameMd5s(path), md5s);
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
  ::close(fd);
}

TEST(UnimvRoads, SingleNalPacketsDecodeToTheSource) {
  ExpectLiveVideo("0011223344AA", &rtpcapture::FfmpegSingleNal, "ffmpeg");
}

TEST(UnimvRoads, FragmentedPacketsDecodeToTheSource) {
  if (!rtpcapture::HaveGst()) GTEST_SKIP() << "no gst-launch-1.0";
  ExpectLiveVideo("0011223344BB", &rtpcapture::GstFuA, "gst");
}

}  // namespace
