// The RM media registration over loopback: a device connects to a media server whose row is the
// library's RM row bound to a registry of the test's, sends its registration frame, is answered
// before the attach, and is bound or closed by the command's row.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "MediaLoopback.h"
#include "TestUtil.h"
#include "media/DevMgr.h"
#include "media/MediaRM.h"
#include "media/MediaSessReal.h"
#include "media/MediaSessTransfer.h"

namespace {

using mediatest::MediaLoopback;
using mediatest::StatusLog;
using Statuses = std::vector<std::pair<int, int>>;

CDevMgr* g_registry = nullptr;

MediaSniffRows Rows() { return mediatest::RowWithRegistry<kMediaRowRM, &MakeRMPair, &g_registry>(); }

// "99dc", N, then the fields (0: the session key, 2: the command) up to the last one given, '#'.
std::string Frame(int command, std::map<int, std::string> fields) {
  fields[0] = "G1";
  fields[2] = "V" + std::to_string(command);
  fields[22] = "dev1";
  std::string body;
  const int last = fields.rbegin()->first + 1;
  for (int i = 0; i <= last; ++i) body += "," + (fields.count(i) != 0 ? fields[i] : std::string("x"));
  body += "#";
  char head[16];
  std::snprintf(head, sizeof head, "99dc%04zu", body.size());
  return head + body;
}

// The answer's text after its flag field ("1," accepted, "0,0" refused, with the offset of a
// download), or "none".
std::string ReadAnswer(int fd) {
  std::string bytes;
  while (bytes.empty() || bytes.back() != '#') {
    const std::string more = tarnel_test::RecvUpTo(fd, 1);
    if (more.empty()) return bytes.empty() ? "none" : "cut: " + bytes;
    bytes += more;
  }
  // Fields: key, 1, "C0", time, kind, 3, flag, then the answer text.
  std::size_t at = 0;
  for (int commas = 0; commas < 8 && at != std::string::npos; ++commas) at = bytes.find(',', at + 1);
  return at == std::string::npos ? "malformed: " + bytes : bytes.substr(at + 1, bytes.size() - at - 2);
}

struct Case {
  const char* name;
  std::function<CMediaSession*(CDevMgr&)> open;
  int command;
  std::map<int, std::string> fields;
  std::string answer;
  bool bound;
};

template <typename T>
std::function<CMediaSession*(CDevMgr&)> Started(std::function<T*(CDevMgr&)> open) {
  return [open](CDevMgr& r) -> CMediaSession* {
    T* s = open(r);
    if (s != nullptr) s->Start();
    return s;
  };
}

std::function<CMediaSession*(CDevMgr&)> Video(int channel, bool start) {
  return [=](CDevMgr& r) -> CMediaSession* {
    CMediaSessRealPlay* s = r.OpenRealPlay("dev1", "G1", channel, 1);
    if (s != nullptr && start) s->StartRealPlay(nullptr);
    return s;
  };
}

TEST(RmRegister, EachCommandAnswersBeforeItBinds) {
  const Case cases[] = {
      {"2, mask 0000: channel 0", Video(0, true), 2, {{24, "0000"}, {25, "0"}}, "1,", true},
      {"2, mask 0200: the first two digits are the low byte", Video(1, true), 2, {{24, "0200"}, {25, "0"}}, "1,",
       true},
      {"2 for a session that has not started", Video(0, false), 2, {{24, "0000"}, {25, "0"}}, "0,0", false},
      {"2 with no session", nullptr, 2, {{24, "0000"}, {25, "0"}}, "0,0", false},
      {"3 download: the start offset is in the answer",
       Started<CMediaSessRecDown>([](CDevMgr& r) { return r.OpenDownload("dev1", "G1", "f"); }),
       3,
       {{23, "1000"}, {25, "f|more"}},
       "1,0,",
       true},
      {"5 with 131, mode 2: channel 98",
       [](CDevMgr& r) -> CMediaSession* {
         CMediaSessRealAudio* s = r.OpenRealAudio("dev1", "G1", 98);
         if (s != nullptr) s->Start(0);
         return s;
       },
       5,
       {{23, "V131"}, {31, "2"}, {32, "4"}},
       "1,",
       true},
      {"5 with another code: no answer",
       Started<CMediaSessTalkback>([](CDevMgr& r) { return r.OpenVoiceCom("dev1", "G1", 0); }),
       5,
       {{23, "V132"}},
       "none",
       false},
      {"7 snapshot",
       Started<CMediaSessFileDown>([](CDevMgr& r) { return r.OpenSnapshot("dev1", "G1", 3); }),
       7,
       {{23, "3"}, {24, "5000"}},
       "1,",
       true},
      {"an unknown command: no answer", Video(0, true), 9, {}, "none", false},
  };
  MediaLoopback lb(Rows());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mediatest::RegistryCase one(lb, &g_registry, c.open);
    const int fd = lb.Device(Frame(c.command, c.fields));
    EXPECT_EQ(ReadAnswer(fd), c.answer);
    one.ExpectBound(fd, c.bound);
    lb.Hangup(fd);
  }
}

// Talkback takes two connections (slot values 0 and 1); the session starts only once both are there.
TEST(RmRegister, TalkbackStartsWithItsSecondConnection) {
  MediaLoopback lb(Rows());
  StatusLog status;
  CDevMgr registry(&lb.host, lb.log.Writer());
  g_registry = &registry;
  CMediaSessTalkback* session = registry.OpenVoiceCom("dev1", "G1", 0);
  ASSERT_NE(session, nullptr);
  session->Start();
  status.Watch(*session);
  const int first = lb.Device(Frame(5, {{23, "V130"}, {24, "0"}}));
  EXPECT_EQ(ReadAnswer(first), "1,");
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return session->IsAttached(0); }));
  EXPECT_TRUE(MediaLoopback::StaysOpen(first, 100));
  EXPECT_TRUE(status.Seen().empty());
  const int second = lb.Device(Frame(5, {{23, "V134"}, {24, "1"}}));
  EXPECT_EQ(ReadAnswer(second), "1,");
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return session->IsAttached(1); }));
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return status.Seen() == Statuses{{0, 0}}; }));
  lb.Hangup(first);
  lb.Hangup(second);
  g_registry = nullptr;
}

}  // namespace
