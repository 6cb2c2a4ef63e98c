// The YD media registration over loopback: the recorder's head and GUID text find the live video
// session, or ask the application's media callback first; the answer is command 3 with 0 (bound) or
// 1 (not).
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "MediaLoopback.h"
#include "TestUtil.h"
#include "media/DevMgr.h"
#include "media/MediaParseYD.h"
#include "media/MediaRegRxv.h"
#include "media/MediaSessReal.h"

namespace {

using mediatest::MediaLoopback;

// Stands for the application: it notes what the media callback was asked and names the device in
// `answer`. The mutex lets the test read the calls through Calls() while a connection may be
// adding one. Each case sets `answer` and empties `calls` before its device connects.
class TestHost : public CMediaRxvHost {
 public:
  void MediaService(const char* guid, int channel, int stream, char* deviceId) override {
    std::lock_guard lock(m_);
    calls.push_back(std::string(guid) + " " + std::to_string(channel) + " " + std::to_string(stream));
    std::snprintf(deviceId, 64, "%s", answer.c_str());
  }
  int MediaDownFile(const char*, DWORD, const char*, char*, int*) override { return 0; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(m_);
    return calls;
  }
  std::string answer;
  std::vector<std::string> calls;

 private:
  std::mutex m_;
};

// The row's maker reads this when it is called, so each case can put its own registry here before
// connecting.
CDevMgr* g_registry = nullptr;
TestHost g_host;

MediaSniffRows Rows() {
  static const MediaSniffRow rows[] = {[] {
    MediaSniffRow row = kMediaRowYD;
    // The unary + turns the lambda into a plain function pointer. That works only without
    // captures, which is why the registry and the host are globals.
    row.make = +[](CMediaConnect& c, std::span<const BYTE>) { return MakeYdPair(c, g_registry, &g_host); };
    return row;
  }()};
  return rows;
}

std::string Le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Five little-endian words make a 20-byte head; the last is the length of the text, which follows
// without a terminator.
std::string Head(std::uint32_t command, std::uint32_t stream, std::uint32_t device, const std::string& text) {
  return Le32(command) + Le32(0) + Le32(stream) + Le32(device) + Le32(static_cast<std::uint32_t>(text.size())) + text;
}

TEST(YdRegister, BindsTheStartedSessionOrAsksTheCallbackAndAnswers) {
  struct Case {
    const char* name;
    bool started;
    std::string serviceAnswer;
    std::string answer;  // words 1-3 after command 3
    std::vector<std::string> calls;
  };
  // A started session is bound without a question, so no call is expected. In the other case the
  // callback is asked for G1, channel 0, stream 1 and names device 77, whose session exists but
  // was not started, so word 2 is 1.
  const Case cases[] = {
      {"started: bound at once", true, "", "0 0 0", {}},
      {"not started: the callback names the device, still not started", false, "77", "0 1 0", {"G1 0 1"}},
  };
  MediaLoopback lb(Rows());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDevMgr registry(&lb.host, lb.log.Writer());
    g_registry = &registry;
    g_host.answer = c.serviceAnswer;
    g_host.calls.clear();
    CMediaSessRealPlay* live = registry.OpenRealPlay("77", "G1", 0, 1);
    ASSERT_NE(live, nullptr);
    if (c.started) live->StartRealPlay(nullptr);
    const std::string reg = Head(3, 1, 77, "G1");
    // Twelve bytes end after the stream word, inside the 20-byte head.
    const int fd = lb.Device(reg.substr(0, 12));
    EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 100)) << "a head not yet whole waits";
    ASSERT_TRUE(tarnel_test::SendAll(fd, reg.substr(12)));
    const std::string ack = tarnel_test::RecvUpTo(fd, 20);
    ASSERT_EQ(ack.size(), 20u);
    auto word = [&](int i) {
      // Reads the low two bytes of a little-endian word. The cast to unsigned comes first so that
      // a byte of 0x80 or more is not sign-extended.
      return std::to_string(static_cast<std::uint8_t>(ack[i * 4]) | static_cast<std::uint8_t>(ack[i * 4 + 1]) << 8);
    };
    EXPECT_EQ(word(0), "3");
    EXPECT_EQ(word(1) + " " + word(2) + " " + word(3), c.answer);
    EXPECT_EQ(word(4), "0");
    EXPECT_EQ(g_host.Calls(), c.calls);
    // The connection ends before the registry goes out of scope, since its handlers were made with
    // a pointer to that registry.
    lb.Hangup(fd);
    g_registry = nullptr;
  }
}

}  // namespace
