// GOOME trackers: the packet codec (its CRC checked against python3's crcmod) and the parser over
// loopback: the login and its answer, bad packets skipped, partial packets kept, heartbeats.
#include <gtest/gtest.h>

#include <string>

#include "TrackerFixture.h"
#include "protocols/SignParseGM.h"
#include "testsupport/RunProgram.h"

namespace {

using namespace tracker_test;
using tarnel_test::SendAll;
using tarnel_test::WaitFor;

// CRC-16/X-25 bit by bit: the test's own, beside the library's table.
WORD X25(const Bytes& data) {
  WORD crc = 0xFFFF;
  for (char c : data) {
    crc ^= static_cast<BYTE>(c);
    for (int i = 0; i < 8; ++i) crc = (crc & 1) != 0 ? static_cast<WORD>((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return static_cast<WORD>(~crc);
}

Bytes Gm(int protocol, const Bytes& content, int serial, bool swapCrc = false) {
  const Bytes body = B({static_cast<int>(content.size()) + 5, protocol}) + content + B({serial >> 8, serial & 0xFF});
  const WORD crc = X25(body);
  int hi = crc >> 8, lo = crc & 0xFF;
  if (swapCrc) std::swap(hi, lo);
  return B({0x78, 0x78}) + body + B({hi, lo, 0x0D, 0x0A});
}

const Bytes kTerminal = B({0x01, 0x23, 0x45, 0x67, 0x89, 0x01, 0x23, 0x45});
constexpr const char* kDevice = "123456789012345";

TEST(GoomeCodec, BuildAndCheck) {
  BYTE built[32];
  const int n = GM_BuildPacket(built, sizeof built, 0x01, 0x1234, reinterpret_cast<const BYTE*>(kTerminal.data()), 8);
  ASSERT_EQ(n, 18);
  const Bytes packet(reinterpret_cast<char*>(built), 18);
  EXPECT_EQ(packet, Gm(0x01, kTerminal, 0x1234));
  BYTE protocol = 0;
  WORD serial = 0;
  EXPECT_TRUE(GM_CheckPacket(built, n, &protocol, &serial));
  EXPECT_EQ(protocol, 0x01);
  EXPECT_EQ(serial, 0x1234);
  EXPECT_EQ(GM_BuildPacket(built, 17, 0x01, 1, reinterpret_cast<const BYTE*>(kTerminal.data()), 8), 0);

  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes badEnd = packet;
  badEnd.back() = 0x0B;
  Bytes badStart = packet;
  badStart[1] = 0x79;
  const Case bad[] = {{"swapped CRC", Gm(0x01, kTerminal, 0x1234, true)}, {"end", badEnd}, {"start", badStart}};
  for (const Case& c : bad)
    EXPECT_FALSE(GM_CheckPacket(reinterpret_cast<const BYTE*>(c.packet.data()), static_cast<int>(c.packet.size()),
                                &protocol, &serial))
        << c.name;
  EXPECT_TRUE(GM_IsHead(reinterpret_cast<const BYTE*>("\x78\x78\x05\x01"), 4));
  EXPECT_FALSE(GM_IsHead(reinterpret_cast<const BYTE*>("\x78\x78\x05"), 3));
}

class GoomeTest : public TrackerTest {};

TEST_F(GoomeTest, LoginAnsweredWithACrcThatCrcmodAgreesWith) {
  const int fd = Tcp();
  // A heartbeat first picks the protocol and is ignored; the login follows in the same receive.
  ASSERT_TRUE(SendAll(fd, Gm(0x13, B({0x40, 0x04, 0x04, 0x00, 0x01}), 1) + Gm(0x01, kTerminal, 0x0203)));
  const Bytes answer = ReadExactly(fd, 10);
  ASSERT_EQ(answer.size(), 10u);
  const WORD crc = X25(B({0x05, 0x01, 0x02, 0x03}));
  EXPECT_EQ(answer, B({0x78, 0x78, 0x05, 0x01, 0x02, 0x03, crc >> 8, crc & 0xFF, 0x0D, 0x0A}));

  // crcmod's X-25 over the answer's length byte, protocol and serial; Debian's interpreter is the one
  // its package serves.
  std::string out;
  ASSERT_EQ(testsupport::RunProgram({"/usr/bin/python3", "-c",
                                     "import crcmod.predefined\n"
                                     "print(crcmod.predefined.mkCrcFun('x-25')(bytes([5, 1, 2, 3])))"},
                                    &out),
            0)
      << "python3-crcmod is needed";
  EXPECT_EQ(std::stoi(out), (static_cast<BYTE>(answer[6]) << 8) | static_cast<BYTE>(answer[7]));

  ASSERT_TRUE(WaitCount(seen_.logins, 1));
  const Login login = seen_.Copy(seen_.logins).at(0);
  const auto* b = reinterpret_cast<const BYTE*>(&login.info);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), kDevice);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 136), kDevice);
  for (int at = 0; at < 172; ++at) {
    if (at >= 96 && at < 96 + 15) continue;
    if (at >= 136 && at < 136 + 15) continue;
    const int want = at == 128 || at == 131 ? 1 : at == 134 ? 5 : 0;
    EXPECT_EQ(b[at], want) << "byte " << at;
  }
  EXPECT_EQ(login.state.dateTime, 0u) << "a zeroed state";
  EXPECT_EQ(acceptor_.At(0).GetDeviceId(), kDevice);
}

TEST_F(GoomeTest, BadAndPartialPacketsAndHeartbeats) {
  const int fd = Tcp();
  // A swapped CRC is skipped; the login behind it in the same receive is read.
  ASSERT_TRUE(SendAll(fd, Gm(0x01, kTerminal, 1, true) + Gm(0x01, kTerminal, 2)));
  const Bytes answer = ReadExactly(fd, 10);
  ASSERT_EQ(answer.size(), 10u);
  EXPECT_EQ(answer.substr(4, 2), B({0x00, 0x02}));
  EXPECT_TRUE(Quiet(fd));
  ASSERT_TRUE(WaitCount(seen_.logins, 1));

  CDeviceLogin* record = Record(kDevice);
  ASSERT_NE(record, nullptr);
  // A heartbeat on a connection that has not logged in touches nobody's record.
  const int stranger = Tcp();
  tick_.Advance(1000);
  ASSERT_TRUE(SendAll(stranger, Gm(0x13, B({0x40, 0x04, 0x04, 0x00, 0x01}), 5)));
  EXPECT_TRUE(Quiet(stranger));
  EXPECT_NE(record->GetLastActiveTick(), tick_.Now());

  // After the login a heartbeat refreshes the record and is not answered.
  ASSERT_TRUE(SendAll(fd, Gm(0x13, B({0x40, 0x04, 0x04, 0x00, 0x01}), 3)));
  EXPECT_TRUE(WaitFor([&] { return record->GetLastActiveTick() == tick_.Now(); }));
  EXPECT_TRUE(Quiet(fd));

  // Length byte 0x11: 22 bytes; with 15 here the packet waits for the rest.
  tick_.Advance(1000);
  const Bytes lbs = Gm(0x11, Bytes(12, '\x10'), 4);
  ASSERT_EQ(lbs[2], 0x11);
  ASSERT_TRUE(SendAll(fd, lbs.substr(0, 15)));
  EXPECT_TRUE(Quiet(fd));
  EXPECT_NE(record->GetLastActiveTick(), tick_.Now());
  ASSERT_TRUE(SendAll(fd, lbs.substr(15)));
  EXPECT_TRUE(WaitFor([&] { return record->GetLastActiveTick() == tick_.Now(); }));
  record->DelRef();

  // A length byte under 5 is skipped without a hang; the connection goes on.
  ASSERT_TRUE(SendAll(fd, B({0x78, 0x78, 0x00, 0x13, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0A}) + Gm(0x01, kTerminal, 9)));
  const Bytes again = ReadExactly(fd, 10);
  ASSERT_EQ(again.size(), 10u);
  EXPECT_EQ(again.substr(4, 2), B({0x00, 0x09}));

  seen_.accept = 0;
  const int refused = Tcp();
  ASSERT_TRUE(SendAll(refused, Gm(0x01, B({0x09, 0x99}), 1)));
  EXPECT_TRUE(Closed(refused));
}

}  // namespace
