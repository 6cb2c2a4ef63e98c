// BSJ trackers: the packet codec, the BCD position reading, and the parser over loopback (TCP login
// and reports, UDP acknowledgements, pictures, answers and transparent data). Packets are built here
// by hand from the framing, not with the codec under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrackerFixture.h"
#include "protocols/SignParseBSJ.h"
#include "service/CodecUtil.h"

namespace {

using namespace tracker_test;
using tarnel_test::SendAll;
using tarnel_test::WaitFor;

// The low seven bits of the four bytes are 12, 34, 56 and 78. Their top bits, read from the first
// byte on, are 1, 0, 0, 0, which makes 8, and 130 + 8 gives the leading 138.
const Bytes kId = B({0x8C, 0x22, 0x38, 0x4E});  // 13812345678
constexpr const char* kDevice = "13812345678";

// Builds head, command, two length bytes with the high one first, id, payload, check byte and end
// byte. A check of -1 computes the right one; a value from 0 to 255 is put in as given, which is
// how a test damages a packet.
Bytes Packet(int command, const Bytes& payload, const Bytes& id = kId, int check = -1) {
  // The length counts what follows it: four id bytes, the payload, the check byte and the end
  // byte. A payload of 20 bytes gives 26, or 0x1A, and a packet of 5 + 26 = 31 bytes.
  const std::size_t l = payload.size() + 6;
  Bytes p = B({0x29, 0x29, command, static_cast<int>(l >> 8), static_cast<int>(l & 0xFF)}) + id + payload;
  char x = 0;
  // The check byte is the XOR of everything before it, the two head bytes included.
  for (char c : p) x = static_cast<char>(x ^ c);
  p += check < 0 ? x : static_cast<char>(check);
  p += '\x0D';
  return p;
}

// The variable parts of a position, with defaults for a normal report. Numbers are BCD, so speed
// 00 65 means 65, which the reader returns as 650, and course 02 70 means 270. Tests change single
// members to get one deviation at a time.
struct Fix {
  Bytes lat = B({0x02, 0x23, 0x03, 0x00});  // 22 degrees 30.300 minutes
  Bytes lon = B({0x11, 0x40, 0x30, 0x00});  // 114 degrees 3.000 minutes
  Bytes speed = B({0x00, 0x65});
  Bytes course = B({0x02, 0x70});
  int s1 = 0xE0;
  int s2 = 0x00;
  int s3 = 0xE0;
};
// 19 bytes: time, latitude, longitude, speed, course, status byte 1.
Bytes ShortPosition(const Fix& f = {}) {
  // The payload starts at packet byte 9, so the time takes bytes 9 to 14 and status byte 1 is byte
  // 27. In the long form the mileage follows at 28 to 30 and status bytes 2 and 3 at 31 and 32.
  return B({0x26, 0x12, 0x15, 0x10, 0x20, 0x30}) + f.lat + f.lon + f.speed + f.course + B({f.s1});
}
// 24 bytes: with mileage 123456 and status bytes 2 and 3.
Bytes Position(const Fix& f = {}) { return ShortPosition(f) + B({0x01, 0xE2, 0x40, f.s2, f.s3}); }

// The status bits expected in every reading here, whatever the status bytes say, even when bytes 2
// and 3 are absent.
constexpr DWORD kAlways = 1u << 8 | 4u << 10;

TEST(BsjCodec, DeviceIdHeadAndBuilders) {
  EXPECT_EQ(BSJ_DeviceId(reinterpret_cast<const BYTE*>(kId.data())), "13812345678");
  const Bytes high = B({0x8C, 0xA2, 0x38, 0xCE});  // top bits 1, 1, 0, 1: 130 + 13
  EXPECT_EQ(BSJ_DeviceId(reinterpret_cast<const BYTE*>(high.data())), "14312345678");

  // The head is two adjacent 0x29 bytes, which is "))" in ASCII; two that stand apart do not
  // count.
  EXPECT_TRUE(BSJ_IsHead(reinterpret_cast<const BYTE*>("ab))"), 4));
  EXPECT_FALSE(BSJ_IsHead(reinterpret_cast<const BYTE*>("a)b)"), 4));

  const Bytes payload = ShortPosition() + B({0x00});
  BYTE built[64];
  const int n = BSJ_BuildPacket(built, sizeof built, 0x80, reinterpret_cast<const BYTE*>(payload.data()),
                                static_cast<int>(payload.size()), reinterpret_cast<const BYTE*>(kId.data()));
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(built), static_cast<std::size_t>(n)), Packet(0x80, payload));
  EXPECT_EQ(n, 31);
  EXPECT_EQ(built[3] << 8 | built[4], 0x1A);
  // A payload of 20 bytes needs 31, so a capacity of 30 must give 0 rather than a cut packet.
  EXPECT_EQ(BSJ_BuildPacket(built, 30, 0x80, reinterpret_cast<const BYTE*>(payload.data()), 20,
                            reinterpret_cast<const BYTE*>(kId.data())),
            0)
      << "one byte short of the capacity";

  BYTE ack[10];
  ASSERT_EQ(BSJ_BuildAck(ack, sizeof ack, 0x80, 0x26, 0x5A), 10);
  // An acknowledgement carries no terminal id. Its length 5 covers the echoed check byte, the
  // echoed command, one more echoed byte, its own check byte and the end byte, 10 bytes in all.
  const int x = 0x29 ^ 0x29 ^ 0x21 ^ 0x00 ^ 0x05 ^ 0x5A ^ 0x80 ^ 0x26;
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(ack), 10), B({0x29, 0x29, 0x21, 0x00, 0x05, 0x5A, 0x80, 0x26, x, 0x0D}));
  EXPECT_EQ(BSJ_BuildAck(ack, 9, 0x80, 0, 0), 0);
}

TEST(BsjCodec, PacketSearch) {
  const Bytes good = Packet(0x80, ShortPosition() + B({0x00}));  // L 0x1A, 31 bytes
  Bytes badEnd = good;
  badEnd.back() = 0x0E;
  Bytes badCheck = good;
  badCheck[badCheck.size() - 2] ^= 0x01;
  // With its length of 256 this head claims 261 bytes, so a stream has to decide whether to wait
  // for them or to give the head up.
  const Bytes longHead = B({0x29, 0x29, 0x80, 0x01, 0x00});  // L 256: more than follows it here
  struct Case {
    const char* name;
    Bytes data;
    BsjFraming framing;
    bool found;
    int head, l, consumed;
  };
  // When nothing is found, consumed is what can be dropped. Giving up a head drops just its two
  // bytes, so that a packet behind it is still found: "ab" plus a bad packet gives 4. Waiting
  // keeps the head: "ab" plus a cut packet gives 2. Without a head the last byte stays, since it
  // may be the first half of one. The cut datagram is accepted without a matching check byte: its
  // byte 18 is 0x00, while the bytes before it XOR to 0x41.
  const Case cases[] = {
      {"fewer than 11 bytes", good.substr(0, 10), BsjFraming::kStream, false, 0, 0, 0},
      {"no head: all but the last byte", Bytes(20, 'x'), BsjFraming::kStream, false, 0, 0, 19},
      {"a whole packet after garbage", "xyz" + good + "tail", BsjFraming::kStream, true, 3, 0x1A, 34},
      {"no end byte: the head goes", "ab" + badEnd, BsjFraming::kStream, false, 0, 0, 4},
      {"a stream waits for the rest at the head", "ab" + good.substr(0, 20), BsjFraming::kStream, false, 0, 0, 2},
      {"a stream waits for the length", Bytes(12, 'x') + "))", BsjFraming::kStream, false, 0, 0, 12},
      {"a datagram ends at its last 0x0D", good.substr(0, 19) + "\x0D", BsjFraming::kDatagram, true, 0, 15, 20},
      {"a cut datagram loses its head", good.substr(0, 20), BsjFraming::kDatagram, false, 0, 0, 2},
      {"L under 6 is no packet", B({0x29, 0x29, 0x80, 0x00, 0x05}) + Bytes(5, 'x') + "\x0D", BsjFraming::kStream,
       false, 0, 0, 2},
      {"L over the largest packet: the head goes", B({0x29, 0x29, 0x80, 0xFF, 0xFF}) + Bytes(20, 'x'),
       BsjFraming::kStream, false, 0, 0, 2},
      {"a wrong check byte in a stream: the head goes", "ab" + badCheck, BsjFraming::kStream, false, 0, 0, 4},
      {"a stream gives up the wait at a whole packet inside", longHead + good, BsjFraming::kStream, false, 0, 0, 2},
      {"a stream waits on a packet inside that is not whole", longHead + good.substr(0, 30), BsjFraming::kStream,
       false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting at -1 shows an output that was never written, as no case expects that value.
    SCOPED_TRACE(c.name);
    int head = -1, l = -1, consumed = -1;
    const bool found = BSJ_NetSearchOnePacket(reinterpret_cast<const BYTE*>(c.data.data()),
                                              static_cast<int>(c.data.size()), &head, &l, &consumed, c.framing);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(consumed, c.consumed);
    if (found) {
      EXPECT_EQ(head, c.head);
      EXPECT_EQ(l, c.l);
    }
  }
}

TEST(BsjCodec, PositionReading) {
  struct Case {
    const char* name;
    Fix fix;
    bool full;
    std::int32_t lat;
    DWORD status;
    int robbery;
  };
  Fix south;
  // The top bit of the first latitude byte marks the south; the digits stay the same.
  south.lat = B({0x82, 0x23, 0x03, 0x00});
  Fix unset;
  // Status byte 3 reports robbery by a clear bit 7. The last case uses these same values without
  // bytes 2 and 3 and expects no robbery, so absent bytes must not be read as zero.
  unset.s1 = 0x40;
  unset.s2 = 0x80;
  unset.s3 = 0x00;
  const Case cases[] = {
      // Single-precision steps: 22.505 degrees gives 22504999, not 22505000.
      {"north, status byte 3 0xE0", {}, true, 22504999, kAlways | 1u | 1u << 7 | 1u << 1, 0},
      {"south", south, true, -22504999, kAlways | 1u | 1u << 7 | 1u << 1, 0},
      {"status byte 3 0x00: over-speed, parking, robbery; ACC off", unset, true, 22504999,
       kAlways | 1u << 14 | 1u << 13, 1},
      {"no status bytes 2 and 3", unset, false, 22504999, kAlways, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes p = Packet(0x80, c.full ? Position(c.fix) : ShortPosition(c.fix));
    VehicleState s;
    int robbery = -1;
    BSJ_ReadState(reinterpret_cast<const BYTE*>(p.data()), c.full, &s, &robbery);
    EXPECT_EQ(s.latitude, c.lat);
    EXPECT_EQ(s.longitude, 114050000);
    EXPECT_EQ(s.speed(), 650u);
    EXPECT_EQ(s.course(), 270u);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(robbery, c.robbery);
    // The mileage 0x01E240 is 123456 and comes out divided by 1000 with the rest cut off; the
    // short form has none and gives 0.
    EXPECT_EQ(s.mileage, c.full ? 123 : 0);
    const SYSTEMTIME t = UnpackTime(s.dateTime);
    EXPECT_EQ(t.wYear, 2026);
    EXPECT_EQ(t.wMonth, 12);
    EXPECT_EQ(t.wDay, 15);
    EXPECT_EQ(t.wSecond, 30);
  }
}

class BsjTest : public TrackerTest {
 protected:
  // A TCP tracker logged in with the 31-byte login.
  int LoggedIn() {
    const int fd = Tcp();
    EXPECT_TRUE(SendAll(fd, Packet(0x80, ShortPosition() + B({0x00}))));
    EXPECT_TRUE(WaitCount(seen_.logins, 1));
    // Only connection 0 is looked at, so this has to be the first TCP connection a test opens.
    // Waiting for its device id matters because the login callback is counted before the
    // connection is fully logged in.
    EXPECT_TRUE(WaitFor([&] { return acceptor_.At(0).GetDeviceId() == kDevice; }));
    return fd;
  }
};

TEST_F(BsjTest, TcpLoginAndReports) {
  const int fd = Tcp();
  // This position comes before any login and must leave no trace, so the state count is still 0
  // once the login has been seen.
  ASSERT_TRUE(SendAll(fd, Packet(0x81, Position())));
  ASSERT_TRUE(SendAll(fd, Packet(0x80, ShortPosition() + B({0x00}))));
  ASSERT_TRUE(WaitCount(seen_.logins, 1));
  EXPECT_EQ(seen_.Count(seen_.states), 0u) << "the position before the login is dropped, the login's goes with it";

  const Login login = seen_.Copy(seen_.logins).at(0);
  // The login record is read by byte offset, not by member name, so a change in its layout fails
  // here.
  const auto* b = reinterpret_cast<const BYTE*>(&login.info);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), kDevice);
  for (int at : {128, 131, 132, 133}) EXPECT_EQ(b[at], 1) << at;
  EXPECT_EQ(b[129], 0);
  EXPECT_EQ(b[134], 10);
  EXPECT_EQ(b[135], 42);
  EXPECT_EQ(b[136], 0) << "no plate";
  EXPECT_EQ(login.state.latitude, 22504999);
  EXPECT_EQ(login.state.status, kAlways | 1u | 1u << 7) << "no status bytes 2 and 3 in 20 payload bytes";
  CDeviceLogin* record = Record(kDevice);
  ASSERT_NE(record, nullptr);
  // The terminal id is kept once the login callback has returned.
  EXPECT_TRUE(WaitFor([&] {
    return Bytes(reinterpret_cast<const char*>(record->GetBsjTerminalId().data()), 4) == kId;
  }));
  EXPECT_EQ(record->GetProtocolType(), ZORV_PROTOCOL_TYPE_BSJ);
  record->DelRef();

  // Three in one receive, the second with a wrong check byte, which is dropped; then one in two receives.
  Fix wrong;
  wrong.speed = B({0x09, 0x99});
  ASSERT_TRUE(SendAll(fd, Packet(0x80, Position()) + Packet(0x81, Position(wrong), kId, 0x00) + Packet(0x81, Position())));
  ASSERT_TRUE(WaitCount(seen_.states, 2));
  const Bytes split = Packet(0x80, Position());
  // Twelve bytes hold the length but end inside the time, so the parser must keep them until the
  // rest comes. The quiet wait before the second send keeps the two parts in separate receives.
  ASSERT_TRUE(SendAll(fd, split.substr(0, 12)));
  EXPECT_TRUE(Quiet(fd));
  ASSERT_TRUE(SendAll(fd, split.substr(12)));
  ASSERT_TRUE(WaitCount(seen_.states, 3));
  // 18 payload bytes are skipped; the supplementary report is historic.
  ASSERT_TRUE(SendAll(fd, Packet(0x80, ShortPosition().substr(0, 18)) + Packet(0x8E, ShortPosition())));
  ASSERT_TRUE(WaitCount(seen_.states, 4));
  const auto states = seen_.Copy(seen_.states);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[0].first, kDevice);
  EXPECT_EQ(states[0].second.mileage, 123);
  EXPECT_EQ(states[0].second.status, kAlways | 1u | 1u << 7 | 1u << 1);
  EXPECT_EQ(states[3].second.status, kAlways | 1u | 1u << 7 | 1u << 15);
  for (const auto& s : states) EXPECT_NE(s.second.speed(), 99990u) << "the packet with a wrong check byte";
  EXPECT_EQ(seen_.Count(seen_.alarms), 0u);

  // Robbery: status byte 3 bit 7 clear raises 2, set again 52.
  Fix robbed;
  robbed.s3 = 0x00;
  // The alarm follows the change, not the level: the earlier reports with bit 7 set raised
  // nothing, and 52 comes only after the 2.
  ASSERT_TRUE(SendAll(fd, Packet(0x80, Position(robbed)) + Packet(0x80, Position())));
  ASSERT_TRUE(WaitCount(seen_.alarms, 2));
  const auto alarms = seen_.Copy(seen_.alarms);
  EXPECT_EQ(alarms[0].record.alarmType, 2);
  EXPECT_EQ(alarms[1].record.alarmType, 52);
  ASSERT_TRUE(WaitCount(seen_.states, 6));  // each alarm comes before its report

  // A logged-in connection speaks for its own tracker only.
  const std::size_t before = seen_.Count(seen_.states);
  // The second packet is a marker. The stream is handled in order, so once it is reported the one
  // with the foreign id has already been dealt with.
  ASSERT_TRUE(SendAll(fd, Packet(0x80, Position(), B({0x01, 0x02, 0x03, 0x04})) + Packet(0x80, Position())));
  ASSERT_TRUE(WaitCount(seen_.states, before + 1));
  EXPECT_TRUE(Quiet(fd, 100));
  EXPECT_EQ(seen_.Count(seen_.states), before + 1);
  EXPECT_EQ(seen_.Copy(seen_.states).back().first, kDevice);
}

// A head with a damaged length: the whole packets behind it are reported as they arrive, and nothing is
// read from the damaged bytes.
TEST_F(BsjTest, DamagedLengthsHideNoLaterPackets) {
  const int fd = LoggedIn();
  Bytes nonsense = Position();  // month 13, day 29, hour 29
  // Month 13 gives away any reading of these bytes, as the last check wants month 12 throughout.
  // The two 0x29 bytes that follow look like a head inside the packet, at bytes 11 and 12, with a
  // length of 0x3002, so the parser also has to get past a false head.
  nonsense[1] = 0x13;
  nonsense[2] = 0x29;
  nonsense[3] = 0x29;
  const Bytes damagedBase = Packet(0x80, nonsense);  // 35 bytes, L 0x1E
  struct Case {
    const char* name;
    int l;
  };
  const Case cases[] = {
      {"0xFFFF", 0xFFFF},
      // Its end falls on the 0x0D of the second whole packet behind it.
      {"an end on a later packet's 0x0D", 3 * 35 - kBsjHeadSize},
      {"one byte over its own packet", 0x1E + 1},
  };
  int speed = 0;
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = damagedBase;
    damaged[3] = static_cast<char>(c.l >> 8);
    damaged[4] = static_cast<char>(c.l & 0xFF);
    ASSERT_TRUE(SendAll(fd, damaged));
    std::vector<DWORD> sent;
    for (int i = 0; i < 3; ++i) {
      Fix f;
      // The speed runs from 1 to 9 over the three cases, where BCD and plain binary agree, and it
      // tells the packets apart. A tenth packet would need real BCD.
      f.speed = B({0x00, ++speed});
      ASSERT_TRUE(SendAll(fd, Packet(0x81, Position(f))));
      sent.push_back(static_cast<DWORD>(speed) * 10);
    }
    reported += sent.size();
    ASSERT_TRUE(WaitCount(seen_.states, reported));
    const auto states = seen_.Copy(seen_.states);
    ASSERT_EQ(states.size(), reported);
    // The states pile up over the cases, so the last three belong to this one; they must come in
    // the order sent.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(states[reported - 3 + i].second.speed(), sent[i]);
  }
  EXPECT_TRUE(Quiet(fd, 100));
  for (const auto& s : seen_.Copy(seen_.states)) EXPECT_EQ(UnpackTime(s.second.dateTime).wMonth, 12);
}

TEST_F(BsjTest, AlarmPacketsAndRefusedLogin) {
  const int fd = LoggedIn();
  Fix f;
  f.s2 = 0x01;  // byte 31, bit 0: an alarm
  // Only the middle packet raises an alarm: the first has bit 0 of byte 31 clear, and the short
  // one ends before that byte.
  ASSERT_TRUE(SendAll(fd, Packet(0x82, Position()) + Packet(0x82, Position(f)) + Packet(0x82, ShortPosition())));
  ASSERT_TRUE(WaitCount(seen_.alarms, 1));
  EXPECT_TRUE(Quiet(fd));
  const auto alarms = seen_.Copy(seen_.alarms);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].deviceId, kDevice);
  EXPECT_EQ(alarms[0].record.alarmType, 2);
  EXPECT_EQ(alarms[0].record.state.latitude, 22504999);
  EXPECT_EQ(alarms[0].record.dateTime, alarms[0].record.state.dateTime);
  EXPECT_EQ(std::strlen(alarms[0].record.alarmKey), 32u);

  seen_.accept = 0;
  const int refused = Tcp();
  // The refused tracker needs a connection of its own, since the first one is already logged in. A
  // 0x80 packet with the long position asks for a login just as the short one does.
  ASSERT_TRUE(SendAll(refused, Packet(0x80, Position(), B({0x01, 0x02, 0x03, 0x04}))));
  EXPECT_TRUE(Closed(refused));
}

// A tracker deletes what is acknowledged: a datagram is acknowledged only when it is handled.
TEST_F(BsjTest, UdpAcknowledgesWhatItHandles) {
  const int device = UdpClient();
  const Bytes report = Packet(0x80, Position());
  // Builds the expected answer from the report itself: its check byte, its command and its first
  // payload byte at packet byte 9, which here is the year. The zero length byte is left out of the
  // XOR because it changes nothing.
  const auto ackOf = [](const Bytes& p) {
    const int check = static_cast<BYTE>(p[p.size() - 2]);
    const int x = 0x29 ^ 0x29 ^ 0x21 ^ 0x05 ^ check ^ static_cast<BYTE>(p[2]) ^ static_cast<BYTE>(p[9]);
    return B({0x29, 0x29, 0x21, 0x00, 0x05, check, static_cast<BYTE>(p[2]), static_cast<BYTE>(p[9]), x, 0x0D});
  };
  SendUdp(device, report);
  EXPECT_TRUE(Quiet(device)) << "not logged in: not acknowledged";
  EXPECT_EQ(seen_.Count(seen_.states), 0u) << "and ignored";
  EXPECT_EQ(serv_.GetLoginCount(), 0u) << "UDP logs nobody in";

  // UDP depends on this TCP login: the same tracker's datagrams are handled only after it.
  const int tcp = LoggedIn();
  (void)tcp;
  Fix f;
  f.speed = B({0x01, 0x20});
  const Bytes moving = Packet(0x81, Position(f));
  // From another host than the login's, as if not logged in: neither handled nor acknowledged.
  sockaddr_in away{};
  const int stranger = UdpDevice(&away, "127.0.0.2");
  ASSERT_GE(stranger, 0);
  fds_.push_back(stranger);
  SendUdp(stranger, moving);
  EXPECT_TRUE(Quiet(stranger));
  SendUdp(device, moving);
  EXPECT_EQ(ReadSome(device), ackOf(moving));
  ASSERT_TRUE(WaitCount(seen_.states, 1));
  EXPECT_TRUE(Quiet(device, 100));
  EXPECT_EQ(seen_.Count(seen_.states), 1u) << "the stranger's datagram reports nothing";
  EXPECT_EQ(seen_.Copy(seen_.states).at(0).second.speed(), 1200u);
  // A datagram cut short of its L ends at its last 0x0D.
  const Bytes cut = report.substr(0, 29) + "\x0D";
  SendUdp(device, cut);
  EXPECT_EQ(ReadSome(device).size(), 10u);
  ASSERT_TRUE(WaitCount(seen_.states, 2));
}

TEST_F(BsjTest, PicturesAnswersAndTransparentData) {
  const int fd = LoggedIn();
  CDeviceLogin* record = Record(kDevice);
  ASSERT_NE(record, nullptr);

  // Kind 4, slot 2 (byte 10 = 3), three packets of 5 bytes.
  const Bytes parts[] = {"AAAAA", "BBBBB", "CCCCC"};
  // Each payload starts with the packet's number from 1, the slot byte, the kind and the total;
  // the picture is handed on once, after the third.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendAll(fd, Packet(0x8D, B({i + 1, 3, 4, 3}) + parts[i])));
  ASSERT_TRUE(WaitCount(seen_.pictures, 1));
  const Picture picture = seen_.Copy(seen_.pictures).at(0);
  EXPECT_EQ(picture.deviceId, kDevice);
  EXPECT_EQ(picture.data, "AAAAABBBBBCCCCC");
  // Byte 1 is the slot, and bytes 2 to 4 repeat packet bytes 10 to 12: 3, 4 and 3.
  EXPECT_EQ(picture.head, B({3, 2, 3, 4, 3, 0, 1, 0}));

  // Another kind goes to the request waiting under "40".
  Waiting shot;
  ASSERT_TRUE(shot.Add(record, "40", 8, 1));
  ASSERT_TRUE(SendAll(fd, Packet(0x8D, B({1, 0, 5, 1}) + "JPEG")));
  ASSERT_TRUE(WaitFor([&] { return shot.calls.load() == 1; }));
  {
    // The callback fills these members from another thread, so they are read under the lock.
    std::lock_guard<std::mutex> lock(shot.m);
    EXPECT_EQ(shot.data, "JPEG");
    EXPECT_EQ(shot.extra, B({1, 0, 0, 5, 1, 0, 1, 0}));
  }
  shot.Done(record);

  // 0x85: the key is byte 33, signed; the waiting request gets no data.
  Waiting answer;
  ASSERT_TRUE(answer.Add(record, "-2", 0, 1));
  // The long position ends at byte 32, so the added 0xFE is byte 33; as a signed byte it is -2,
  // the key the request waits under.
  ASSERT_TRUE(SendAll(fd, Packet(0x85, Position() + B({0xFE}))));
  ASSERT_TRUE(WaitFor([&] { return answer.calls.load() == 1; }));
  answer.Done(record);

  // The first payload byte is not part of the text: only "hello" reaches the callback.
  ASSERT_TRUE(SendAll(fd, Packet(0x91, B({0x00}) + "hello")));
  ASSERT_TRUE(WaitCount(seen_.transparent, 1));
  const Transparent t = seen_.Copy(seen_.transparent).at(0);
  EXPECT_EQ(t.deviceId, kDevice);
  EXPECT_EQ(t.when, 0u);
  EXPECT_EQ(t.kind, 0);
  EXPECT_EQ(t.data, "hello");
  record->DelRef();
}

}  // namespace
