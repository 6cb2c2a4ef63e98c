// The TQ packet codec and the TQ parser: TCP connections of the real pool over loopback, the shared
// UDP parser fed datagrams by hand, and its picture packets checked against libjpeg's own tools.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SignParserKit.h"
#include "protocols/SignParseTQ.h"
#include "protocols/TqCodec.h"
#include "service/CodecUtil.h"
#include "service/ResponseBase.h"

namespace {

using tarnel_test::SendAll;

// Drives hand-built TQ frames into the codec functions, into parsers behind TCP connections, and
// into a connectionless parser called with a source address. The TCP tests send this report first
// to create the login, then wait for a total number of states before reading what the callbacks
// recorded. Tests of confirmations and pictures register a response under the command's number
// before sending, because the parser finds the waiting command by that key. Expected values follow
// from the fields here: 120000 becomes 20:00 and 10.5 knots becomes 194 tenths of a km/h.
const std::string kReport = "*HQ,1234567890,V1,120000,A,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFBFF#";
// Bit 2 of the status is clear, which would mean over-speed in a valid report. The expected status
// has no bit 14, so this also shows that a 'V' report's status is left unread.
const std::string kInvalid = "*HQ,1234567890,V1,120001,V,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFFFB#";
// Degrees times a million: 40.5518 / 60 = 0.675863, so 22.675863 degrees.
constexpr std::int32_t kLatitude = 22675863;    // 22 + 40.5518 / 60
constexpr std::int32_t kLongitude = 113972063;  // 113 + 58.3238 / 60

// Expected times go through the same PackTime as the state's, so they compare as packed numbers.
// Fields not set here, such as milliseconds, stay zero.
DWORD Packed(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  return PackTime(t);
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // Two digits make one byte. An odd last digit is dropped, so callers must pass whole pairs, and
  // stoi throws on a pair that does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}
// A 32-byte report: kind, ten id digits (or a kind-3 value), 'hhmmssDDMMYY', latitude, longitude and
// flag digit, 'sssccc', status; then index and sequence bytes.
std::string Binary(char kind, const std::string& id, const std::string& flag = "E", int sequence = 0) {
  // Holds six digits and the terminator. The sequence must stay within 0 to 255: 256 would print
  // as three digits and shift the last byte.
  char tail[8];
  std::snprintf(tail, sizeof tail, "00%02X%02X", 0, sequence);
  // The 62 hex digits give 31 bytes, 32 with the kind, provided the id has ten digits and the flag
  // one. The nine longitude digits and the flag share five bytes, so the flag is the low half of
  // the last one.
  return std::string(1, kind) +
         FromHex(id + "120000010125" + "22405518" + "00" + "113583238" + flag + "105090" + "FFFFFBFF" + tail).substr(0);
}
// A picture packet: a 32-byte head naming the device and the sequence, then 512 bytes of data.
std::string Picture(const std::string& id, int sequence, const std::string& data) {
  std::string packet = Binary('P', id, "E", sequence);
  std::string body = data;
  // Pads short data with zeros and cuts long data, so the packet is 32 + 512 = 544 bytes whatever
  // is passed.
  body.resize(TQ_PICTURE_DATA, '\0');
  return packet + body;
}

// Checks the codec without a connection: finding a packet in a buffer, converting its fields,
// spotting the end of a picture, building a command and the layout of the JPEG tables.
TEST(TqCodec, PacketsAndFields) {
  struct Row {
    std::string data;
    bool found;
    int position;
    int size;
    int kind;
  } rows[] = {
      {"ab" + kReport + kReport, true, 2, static_cast<int>(kReport.size()), kTqText},  // the first '#' ends it
      {"*HQ,1,V1", false, 0, 0, 0},
      {"z" + Binary('$', "1234567890"), true, 1, 32, kTqReport},
      {Binary('X', "0000000001").substr(0, 31), false, 0, 0, 0},
      {Picture("1234567890", 0, ""), true, 0, 544, kTqPicture},
      {"no head", false, 0, 0, 0},
  };
  // Rows that find nothing, such as a text report without '#' or 31 of a binary report's 32 bytes,
  // check just the return value. Position, size and kind are compared after a hit.
  for (const Row& row : rows) {
    int position = -1;
    int size = -1;
    int kind = -1;
    const bool found = TQ_SearchOnePack(reinterpret_cast<const BYTE*>(row.data.data()),
                                        static_cast<int>(row.data.size()), &position, &size, &kind);
    EXPECT_EQ(found, row.found) << row.data;
    if (!found) continue;
    EXPECT_EQ(position, row.position) << row.data;
    EXPECT_EQ(size, row.size) << row.data;
    EXPECT_EQ(kind, row.kind) << row.data;
  }
  int end = 0;
  // The end returned is one past the last '#', so the first report and the "xx" lie before it and
  // the two bytes "yy" after it.
  const std::string two = kReport + "xx" + kReport + "yy";
  ASSERT_TRUE(TQ_FindLastHash(reinterpret_cast<const BYTE*>(two.data()), static_cast<int>(two.size()), &end));
  EXPECT_EQ(end, static_cast<int>(two.size()) - 2);

  EXPECT_EQ(TQ_ParseDateTime("120000", "010125"), Packed(2025, 1, 1, 20, 0, 0));
  // Eight hours are added to the device's time: 20:00 on 31 December 2024 becomes 04:00 on 1
  // January 2025, so day, month and year must all carry.
  EXPECT_EQ(TQ_ParseDateTime("200000", "311224"), Packed(2025, 1, 1, 4, 0, 0)) << "over the year's end";
  DWORD speed = 0;
  DWORD course = 0;
  TQ_ParseSpeedCourse("105090", &speed, &course);
  // The binary field holds whole knots: 105 * 1.852 = 194.46 km/h, cut to 1944 tenths. The text
  // field below has a decimal point, so 10.5 knots gives 194.
  EXPECT_EQ(speed, 1944u);
  EXPECT_EQ(course, 90u);
  EXPECT_EQ(TQ_KnotsToSpeed("10.5"), 194u);
  // One unit counts as 514.4, so ten give 5144. A single unit gives 514, which the threaded UDP
  // test relies on.
  EXPECT_EQ(TQ_ParseMileage("0000000010"), 5144);
  // The second argument is the number of degree digits: 2 for latitude, 3 for longitude. The
  // binary form has no point, so 405518 is read as 40.5518 minutes.
  EXPECT_EQ(TQ_ParseBinCoord("22405518", 2), kLatitude);
  EXPECT_EQ(TQ_ParseTextCoord("11358.3238", 3), kLongitude);
  // Status bits are active-low, so all ones means nothing is active. Going from all ones to zero
  // loses bit 7 and gains bit 14, over-speed.
  EXPECT_EQ(TQ_StatusBits(0xFFFFFFFFu), 0x80001482u);
  EXPECT_EQ(TQ_StatusBits(0u), 0x80005402u) << "active-low bit 2 clear: over-speed";

  BYTE data[512] = {};
  data[100] = 0xFF;
  data[101] = 0xD9;
  int length = 512;
  // An FF D9 inside the data is not enough: without four FF bytes at the very end, the packet does
  // not count as the last.
  EXPECT_FALSE(TQ_CheckJpegEnd(data, 512, &length));
  std::memset(data + 508, 0xFF, 4);
  EXPECT_TRUE(TQ_CheckJpegEnd(data, 512, &length));
  // The marker starts at 100 and is two bytes long, so the picture's data ends at 102 and the
  // padding and trailer are cut off.
  EXPECT_EQ(length, 102);

  BYTE out[64];
  const int n = TQ_BuildCommand(out, sizeof out, "HQ", "ignored", 'S', 20, reinterpret_cast<const BYTE*>("1,2"), 3);
  const std::string command(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  EXPECT_EQ(command.substr(0, 12), "*HQ,000,S20,");
  // The six characters from 12 to 17 are not compared. A shorter command would make this substr
  // throw, which also fails the test.
  EXPECT_EQ(command.substr(18), ",1,2#");
  // Ten bytes cannot hold the command, and the builder answers 0 rather than a cut-off length.
  EXPECT_EQ(TQ_BuildCommand(out, 10, "HQ", "", 'S', 20, nullptr, 0), 0);

  const auto& tables = TQ_JpegTables();
  EXPECT_EQ(std::vector<BYTE>(tables.begin(), tables.begin() + 5), (std::vector<BYTE>{0xFF, 0xC4, 0, 31, 0x00}));
  // The four standard Huffman segments come first: 2 * 33 + 2 * 183 = 432 bytes. Two quantization
  // segments of 69 bytes follow, 570 in all. At quality 75 the base value 16 is halved to 8.
  EXPECT_EQ(std::vector<BYTE>(tables.begin() + 432, tables.begin() + 438),
            (std::vector<BYTE>{0xFF, 0xDB, 0, 67, 0, 8})) << "16 at quality 75";
}

class TqParserTest : public SignParserKit {
 protected:
  // Returns once the report's state has arrived, so the login exists and the state count stands at
  // 1. Uses EXPECT because gtest's ASSERT needs a function returning void.
  int LoggedIn() {
    const int fd = Tcp();
    EXPECT_TRUE(SendAll(fd, kReport));
    EXPECT_TRUE(WaitStates(1));
    return fd;
  }
  // The record comes with a reference that the caller must give back with DelRef.
  CDeviceLogin* Record(const std::string& id) { return serv_.FindDeviceLogin(id); }
  // A response waiting under `key`, whose callback keeps what it was given.
  struct Waiting {
    CResponseBase* response = nullptr;
    std::string data;
    // Filled from the extra block of a picture packet: sequence, 1 for the last packet or else 0,
    // and the command number 39.
    std::array<int, 3> values{};
  };
  // Must run before the packet is sent, or the reply finds nobody waiting. The callback writes
  // into `w`, so each test calls RemoveResponse before `w` goes out of scope. A failed ASSERT here
  // leaves this helper but not the test.
  void Wait(CDeviceLogin* record, const std::string& key, Waiting* w) {
    w->response = new CResponseBase;
    ASSERT_EQ(record->AddResponse(key, w->response), 1);
    w->response->SetKey(key, 0);
    w->response->SetCallback(
        [](const BYTE* data, int length, const void* extra, int*, int*, void* user) {
          auto* self = static_cast<Waiting*>(user);
          self->data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
          // Copies three ints, so whoever passes an extra block must supply at least 12 bytes.
          if (extra != nullptr) std::memcpy(self->values.data(), extra, sizeof self->values);
          return 1;
        },
        w);
  }
};

TEST_F(TqParserTest, TextReportLogsInAndReports) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, kReport));
  ASSERT_TRUE(WaitStates(1));
  ASSERT_EQ(Logins().size(), 1u);
  const DevLoginInfo login = Logins()[0];
  // The login is read by byte offset, so a member of DevLoginInfo that moves or changes size fails
  // here even if the code still compiles.
  const auto* b = reinterpret_cast<const BYTE*>(&login);
  EXPECT_STREQ(reinterpret_cast<const char*>(b), "HQ");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 96), "1234567890");
  EXPECT_STREQ(reinterpret_cast<const char*>(b + 136), "1234567890");
  EXPECT_EQ(b[128], 1);
  EXPECT_EQ(b[131], 1);
  EXPECT_EQ(b[132], 0);
  EXPECT_EQ(b[133], 0);
  EXPECT_EQ(b[134], 3);
  EXPECT_EQ(b[135], 0);
  EXPECT_EQ(loginNames_.at(0), "GPRS");

  // A 'V' report: position and status number unread, bits 1, 7, 11 and 12 set.
  ASSERT_TRUE(SendAll(fd, kInvalid));
  ASSERT_TRUE(WaitStates(2));
  const std::vector<State> states = States();
  const VehicleState& s = states[0].state;
  EXPECT_EQ(states[0].deviceId, "1234567890");
  EXPECT_EQ(s.speed(), 194u);
  EXPECT_EQ(s.course(), 90u);
  EXPECT_EQ(s.dateTime, Packed(2025, 1, 1, 20, 0, 0));
  EXPECT_EQ(s.latitude, kLatitude);
  EXPECT_EQ(s.longitude, kLongitude);
  // 0x1C83 has bits 0, 1, 7, 10, 11 and 12 set. Bit 0 is the valid flag, which the 'V' report's
  // 0x1882 lacks.
  EXPECT_EQ(s.status, 0x80001C83u) << "valid, no over-speed, signal level 7";
  EXPECT_EQ(states[1].state.status, 0x1882u);
  EXPECT_EQ(states[1].state.longitude, 0);
  EXPECT_EQ(Logins().size(), 1u) << "later reports only update";
}

// Varies the end of a text report: extra fields after the status, no status at all, and a status
// of two digits. The last row also turns both hemispheres round.
TEST_F(TqParserTest, StatusTextFieldDecisions) {
  const int fd = LoggedIn();
  struct Row {
    std::string report;
    DWORD overSpeed;
  } rows[] = {
      {"*HQ,1234567890,V1,120002,A,2240.5518,N,11358.3238,E,1,90,010125,FFFFFFFB,more,fields#", 1u << 14},
      {"*HQ,1234567890,V1,120003,A,2240.5518,N,11358.3238,E,1,90,010125#", 0},  // none: all inactive
      {"*HQ,1234567890,V1,120004,A,2240.5518,S,11358.3238,W,1,90,010125,FB#", 1u << 14},
  };
  // Starts at 1 because the login report already counted as a state.
  std::size_t n = 1;
  for (const Row& row : rows) {
    ASSERT_TRUE(SendAll(fd, row.report));
    ASSERT_TRUE(WaitStates(++n));
    EXPECT_EQ(States().back().state.status & (1u << 14), row.overSpeed) << row.report;
  }
  // The last row was sent with S and W, which negate the same coordinates.
  EXPECT_EQ(States().back().state.latitude, -kLatitude);
  EXPECT_EQ(States().back().state.longitude, -kLongitude);
}

TEST_F(TqParserTest, BinaryReportsAndPackedReceives) {
  const int fd = LoggedIn();
  // Forgets the login report's state, so the counts below start from zero. The logins are kept, as
  // the last check of this test shows.
  ClearSeen();
  // Two text reports and a binary one in one receive: each is handled.
  std::string second = kReport;
  // The new time tells the second report from the first; the length stays the same.
  second.replace(second.find("120000"), 6, "120005");
  ASSERT_TRUE(SendAll(fd, kReport + second + Binary('$', "1234567890")));
  ASSERT_TRUE(WaitStates(3));
  const std::vector<State> states = States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[1].state.dateTime, Packed(2025, 1, 1, 20, 0, 5));
  const VehicleState& bin = states[2].state;
  EXPECT_EQ(bin.speed(), 1944u);
  EXPECT_EQ(bin.course(), 90u);
  EXPECT_EQ(bin.latitude, kLatitude) << "flag 0xE: north";
  EXPECT_EQ(bin.longitude, kLongitude) << "east";
  EXPECT_EQ(bin.status & 1u, 1u) << "valid";
  EXPECT_EQ(bin.status, 0x80001C83u);

  // Flag 0x0: south, west, not valid. A kind-3 report takes the connection's device and its mileage.
  ASSERT_TRUE(SendAll(fd, Binary('$', "1234567890", "0") + Binary('X', "0000000010")));
  ASSERT_TRUE(WaitStates(5));
  EXPECT_EQ(States()[3].state.latitude, -kLatitude);
  EXPECT_EQ(States()[3].state.longitude, -kLongitude);
  EXPECT_EQ(States()[3].state.status & 1u, 0u);
  // The ten digits of an 'X' report are a value, not an id, so the device must come from the
  // connection's login.
  EXPECT_EQ(States()[4].deviceId, "1234567890");
  EXPECT_EQ(States()[4].state.mileage, 5144);
  EXPECT_EQ(Logins().size(), 1u);
}

TEST_F(TqParserTest, ConfirmationsAndPicturePackets) {
  const int fd = LoggedIn();
  CDeviceLogin* record = Record("1234567890");
  ASSERT_NE(record, nullptr);
  {
    SCOPED_TRACE("\"V4\": the text after field 3 goes to the command waiting under its number");
    Waiting w;
    // The key is the number after the 'S' in the confirmation: S20 is looked up as "20".
    Wait(record, "20", &w);
    ASSERT_TRUE(SendAll(fd, "*HQ,1234567890,V4,S20,done,ok#"));
    ASSERT_TRUE(w.response->WaitReply(3000));
    EXPECT_EQ(w.data, "done,ok#");
    record->RemoveResponse(w.response);
  }
  {
    SCOPED_TRACE("sequence 0 grows by the table block after its first two bytes");
    Waiting w;
    Wait(record, "39", &w);
    std::string data(512, 'd');
    data[0] = '\xFF';
    data[1] = '\xD8';
    ASSERT_TRUE(SendAll(fd, Picture("1234567890", 0, data)));
    ASSERT_TRUE(w.response->WaitReply(3000));
    // The table block is 570 bytes, so the packet grows from 512 to 1082. What followed the first
    // two bytes now starts at 572.
    ASSERT_EQ(w.data.size(), 512u + 570u);
    EXPECT_EQ(w.data.substr(0, 4), "\xFF\xD8\xFF\xC4");
    EXPECT_EQ(w.data.substr(572), data.substr(2));
    EXPECT_EQ(w.values, (std::array<int, 3>{0, 0, 39}));
    record->RemoveResponse(w.response);
    // Polled, because the record may let go of the response slightly after WaitReply returns. The
    // next block needs the key "39" to be free again.
    EXPECT_TRUE(tarnel_test::WaitFor([&] { return record->GetResponseCount() == 0; })) << "removed once handed on";
  }
  {
    SCOPED_TRACE("the last packet ends 2 bytes after its FF D9");
    Waiting w;
    Wait(record, "39", &w);
    std::string data(512, 'e');
    data.replace(10, 2, "\xFF\xD9");
    // These four bytes mark the last packet. The marker at 10 then sets the length to 12, and with
    // sequence 3 no tables are inserted.
    data.replace(508, 4, "\xFF\xFF\xFF\xFF");
    ASSERT_TRUE(SendAll(fd, Picture("1234567890", 3, data)));
    ASSERT_TRUE(w.response->WaitReply(3000));
    EXPECT_EQ(w.data, data.substr(0, 12));
    EXPECT_EQ(w.values, (std::array<int, 3>{3, 1, 39}));
    record->RemoveResponse(w.response);
  }
  record->DelRef();
}

TEST_F(TqParserTest, UdpParserLogsNobodyIn) {
  CSignParseTQ udp(nullptr, serv_, log_.Writer());
  const sockaddr_in from = tarnel_test::Loopback(4000);
  const std::string datagram = kReport + Binary('$', "1234567890") + Binary('X', "0000000001");
  // Set from the named reports although no such device is logged in; the digits of the 'X' report
  // that follows do not replace it.
  std::string id;
  udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(datagram.data()), static_cast<int>(datagram.size()), &from,
                   &id);
  EXPECT_EQ(id, "1234567890");
  EXPECT_TRUE(Logins().empty());
  EXPECT_TRUE(States().empty());
  EXPECT_EQ(serv_.GetLoginCount(), 0u);
  // The brackets hold bytes 1 to 5 of the datagram in hex, here "HQ,12"; the leading '*' is
  // skipped. With two bytes there is just the 'H', 48.
  EXPECT_TRUE(log_.Has("CSignParseTQ[48512C3132]::ParseCommand Begin("));
  // A datagram shorter than the head logs what it has.
  udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>("*H"), 2, &from, &id);
  EXPECT_TRUE(log_.Has("CSignParseTQ[48]::ParseCommand Begin(2)(*H)"));
}

// Anyone can name a device in a datagram: only its login's host speaks for it there.
TEST_F(TqParserTest, UdpReportsFromAnotherHostAreDropped) {
  ASSERT_TRUE(SendAll(Tcp(), kReport));
  ASSERT_TRUE(WaitStates(1));
  ClearSeen();
  CSignParseTQ udp(nullptr, serv_, log_.Writer());
  const sockaddr_in home = tarnel_test::Loopback(4010);
  // Same port, other address: the host decides. The port of `home` need not match the login's TCP
  // port either.
  sockaddr_in away = tarnel_test::Loopback(4010);
  ::inet_pton(AF_INET, "127.0.0.2", &away.sin_addr);
  const std::string binary = Binary('$', "1234567890");
  for (const std::string& datagram : {kReport, binary}) {
    udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(datagram.data()), static_cast<int>(datagram.size()), &away,
                     nullptr);
  }
  // ParseCommand runs on this thread, so the states can be checked at once without waiting.
  EXPECT_TRUE(States().empty());
  for (const std::string& datagram : {kReport, binary}) {
    udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(datagram.data()), static_cast<int>(datagram.size()), &home,
                     nullptr);
  }
  EXPECT_EQ(States().size(), 2u);
  EXPECT_EQ(Logins().size(), 1u);
}

// 'X' reports of two sources interleaved from many threads: each keeps its own device.
TEST_F(TqParserTest, UdpReportsWithoutIdKeepTheirSource) {
  const std::string ids[2] = {"1111111111", "2222222222"};
  for (const std::string& id : ids) {
    const int fd = Tcp();
    std::string login = kReport;
    // "*HQ," takes four characters, and the ten after it are the id.
    login.replace(4, 10, id);
    ASSERT_TRUE(SendAll(fd, login));
  }
  ASSERT_TRUE(WaitStates(2));
  ClearSeen();
  CSignParseTQ udp(nullptr, serv_, log_.Writer());
  const sockaddr_in from[2] = {tarnel_test::Loopback(4001), tarnel_test::Loopback(4002)};
  const sockaddr_in stranger = tarnel_test::Loopback(4003);
  for (int s = 0; s < 2; ++s) {
    // A '$' report carries an id, which ties its source address to that device. The 'X' reports
    // below are resolved through this tie, so it has to come first.
    const std::string named = Binary('$', ids[s]);
    udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(named.data()), 32, &from[s], nullptr);
  }
  ClearSeen();
  constexpr int kThreads = 8;
  constexpr int kReports = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        // Each thread alternates between the sources and neighbouring threads start on opposite
        // ones, so both addresses are in use at the same time.
        const int s = (t + i) % 2;
        // Mileage 1 or 2 value units names the source.
        const std::string x = Binary('X', s == 0 ? "0000000001" : "0000000002");
        udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(x.data()), 32, &from[s], nullptr);
        if (i % 10 == 0) {
          // A source that never named itself: dropped.
          udp.ParseCommand(nullptr, reinterpret_cast<const BYTE*>(x.data()), 32, &stranger, nullptr);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<State> states = States();
  // 8 * 50 = 400. The 40 reports from the stranger must add nothing, or the count is off.
  ASSERT_EQ(states.size(), static_cast<std::size_t>(kThreads * kReports));
  for (const State& s : states) {
    // One unit becomes 514 and two become 1028, so the mileage shows which source sent the report,
    // whatever device it was booked to.
    const std::string& expected = s.state.mileage == 514 ? ids[0] : ids[1];
    EXPECT_EQ(s.deviceId, expected) << s.state.mileage;
  }
  EXPECT_EQ(udp.GetKnownDevice(&from[1]), ids[1]);
  EXPECT_EQ(udp.GetKnownDevice(&stranger), "");
}

// ---- Pictures against libjpeg ----

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string; callers check for that where it
  // matters.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next command reads it.
  std::ofstream(path, std::ios::binary) << data;
}
bool Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// The picture without its DQT and DHT segments, as the trackers send it.
std::string WithoutTables(const std::string& jpeg) {
  // Keeps the two-byte start marker, then walks the segments. Each is FF, a marker byte and a
  // big-endian length that counts itself but not the marker: a length of 31 means 33 bytes to copy
  // or skip.
  std::string out = jpeg.substr(0, 2);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    const auto marker = static_cast<BYTE>(jpeg[at + 1]);
    const std::size_t length = static_cast<BYTE>(jpeg[at + 2]) << 8 | static_cast<BYTE>(jpeg[at + 3]);
    // Compressed data after the scan header has no segment lengths, so the walk must stop here;
    // the rest is copied as it stands.
    if (marker == 0xDA) break;  // the scan runs to the end
    if (marker != 0xDB && marker != 0xC4) out += jpeg.substr(at, 2 + length);
    at += 2 + length;
  }
  return out + jpeg.substr(at);
}

TEST_F(TqParserTest, PictureDecodesLikeTheOriginal) {
  if (!Shell("command -v cjpeg >/dev/null && command -v djpeg >/dev/null"))
    GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) not installed";
  testsupport::TestDir dir;
  const std::string d = dir.Path();
  // A picture whose stripped form leaves room in its last packet for the trailer.
  std::string stripped;
  for (int width = 40; width < 120 && stripped.empty(); ++width) {
    const int height = 30;
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) ppm += {static_cast<char>(x * 5), static_cast<char>(y * 8), static_cast<char>(x * y)};
    WriteFile(d + "in.ppm", ppm);
    // Quality 75 and cjpeg's default Huffman tables match the block the parser puts back. Other
    // settings would decode to different pixels or not at all.
    ASSERT_TRUE(Shell("cjpeg -quality 75 -baseline -outfile " + d + "in.jpg " + d + "in.ppm"));
    const std::string candidate = WithoutTables(ReadFile(d + "in.jpg"));
    // The last packet needs at least 2 bytes, so that FF D9 is not split over two packets, and at
    // most 508, so that the trailer overwrites no data. A size of 1000 leaves 488 and fits.
    if (candidate.size() % 512 >= 2 && candidate.size() % 512 <= 508) stripped = candidate;
  }
  ASSERT_FALSE(stripped.empty());
  // The search stops at the first fit, so in.jpg is still the picture that `stripped` came from.
  // At least 570 bytes must have gone.
  ASSERT_LT(stripped.size() + 570, ReadFile(d + "in.jpg").size() + 1) << "the tables were there to strip";

  const int fd = LoggedIn();
  CDeviceLogin* record = Record("1234567890");
  ASSERT_NE(record, nullptr);
  std::string assembled;
  // Rounds up: 1000 bytes need (1000 + 511) / 512 = 2 packets.
  const std::size_t packets = (stripped.size() + TQ_PICTURE_DATA - 1) / TQ_PICTURE_DATA;
  for (std::size_t i = 0; i < packets; ++i) {
    std::string data = stripped.substr(i * TQ_PICTURE_DATA, TQ_PICTURE_DATA);
    if (i + 1 == packets) {
      data.resize(TQ_PICTURE_DATA, '\0');
      // The trailer goes into the last four bytes, behind the zero padding, where the end check
      // looks for it.
      data.replace(TQ_PICTURE_DATA - 4, 4, "\xFF\xFF\xFF\xFF");
    }
    Waiting w;
    Wait(record, "39", &w);
    ASSERT_TRUE(SendAll(fd, Picture("1234567890", static_cast<int>(i), data)));
    ASSERT_TRUE(w.response->WaitReply(3000)) << i;
    EXPECT_EQ(w.values[1], i + 1 == packets ? 1 : 0);
    // The first piece already contains the tables and the last is cut after FF D9, so joining them
    // in order gives a complete file.
    assembled += w.data;
    record->RemoveResponse(w.response);
  }
  record->DelRef();
  WriteFile(d + "out.jpg", assembled);
  ASSERT_TRUE(Shell("djpeg -outfile " + d + "a.ppm " + d + "in.jpg"));
  ASSERT_TRUE(Shell("djpeg -outfile " + d + "b.ppm " + d + "out.jpg"));
  const std::string a = ReadFile(d + "a.ppm");
  // Without this, two empty files would compare as equal. The comparison is of decoded pixels,
  // since the JPEG files may order their segments differently.
  EXPECT_FALSE(a.empty());
  EXPECT_TRUE(a == ReadFile(d + "b.ppm")) << "decoded pictures differ";
}

// Through the login service itself: the first byte picks the TQ parser.
TEST(TqLoginService, DeviceLogsInAndReports) {
  LoginServiceKit service;
  const int fd = service.Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, kReport));
  ASSERT_TRUE(SendAll(fd, Binary('$', "1234567890")));
  // The text and the binary report each give one running entry, and the binary one must not log
  // the device in again.
  EXPECT_TRUE(tarnel_test::WaitFor([&] { return service.Count("running:1234567890:") == 2; }));
  EXPECT_EQ(service.Count("login:"), 1u);
}

}  // namespace
