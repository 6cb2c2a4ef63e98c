// The Unimv media registration over loopback: the device's ANNOUNCE URL names live video of a
// channel ("cif") or talkback ("voice"); a waiting session is answered with a token and bound,
// anything else is closed without an answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "MediaLoopback.h"
#include "TestUtil.h"
#include "UnimvPeer.h"
#include "media/DevMgr.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"
#include "media/MediaUnimv.h"

namespace {

using mediatest::MediaLoopback;
using unimvpeer::Announce;

CDevMgr* g_registry = nullptr;

MediaSniffRows Rows() { return mediatest::RowWithRegistry<kMediaRowUnimv, &MakeUnimvPair, &g_registry>(); }

const std::string kMac = "001122AABBCC";
std::string CifUrl(const std::string& tail) { return "rtsp://127.0.0.1/cif/" + tail; }
const std::string kCif = CifUrl("2/MAC=" + kMac + "/live");

std::function<CMediaSession*(CDevMgr&)> Video(int channel, bool start) {
  return [=](CDevMgr& r) -> CMediaSession* {
    CMediaSessRealPlay* s = r.OpenRealPlay(kMac.c_str(), kMac.c_str(), channel, 1);
    if (s != nullptr && start) s->StartRealPlay(nullptr);
    return s;
  };
}
CMediaSession* Talk(CDevMgr& r) {
  CMediaSessTalkback* s = r.OpenVoiceCom(kMac.c_str(), kMac.c_str(), 0);
  if (s != nullptr) s->Start();
  return s;
}

const std::string kTokenAnswer =
    "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: s9\r\nContent-Type: application/serial\r\nContent-Length: 16\r\n\r\n";

struct Case {
  const char* name;
  std::function<CMediaSession*(CDevMgr&)> open;
  std::vector<std::string> sends;     // the device's first bytes, in these pieces
  std::vector<std::string> messages;  // the library's, a token body written as "<token>"
  bool bound;
};

// A token body is the same eight hexadecimal digits twice.
std::string MaskToken(const std::string& message, std::set<std::string>* tokens) {
  if (message.rfind(kTokenAnswer, 0) != 0) return message;
  const std::string token = message.substr(kTokenAnswer.size());
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos) << token;
  EXPECT_EQ(token.substr(0, 8), token.substr(8)) << token;
  tokens->insert(token);
  return kTokenAnswer + "<token>";
}

TEST(UnimvRegister, UrlNamesTheSessionThatIsAnsweredAndBound) {
  const std::string announce = Announce(4, kCif, "s9");
  const Case cases[] = {
      {"cif: video of channel 2 - 1 for the MAC's digits", Video(1, true), {announce}, {kTokenAnswer + "<token>"}, true},
      {"cif in two pieces waits for its end", Video(1, true), {announce.substr(0, 30), announce.substr(30)},
       {kTokenAnswer + "<token>"}, true},
      {"cif whose session has not started", Video(1, false), {announce}, {}, false},
      {"cif naming another channel", Video(1, true), {Announce(4, CifUrl("3/MAC=" + kMac + "/live"), "s9")}, {}, false},
      {"cif with four parts", Video(1, true), {Announce(4, CifUrl("2/MAC=" + kMac), "s9")}, {}, false},
      {"cif with six parts", Video(1, true), {Announce(4, kCif + "/more", "s9")}, {}, false},
      {"cif without '=' after MAC", Video(1, true), {Announce(4, CifUrl("2/MAC" + kMac + "/live"), "s9")}, {}, false},
      {"voice: talkback for the Device-Mac", &Talk,
       {Announce(4, "rtsp://127.0.0.1/voice", "s9", "Device-Mac: " + kMac + "\r\n")},
       {"RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: s9\r\n\r\n"}, true},
      {"voice without a session", nullptr,
       {Announce(4, "rtsp://127.0.0.1/voice", "s9", "Device-Mac: " + kMac + "\r\n")}, {}, false},
      {"no URL", Video(1, true), {"ANNOUNCE * RTSP/1.0\r\nCSeq: 4\r\n\r\n"}, {}, false},
      {"a header block without its end in 4096 bytes", Video(1, true), {"ANNOUNCE " + kCif + std::string(4200, 'a')},
       {}, false},
      {"a body beyond 65536 bytes", Video(1, true),
       {Announce(4, kCif, "s9", "Content-Length: 70000\r\n")}, {}, false},
      {"a negative body length", Video(1, true), {Announce(4, kCif, "s9", "Content-Length: -1\r\n")}, {}, false},
      // What follows the registration message in the same bytes is the parser's: the repeat is
      // answered and the first track asked for.
      {"the repeated ANNOUNCE in the same bytes", Video(1, true), {announce + Announce(5, kCif, "s9")},
       {kTokenAnswer + "<token>", "RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: s9\r\n\r\n",
        "SETUP " + kCif + "/trackID=0 RTSP/1.0\r\nCSeq: 1\r\nSession: s9\r\nUser-Agent: Unimv\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"},
       true},
  };
  MediaLoopback lb(Rows());
  std::set<std::string> tokens;
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::RegistryCase one(lb, &g_registry, c.open);
    const int fd = lb.Device(c.sends[0]);
    for (std::size_t i = 1; i < c.sends.size(); ++i) {
      EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 100)) << "a message not yet whole waits";
      ASSERT_TRUE(tarnel_test::SendAll(fd, c.sends[i]));
    }
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.messages.size(); ++i) got.push_back(MaskToken(tarnel_test::RecvTextMessage(fd), &tokens));
    EXPECT_EQ(got, c.messages);
    if (!c.messages.empty() && c.bound) answered += c.messages[0].rfind(kTokenAnswer, 0) == 0 ? 1 : 0;
    one.ExpectBound(fd, c.bound);
    lb.Hangup(fd);
  }
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(answered)) << "every registration makes a new token";
}

// A device that goes on announcing but never reads what it is answered: the answers left waiting
// are bounded and cost it the connection, and its session hears of the loss.
TEST(UnimvRegister, ADeviceThatNeverReadsIsCutOff) {
  MediaLoopback lb(Rows());
  mediatest::RegistryCase one(lb, &g_registry, Video(1, true));
  const int fd = lb.Device(Announce(4, kCif, "s9"), 4096);
  one.ExpectBound(fd, true);
  ASSERT_TRUE(tarnel_test::LimitServerSendBuffer(fd, 4096));
  auto& pool = *tarnel_test::Mgr().BufferPool();
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += Announce(5 + i, kCif, "s9");
  // Each ANNOUNCE is answered and asks for the first track: 60000 sends at most, far more than the
  // loopback's socket buffers take.
  std::size_t most = 0;
  for (int i = 0; i < 60 && one.session->IsAttached(0) && tarnel_test::SendAll(fd, burst); ++i)
    most = std::max(most, pool.TotalCount() - pool.FreeCount());
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return !one.session->IsAttached(0); })) << "the connection stays";
  most = std::max(most, pool.TotalCount() - pool.FreeCount());
  // The answers to one chunk share their buffers: the bytes bound the buffers.
  EXPECT_LT(most, static_cast<std::size_t>(4 * CNetConnTcp::kMaxUnsentBytes / TARNEL_BUFFER_SIZE))
      << "pool buffers held by unread answers";
  // The loss is reported once the connection is off its slot: wait for the report itself.
  EXPECT_TRUE(tarnel_test::WaitFor([&] {
    const auto seen = one.status.Seen();
    return std::ranges::find(seen, std::pair<int, int>{ZORV_MEDIA_LOST, 0}) != seen.end();
  })) << "the session hears nothing of the loss";
  lb.Hangup(fd);
}

}  // namespace
