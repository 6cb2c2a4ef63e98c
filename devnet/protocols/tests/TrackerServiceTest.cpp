// The login service itself, started on a free port: a BSJ tracker (TCP login, a TCP and a UDP
// report), a GOOME tracker and a HanV recorder log in and report, and the application's callbacks
// see them, each through the library's own protocol choice and UDP slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "LoginServiceKit.h"
#include "TrackerFixture.h"
#include "protocols/SignParseBSJ.h"
#include "protocols/SignParseGM.h"
#include "protocols/SignParseHanV.h"

namespace {

using namespace tracker_test;
using tarnel_test::SendAll;
using tarnel_test::WaitFor;

// The frames come from the codecs: their own tests check them byte by byte.
Bytes Bsj(BYTE command, const Bytes& payload, const Bytes& id) {
  BYTE out[128];
  const int n = BSJ_BuildPacket(out, sizeof out, command, reinterpret_cast<const BYTE*>(payload.data()),
                                static_cast<int>(payload.size()), reinterpret_cast<const BYTE*>(id.data()));
  return Bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}
Bytes Hanv(DWORD command, const Bytes& payload) {
  BYTE out[128];
  const int n = HANV_BuildPacket(out, sizeof out, command, 0, reinterpret_cast<const BYTE*>(payload.data()),
                                 static_cast<int>(payload.size()));
  return Bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}
Bytes Goome(BYTE protocol, const Bytes& content, WORD serial) {
  BYTE out[64];
  const int n = GM_BuildPacket(out, sizeof out, protocol, serial, reinterpret_cast<const BYTE*>(content.data()),
                               static_cast<int>(content.size()));
  return Bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

class TrackerServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_.Register(service_.Serv());
    ASSERT_TRUE(service_.Start());
  }
  int Connect() {
    const int fd = service_.Connect();
    EXPECT_GE(fd, 0);
    return fd;
  }
  bool Reported(const std::string& id, std::size_t count) {
    return WaitFor([&] {
      std::size_t n = 0;
      for (const auto& [who, state] : seen_.Copy(seen_.states)) n += who == id;
      return n >= count;
    });
  }

  Seen seen_;  // outlives the service, whose pool calls into it until stopped
  LoginServiceKit service_;
  CSignalServ& serv_ = service_.Serv();
};

TEST_F(TrackerServiceTest, TrackersAndRecorderLogInAndReport) {
  const Bytes bsjId = B({0x8C, 0x22, 0x38, 0x4E});
  const Bytes fix = B({0x26, 0x12, 0x15, 0x10, 0x20, 0x30, 0x02, 0x23, 0x03, 0x00, 0x11, 0x40, 0x30, 0x00, 0x00,
                       0x65, 0x02, 0x70, 0xE0, 0x00, 0x00, 0x10, 0x00, 0xE0});
  const int bsj = Connect();
  ASSERT_TRUE(SendAll(bsj, Bsj(0x80, fix.substr(0, 20), bsjId)));
  ASSERT_TRUE(WaitFor([&] { return serv_.CheckDevOnline("13812345678") == 1; }));
  ASSERT_TRUE(SendAll(bsj, Bsj(0x80, fix, bsjId)));
  ASSERT_TRUE(Reported("13812345678", 1));
  // The same tracker over UDP: acknowledged and reported.
  const int udp = service_.UdpClient();
  ASSERT_GE(udp, 0);
  const Bytes datagram = Bsj(0x81, fix, bsjId);
  ASSERT_TRUE(service_.SendUdp(udp, datagram));
  EXPECT_EQ(ReadSome(udp).size(), 10u);
  ASSERT_TRUE(Reported("13812345678", 2));

  const int goome = Connect();
  ASSERT_TRUE(SendAll(goome, Goome(0x01, B({0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45}), 1)));
  EXPECT_EQ(ReadExactly(goome, 10).substr(0, 4), B({0x78, 0x78, 0x05, 0x01}));
  ASSERT_TRUE(WaitFor([&] { return serv_.CheckDevOnline("123456789012345") == 1; }));

  const int hanv = Connect();
  Bytes login(60, '\0');
  login.replace(0, 5, "HV001");
  ASSERT_TRUE(SendAll(hanv, Hanv(kHanvLogin, login)));
  EXPECT_EQ(ReadExactly(hanv, 26).size(), 26u);
  ASSERT_TRUE(SendAll(hanv, Hanv(kHanvPosition, Bytes(8, '\0') + B({0x00}))));
  ASSERT_TRUE(Reported("HV001", 1));

  const auto logins = seen_.Copy(seen_.logins);
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].info.protocolType, ZORV_PROTOCOL_TYPE_BSJ);
  EXPECT_EQ(logins[1].info.protocolType, ZORV_PROTOCOL_TYPE_GOOME);
  EXPECT_EQ(logins[2].info.protocolType, ZORV_PROTOCOL_TYPE_HANV);
  std::vector<int> types;
  serv_.VisitConnections([&](CSignConnTcp& conn) { types.push_back(conn.GetProtocolType()); });
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<int>{ZORV_PROTOCOL_TYPE_HANV, ZORV_PROTOCOL_TYPE_GOOME, ZORV_PROTOCOL_TYPE_BSJ}));
}

// Logins of the text and login-once protocols, built here as their devices send them.
Bytes HanvLogin(const std::string& id) {
  Bytes payload(60, '\0');
  payload.replace(0, id.size(), id);
  return Hanv(kHanvLogin, payload);
}
Bytes YdLogin(const std::string& base64) {
  Bytes head(20, '\0');
  const DWORD words[5] = {1, 0, 0, 0, static_cast<DWORD>(base64.size())};
  std::memcpy(head.data(), words, sizeof words);
  return head + base64;
}
Bytes RmFrame(const std::string& id, const std::string& kind) {
  const std::string body =
      "," + id + ",tx," + kind + ",250131 120000,A,11330.5000,2240.5000,60.57,90,0,,21.5,-3.25,0000C00A 8000#";
  char head[16];
  std::snprintf(head, sizeof head, "99dc%04d", static_cast<int>(body.size()));
  return head + body;
}
Bytes UnimvRegister(const std::string& mac) {
  return "ANNOUNCE rtsp://10.0.0.5/reg RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/reg\r\nDevice-Mac: " + mac +
         "\r\nSession: s1\r\n\r\n";
}
Bytes TqReport(const std::string& id) {
  return "*HQ," + id + ",V1,120000,A,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFBFF#";
}

// A connection speaks for the device that logged in over it. A login naming another device on it
// would bind that one's record to the connection too, while the first device's record kept it: the
// first device's commands would go to whoever now speaks there, and its logout would never come. The
// login is dropped; the device's own next message on the connection is taken as before.
TEST(TrackerLogins, ALoginNamingAnotherDeviceOnABoundConnectionIsDropped) {
  struct Row {
    const char* protocol;
    std::string id;      // the device that logs in first
    Bytes login;         // its login
    std::string other;   // the id the connection names next
    Bytes otherLogin;
    Bytes again;         // the first device's next message: noted as `seen`
    std::string seen;
  };
  const Bytes gmA = Goome(0x01, B({0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45}), 1);
  const Row rows[] = {
      {"GOOME", "123456789012345", gmA, "987654321098765",
       Goome(0x01, B({0x09, 0x87, 0x65, 0x43, 0x21, 0x09, 0x87, 0x65}), 2), gmA, "login:123456789012345:"},
      {"HanV", "HV001", HanvLogin("HV001"), "HV002", HanvLogin("HV002"), HanvLogin("HV001"), "login:HV001:"},
      {"YD", "devA", YdLogin("ZGV2QTp4"), "devB", YdLogin("ZGV2Qjp4"), YdLogin("ZGV2QTp4"), "login:devA:"},
      {"RM", "rmA", RmFrame("rmA", "V1"), "rmB", RmFrame("rmB", "V1"), RmFrame("rmA", "V1"), "login:rmA:"},
      {"Unimv", "0011AABB", UnimvRegister("0011AABB"), "0011CCDD", UnimvRegister("0011CCDD"),
       UnimvRegister("0011AABB"), "login:0011AABB:"},
      {"TQ", "1234567890", TqReport("1234567890"), "1234567899", TqReport("1234567899"), TqReport("1234567890"),
       "running:1234567890:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.protocol);
    LoginServiceKit service;
    const int fd = service.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, row.login));
    ASSERT_TRUE(WaitFor([&] { return service.Serv().CheckDevOnline(row.id.c_str()) == 1; }));
    const std::size_t before = service.Count(row.seen);
    ASSERT_TRUE(SendAll(fd, row.otherLogin + row.again));
    ASSERT_TRUE(WaitFor([&] { return service.Count(row.seen) > before; }));
    EXPECT_EQ(service.Count("login:" + row.other), 0u);
    EXPECT_NE(service.Serv().CheckDevOnline(row.other.c_str()), 1);
    CDeviceLogin* record = service.Serv().FindDeviceLogin(row.id);
    ASSERT_NE(record, nullptr);
    CNetConnect* connection = record->GetConnection();
    ASSERT_NE(connection, nullptr);
    auto* tcp = dynamic_cast<CSignConnTcp*>(connection);
    ASSERT_NE(tcp, nullptr);
    CDeviceLogin* bound = tcp->GetDeviceLogin();
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->GetDeviceId(), row.id) << "the connection speaks for another device now";
    bound->DelRef();
    connection->DelRef();
    record->DelRef();
  }
}

}  // namespace
