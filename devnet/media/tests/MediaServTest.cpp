// The media server on loopback with the test row: recognition over the sniff buffer, the bytes after
// a registration, a parser's refusal, the forwarders, a refused send and the reaper.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "MediaLoopback.h"
#include "MediaTestKit.h"
#include "TestUtil.h"
#include "compat/Sync.h"

namespace {

using namespace mediatest;
using tarnel_test::WaitFor;
using namespace std::chrono_literals;

std::size_t FreeBuffers() { return tarnel_test::Mgr().BufferPool()->FreeCount(); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(MediaServ, RecognitionOverTheSniffBuffer) {
  const std::string reg = Registration("sniff");
  const std::string media = TestFrameBytes(3, "after the registration");
  std::string tooLong = "TSTM\xFF\xFF";  // announces more than the sniff buffer holds
  tooLong.resize(CMediaConnect::kSniffCapacity, 'z');
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // each sent on its own, once the one before has been held
    bool attached;
    std::size_t waits;  // "Packet Unenough" lines: at least these (a pool buffer holds 2048 bytes); none for 0
  } cases[] = {
      {"registration and media in one read", {reg + media}, true, 0},
      {"the marker split over two reads", {"TS", reg.substr(2) + media}, true, 1},
      {"the registration split after its head", {reg.substr(0, 7), reg.substr(7) + media}, true, 1},
      {"garbage", {"GARBAGE!"}, false, 0},
      {"one byte that begins no marker", {"X"}, false, 0},
      {"a registration that no session waits for", {Registration("nobody") + media}, false, 0},
      {"10240 unregistered bytes wait, one more closes", {tooLong, "z"}, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaLoopback lb;
    TestSession* s = lb.NewSession("sniff");
    ASSERT_EQ(s->StartIO(), 0);
    const int fd = lb.Device(c.reads[0]);
    for (std::size_t i = 1; i < c.reads.size(); ++i) {
      // The earlier bytes were received and held.
      ASSERT_TRUE(WaitFor([&] { return Count(lb.log.Text(), "Packet Unenough") >= i; }));
      EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 20));
      ASSERT_TRUE(tarnel_test::SendAll(fd, c.reads[i]));
    }
    if (c.attached) {
      ASSERT_TRUE(WaitFor([&] { return !s->Records().empty(); }));
      EXPECT_EQ(s->Records(), (std::vector<Record>{{3, "after the registration", 0, 0, 0}}));
      CMediaConnect* connection = s->GetConnect();
      ASSERT_NE(connection, nullptr);
      EXPECT_EQ(connection->GetDeviceId(), "sniff") << "traffic is counted under the session's GUID";
      auto* parser = static_cast<TestParser*>(connection->GetParser());
      EXPECT_EQ(parser->Calls(), (std::vector<std::string>{"StartParse"}));
      connection->DelRef();
      EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 20));
    } else {
      EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
      EXPECT_FALSE(s->IsAttached(0));
    }
    const std::string text = lb.log.Text();
    if (c.waits == 0) {
      EXPECT_EQ(Count(text, "Packet Unenough"), 0u);
    } else {
      EXPECT_GE(Count(text, "Packet Unenough"), c.waits);
    }
    EXPECT_EQ(Count(text, "CMediaServ::DoConnectCallBack "), 1u);
    lb.Close(s);
  }
}

// A connection must register within the receive time-out of its arrival, however it trickles: one
// that sends a byte of a marker prefix every 30 s is closed at the time-out, while one that completes
// its registration in time keeps the pool's time-out from its last data.
TEST(MediaServ, AConnectionThatDoesNotRegisterInTimeIsClosedWhateverItSends) {
  compat::ManualTick tick(1000);
  tick.Install();
  const std::string reg = Registration("slow");
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one every 30 s
    bool registers;
  } cases[] = {
      {"nothing after its first byte", {"T"}, false},
      {"a byte every 30 s", {"T", "S"}, false},
      {"its registration whole by 30 s", {reg.substr(0, 3), reg.substr(3)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaLoopback lb;
    TestSession* s = lb.NewSession("slow");
    ASSERT_EQ(s->StartIO(), 0);
    const int fd = lb.Device(c.pieces[0]);
    // Each piece is handled (its time-out set from the clock then) before the clock moves on.
    std::size_t sent = c.pieces[0].size();
    const auto handled = [&] {
      std::uint64_t bytes = 0;
      lb.server.VisitConnections([&](CMediaConnect& conn) { bytes += conn.GetHandledBytes(); });
      return bytes == sent;
    };
    ASSERT_TRUE(WaitFor([&] { return Count(lb.log.Text(), "Packet Unenough") == 1 && handled(); }));
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      tick.Advance(30000);
      ASSERT_TRUE(tarnel_test::SendAll(fd, c.pieces[i]));
      sent += c.pieces[i].size();
      ASSERT_TRUE(WaitFor([&] {
        return handled() && (c.registers ? s->IsAttached(0) : Count(lb.log.Text(), "Packet Unenough") == i + 1);
      }));
    }
    tick.Advance(CMediaConnect::kRegisterTimeoutMs - 1 - 30000 * static_cast<DWORD>(c.pieces.size() - 1));
    tarnel_test::Mgr().MonitorPass();
    EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 50)) << "closed before the time-out";
    tick.Advance(1);
    tarnel_test::Mgr().MonitorPass();
    if (c.registers) {
      EXPECT_TRUE(MediaLoopback::StaysOpen(fd, 50));
      EXPECT_TRUE(s->IsAttached(0));
    } else {
      EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
    }
    lb.Close(s);
  }
}

// A connection that its parser ends is closed by us; the pool reports no loss for that, so the
// session hears of it from the connection, once.
TEST(MediaServ, AParserThatGivesUpClosesAndTheSessionHearsOnce) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a head the parser rejects", "XX" + std::string(20, 'x')},
      {"a message above the parser's cap", TestFrameBytes(3, std::string(200, 'm')).substr(0, 120)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaLoopback lb;
    const std::string guid = "fault";
    TestRegistry::Get().maxMessage[guid] = 100;
    TestSession* s = lb.NewSession(guid);
    StatusLog statuses;
    statuses.Watch(*s);
    ASSERT_EQ(s->StartIO(), 0);
    const int fd = lb.Device(Registration(guid) + TestFrameBytes(3, "ok"));
    ASSERT_TRUE(WaitFor([&] { return !s->Records().empty(); }));
    ASSERT_TRUE(tarnel_test::SendAll(fd, c.bytes));
    EXPECT_TRUE(MediaLoopback::ClosedByPeer(fd));
    ASSERT_TRUE(WaitFor([&] { return statuses.Seen().size() >= 2; }));
    // A second report would come from the connection, also at the device's own close: once the pool
    // has released it, nothing of it reports any more.
    lb.Hangup(fd);
    CMediaConnect* held = s->GetConnect();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(WaitFor([&] {
      tarnel_test::Mgr().MonitorPass();
      return held->IsReleased();
    }));
    held->DelRef();
    EXPECT_EQ(statuses.Seen(), (std::vector<std::pair<int, int>>{{0, 0}, {-2, 0}}));
    EXPECT_EQ(s->Records().size(), 1u);
    TestRegistry::Get().maxMessage.erase(guid);
    lb.Close(s);
  }
}

TEST(MediaServ, ForwardersReachTheParserOnly) {
  MediaLoopback lb;
  TestSession* s = lb.NewSession("fwd");
  ASSERT_EQ(s->StartIO(), 0);
  lb.Device(Registration("fwd") + TestFrameBytes(3, "x"));
  ASSERT_TRUE(WaitFor([&] { return !s->Records().empty(); }));
  CMediaConnect* connection = s->GetConnect();
  ASSERT_NE(connection, nullptr);
  connection->RequireIFrame();
  s->HeartbeatTick(1);
  connection->ProcClose();
  connection->SendVodFinish();
  auto* parser = static_cast<TestParser*>(connection->GetParser());
  EXPECT_EQ(parser->Calls(),
            (std::vector<std::string>{"StartParse", "RequireIFrame", "SendHeartbeat 1", "ProcClose", "SendVodFinish"}));
  connection->DelRef();

  // Without a parser nothing is called and the end of playback logs its first and last lines.
  CMediaConnect bare(lb.log.Writer());
  bare.RequireIFrame();
  bare.SendHeartbeat(1);
  bare.SendVodFinish();
  const std::string text = lb.log.Text();
  EXPECT_EQ(Count(text, "::SendVodFinish Begin Parse:"), 2u);
  EXPECT_EQ(Count(text, "::SendVodFinish m_pMediaParse->SendVodFinish"), 1u);
  EXPECT_EQ(Count(text, "::SendVodFinish End"), 2u);
  lb.Close(s);
}

TEST(MediaServ, ARefusedSendFreesItsBuffer) {
  MediaLoopback lb;
  const std::size_t idle = FreeBuffers();
  CMediaConnect unbound(lb.log.Writer());
  NetIOBuffer buffer{};
  ASSERT_EQ(TARNEL_GetNetIOBuffer(&buffer), 0);
  EXPECT_EQ(FreeBuffers(), idle - 1);
  buffer.length = 3;
  EXPECT_EQ(unbound.SendIOBuffer(&buffer), 0);
  EXPECT_EQ(FreeBuffers(), idle);
  EXPECT_EQ(unbound.GetSendIOCount(), 0);
}

TEST(MediaServ, TheReaperDeletesAReleasedConnectionOnceNoSessionHoldsIt) {
  MediaLoopback lb;
  TestSession* s = lb.NewSession("reap");
  StatusLog statuses;
  statuses.Watch(*s);
  ASSERT_EQ(s->StartIO(), 0);
  const int fd = lb.Device(Registration("reap") + TestFrameBytes(3, "x"));
  ASSERT_TRUE(WaitFor([&] { return !s->Records().empty(); }));
  const int idle = lb.Device("TS");  // open, unregistered, held by nobody
  ASSERT_TRUE(WaitFor([&] { return Count(lb.log.Text(), "Packet Unenough") == 1; }));
  CMediaConnect* held = s->GetConnect();
  ASSERT_NE(held, nullptr);
  held->DelRef();  // the session's slot still holds one

  lb.Hangup(fd);
  ASSERT_TRUE(WaitFor([&] { return statuses.Seen().size() == 2; }));
  ASSERT_TRUE(WaitFor([&] {
    tarnel_test::Mgr().MonitorPass();
    return held->IsReleased();
  }));
  lb.server.ReapConnections();
  EXPECT_TRUE(lb.server.HasConnection(held)) << "the session holds it";
  EXPECT_EQ(lb.server.GetConnectionCount(), 2u) << "the open one stays";
  EXPECT_NE(Count(lb.log.Text(), "::DoDisConnect"), 0u);

  s->StopIO();  // drops the slot's reference
  lb.server.ReapConnections();
  EXPECT_FALSE(lb.server.HasConnection(held));
  EXPECT_EQ(lb.server.GetConnectionCount(), 1u);
  EXPECT_TRUE(MediaLoopback::StaysOpen(idle, 20));
  lb.Close(s);
}

TEST(MediaServ, StartsOnceAndStopsAnyTime) {
  tarnel_test::StartedPool pool;
  CMediaServ server;
  EXPECT_EQ(server.Stop(), 1) << "not started";
  ASSERT_EQ(server.Start(0), 1);
  const std::uint16_t port = tarnel_test::Port(server.GetListenHandle());
  EXPECT_EQ(server.Start(0), 0) << "listens already";
  CMediaServ other;
  EXPECT_EQ(other.Start(port), 0) << "the port is taken";
  EXPECT_EQ(server.Stop(), 1);
  EXPECT_EQ(server.GetListenHandle(), nullptr);
  EXPECT_EQ(other.Start(port), 1) << "free again";
  other.Stop();
}

}  // namespace
