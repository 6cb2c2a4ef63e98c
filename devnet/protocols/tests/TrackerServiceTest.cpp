// The login service itself, started on a free port: a BSJ tracker (TCP login, a TCP and a UDP
// report), a GOOME tracker and a HanV recorder log in and report, and the application's callbacks
// see them, each through the library's own protocol choice and UDP slot.
#include <gtest/gtest.h>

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

}  // namespace
