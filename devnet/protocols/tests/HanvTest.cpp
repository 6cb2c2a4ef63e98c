// HanV recorders over loopback: the three login sizes and their answers, heartbeats, positions on a
// hand-driven tick, alarm events from changed bits, answers to waiting requests, and totals that
// would stall the stream.
#include <gtest/gtest.h>

#include <string>

#include "TrackerFixture.h"
#include "protocols/SignParseHanV.h"

namespace {

using namespace tracker_test;
using tarnel_test::SendAll;
using tarnel_test::WaitFor;

// The lowest byte goes first, so 0x20001031 becomes 31 10 00 20.
Bytes Le32(DWORD v) { return B({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF),
                                 static_cast<int>(v >> 16 & 0xFF), static_cast<int>(v >> 24)}); }
Bytes Le16(int v) { return B({v & 0xFF, v >> 8 & 0xFF}); }

// The total in bytes 4 to 7 counts the 12-byte head as well: a payload of 2 bytes gives 14. The
// serial in bytes 10 and 11 stays 0 in what the tests send as a recorder; for an expected answer
// it is set to that answer's number.
Bytes Hv(DWORD command, const Bytes& payload, int serial = 0) {
  return Le32(command) + Le32(static_cast<DWORD>(payload.size() + 12)) + B({1, 0}) + Le16(serial) + payload;
}
// A login payload of 60, 48 or 28 bytes.
Bytes LoginPayload(const std::string& id, int size, DWORD network, DWORD model) {
  Bytes p(static_cast<std::size_t>(size), '\0');
  // Replacing exactly as many bytes as are put in keeps the payload at its size. The id has to end
  // before the network field, so it may take 12 bytes in the 60-byte form and 24 in the other two.
  p.replace(0, id.size(), id);
  const auto put = [&](std::size_t at, const Bytes& v) { p.replace(at, v.size(), v); };
  // The size alone tells the layouts apart. The 28-byte form has one byte each for network and
  // model, so a model such as 8000 cannot be expressed in it.
  if (size == 60) {
    put(12, Le32(network));
    put(40, Le32(model));
  } else if (size == 48) {
    put(24, Le32(network));
    put(28, Le32(model));
  } else {
    p[24] = static_cast<char>(network);
    p[25] = static_cast<char>(model);
  }
  return p;
}
// Two packets of 13 bytes back to back, commands 0x10002001 and 0x10002041, each with a total of
// 0x0D and one payload byte. Their serials are 0, so the login takes no number from the count that
// later answers start at 1.
const Bytes kLoginAnswer = B({0x01, 0x20, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3F,
                              0x41, 0x20, 0x00, 0x10, 0x0D, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01});
// A bare head: command 0x1001 and a total of 8, without the four bytes that hold the serial in
// longer packets.
const Bytes kHeartbeatAnswer = B({0x01, 0x10, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00});

// The position payload: 8 bytes, flags, a block (course 9000, speed 655, 114 deg 3 min 36", 22 deg
// 30 min 0.5", valid, east, north), a status byte.
Bytes PositionPayload(int flags, int blockFlags = 0x05, int status = 0x0E) {
  // Bit 0 of the flags announces the 17-byte block and bit 1 the status byte, so flags 3 give 8 +
  // 1 + 17 + 1 = 27 bytes. Seconds are in units of 1e-7: 360000000 is 36 s and 5000000 is half a
  // second.
  Bytes p(8, '\0');
  p += static_cast<char>(flags);
  if ((flags & 1) != 0)
    p += Le16(9000) + Le16(655) + B({114, 3, 22, 30}) + Le32(360000000) + Le32(5000000) + B({blockFlags});
  if ((flags & 2) != 0) p += static_cast<char>(status);
  return p;
}
// Seven bytes, of which three carry the low 24 bits of the other alarms. Bit 3 and bit 18 together
// are sent as 08 00 04.
Bytes AlarmPayload(int input, int motion, int video, DWORD other) {
  return B({input, motion, video, static_cast<int>(other & 0xFF), static_cast<int>(other >> 8 & 0xFF),
            static_cast<int>(other >> 16 & 0xFF), 0});
}

class HanvTest : public TrackerTest {
 protected:
  // Reads the whole login answer, so the next read on the returned connection starts at the answer
  // the test is about. The checks are EXPECT because ASSERT returns nothing and does not compile
  // in a function that returns a value.
  int LoggedIn(const std::string& id = "HV001") {
    const int fd = Tcp();
    EXPECT_TRUE(SendAll(fd, Hv(kHanvLogin, LoginPayload(id, 60, 1, 0))));
    EXPECT_EQ(ReadExactly(fd, 26), kLoginAnswer);
    return fd;
  }
  // The events raised so far, "type/sub-value/begin type".
  std::vector<std::string> Events() {
    // As texts, a whole run of events can be compared in one check, and a failure prints them
    // readably.
    std::vector<std::string> out;
    for (const Alarm& a : seen_.Copy(seen_.alarms))
      out.push_back(std::to_string(a.record.alarmType) + "/" + std::to_string(a.record.subValue) + "/" +
                    std::to_string(a.record.beginType));
    return out;
  }
};

TEST_F(HanvTest, LoginSizesAndAnswers) {
  struct Case {
    const char* name;
    int size;
    DWORD network, model;
    // The low five bits hold the channel count and the bits from 5 up the kind: 12 channels of
    // kind 1 are 12 + 32 = 44, and 1 channel of kind 2 is 65.
    int channels;  // byte 135
    // Networks 1, 2 and 3 are expected as 0, 1 and 2, while 7 comes through unchanged.
    int netType;
    const char* loginName;
  };
  const Case cases[] = {
      {"60 bytes, network 2: wifi", 60, 2, 5, 1 | 1 << 5, 1, "wifi"},
      {"48 bytes, model 8000: 12 channels, kind 1", 48, 3, 8000, 12 | 1 << 5, 2, ""},
      {"28 bytes, model 2: 1 channel, kind 2", 28, 1, 2, 1 | 2 << 5, 0, ""},
      {"60 bytes, model 8000 counts only at 48", 60, 7, 8000, 1 | 1 << 5, 7, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "HV" + std::to_string(n);
    const int fd = Tcp();
    ASSERT_TRUE(SendAll(fd, Hv(kHanvLogin, LoginPayload(id, c.size, c.network, c.model))));
    EXPECT_EQ(ReadExactly(fd, 26), kLoginAnswer);
    // The login is recorded on the receiving side, so the test waits for it before looking at it.
    // The increment also gives the next row a new id and leaves n at 4 after the table.
    ASSERT_TRUE(WaitCount(seen_.logins, static_cast<std::size_t>(++n)));
    const Login login = seen_.Copy(seen_.logins).back();
    // The record is checked by byte offset, which pins its layout in memory: moving a field fails
    // here even if its value is still right. The id is expected twice, at 96 and 136.
    const auto* b = reinterpret_cast<const BYTE*>(&login.info);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 96)), id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 136)), id);
    for (int at : {128, 131, 132}) EXPECT_EQ(b[at], 1) << at;
    EXPECT_EQ(b[133], 4);
    EXPECT_EQ(b[134], 4);
    EXPECT_EQ(b[135], c.channels);
    EXPECT_EQ(login.netType, c.netType);
    EXPECT_EQ(login.name, c.loginName);
    EXPECT_EQ(static_cast<int>(login.state.netType()), c.netType);
    EXPECT_NE(login.state.dateTime, 0u);
  }
  // Another size closes, and so does a refused login.
  const int odd = Tcp();
  // The extra byte goes in before Hv counts, so the total of 41 matches what is sent and the
  // payload size of 29 is the one thing wrong.
  ASSERT_TRUE(SendAll(odd, Hv(kHanvLogin, LoginPayload("HVX", 28, 1, 0) + "x")));
  EXPECT_TRUE(Closed(odd));
  // This holds for the logins that follow until it is set back to 1, so it must come after the
  // table.
  seen_.accept = 0;
  const int refused = Tcp();
  ASSERT_TRUE(SendAll(refused, Hv(kHanvLogin, LoginPayload("HVR", 28, 1, 0))));
  EXPECT_TRUE(Closed(refused));
  // A 28-byte payload without a NUL: the id ends with the payload, not in the packet sent behind it.
  seen_.accept = 1;
  // The id fills bytes 0 to 23, and network 1 and model 2 are non-zero too. Once the last two
  // bytes are overwritten below, none of the 28 is a NUL, and all 28 are expected as the id,
  // network and model bytes included.
  Bytes full = LoginPayload(std::string(24, 'Z'), 28, 1, 2);
  full.replace(26, 2, "YY");
  const int unended = Tcp();
  ASSERT_TRUE(SendAll(unended, Hv(kHanvLogin, full) + Hv(kHanvIgnored, {})));
  EXPECT_EQ(ReadExactly(unended, 26), kLoginAnswer);
  ASSERT_TRUE(WaitCount(seen_.logins, static_cast<std::size_t>(n + 1)));
  const Login last = seen_.Copy(seen_.logins).back();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&last.info) + 96), full);
}

TEST_F(HanvTest, HeartbeatsAndTotalsThatWouldStall) {
  const int fd = LoggedIn();
  // A bare 8-byte head and a 12-byte one.
  ASSERT_TRUE(SendAll(fd, Le32(kHanvHeartbeat) + Le32(8) + Hv(kHanvHeartbeat, {})));
  EXPECT_EQ(ReadExactly(fd, 16), kHeartbeatAnswer + kHeartbeatAnswer);
  // A position of total 11 has no payload: skipped.
  ASSERT_TRUE(SendAll(fd, Le32(kHanvPosition) + Le32(11) + B({1, 0, 0}) + Hv(kHanvHeartbeat, {})));
  // This answer shows that the reader moved on by exactly 11 bytes. Packets are taken in order, so
  // the position has been dealt with by now and the count of states below is final.
  EXPECT_EQ(ReadExactly(fd, 8), kHeartbeatAnswer);
  EXPECT_EQ(seen_.Count(seen_.states), 0u);

  // 0 and 7 are smaller than the 8-byte head, and 65537 is one more than 64 KiB. Waiting for such
  // a total would leave the connection open, so closing is what is checked; the login before it
  // shows that the connection worked.
  for (DWORD total : {0u, 7u, 65537u}) {
    SCOPED_TRACE(total);
    const int c = Tcp();
    ASSERT_TRUE(SendAll(c, Hv(kHanvLogin, LoginPayload("HVT" + std::to_string(total), 28, 1, 0))));
    EXPECT_EQ(ReadExactly(c, 26), kLoginAnswer);
    ASSERT_TRUE(SendAll(c, Le32(kHanvHeartbeat) + Le32(total) + Bytes(8, '\0')));
    EXPECT_TRUE(Closed(c));
  }
}

// A head with a damaged total: the whole packets behind it are answered as they arrive, and the
// damaged one is not (its answer's id would be read from its bytes).
TEST_F(HanvTest, DamagedTotalsHideNoLaterPackets) {
  const int fd = LoggedIn();
  // Far from the ids of the good packets, which run from 1 to 10, so an answer to the damaged one
  // could not pass for one of theirs.
  constexpr DWORD kDamagedId = 999;
  constexpr DWORD kOwn = 20;  // an answer of 8 bytes
  struct Case {
    const char* name;
    DWORD total;
  };
  // The damaged packet is 20 bytes long, as are those behind it. A total of 60 ends exactly where
  // the second good packet ends, and 21 ends one byte into the first.
  const Case cases[] = {
      {"0xFFFF", 0xFFFF},
      {"an end on a later packet's end", 3 * kOwn},
      {"one byte over its own packet", kOwn + 1},
  };
  // Both counters run on through the table because all rows share one connection, and the answers
  // are numbered per connection.
  int serial = 0;
  DWORD id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = Hv(kHanvAnswer, Le32(kDamagedId) + "data");
    damaged.replace(4, 4, Le32(c.total));
    Bytes packets;
    Bytes acks;
    for (int i = 0; i < 3; ++i) {
      packets += Hv(kHanvAnswer, Le32(++id) + "data");
      acks += Hv(kHanvAnswerUnknown, Le32(id), ++serial);
    }
    // Sent apart from the good packets, so the damaged head may be read before there is anything
    // behind it to judge it by.
    ASSERT_TRUE(SendAll(fd, damaged));
    ASSERT_TRUE(SendAll(fd, packets));
    // Serials are compared as well, so an answer too many or too few shows up even when the ids
    // look right.
    EXPECT_EQ(ReadExactly(fd, acks.size()), acks);
  }
  EXPECT_TRUE(Quiet(fd));
  // A packet split across receives is still taken whole.
  const Bytes split = Hv(kHanvAnswer, Le32(++id) + Bytes(300, 'x'));
  // 100 of 316 bytes: the head and the id are already there, but no answer may come before the
  // rest.
  ASSERT_TRUE(SendAll(fd, split.substr(0, 100)));
  EXPECT_TRUE(Quiet(fd));
  ASSERT_TRUE(SendAll(fd, split.substr(100)));
  EXPECT_EQ(ReadExactly(fd, 16), Hv(kHanvAnswerUnknown, Le32(id), ++serial));
}

TEST_F(HanvTest, PositionsAtMostEveryFiveSeconds) {
  const int fd = LoggedIn();
  ASSERT_TRUE(SendAll(fd, Hv(kHanvPosition, PositionPayload(3))));
  ASSERT_TRUE(WaitCount(seen_.states, 1));
  const auto first = seen_.Copy(seen_.states).at(0);
  EXPECT_EQ(first.first, "HV001");
  const VehicleState& s = first.second;
  EXPECT_EQ(s.status, 1u | 1u << 1 | 1u << 2 | 1u << 3 | 1u << 4 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 11);
  EXPECT_EQ(s.longitude, 114060000);  // 114 + 3/60 + 36/3600
  EXPECT_EQ(s.latitude, 22500138);    // 22 + 30/60 + 0.5/3600, truncated
  // Course is sent in hundredths and speed in tenths, and the fraction is cut off: 655 gives 65,
  // where rounding would give 66.
  EXPECT_EQ(s.speed(), 65u);
  EXPECT_EQ(s.course(), 90u);
  EXPECT_EQ(s.netType(), 0u);

  // 1000 ms later: only the last state; west and south, no status byte.
  tick_.Advance(1000);
  ASSERT_TRUE(SendAll(fd, Hv(kHanvPosition, PositionPayload(1, 0x03))));
  // Record hands out a counted reference, given back with DelRef at the end of the test.
  CDeviceLogin* record = Record("HV001");
  ASSERT_NE(record, nullptr);
  // Waiting for the stored state first proves the position was handled; the unchanged count below
  // then means it was held back, not merely late.
  EXPECT_TRUE(WaitFor([&] { return record->GetLastState().longitude == -114060000; }));
  EXPECT_EQ(record->GetLastState().latitude, -22500138);
  EXPECT_EQ(seen_.Count(seen_.states), 1u);
  // Shorter than its flags announce: skipped.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvPosition, PositionPayload(3).substr(0, 26))));
  // Now 5000 ms after the first report but 4000 after the last good position. The interval
  // therefore runs from the last report, and exactly five seconds is enough.
  tick_.Advance(4000);
  ASSERT_TRUE(SendAll(fd, Hv(kHanvPosition, PositionPayload(2, 0, 0x00))));
  ASSERT_TRUE(WaitCount(seen_.states, 2));
  const VehicleState later = seen_.Copy(seen_.states).at(1).second;
  EXPECT_EQ(later.status, 1u << 1 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 11) << "no block: not positioned";
  // Zero, not the -114060000 stored before: a position without a block does not inherit the last
  // place.
  EXPECT_EQ(later.longitude, 0);
  record->DelRef();
}

TEST_F(HanvTest, AlarmEventsFromChangedBits) {
  const int fd = LoggedIn();
  // Motion 0x05 sets bits 0 and 2; the sub-value is the bit's mask, so 1 and 4.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAlarm, AlarmPayload(0, 0x05, 0, 0))));
  ASSERT_TRUE(WaitCount(seen_.alarms, 2));
  EXPECT_EQ(Events(), (std::vector<std::string>{"65/1/15", "65/4/15"})) << "from the zeroes of the start";
  // Bit 0 goes off and bit 2 stays. One event comes, with the begin type 15 now as its type; the
  // unchanged bit raises nothing.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAlarm, AlarmPayload(0, 0x04, 0, 0))));
  ASSERT_TRUE(WaitCount(seen_.alarms, 3));
  EXPECT_EQ(Events().back(), "15/1/15");
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAlarm, AlarmPayload(0, 0x05, 0, 0))));
  ASSERT_TRUE(WaitCount(seen_.alarms, 4));
  EXPECT_EQ(Events().back(), "65/1/15");

  // Input bit 0 only; video loss by bit; the other alarms' rows. Bit 18 of the others also marks the
  // next position as over-speed.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAlarm, AlarmPayload(0xFF, 0x05, 0x80, 1u << 3 | 1u << 18))));
  // Four new events: one for the input byte although all its bits are set, one for video bit 7
  // with sub-value 128, and two for the other alarms. Motion is unchanged and adds none.
  ASSERT_TRUE(WaitCount(seen_.alarms, 8));
  const std::vector<std::string> events = Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
            (std::vector<std::string>{"69/0/19", "54/128/4", "60/1/10", "64/0/14"}));
  // Five of the seven bytes, cutting off the one that holds bit 18; the over-speed mark on the
  // next position comes from the full payload before.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAlarm, AlarmPayload(0xFF, 0x05, 0x80, 1u << 3 | 1u << 18).substr(0, 5))));
  ASSERT_TRUE(SendAll(fd, Hv(kHanvPosition, PositionPayload(0))));
  ASSERT_TRUE(WaitCount(seen_.states, 1));
  EXPECT_NE(seen_.Copy(seen_.states).at(0).second.status & 1u << 14, 0u);
  EXPECT_EQ(seen_.Count(seen_.alarms), 8u) << "a short alarm payload is skipped";
  const Alarm a = seen_.Copy(seen_.alarms).at(0);
  EXPECT_EQ(a.deviceId, "HV001");
  EXPECT_EQ(std::strlen(a.record.alarmKey), 32u);
  EXPECT_NE(a.record.dateTime, 0u);
}

TEST_F(HanvTest, AnswersToWaitingRequests) {
  const int fd = LoggedIn();
  CDeviceLogin* record = Record("HV001");
  ASSERT_NE(record, nullptr);
  // Takes the serial before the payload, in the order the expected answers are written below.
  const auto ack = [](DWORD command, int serial, const Bytes& payload) { return Hv(command, payload, serial); };
  struct Case {
    const char* name;
    DWORD command;
    bool waiting;
    int result;
    // The command that the waiting request is told. An answer 0x20002001 is passed on as
    // 0x20001032.
    DWORD replyHead;
    DWORD answer;  // 0: none
  };
  const Case cases[] = {
      {"0x20001031, nobody waits", kHanvAnswer, false, 0, 0, kHanvAnswerUnknown},
      {"0x20001031, taken", kHanvAnswer, true, 0, kHanvAnswer, kHanvAnswerTaken},
      {"0x20001031, not taken: no answer", kHanvAnswer, true, 1, kHanvAnswer, 0},
      {"0x20001032, nobody waits", kHanvAnswer2, false, 0, 0, kHanvAnswerUnknown},
      {"0x20001032, taken", kHanvAnswer2, true, 0, kHanvAnswer2, kHanvAnswerTaken},
      {"0x20001032, not taken", kHanvAnswer2, true, 1, kHanvAnswer2, kHanvAnswerUnknown},
      {"0x20002001, nobody waits", kHanvAnswer3, false, 0, 0, kHanvAnswerUnknown},
      {"0x20002001, taken", kHanvAnswer3, true, 0, kHanvAnswer2, kHanvAnswerTaken},
      {"0x20002001, not taken", kHanvAnswer3, true, 1, kHanvAnswer2, kHanvAnswerUnknown},
  };
  // Advanced only when an answer is expected; the silent row must not use up a number.
  int serial = 0;
  DWORD id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    Waiting w;
    if (c.waiting) {
      // The request is filed under the id as decimal text, while the packet carries it as four
      // bytes: "1001" against E9 03 00 00. The 4242 given here returns in the answer when the
      // reply is taken.
      ASSERT_TRUE(w.Add(record, std::to_string(id), 4, c.result, 4242));
    }
    const Bytes payload = Le32(id) + "data";
    ASSERT_TRUE(SendAll(fd, Hv(c.command, payload)));
    if (c.answer == kHanvAnswerTaken)
      EXPECT_EQ(ReadExactly(fd, 20), ack(c.answer, ++serial, Le32(id) + Le32(4242)));
    else if (c.answer == kHanvAnswerUnknown)
      EXPECT_EQ(ReadExactly(fd, 16), ack(c.answer, ++serial, Le32(id)));
    else
      EXPECT_TRUE(Quiet(fd));
    if (c.waiting) {
      // The row without an answer gives nothing else to wait for. The lock is needed because the
      // reply is stored from another thread.
      ASSERT_TRUE(WaitFor([&] { return w.calls.load() == 1; }));
      std::lock_guard<std::mutex> lock(w.m);
      EXPECT_EQ(w.data, payload);
      EXPECT_EQ(w.extra, Le32(c.replyHead));
    }
    // Outside the block above, so the lock on w.m is released before the request is withdrawn.
    if (c.waiting) w.Done(record);
  }
  // Under 4 bytes: skipped.
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAnswer, B({1, 2, 3}))));
  EXPECT_TRUE(Quiet(fd));
  record->DelRef();
}

TEST(HanvCodec, Heads) {
  BYTE head[8];
  // The length passed in is the payload's; the head stores 20 + 8 = 28.
  HANV_MakeMediaHead(head, kHanvMediaFirst, 20);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(head), 8), Le32(kHanvMediaFirst) + Le32(28));
  const Bytes media = Bytes(reinterpret_cast<char*>(head), 8) + Bytes(20, 'm');
  EXPECT_TRUE(HANV_IsMediaHead(reinterpret_cast<const BYTE*>(media.data()), 28));
  EXPECT_FALSE(HANV_IsMediaHead(reinterpret_cast<const BYTE*>(media.data()), 27)) << "not whole";
  const Bytes login = Hv(kHanvLogin, LoginPayload("x", 28, 1, 1));
  // A login of 28 bytes is 12 + 28 = 40 in all; one byte less and it is not accepted as a head.
  EXPECT_TRUE(HANV_IsSignalHead(reinterpret_cast<const BYTE*>(login.data()), 40));
  EXPECT_FALSE(HANV_IsSignalHead(reinterpret_cast<const BYTE*>(login.data()), 39));
  EXPECT_FALSE(HANV_IsSignalHead(reinterpret_cast<const BYTE*>(media.data()), 28));
  BYTE built[16];
  EXPECT_EQ(HANV_BuildPacket(built, sizeof built, kHanvHeartbeat, 0x0102, reinterpret_cast<const BYTE*>("ab"), 2), 14);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(built), 14), Hv(kHanvHeartbeat, "ab", 0x0102));
  // The packet needs 14 bytes, so a capacity of 13 gives 0 and not a cut packet.
  EXPECT_EQ(HANV_BuildPacket(built, 13, kHanvHeartbeat, 0, reinterpret_cast<const BYTE*>("ab"), 2), 0);
}

}  // namespace
