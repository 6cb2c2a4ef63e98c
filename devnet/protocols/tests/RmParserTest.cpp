// The RM frame codec, and the RM parser on signalling connections of the real pool over loopback.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "SignParserKit.h"
#include "protocols/RmCodec.h"
#include "protocols/SignParseRM.h"
#include "service/ResponseBase.h"

namespace {

using tarnel_test::SendAll;

// The length counts what follows the 8-byte head, commas and '#' included. %04d is a minimum
// width, so a body over 9999 bytes would get a fifth digit and shift the fields.
std::string Frame(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& f : fields) body += ',' + f;
  body += '#';
  char head[16];
  std::snprintf(head, sizeof head, "99dc%04d", static_cast<int>(body.size()));
  return head + body;
}

// A report: the head fields, then the state fields 4-13.
std::vector<std::string> Report(const std::string& id, const std::string& kind, const std::string& time,
                                const std::string& status13 = "0000C00A 8000") {
  // Coordinates are degrees followed by two digits of minutes before the '.': 11330.5000 is 113 +
  // 30.5 / 60 = 113.508333 degrees, and 2240.5000 is 22.675. The state checks below rest on these
  // values.
  return {id,   "tx", kind, time, "A", "11330.5000", "2240.5000", "60.57", "90", "0000000000000000", "",
          "21.5", "-3.25", status13};
}
// An alarm: a report padded to field 35 (the device's alarm code), then the values from 37 on and
// one more field, as the '#' stays in the last one.
std::vector<std::string> AlarmFrame(const std::string& id, int number, const std::string& code,
                                    const std::vector<std::string>& values, const std::string& time = "250131 235959") {
  std::vector<std::string> f = Report(id, "V" + std::to_string(number), time);
  // Resizing fills fields 14 to 34 with empty texts, so the code lands on 35 and the values on 37.
  // One value gives 39 fields in all, which the rows on alarm values count on.
  f.resize(35);
  f.push_back(code);
  f.push_back("");
  f.insert(f.end(), values.begin(), values.end());
  f.push_back("end");
  return f;
}

// Leaves the '#' out of the last field, unlike the parser's own split. A text under 10 characters,
// such as an empty read, gives an empty list, so callers check the size or use at().
std::vector<std::string> Split(const std::string& frame) {
  NetFieldList fields;
  std::vector<std::string> out;
  if (frame.size() < 10) return out;
  NetSplitFields(frame.c_str(), RM_FIELDS_POS, static_cast<int>(frame.size()) - 1, &fields);
  for (std::size_t i = 0; i < fields.size(); ++i) out.push_back(NetGetField(frame.c_str(), fields, static_cast<int>(i)));
  return out;
}

TEST(RmCodec, FramesSearchesAndFields) {
  const std::string frame = "99dc0024,d1,x,V20,250131 235959#";
  ASSERT_EQ(frame.size(), 32u);
  const auto* bytes = reinterpret_cast<const BYTE*>(frame.data());
  // The end that the RM search gives is one past the '#', 8 + 24 = 32, where the qvt search gives
  // the offset of the '#' itself.
  EXPECT_EQ(RM_GetPackLength(bytes, 32), 24);
  EXPECT_EQ(RM_FindPackEnd(bytes, 32, 0), 32);
  EXPECT_EQ(RM_FindPackEnd(bytes, 31, 0), -1) << "one byte short";
  const std::string two = "xx90dc" + frame;
  int position = 0;
  int end = 0;
  ASSERT_TRUE(RM_SearchOnePack(reinterpret_cast<const BYTE*>(two.data()), static_cast<int>(two.size()), 0, &position,
                               &end));
  EXPECT_EQ(position, 6) << "the heartbeat marker is no frame";
  // The frame starts after the 6 bytes of "xx90dc", so its end is 6 + 32.
  EXPECT_EQ(end, 38);
  EXPECT_EQ(RM_SearchHead(reinterpret_cast<const BYTE*>(two.data()), 5, 0), -1) << "marker not wholly inside";

  NetFieldList fields;
  std::string id;
  char letter = 0;
  int number = 0;
  ASSERT_TRUE(RM_ParsePackHead(frame.c_str(), RM_FIELDS_POS, 32, &fields, &id, &letter, &number));
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(id, "d1");
  EXPECT_EQ(letter, 'V');
  EXPECT_EQ(number, 20);
  EXPECT_EQ(NetGetField(frame.c_str(), fields, 3), "250131 235959#");
  // The first 17 bytes stop after "V20". That leaves three fields without the time, too few for a
  // head.
  EXPECT_FALSE(RM_ParsePackHead(frame.c_str(), RM_FIELDS_POS, 17, &fields, &id, &letter, &number));

  SYSTEMTIME t{};
  t.wYear = 2025;
  t.wMonth = 1;
  t.wDay = 31;
  t.wHour = 23;
  t.wMinute = 59;
  t.wSecond = 59;
  BYTE out[64];
  // The payload brings its own leading comma. The length is 25: the 24 bytes from the first comma
  // to the '#', as without a payload, would be 23, and ",1" adds 2.
  const int n = RM_BuildCommand(out, sizeof out, 5, "d1", "x", reinterpret_cast<const BYTE*>(",1"), 2, t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)),
            "99dc0025,d1,x,C5,250131 235959,1#");
  EXPECT_EQ(RM_BuildCommand(out, 20, 5, "d1", "x", nullptr, 0, t), 0) << "capacity";

  // The reply keeps the request's id, text, kind and time around "C0" and the local time.
  const int r = RM_BuildResponse(frame.c_str(), fields, out, sizeof out, 0, reinterpret_cast<const BYTE*>("1,"), 2);
  const std::vector<std::string> reply = Split(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(r)));
  ASSERT_EQ(reply.size(), 9u) << "the payload's comma ends an empty field";
  EXPECT_EQ(reply[0], "d1");
  EXPECT_EQ(reply[2], "C0");
  EXPECT_EQ(reply[3].size(), 13u);
  EXPECT_EQ(reply[4], "V20");
  EXPECT_EQ(reply[6], "0");
  EXPECT_EQ(reply[7], "1");
  // All bytes after the 8-byte head are counted, so the length follows from the size returned.
  EXPECT_EQ(RM_GetPackLength(out, r), r - 8);
}

TEST(RmCodec, StateFields) {
  // The text starts with a comma and is split from offset 1, so "0500" is field 0.
  const std::string text = ",0500,05,11330.5000,2240.5000,1130";
  NetFieldList f;
  NetSplitFields(text.c_str(), 1, static_cast<int>(text.size()), &f);
  // The last argument swaps the two bytes: "0500" is 0x0005 read low byte first and 0x0500 as
  // written.
  EXPECT_EQ(RM_GetHexWord(text.c_str(), f, 0, 1), 0x0005);
  EXPECT_EQ(RM_GetHexWord(text.c_str(), f, 0, 0), 0x0500);
  EXPECT_EQ(RM_GetHexWord(text.c_str(), f, 1, 0), 0) << "not four characters";
  EXPECT_EQ(static_cast<int>(RM_ParseCoord(text.c_str(), f, 2) * 1000000), 113508333);
  EXPECT_EQ(RM_ParseCoord(text.c_str(), f, 4), 0) << "no '.'";

  // The second group of four hex digits decides first: bit 15 clear gives level 6, even with bit
  // 14 clear too, and then bit 14 clear gives 0. With both set, the level comes from the low bits,
  // their sign and the first group. Bit 15 of the group after the blank is the ignition. "00008"
  // reads as 0000 8000, so it gives 0.
  struct Row {
    const char* field13;
    int level;
    bool ignition;
  } rows[] = {
      {"0000C00A 8000", 3, true},  // a = 10
      {"00008000 0000", 0, false},  // bit 14 clear
      {"80000000 0000", 6, false},  // bit 15 clear
      {"0000C063 8000", 1, true},  // a = 99
      {"0000C001 0000", 2, false},
      {"0000C018 0000", 4, false},
      {"0000C019 0000", 5, false},
      {"FFFFC00A 0000", 1, false},  // negative w
      {"0000E00A 0000", 5, false},  // a negated by bit 13
      {"00008", 0, false},          // short: the missing characters read '0'
  };
  for (const Row& row : rows) {
    const std::vector<std::string> fields = Report("d", "V20", "250131 235959", row.field13);
    std::string line;
    for (const std::string& s : fields) line += ',' + s;
    NetFieldList list;
    NetSplitFields(line.c_str(), 1, static_cast<int>(line.size()), &list);
    VehicleState s;
    ASSERT_EQ(RM_ParseVehicleState(line.c_str(), list, &s), 1);
    // The level is in status bits 10 to 12 and the ignition in bit 1.
    EXPECT_EQ((s.status >> 10) & 7u, static_cast<DWORD>(row.level)) << row.field13;
    EXPECT_EQ((s.status >> 1) & 1u, row.ignition ? 1u : 0u) << row.field13;
    EXPECT_EQ(s.longitude, 113508333);
    EXPECT_EQ(s.latitude, 22675000);
    EXPECT_EQ(s.speed(), 605u);
    EXPECT_EQ(s.course(), 90u);
    // RM temperatures are kept in hundredths: 21.5 gives 2150. The Rxv parser keeps tenths in the
    // same member.
    EXPECT_EQ(s.temperature[0], 2150);
    EXPECT_EQ(s.temperature[1], -325);
    // The mask also covers bits 5 and 14, which must be clear: 0x41A1 & status leaves 0x181, bits
    // 0, 7 and 8.
    EXPECT_EQ(s.status & 0x41A1u, 0x181u) << "valid, bits 7 and 8 from a status byte of 0";
  }
}

class RmParserTest : public SignParserKit {
 protected:
  // Logs `id` in over a new connection and reads the reply.
  int LoggedIn(const std::string& id) {
    // The reply is read here, so a test that goes on with this connection sees just the answers to
    // its own frames. The checks are EXPECT because ASSERT needs a function returning void.
    const int fd = Tcp();
    EXPECT_TRUE(SendAll(fd, Frame(Report(id, "V1", "250131 120000"))));
    const std::vector<std::string> reply = Split(ReadUntil(fd, "#"));
    EXPECT_EQ(reply.size(), 9u);
    if (reply.size() == 9) {
      EXPECT_EQ(reply[4], "V1");
      EXPECT_EQ(reply[7], "1");
    }
    return fd;
  }
  // The caller holds a reference to the record and gives it back with DelRef.
  CDeviceLogin* Record(const std::string& id) { return serv_.FindDeviceLogin(id); }
};

TEST_F(RmParserTest, LoginAndReports) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Frame(Report("rm1", "V20", "250131 120000"))));
  EXPECT_EQ(ReadAvailable(fd), "") << "before the login nothing is answered";
  ASSERT_TRUE(SendAll(fd, Frame(Report("rm1", "V1", "250131 120000"))));
  EXPECT_FALSE(Split(ReadUntil(fd, "#")).empty());
  ASSERT_EQ(Logins().size(), 1u);
  const DevLoginInfo login = Logins()[0];
  // The login data is read by byte offset, so a change in the layout of the struct fails here even
  // if its member names still compile.
  const auto* b = reinterpret_cast<const BYTE*>(&login);
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), "rm1");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 136), "rm1");
  EXPECT_EQ(b[128], 1);
  EXPECT_EQ(b[129], 0);
  EXPECT_EQ(b[130], 0);
  EXPECT_EQ(b[131], 1);
  EXPECT_EQ(b[132], 1);
  EXPECT_EQ(b[133], 4);
  EXPECT_EQ(b[134], 7);
  EXPECT_EQ(b[135], 0x26);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[64], 0);
  EXPECT_TRUE(States().empty()) << "the login reports no state";

  // 20 is answered, 30 is not; both are reported and kept as the last state.
  ASSERT_TRUE(SendAll(fd, Frame(Report("rm1", "V20", "250131 120005"))));
  const std::vector<std::string> reply = Split(ReadUntil(fd, "#"));
  // Eight fields, one fewer than the login's reply, as this answer carries no payload and its
  // field 7 is empty.
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[4], "V20");
  EXPECT_EQ(reply[7], "");
  ASSERT_TRUE(SendAll(fd, Frame(Report("rm1", "V30", "250131 115959"))));
  // The states are awaited first, so the empty read after this comes when the unanswered report
  // has been handled.
  ASSERT_TRUE(WaitStates(2));
  EXPECT_EQ(ReadAvailable(fd), "");
  const std::vector<State> states = States();
  EXPECT_EQ(states[0].deviceId, "rm1");
  EXPECT_EQ(states[0].state.longitude, 113508333);
  EXPECT_EQ(states[0].state.status & 0x8000u, 0u);
  EXPECT_EQ(states[1].state.status & 0x8000u, 0x8000u) << "older than the login's state: historic";
  CDeviceLogin* record = Record("rm1");
  ASSERT_NE(record, nullptr);
  // The last state is the one received last, not the one with the latest time: the older report
  // has replaced the one of 12:00:05.
  EXPECT_EQ(record->GetLastState().dateTime, states[1].state.dateTime);
  record->DelRef();

  // Another device's frame on this connection is dropped.
  ASSERT_TRUE(SendAll(fd, Frame(Report("other", "V20", "250131 120011"))));
  EXPECT_EQ(ReadAvailable(fd), "");
  EXPECT_EQ(States().size(), 2u);
}

TEST_F(RmParserTest, ReplyTo600CarriesField19) {
  const int fd = LoggedIn("rm6");
  std::vector<std::string> f = Report("rm6", "V600", "250131 120010");
  // Padding to 19 fields puts "42x" at field 19. The number stops at the 'x', so the reply carries
  // 42.
  f.resize(19);
  f.push_back("42x");
  ASSERT_TRUE(SendAll(fd, Frame(f)));
  const std::string reply = ReadUntil(fd, "#");
  EXPECT_NE(reply.find(",0,1,0,42,0,0,,#"), std::string::npos) << reply;
}

TEST_F(RmParserTest, HeartbeatsAndGarbage) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, "90dc"));
  EXPECT_EQ(ReadAvailable(fd), "") << "no login yet: not answered";
  ::close(fd);
  // The socket is closed by hand, so it is taken off the list. Its number may be given out again
  // for the next connection.
  fds_.pop_back();

  const int dev = LoggedIn("hb1");
  ASSERT_TRUE(SendAll(dev, "90dc"));
  EXPECT_EQ(ReadUntil(dev, "90dc"), "90dc");
  // Digits after the marker are skipped; a marker with a wrong end is passed over.
  ASSERT_TRUE(SendAll(dev, "90dc0031junk99dc0005,a,b#" + Frame(Report("hb1", "V30", "250131 120001"))));
  EXPECT_EQ(ReadUntil(dev, "90dc"), "90dc");
  EXPECT_TRUE(WaitStates(1));
  // A frame in three pieces.
  const std::string frame = Frame(Report("hb1", "V30", "250131 120002"));
  // The read after each piece leaves a pause, so that TCP is less likely to join the pieces and
  // the parser has to keep an unfinished frame between reads.
  for (std::size_t at = 0; at < frame.size(); at += 20) {
    ASSERT_TRUE(SendAll(dev, frame.substr(at, 20)));
    ReadAvailable(dev, 50);
  }
  EXPECT_TRUE(WaitStates(2));

  // The platform's own heartbeat after 30 s of hand-driven time, and not before.
  tick_.Advance(29999);
  // A report is what gives the parser occasion to look at the clock. V30 gets no answer of its
  // own, so anything read after it is the platform's heartbeat.
  ASSERT_TRUE(SendAll(dev, Frame(Report("hb1", "V30", "250131 120003"))));
  EXPECT_TRUE(WaitStates(3));
  EXPECT_EQ(ReadAvailable(dev), "");
  // This makes 30000 ms in all, the first value at which the heartbeat is due.
  tick_.Advance(1);
  ASSERT_TRUE(SendAll(dev, Frame(Report("hb1", "V30", "250131 120004"))));
  EXPECT_EQ(ReadUntil(dev, "90dc"), "90dc");
  ASSERT_TRUE(SendAll(dev, Frame(Report("hb1", "V30", "250131 120005"))));
  EXPECT_TRUE(WaitStates(5));
  EXPECT_EQ(ReadAvailable(dev), "") << "the tick was stamped";
}

// A head with damaged length digits: the whole frames behind it are reported as they arrive, and
// nothing is read from the damaged one.
TEST_F(RmParserTest, DamagedLengthsHideNoLaterFrames) {
  const int fd = LoggedIn("dl1");
  // The damaged frame carries hour 23 and the good ones hour 12, so a state read from it would be
  // caught by the last check of the test.
  const std::string damagedBase = Frame(Report("dl1", "V30", "250131 235959"));
  // With frames of 109 bytes the right length is 101. The second case comes to 3 x 109 - 8 = 319,
  // which ends exactly on a '#', so finding one there must not be enough to accept the frame. The
  // third is 102, one byte into the next frame.
  struct Case {
    const char* name;
    int n;  // 0: reach the '#' of the second frame behind it
  };
  const Case cases[] = {
      {"9999", 9999},
      {"an end on a later frame's '#'", 0},
      {"one byte over its own frame", static_cast<int>(damagedBase.size()) - RM_HEAD_LEN + 1},
  };
  int second = 0;
  std::size_t reported = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
      char time[16];
      std::snprintf(time, sizeof time, "250131 1201%02d", ++second);
      // The second runs on over the cases, 1 to 9, so no two good frames have the same time.
      frames.push_back(Frame(Report("dl1", "V30", time)));
    }
    const int n = c.n != 0 ? c.n
                           : static_cast<int>(damagedBase.size() + frames[0].size() + frames[1].size()) - RM_HEAD_LEN;
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", n);
    std::string damaged = damagedBase;
    // Replaces the four digits after "99dc" and leaves the rest of the frame as it was.
    damaged.replace(4, 4, digits);
    ASSERT_TRUE(SendAll(fd, damaged));
    ASSERT_TRUE(SendAll(fd, frames[0] + frames[1] + frames[2]));
    // The states are not cleared between cases, so the number to wait for is a running total: 3,
    // 6, 9.
    reported += 3;
    EXPECT_TRUE(WaitStates(reported));
  }
  EXPECT_EQ(ReadAvailable(fd), "");
  const std::vector<State> states = States();
  EXPECT_EQ(states.size(), reported);
  for (const State& s : states) EXPECT_EQ(UnpackTime(s.state.dateTime).wHour, 12) << "a state of the damaged frame";
}

TEST_F(RmParserTest, AnswerRoutingTakesTheFirstKey) {
  const int fd = LoggedIn("ans");
  CDeviceLogin* record = Record("ans");
  ASSERT_NE(record, nullptr);
  std::vector<CResponseBase*> waiting;
  // The size is fixed at once because the callbacks keep pointers to the elements, and a growing
  // vector would move them.
  std::vector<std::string> seen(2);
  for (int i : {3, 7}) {
    auto* response = new CResponseBase;
    // The key is the command number, the time of day of the command and a number that tells
    // waiting requests apart. The answer below gives the first two as "C5" and "250131 235959".
    const std::string key = "5_235959_" + std::to_string(i);
    ASSERT_EQ(record->AddResponse(key, response), 1);
    response->SetKey(key, 0);
    // The text noted shows what a callback gets: the data from the frame's marker on, the full
    // length of the frame, and the field list as the extra pointer.
    response->SetCallback(
        [](const BYTE* data, int length, const void* extra, int*, int*, void* user) {
          const auto& fields = *static_cast<const NetFieldList*>(extra);
          *static_cast<std::string*>(user) = std::string(reinterpret_cast<const char*>(data), 4) + ":" +
                                             NetGetField(reinterpret_cast<const char*>(data), fields, 21) + ":" +
                                             std::to_string(length);
          return 1;
        },
        &seen[waiting.size()]);
    waiting.push_back(response);
  }
  std::vector<std::string> answer = Report("ans", "V0", "250131 120001");
  // With 19 fields kept, "C5" is field 19, the time 20 and "ok" 21, the field the callback reads.
  answer.resize(19);
  answer.insert(answer.end(), {"C5", "250131 235959", "ok"});
  const std::string frame = Frame(answer);
  ASSERT_TRUE(SendAll(fd, frame));
  EXPECT_TRUE(waiting[0]->WaitReply(3000));
  EXPECT_EQ(seen[0], "99dc:ok#:" + std::to_string(frame.size()));
  EXPECT_EQ(seen[1], "") << "routing stops at the first key found";
  EXPECT_EQ(ReadAvailable(fd), "") << "an answer is not answered";
  // The responses are taken off the record while this test still holds its reference to it.
  for (CResponseBase* response : waiting) record->RemoveResponse(response);
  record->DelRef();
}

TEST_F(RmParserTest, Alarms) {
  const int fd = LoggedIn("al");
  // Sends one frame and takes one reply, so the reply read belongs to the frame just sent. It
  // suits frames that are answered; the silent ones below are sent directly.
  auto ask = [&](const std::vector<std::string>& f) {
    EXPECT_TRUE(SendAll(fd, Frame(f)));
    return Split(ReadUntil(fd, "#"));
  };
  {
    SCOPED_TRACE("63: one record per bit of '0500' read low byte first");
    // The character stands for its code as the message number: '?' is 63. "0500" becomes 0x0005
    // with bits 0 and 2 set, hence sub-values 0 and 2.
    const std::vector<std::string> reply = ask(AlarmFrame("al", '?', "K63", {"0500"}));
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply[7], "K63");
    const std::vector<Alarm> alarms = Alarms();
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0].alarm.alarmType, 4);
    EXPECT_EQ(alarms[0].alarm.subValue, 0);
    EXPECT_EQ(alarms[1].alarm.subValue, 2);
    // One frame gives two records, so each needs a key of its own although the device sent one
    // code.
    EXPECT_STRNE(alarms[0].alarm.alarmKey, alarms[1].alarm.alarmKey);
    EXPECT_EQ(alarms[0].alarm.dateTime, alarms[0].alarm.state.dateTime);
    EXPECT_EQ(alarms[0].alarm.state.longitude, 113508333);
  }
  ClearSeen();
  {
    SCOPED_TRACE("a repeated key is answered without a record");
    EXPECT_EQ(ask(AlarmFrame("al", '?', "K63", {"0500"})).at(7), "K63");
    EXPECT_TRUE(Alarms().empty());
  }
  {
    SCOPED_TRACE("fewer than 37 fields: nothing at all");
    std::vector<std::string> f = AlarmFrame("al", '=', "K61", {"3"});
    // The cut leaves fields 0 to 35: the device's code is there, but the field after it is not.
    f.resize(36);
    ASSERT_TRUE(SendAll(fd, Frame(f)));
    EXPECT_EQ(ReadAvailable(fd), "");
    EXPECT_TRUE(Alarms().empty());
  }
  {
    SCOPED_TRACE("values by number");
    // In 'D' the digits after the '.' count as a whole number: 2.5 gives 2 x 100 + 5 = 205, not
    // 250, and -3.25 gives -300 + 25 = -275. 'F' does the same for its second and third values but
    // cuts the first, 80.9, to 80. Parameters that are not listed must be 0.
    struct Row {
      int number;
      std::vector<std::string> values;
      int type;
      int subValue;
      std::array<int, 4> params;
    } rows[] = {
        {'=', {"3"}, 2, 3, {}},
        {'<', {"4", ""}, 22, 0, {}},
        {'<', {"4"}, 0, 0, {}},  // fewer than 40 fields: the type stays 0
        {'D', {"1", "2.5", "-3.25"}, 9, 1, {205, -275, 0, 0}},  // w x 100 + |f|
        {'F', {"80.9", "60.5", "90.25"}, 11, 1, {80, 6005, 9025, 0}},
        {'H', {"1", "2", "3"}, 13, 1, {2, 3, 0, 0}},
        {'K', {}, 18, 0, {}},
    };
    int code = 0;
    for (const Row& row : rows) {
      ClearSeen();
      // A new code for each row, as a repeated one would be answered without a record.
      const std::string key = "R" + std::to_string(code++);
      EXPECT_EQ(ask(AlarmFrame("al", row.number, key, row.values)).at(7), key);
      const std::vector<Alarm> alarms = Alarms();
      ASSERT_EQ(alarms.size(), 1u) << row.number;
      const DevAlarmRecord& a = alarms[0].alarm;
      EXPECT_EQ(a.alarmType, row.type) << row.number;
      EXPECT_EQ(a.beginType, row.type) << row.number;
      EXPECT_EQ(a.subValue, row.subValue) << row.number;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(a.param[k], row.params[static_cast<std::size_t>(k)]) << row.number << k;
    }
    ClearSeen();
    EXPECT_EQ(ask(AlarmFrame("al", 'J', "R99", {"1"})).at(7), "R99") << "74 has no row: answered, no record";
    EXPECT_TRUE(Alarms().empty());
  }
  {
    SCOPED_TRACE("'M': a = 0x03 gives input 2 (70, base 20), then 52 with sub-value 7");
    ClearSeen();
    std::vector<std::string> f = Report("al", "V77", "250131 120009");
    // This message has its values from field 19 on and no code at 35, so the reply's field 7 is
    // empty.
    f.resize(19);
    f.insert(f.end(), {"0300", "2", "7"});
    ASSERT_EQ(f.size(), 22u);
    EXPECT_EQ(ask(f).at(7), "");
    const std::vector<Alarm> alarms = Alarms();
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarms[0].alarm.alarmType, 70);
    EXPECT_EQ(alarms[0].alarm.beginType, 20);
    EXPECT_EQ(alarms[1].alarm.alarmType, 52);
    EXPECT_EQ(alarms[1].alarm.beginType, 2);
    EXPECT_EQ(alarms[1].alarm.subValue, 7);
    // The alarm's own time stays 0 here, where the records of 63 take the time of their state.
    EXPECT_EQ(alarms[0].alarm.dateTime, 0u);
    ClearSeen();
    f.pop_back();
    EXPECT_EQ(ask(f).size(), 8u) << "21 fields: only answered";
    EXPECT_TRUE(Alarms().empty());
  }
}

TEST_F(RmParserTest, RefusedLoginClosesTheConnection) {
  // Makes the application's login callback refuse the device.
  acceptLogin_ = 0;
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, Frame(Report("no", "V1", "250131 120000"))));
  char b[64];
  tarnel_test::SetTimeouts(fd, 3000);
  // recv gives 0 when the other end has closed and -1 when the timeout runs out, so 0 shows a
  // close and not mere silence.
  EXPECT_EQ(::recv(fd, b, sizeof b, 0), 0) << "closed without a reply";
}

// Through the login service itself: the connection's first bytes pick the RM parser.
TEST(RmLoginService, DeviceLogsInAndReports) {
  LoginServiceKit service;
  const int fd = service.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Frame(Report("svc", "V1", "250131 120000"))));
  // at() throws on a reply that is too short, which fails the test instead of reading past the
  // end.
  EXPECT_EQ(Split(ReadUntil(fd, "#")).at(7), "1");
  ASSERT_TRUE(SendAll(fd, Frame(Report("svc", "V30", "250131 120001"))));
  // V30 is not answered, so the test waits for the note of the running callback instead of a
  // reply.
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return service.Count("running:svc:") == 1; }));
  // The report after the login must not log the device in again.
  EXPECT_EQ(service.Count("login:"), 1u);
}

}  // namespace
