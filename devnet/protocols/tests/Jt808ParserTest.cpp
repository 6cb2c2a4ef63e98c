// The JT/T 808 signalling parser on a signalling connection of the real pool over loopback: a
// terminal client sends frames built from the standard and reads the replies at the far end, the
// test's callbacks see registrations, logins and frames, and 808config.ini is read back with an
// independent INI reader.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <tuple>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Jt808Frames.h"
#include "Jt808Terminal.h"
#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "ZorvTestLog.h"
#include "protocols/SignParseJT808.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/RunProgram.h"

namespace {

using namespace tarnel_test;

// Runs the parser on real loopback connections and judges it by its replies, its callbacks and the
// records it stores. Jt808ParserTest gives each accepted connection its own parser on one shared
// server, and its callbacks copy what they receive into lists guarded by m_. Tests send frames as
// a terminal would and read the replies; whatever no reply confirms is awaited with WaitFor,
// because it arrives on a pool thread. Wait and Unwait put a command into a terminal's login
// record and take it out again. Jt808ReportTest adds the report callbacks and starts with a
// terminal already logged in.
constexpr const char* kPhone = "013912345678";

// True when nothing arrives within the time and the connection stays open: a close also makes the
// socket readable, so poll returns 1 and this returns false. Any reply left unread by an earlier
// step fails it too.
bool Quiet(int fd, int ms = 150) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}


// A registration body: province 44, city 300, manufacturer "70111", the model (8 or 20 bytes), terminal id
// "T000001", plate colour 2, then the plate bytes.
Bytes Registration(const Bytes& model, const Bytes& plate) {
  // Without model and plate the fields take 17 bytes, so a 20-byte model and an 8-byte plate give
  // 45, and an 8-byte model and a 5-byte plate give 30.
  return Cat({Be16(44), Be16(300), Text("70111"), model, Text("T000001"), {2}, plate});
}
// A text longer than n is cut to n, as the fixed-width fields require.
Bytes Padded(const std::string& text, std::size_t n) {
  Bytes b = Text(text);
  b.resize(n, 0);
  return b;
}
// The first two bytes are one character, which takes three bytes in UTF-8, so a parser that copied
// the plate unconverted would fail the comparisons.
const Bytes kGbkPlate = {0xD4, 0xC1, 'B', '1', '2', '3', '4', '5'};  // 粤B12345

// crudini's reading of the file: "" when it fails (a key that is not there).
std::string Crudini(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"crudini"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  std::string err;
  return testsupport::RunProgram(argv, &out, &err) == 0 ? out : std::string();
}

// Text after the last newline is dropped, and empty text gives no lines. A missing record
// therefore makes the callers' at(0) throw instead of reading nothing as a record.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

// Unlike Lines this keeps the last piece, so "a,b," gives three fields with an empty third, and an
// empty record gives one empty field.
std::vector<std::string> Fields(const std::string& record) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t c; (c = record.find(',', at)) != std::string::npos; at = c + 1) out.push_back(record.substr(at, c - at));
  out.push_back(record.substr(at));
  return out;
}

// What a waiting command was handed, the packed head's fields copied out.
struct Answer {
  Bytes data;
  struct {
    unsigned replySerial, messageId, result, mediaId, lastPacket, count;
  } head;
};

// Answers land on a pool thread and are read on the test's.
class Answers {
 public:
  void push_back(const Answer& a) {
    std::lock_guard<std::mutex> lock(m_);
    list_.push_back(a);
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_);
    return list_.size();
  }
  // Returns a copy, so the caller holds no reference into the list once the lock is gone; at()
  // throws for an index not yet filled.
  Answer operator[](std::size_t i) const {
    std::lock_guard<std::mutex> lock(m_);
    return list_.at(i);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    list_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Answer> list_;
};

// Each test gets its own directory, server, listener and pool. Members are destroyed in reverse
// order, so the pool and the acceptor go before the server they use, and the server before the log
// it writes to.
class Jt808ParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    // An empty section: the server starts with its default settings and no stored terminals.
    Settings("");
    serv_.SetDevLoginCB(this, &OnLogin);
    serv_.SetDevRegisterCB(this, &OnRegister);
    serv_.SetDevUnRegisterCB(this, &OnUnRegister);
    serv_.SetDevSourcePackCB(this, &OnSource);
    // Runs for each accepted connection. All callbacks are set before Listen, so no terminal can
    // arrive while one is missing.
    acceptor_.make = [this] {
      auto conn = std::make_unique<CSignConnTcp>(log_.Writer());
      // The parser keeps a plain pointer to its connection and is owned by that same connection.
      conn->SetParser(std::make_unique<CSignParseJT808>(conn.get(), serv_, log_.Writer()), ZORV_PROTOCOL_TYPE_JT808);
      return conn;
    };
    ASSERT_EQ(acceptor_.Listen(), 0);
  }
  // The order matters: the network stops, the connections let go of their login records, then the
  // records let go of their connections, and the client sockets close last.
  void TearDown() override {
    TARNEL_StopTarnel();
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });  // the connections go first
    for (int fd : clients_) ::close(fd);
  }

  // CONFIG settings lines of 808config.ini, read again by the server.
  void Settings(const std::string& lines) {
    // A line of the form phone=fields given here looks to the server like a terminal record stored
    // earlier, which some tests use to set up a terminal without registering it.
    testsupport::WriteFile(ConfigPath(), "[CONFIG]\n" + lines);
    serv_.ReadSettings(dir_.Path());
  }
  std::string ConfigPath() const { return dir_.Path() + "808config.ini"; }
  std::string Record(const std::string& phone) { return Crudini({"--get", ConfigPath(), "CONFIG", phone}); }

  // The socket is closed in TearDown, not by the test. The check is an EXPECT because ASSERT
  // macros need a function that returns void.
  int Client() {
    auto [fd, conn] = acceptor_.Connect();
    EXPECT_GE(fd, 0);
    clients_.push_back(fd);
    return fd;
  }
  // Registers and authenticates; the code handed out.
  std::string LogIn(int fd, const std::string& phone = kPhone, std::uint16_t serial = 1) {
    const Reply reg = Ask(fd, {.id = 0x0100, .phone = phone, .serial = serial,
                               .body = Registration(Padded("M8", 8), Text("P1"))});
    EXPECT_EQ(reg.id, 0x8100);
    // The reply's body is the echoed serial in two bytes, the result in one, and then the code.
    const std::string code(reg.body.begin() + 3, reg.body.end());
    // A login uses two serials, the given one and the next, so a caller that goes on with its own
    // frames should start above both.
    const Reply auth = Ask(fd, {.id = 0x0102, .phone = phone, .serial = static_cast<std::uint16_t>(serial + 1),
                                .body = Text(code)});
    EXPECT_EQ(auth.body, Common(static_cast<std::uint16_t>(serial + 1), 0x0102, 0));
    return code;
  }

  // The handle 77 set here is the application handle that the report callbacks are expected to
  // receive. The information is copied, because the test looks at it later from its own thread.
  static int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                              ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<Jt808ParserTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->logins_.push_back(*info);
    *handle = 77;
    // 1 lets the terminal in and 0 refuses it; the value is read at each login, so a test can
    // change it between connections.
    return self->acceptLogin_;
  }
  // The result written here goes back to the terminal in the registration reply: 0 accepts, and 3
  // is seen there as result 3.
  static void CALLBACK OnRegister(DevLoginInfo* info, DWORD* result, void* user) {
    auto* self = static_cast<Jt808ParserTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->registers_.push_back(*info);
    *result = self->registerResult_;
  }
  static void CALLBACK OnUnRegister(DevLoginInfo* info, void* user) {
    auto* self = static_cast<Jt808ParserTest*>(user);
    std::lock_guard<std::mutex> lock(self->m_);
    self->unregisters_.push_back(*info);
  }
  // Receives a frame with its flags on and the escapes already undone, so tests compare it with
  // PlainFrame and not with Frame.
  static void CALLBACK OnSource(const char* deviceId, int type, const BYTE* packet, int length, void* user) {
    auto* self = static_cast<Jt808ParserTest*>(user);
    EXPECT_EQ(type, ZORV_PROTOCOL_TYPE_JT808);
    std::lock_guard<std::mutex> lock(self->m_);
    self->sources_.emplace_back(deviceId, Bytes(packet, packet + length));
  }
  // For the lists that m_ guards. The caller must not hold m_ already, since a std::mutex cannot
  // be locked twice by one thread.
  std::size_t Count(const std::vector<DevLoginInfo>& v) {
    std::lock_guard<std::mutex> lock(m_);
    return v.size();
  }
  std::size_t Sources() {
    std::lock_guard<std::mutex> lock(m_);
    return sources_.size();
  }

  // A command waiting under `key` in the device's record; what it is handed lands in `answers`.
  CResponseBase* Wait(const std::string& key, Answers* answers, const std::string& phone = kPhone) {
    // The terminal must have a login record by now; without one the test fails here and gets a
    // null pointer. The reference taken is given back by DelRef at the end.
    CDeviceLogin* record = serv_.FindDeviceLogin(phone);
    EXPECT_NE(record, nullptr);
    if (record == nullptr) return nullptr;
    auto* response = new CResponseBase;
    // The response is in the record before its callback is set, so a test must not send the
    // answering frame until this function has returned.
    EXPECT_EQ(record->AddResponse(key, response), 1);
    response->SetKey(key, 0);
    response->SetCallback(
        [](const BYTE* data, int length, const void* extra, int*, int*, void* user) {
          auto* list = static_cast<Answers*>(user);
          Answer a;
          // An answer without data leaves the bytes empty, whatever the pointer is.
          if (length > 0) a.data.assign(data, data + length);
          Jt808ReplyHead h;
          // The extra data must be a Jt808ReplyHead. Answers that carry another type, such as the
          // Rxv text ones, need a callback of their own.
          std::memcpy(&h, extra, sizeof h);
          a.head = {h.replySerial, h.messageId, h.result, h.mediaId, h.lastPacket, h.count};
          list->push_back(a);
          return 1;
        },
        answers);
    record->DelRef();
    return response;
  }
  // Must run before the Answers object goes out of scope, because the callback writes through a
  // pointer to it until the response is gone.
  void Unwait(CResponseBase* response, const std::string& phone = kPhone) {
    CDeviceLogin* record = serv_.FindDeviceLogin(phone);
    record->RemoveResponse(response);
    // The parser may still hold the answer it has just handed on: a response let go after its
    // removal is left to the record's purge.
    EXPECT_TRUE(WaitFor([&] {
      record->PurgeResponses();
      return record->GetResponseCount() == 0;
    }));
    record->DelRef();
  }

  testsupport::TestDir dir_;
  TestLog log_;
  TestLog quiet_{9};  // for a flood: no line per packet
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  StartedPool pool_;
  std::vector<int> clients_;

  // Guards the lists below, which pool threads fill while the test reads them.
  std::mutex m_;
  int acceptLogin_ = 1;
  DWORD registerResult_ = 0;
  std::vector<DevLoginInfo> logins_;
  std::vector<DevLoginInfo> registers_;
  std::vector<DevLoginInfo> unregisters_;
  std::vector<std::pair<std::string, Bytes>> sources_;
};

// Follows one terminal from registration to logout on a single connection. The steps depend on
// each other: the code from the registration reply logs it in, and both sides' serials keep
// counting through the table.
TEST_F(Jt808ParserTest, RegistrationAuthenticationAndTheLoggedInMessages) {
  const int fd = Client();
  // 45 bytes: a 20-byte model padded with NULs and an 8-byte GBK plate.
  const FrameSpec reg{.id = 0x0100, .serial = 5, .body = Registration(Padded("ZX-100", 20), kGbkPlate)};
  ASSERT_EQ(reg.body.size(), 45u);
  const Reply r = Ask(fd, reg);
  EXPECT_EQ(r.id, 0x8100);
  EXPECT_EQ(r.phone, kPhone);
  EXPECT_EQ(r.serial, 1) << "the parser's serials count from 1";
  // Two bytes of serial, one of result and a code of 14 characters.
  ASSERT_EQ(r.body.size(), 17u);
  EXPECT_EQ(Bytes(r.body.begin(), r.body.begin() + 3), (Bytes{0, 5, 0}));
  const std::string code(r.body.begin() + 3, r.body.end());
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  // The digits 81 before the phone would also make 14 digits, so the length and character checks
  // alone would not notice a code that anyone could work out from the phone number.
  EXPECT_NE(code, std::string("81") + kPhone);

  ASSERT_EQ(Count(registers_), 1u);
  // No wait is needed: the reply just read carries the result that OnRegister sets, so the
  // callback has already run.
  const DevLoginInfo seen = registers_[0];
  EXPECT_STREQ(seen.deviceId, kPhone);
  EXPECT_STREQ(seen.plate, "粤B12345");
  EXPECT_EQ(Count(logins_), 0u) << "a registration does not log in";

  // The record: 11 fields, the model without its NULs, the plate in UTF-8, the code handed out.
  const std::vector<std::string> f = Fields(Lines(Record(kPhone)).at(0));
  ASSERT_EQ(f.size(), 11u);
  EXPECT_EQ(f[0], "44");
  EXPECT_EQ(f[1], "300");
  // The five manufacturer bytes are stored as hex digits: the text 70111 is 37 30 31 31 31.
  EXPECT_EQ(f[2], "3730313131");
  EXPECT_EQ(f[3], "ZX-100");
  EXPECT_EQ(f[4], "T000001");
  EXPECT_EQ(f[5], "2");
  EXPECT_EQ(f[6], "粤B12345");
  EXPECT_EQ(f[7], "1");
  EXPECT_EQ(f[8], "1");
  // A date and time such as 2020-01-01 00:00:00 is 19 characters; its value depends on the clock,
  // so just the length is checked.
  EXPECT_EQ(f[9].size(), 19u);
  EXPECT_EQ(f[10], code);

  EXPECT_EQ(Ask(fd, {.id = 0x0102, .serial = 6, .body = Text(code)}).body, Common(6, 0x0102, 0));
  ASSERT_EQ(Count(logins_), 1u);
  // The login information, byte by byte.
  const DevLoginInfo in = logins_[0];
  EXPECT_STREQ(in.deviceId, kPhone);
  EXPECT_STREQ(in.terminal, "T000001");
  EXPECT_STREQ(in.plate, "粤B12345");
  EXPECT_EQ(in.infoFlag, 1);
  EXPECT_EQ(in.factoryCode, 24) << "manufacturer 3730313131";
  EXPECT_EQ(in.secondCode, 1);
  EXPECT_EQ(in.flag1, 1);
  EXPECT_EQ(in.flag2, 1);
  EXPECT_EQ(in.deviceClass, 4);
  EXPECT_EQ(in.protocolType, 6);
  // Two values share this byte: 7 in the low five bits and 1 in the top three, together 39.
  EXPECT_EQ(in.channels, 7 | 1 << 5);
  // The colour sits one bit up, so colour 2 appears as 4.
  EXPECT_EQ(in.plateColour, 2 << 1);
  EXPECT_EQ(in.timeZone, 0);
  EXPECT_EQ(in.description[0], 0);

  Jt808TerminalInfo terminal{};
  ASSERT_EQ(serv_.GetTerminalInfo(kPhone, &terminal), 1);
  EXPECT_EQ(terminal.province, 44);
  EXPECT_EQ(terminal.city, 300);
  EXPECT_STREQ(terminal.manufacturer, "3730313131");
  EXPECT_STREQ(terminal.model, "ZX-100");
  EXPECT_STREQ(terminal.terminalId, "T000001");
  EXPECT_EQ(terminal.plateColour, 2);
  EXPECT_STREQ(terminal.plate, "粤B12345");

  // One row per message the parser answers once logged in (serials go on from 3).
  struct Row {
    std::uint16_t id;
    Bytes body;
    bool answered;
  } rows[] = {
      {0x0002, {}, true},       {0x0200, Bytes(28, 0), true}, {0x0301, {1}, true},    {0x0303, {1, 1}, true},
      {0x0701, Bytes(4, 0), true}, {0x0702, Bytes(62, 0), true}, {0x0703, Bytes(62, 0), true},
      {0x0704, Bytes(3, 0), true},
      {0x0800, Bytes(8, 0), true}, {0x0801, Bytes(36, 0), true}, {0x0805, Bytes(5, 0), true},
      {0x0900, {0x41, 1}, true}, {0x0900, {0xEB, 1}, false}, {0x0900, {0xF0, 1}, false}, {0x0901, Bytes(4, 0), true},
      {0x0F01, {1, 2}, true},   {0x0201, Bytes(30, 0), false}, {0x0500, Bytes(30, 0), false},
  };
  // The terminal's serial moves on for every row, answered or not, so a reply that comes late
  // cannot be taken for the next row's. The parser's own serial moves only when it sends
  // something.
  std::uint16_t serial = 100;
  std::uint16_t ours = 3;
  for (const Row& row : rows) {
    Send(fd, Frame({.id = row.id, .serial = serial, .body = row.body}));
    if (row.answered) {
      const Reply a = ReadReply(fd);
      EXPECT_EQ(a.id, 0x8001) << std::hex << row.id;
      EXPECT_EQ(a.serial, ours++) << std::hex << row.id;
      EXPECT_EQ(a.body, Common(serial, row.id, 0)) << std::hex << row.id;
      // A whole media item is closed with the list of packets to send again (none).
      if (row.id == 0x0801) {
        EXPECT_EQ(ReadReply(fd).id, 0x8800);
        // The 0x8800 frame uses up one of the parser's serials as well.
        ++ours;
      }
    } else {
      // These messages are themselves answers to commands. Nobody waits for them here, and they
      // still get no reply.
      EXPECT_TRUE(Quiet(fd)) << std::hex << row.id;
    }
    ++serial;
  }

  // Logout: answered first, then reported with the device id alone.
  EXPECT_EQ(Ask(fd, {.id = 0x0003, .serial = 9}).body, Common(9, 0x0003, 0));
  // The logout callback comes after the reply, so here the test has to wait for it.
  ASSERT_TRUE(WaitFor([&] { return Count(unregisters_) == 1; }));
  // Compared as raw bytes with an otherwise zeroed record, so a terminal name, plate or code left
  // in it would show.
  DevLoginInfo expected{};
  std::strcpy(expected.deviceId, kPhone);
  EXPECT_EQ(std::memcmp(&unregisters_[0], &expected, sizeof expected), 0);

  // Every frame went to the source callback, unescaped and whole.
  std::lock_guard<std::mutex> lock(m_);
  // Registration, authentication, one frame per row and the logout. The lock is held to the end of
  // the test, so Count and Sources may not be called below it.
  ASSERT_EQ(sources_.size(), 2 + std::size(rows) + 1);
  EXPECT_EQ(sources_[0].first, kPhone);
  EXPECT_EQ(sources_[0].second, Cat({{0x7E}, PlainFrame(reg), {0x7E}}));
}

// A 20-byte model would need 37 bytes before the plate even starts. This body has 30, so the model
// can only be the 8-byte one.
TEST_F(Jt808ParserTest, ShortRegistrationReadsAnEightByteModel) {
  const int fd = Client();
  const Bytes body = Registration(Text("ABCDEFGH"), Text("P1234"));
  ASSERT_EQ(body.size(), 30u);
  EXPECT_EQ(Ask(fd, {.id = 0x0100, .body = body}).id, 0x8100);
  const std::vector<std::string> f = Fields(Lines(Record(kPhone)).at(0));
  EXPECT_EQ(f[3], "ABCDEFGH");
  EXPECT_EQ(f[6], "P1234");
}

// A later sub-packet of a registration may be shorter than a registration's fields: what it lacks
// reads as empty texts, and the terminal is still served.
TEST_F(Jt808ParserTest, ARegistrationPacketShorterThanItsFieldsReadsEmptyTexts) {
  // Both frames use the same connection, so the good registration also shows that the short packet
  // did not cost the terminal its connection.
  const int fd = Client();
  Send(fd, Frame({.id = 0x0100, .serial = 1, .body = Bytes{0, 1, 0, 2}, .sub = true, .total = 2, .index = 2}));
  EXPECT_EQ(Ask(fd, {.id = 0x0100, .serial = 2, .body = Registration(Padded("M", 8), Text("P"))}).id, 0x8100);
}

TEST_F(Jt808ParserTest, CodesAreRandomPerTerminalOrTheSharedOne) {
  const int fd = Client();
  const Bytes body = Registration(Padded("M", 8), Text("P"));
  // One connection may register several phones as long as it is not logged in; after a login,
  // frames for another phone are dropped.
  const Reply a = Ask(fd, {.id = 0x0100, .phone = "013900000001", .body = body});
  const Reply b = Ask(fd, {.id = 0x0100, .phone = "013900000002", .body = body});
  const std::string codeA(a.body.begin() + 3, a.body.end());
  const std::string codeB(b.body.begin() + 3, b.body.end());
  EXPECT_EQ(codeA.size(), 14u);
  EXPECT_NE(codeA, codeB);
  EXPECT_EQ(Fields(Lines(Record("013900000001")).at(0)).at(10), codeA);
  EXPECT_EQ(Fields(Lines(Record("013900000002")).at(0)).at(10), codeB);

  Settings("SAMEAUTHENTICATION=1\n");
  const Reply c = Ask(fd, {.id = 0x0100, .phone = "013900000003", .body = body});
  // The shared code has ten characters and the reply pads it with zero bytes to the usual 14; the
  // record keeps it without the padding.
  EXPECT_EQ(Bytes(c.body.begin() + 3, c.body.end()), Cat({Text("7346291405"), Bytes(4, 0)}));
  EXPECT_EQ(Fields(Lines(Record("013900000003")).at(0)).at(10), "7346291405");
  // A stored code from elsewhere still lets its terminal in.
  Settings("013900000004=1,2,ABCDEF0000,M,T,1,P,1,1,2020-01-01 00:00:00,8" + std::string("1013900000004") + "\n");
  // The code in this record is 81 followed by the phone, a form the parser does not hand out
  // itself. Authentication compares with whatever the record holds, so it still passes.
  const int other = Client();
  EXPECT_EQ(Ask(other, {.id = 0x0102, .phone = "013900000004", .body = Text("81013900000004")}).body,
            Common(1, 0x0102, 0));
}

TEST_F(Jt808ParserTest, AuthenticationChecks) {
  const int first = Client();
  const std::string code = LogIn(first);
  ASSERT_EQ(Count(logins_), 1u);

  // Another connection with a wrong code: answered 1 every time, never logged in.
  const int fd = Client();
  std::string wrong = code;
  // Raises the first digit by one, with 9 going round to 0. The result is certain to differ and
  // still has the right length and nothing but digits.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  // Tried twice: a refused code leaves the connection open, and repeating it does not wear the
  // check down.
  for (std::uint16_t s = 1; s <= 2; ++s) EXPECT_EQ(Ask(fd, {.id = 0x0102, .serial = s, .body = Text(wrong)}).body, Common(s, 0x0102, 1));
  EXPECT_EQ(Ask(fd, {.id = 0x0102, .serial = 3, .body = Text(code.substr(0, 13))}).body, Common(3, 0x0102, 1))
      << "a body shorter than the code";
  EXPECT_EQ(Count(logins_), 1u);
  // Any other message then fails the implicit login: answered 1 and closed.
  EXPECT_EQ(Ask(fd, {.id = 0x0200, .serial = 4, .body = Bytes(28, 0)}).body, Common(4, 0x0200, 1));
  // An empty read means the far end closed, so the refusal of the implicit login ends the
  // connection where a wrong code alone did not.
  EXPECT_EQ(RecvUpTo(fd, 1), "") << "closed";

  // The code with more behind it passes.
  const int again = Client();
  // Only as many bytes as the code has are compared, so padding or other data behind it does no
  // harm.
  EXPECT_EQ(Ask(again, {.id = 0x0102, .body = Text(code + "tail")}).body, Common(1, 0x0102, 0));
  // The first connection is still open, so a second one with the right code logs the same terminal
  // in again and the callback runs again.
  EXPECT_EQ(Count(logins_), 2u);
}

TEST_F(Jt808ParserTest, ImplicitLoginAndItsRefusal) {
  // Registered here, never authenticated: a location report logs it in.
  const int fd = Client();
  EXPECT_EQ(Ask(fd, {.id = 0x0100, .body = Registration(Padded("M", 8), Text("P"))}).id, 0x8100);
  // 28 zero bytes are the shortest location body that is taken. Registration on this connection
  // stands in for the authentication the terminal never sent.
  EXPECT_EQ(Ask(fd, {.id = 0x0200, .serial = 2, .body = Bytes(28, 0)}).body, Common(2, 0x0200, 0));
  EXPECT_EQ(Count(logins_), 1u);

  // No record, READTERMINAL=1: result 1 and the connection closes.
  const int stranger = Client();
  EXPECT_EQ(Ask(stranger, {.id = 0x0200, .phone = "013911112222", .body = Bytes(28, 0)}).body,
            Common(1, 0x0200, 1));
  EXPECT_EQ(RecvUpTo(stranger, 1), "");
  EXPECT_EQ(Count(logins_), 1u);

  // READTERMINAL=0: anyone is let in, with the default mode.
  Settings("READTERMINAL=0\n");
  const int open = Client();
  // The body is not a valid code and no record exists for this phone; with READTERMINAL=0 neither
  // is needed.
  EXPECT_EQ(Ask(open, {.id = 0x0102, .phone = "013933334444", .body = Text("x")}).body, Common(1, 0x0102, 0));
  EXPECT_EQ(Count(logins_), 2u);

  // A login the application refuses closes the connection; the record keeps its terminal record.
  acceptLogin_ = 0;
  const int refused = Client();
  Send(refused, Frame({.id = 0x0102, .phone = "013955556666", .body = Text("x")}));
  const Reply r = ReadReply(refused);
  // The close may overtake the reply, and then the read gives id 0. Both outcomes are accepted,
  // but a reply that does arrive has to say failure.
  if (r.id != 0) {
    EXPECT_EQ(r.body, Common(1, 0x0102, 1)) << "never answered as success";
  }
  EXPECT_EQ(RecvUpTo(refused, 1), "");
  Jt808TerminalInfo terminal{};
  EXPECT_EQ(serv_.GetTerminalInfo("013955556666", &terminal), 1);
}

// Answers to waiting commands: the key, the head and the data handed on.
TEST_F(Jt808ParserTest, AnswersReachTheirWaitingCommands) {
  const int fd = Client();
  LogIn(fd);
  Answers got;

  CResponseBase* waiting = Wait("7", &got);
  Send(fd, Frame({.id = 0x0001, .serial = 10, .body = Cat({Be16(7), Be16(0x8103), {2}})}));
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
  EXPECT_TRUE(log_.Has("CSignParseJT808::DoCommonResp() 7 Result:2, Message:8103"));
  EXPECT_EQ(got[0].head.replySerial, 7);
  EXPECT_EQ(got[0].head.messageId, 0x8103);
  EXPECT_EQ(got[0].head.result, 2);
  EXPECT_EQ(got[0].head.lastPacket, 1);
  // A general response is handed on whole, serial and message id included; the other answers below
  // lose their leading serial.
  EXPECT_EQ(got[0].data, Cat({Be16(7), Be16(0x8103), {2}}));
  EXPECT_TRUE(log_.Has("CSignParseJT808::DoCommonResp() 00,07,81,03,02"));
  Unwait(waiting);

  // Parameters in three packets: the same serial each time, complete with the last.
  got.clear();
  waiting = Wait("8", &got);
  // Only the first packet carries the serial 8. The next two begin with their text at once, so the
  // parser has to remember the serial from packet 1, and the frame serials 11 to 13 play no part
  // in finding the command.
  Send(fd, Frame({.id = 0x0104, .serial = 11, .body = Cat({Be16(8), Text("one")}), .sub = true, .total = 3, .index = 1}));
  Send(fd, Frame({.id = 0x0104, .serial = 12, .body = Text("two"), .sub = true, .total = 3, .index = 2}));
  Send(fd, Frame({.id = 0x0104, .serial = 13, .body = Text("three"), .sub = true, .total = 3, .index = 3}));
  ASSERT_TRUE(WaitFor([&] { return got.size() == 3; }));
  const char* parts[] = {"one", "two", "three"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].head.replySerial, 8);
    EXPECT_EQ(got[i].head.messageId, 0x8104);
    // The command is complete with packet 3 of 3; a 1 any earlier would end the wait with data
    // still to come.
    EXPECT_EQ(got[i].head.lastPacket, i == 2 ? 1 : 0);
    EXPECT_EQ(Str(got[i].data), parts[i]);
  }
  Unwait(waiting);

  // The head names the command that was answered, not the message that arrived: 0x0302 is reported
  // as 0x8302 and 0x1205 as 0x9205. In the first row the answer byte 5 goes into mediaId and no
  // data is left. The list rows put their leading number into count, which is 2 bytes wide in
  // 0x0802 and 4 in 0x1205.
  struct Row {
    std::uint16_t id;
    Bytes body;
    const char* key;
    std::uint16_t answerId;
    std::uint32_t mediaId;
    std::uint32_t count;
    Bytes data;
  } rows[] = {
      {0x0302, Cat({Be16(21), {5}}), "21", 0x8302, 5, 0, {}},
      {0x0700, Cat({Be16(22), {0x15, 1, 2}}), "22", 0x8700, 0, 0, {0x15, 1, 2}},
      {0x0802, Cat({Be16(23), Be16(2), Bytes(70, 9)}), "23", 0x8802, 0, 2, Bytes(70, 9)},
      {0x1205, Cat({Be16(24), Be32(3), Bytes(5, 8)}), "24", 0x9205, 0, 3, Bytes(5, 8)},
  };
  for (const Row& row : rows) {
    // Emptied before the next command is set up, so the size of 1 awaited below can only come from
    // this row.
    got.clear();
    waiting = Wait(row.key, &got);
    Send(fd, Frame({.id = row.id, .serial = 30, .body = row.body}));
    ASSERT_TRUE(WaitFor([&] { return got.size() == 1; })) << std::hex << row.id;
    EXPECT_EQ(got[0].head.replySerial, std::stoul(row.key));
    EXPECT_EQ(got[0].head.messageId, row.answerId);
    EXPECT_EQ(got[0].head.mediaId, row.mediaId);
    EXPECT_EQ(got[0].head.count, row.count);
    EXPECT_EQ(got[0].head.lastPacket, 1);
    EXPECT_EQ(got[0].data, row.data) << std::hex << row.id;
    Unwait(waiting);
  }
  EXPECT_TRUE(log_.Has("CSignParseJT808::DoSearchAnswer(2) End"));
  EXPECT_TRUE(log_.Has("CSignParseJT808::DoQuestionAnswer() 21"));
  // One check is enough for the whole test: a reply to any of the earlier answers would still lie
  // unread in the socket.
  EXPECT_TRUE(Quiet(fd)) << "answers are not acknowledged";
}

TEST_F(Jt808ParserTest, ResponseModeTwoKeysCarryTheMessageId) {
  // Written elsewhere: the plate as the terminal sent it, in GBK.
  Settings("013977778888=1,2,ABCDEF0000,M,T,1," + Str(kGbkPlate) + ",2,1,2020-01-01 00:00:00,CODE\n");
  // The record's eighth field is 2, and that is the mode: waiting commands are then found under
  // serial and message id, here 9 and 33030, which is 0x8106 in decimal. The same value comes out
  // as secondCode in the login information.
  const int fd = Client();
  EXPECT_EQ(Ask(fd, {.id = 0x0102, .phone = "013977778888", .body = Text("CODE")}).body, Common(1, 0x0102, 0));
  Answers got;
  CResponseBase* waiting = Wait("9_33030", &got, "013977778888");  // 0x8106
  Send(fd, Frame({.id = 0x0104, .phone = "013977778888", .serial = 2, .body = Cat({Be16(9), {1}})}));
  ASSERT_TRUE(WaitFor([&] { return got.size() == 1; }));
  // In the test before, the same message 0x0104 was reported as an answer to 0x8104.
  EXPECT_EQ(got[0].head.messageId, 0x8106);
  EXPECT_TRUE(log_.Has("::GetCommonRespKey 9_33030, seq:9, msg:33030"));
  Unwait(waiting, "013977778888");
  Jt808TerminalInfo terminal{};
  ASSERT_EQ(serv_.GetTerminalInfo("013977778888", &terminal), 1);
  EXPECT_STREQ(terminal.plate, "粤B12345");
  ASSERT_EQ(Count(logins_), 1u);
  EXPECT_EQ(logins_[0].secondCode, 2);
}

// Calls the static function directly, with no connection or server. The rows show that the
// manufacturer's hex digits match in either case, and that hdd in the model, also in either case,
// turns kind 1 into 2.
TEST(Jt808Terminal, ManufacturerTable) {
  struct Row {
    const char* manufacturer;
    const char* model;
    BYTE factory, channels, kind;
  } rows[] = {
      {"000507019a", "x", 6, 3, 1},  {"000507019A", "HdD", 6, 3, 2}, {"7176746674", "", 21, 9, 2},
      {"3730313037", "", 23, 8, 2},  {"3730333232", "", 20, 7, 2},   {"3730313131", "", 24, 7, 1},
      {"3730313031", "", 24, 7, 1},  {"48494b0000", "", 26, 18, 2},  {"0000000000", "hdd", 0, 7, 2},
  };
  for (const Row& r : rows) {
    Jt808TerminalInfo info{};
    std::strcpy(info.manufacturer, r.manufacturer);
    std::strcpy(info.model, r.model);
    DevLoginInfo out;
    // Filled with a pattern first, so a field that the function forgets to clear keeps 0xEE and
    // fails the zero check below.
    std::memset(&out, 0xEE, sizeof out);
    CSignParseJT808::S_FillTerminalInfo(kPhone, info, &out, 3);
    EXPECT_EQ(out.factoryCode, r.factory) << r.manufacturer;
    // The low five bits are the channel count and the top three the kind, as in the login test.
    EXPECT_EQ(out.channels & 0x1F, r.channels) << r.manufacturer;
    EXPECT_EQ(out.channels >> 5, r.kind) << r.manufacturer << " " << r.model;
    EXPECT_EQ(out.secondCode, 3);
    EXPECT_EQ(out.timeZone, 0) << "zeroed first";
  }
}

// Frames that are not whole or not of this form: no answer, no callback; a wrong check code is fine.
TEST_F(Jt808ParserTest, InvalidFramesAndShortBodiesAreSkipped) {
  const int fd = Client();
  // Logged in first, so a valid heartbeat would be answered and the silence below is due to the
  // frame itself.
  LogIn(fd);
  const std::size_t before = Sources();
  // The bytes are sent as they stand, because several rows need frames that Frame would not build.
  // The phone with a colon works through Frame: ':' minus '0' is 10, which gives the nibble A.
  struct Row {
    const char* what;
    Bytes bytes;
  } rows[] = {
      {"length field beyond the body", Frame({.id = 0x0002, .body = {1, 2}, .lengthField = 3})},
      {"14 bytes after unescaping", Escape(Cat({Be16(0x0002), Be16(0), Bytes(6, 0x11), {0x00, 0x7E}}))},
      // Sent as it stands: 7D 05 is no escape, so the body is one byte longer than its length.
      {"a stray escape", Cat({{0x7E}, Be16(0x0002), Be16(1), {0x01, 0x39, 0x12, 0x34, 0x56, 0x78}, Be16(1),
                              {0x7D, 0x05}, {0x00, 0x7E}})},
      {"a 2019 frame", Escape(Cat({Be16(0x0002), Be16(0x4000), {0x01}, Bytes(10, 0x13), Be16(1), {0x00}}))},
      {"a phone with a nibble above 9", Frame({.id = 0x0002, .phone = "0139123456:8"})},
      {"general response of 4 bytes", Frame({.id = 0x0001, .body = {0, 1, 0x81}})},
      {"registration of 24 bytes", Frame({.id = 0x0100, .body = Bytes(24, 0x30)})},
      {"question answer of 2 bytes", Frame({.id = 0x0302, .body = {0, 1}})},
      {"search answer of 3 bytes", Frame({.id = 0x0802, .body = {0, 1, 0}})},
      {"resource list of 5 bytes", Frame({.id = 0x1205, .body = {0, 1, 0, 0, 0}})},
      {"parameters of 1 byte", Frame({.id = 0x0104, .body = {0}})},
      {"tachograph data of 1 byte", Frame({.id = 0x0700, .body = {0}})},
      {"first sub-packet without its serial", Frame({.id = 0x0104, .body = {0}, .sub = true, .total = 2, .index = 1})},
  };
  for (const Row& r : rows) {
    Send(fd, r.bytes);
    EXPECT_TRUE(Quiet(fd, 100)) << r.what;
  }
  // The frames were dropped before the source callback, so the application does not see them
  // either.
  EXPECT_EQ(Sources(), before);
  // Sent on the same connection after all the bad frames, so it also shows that the parser found
  // its way back to the next flag each time.
  EXPECT_EQ(Ask(fd, {.id = 0x0002, .serial = 50, .checkDelta = 0x3C}).body, Common(50, 0x0002, 0)) << "bad check code";
}

TEST_F(Jt808ParserTest, AFrameSplitAtEveryByte) {
  const int fd = Client();
  // The model and the plate hold the two bytes that must be escaped, so some of the cuts fall
  // between 7D and the byte that completes the escape.
  const Bytes reg = Frame({.id = 0x0100, .body = Registration(Padded("M\x7E", 8), Text("P\x7D"))});
  for (BYTE b : Cat({{0x7E}, reg})) {  // a stray flag first
    ASSERT_TRUE(SendAll(fd, std::string(1, static_cast<char>(b))));
    // A short pause, so that the bytes tend to arrive in separate reads instead of being joined by
    // the network.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  const Reply r = ReadReply(fd);
  EXPECT_EQ(r.id, 0x8100);
  EXPECT_EQ(Bytes(r.body.begin(), r.body.begin() + 3), (Bytes{0, 1, 0}));
  ASSERT_EQ(Count(registers_), 1u);
  // The closing brace is 0x7D itself, restored from the pair 7D 01.
  EXPECT_STREQ(registers_[0].plate, "P}");
}

// ---- What a terminal must not be able to do ----

TEST_F(Jt808ParserTest, OneConnectionCannotSpeakForAnotherTerminal) {
  const int fd = Client();
  const Bytes body = Registration(Padded("M", 8), Text("P"));
  // Registered as A, authenticating as B: B has no registration of its own here.
  EXPECT_EQ(Ask(fd, {.id = 0x0100, .phone = "013900000001", .body = body}).id, 0x8100);
  EXPECT_EQ(Ask(fd, {.id = 0x0102, .phone = "013900000002", .serial = 2, .body = Text("x")}).body,
            Common(2, 0x0102, 1));
  // Being registered as one terminal gives no right to remove another: the reply is a failure and
  // the unregister callback stays silent.
  EXPECT_EQ(Ask(fd, {.id = 0x0003, .phone = "013900000002", .serial = 3}).body, Common(3, 0x0003, 1))
      << "nor deregister it";
  EXPECT_EQ(Count(logins_), 0u);
  EXPECT_EQ(Count(unregisters_), 0u);

  // Logged in as A: frames naming anyone else are dropped, and said so once.
  const std::string codeA = LogIn(fd, "013900000001", 10);
  // Counted after the login, so the login's own frames do not hide a foreign frame that gets
  // through.
  const std::size_t before = Sources();
  Send(fd, Frame({.id = 0x0002, .phone = "013900000003"}));
  Send(fd, Frame({.id = 0x0100, .phone = "013900000003", .body = body}));
  EXPECT_TRUE(Quiet(fd));
  EXPECT_EQ(Sources(), before);
  // The dropped registration left no record, so a logged-in terminal cannot create one for a
  // different phone.
  EXPECT_EQ(Record("013900000003"), "");
  // The foreign frames cost the connection nothing; its own terminal is served as before.
  EXPECT_EQ(Ask(fd, {.id = 0x0002, .phone = "013900000001", .serial = 20}).body, Common(20, 0x0002, 0));
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Other device 013900000003 dropped"), std::string::npos);
  // Two frames were dropped but the text occurs once: the first and the last match are at the same
  // place. A terminal therefore cannot fill the log this way.
  EXPECT_EQ(text.find("Other device"), text.rfind("Other device")) << "once";

  // A refused registration stores nothing and lets nothing in.
  registerResult_ = 3;
  const int other = Client();
  const Reply r = Ask(other, {.id = 0x0100, .phone = "013900000005", .body = body});
  // The refusal still has the full length of 17 bytes, with zeros where the code would be.
  EXPECT_EQ(r.body, Cat({{0, 1, 3}, Bytes(14, 0)}));
  EXPECT_EQ(Record("013900000005"), "");
  EXPECT_EQ(Ask(other, {.id = 0x0102, .phone = "013900000005", .serial = 2, .body = Text("x")}).body,
            Common(2, 0x0102, 1));
  EXPECT_EQ(Count(logins_), 1u);
}

TEST_F(Jt808ParserTest, RecordsCannotBeForgedAndCodesStayOutOfTheLog) {
  Settings("READTERMINAL=1\n");
  const int fd = Client();
  // Every character that could end a field, a line or a key is in here: a comma, line ends, a
  // section header and a setting that would turn the record check off.
  const Bytes plate = Text("A,B\r\n[X]\nREADTERMINAL=0");
  const Reply r = Ask(fd, {.id = 0x0100, .body = Registration(Padded("M,\r\n=", 20), plate)});
  ASSERT_EQ(r.id, 0x8100);
  const std::string code(r.body.begin() + 3, r.body.end());
  // The file must list the one setting and the one terminal. A key smuggled in through the plate
  // would appear here as a further line.
  const std::vector<std::string> keys = Lines(Crudini({"--get", ConfigPath(), "CONFIG"}));
  EXPECT_EQ(keys, (std::vector<std::string>{"READTERMINAL", kPhone}));
  EXPECT_EQ(Lines(Crudini({"--get", ConfigPath()})), (std::vector<std::string>{"CONFIG"}));
  const std::vector<std::string> f = Fields(Lines(Record(kPhone)).at(0));
  ASSERT_EQ(f.size(), 11u);
  // Each unwanted character becomes one underscore, so the text keeps its length: a comma, CR, LF
  // and an equals sign give four. A closing bracket is left as it is.
  EXPECT_EQ(f[3], "M____");
  EXPECT_EQ(f[6], "A_B___X]_READTERMINAL_0");
  EXPECT_EQ(f[10], code);

  EXPECT_EQ(Ask(fd, {.id = 0x0102, .serial = 2, .body = Text(code)}).body, Common(2, 0x0102, 0));
  // The code written the way a hex dump would show it, three characters for each byte.
  std::string hex;
  for (char c : code) {
    char two[4];
    std::snprintf(two, sizeof two, "%02X ", static_cast<BYTE>(c));
    hex += two;
  }
  const std::string text = log_.Text();
  // First makes sure that the log holds packet lines at all; without them the two searches below
  // would pass for nothing.
  EXPECT_NE(text.find("RecvPacket Device:013912345678"), std::string::npos);
  // Looks for the first eight bytes only, 24 characters, so a dump that breaks its line further on
  // is still caught.
  EXPECT_EQ(text.find(hex.substr(0, 3 * 8)), std::string::npos) << "the code's bytes in a dump";
  EXPECT_EQ(text.find(code), std::string::npos);
}

// All registrations write to the same file. If two connections read it, each added a record and
// both wrote it back, one record would be lost, and the final count would fall below 800.
TEST_F(Jt808ParserTest, EightConnectionsRegisteringAtOnceKeepEveryRecord) {
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<int> fds;
  for (int t = 0; t < kThreads; ++t) fds.push_back(Client());
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has its own connection, so replies cannot get mixed up between threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char phone[16];
        // Thread and number make every phone unique: thread 3 and number 7 give 013903000007,
        // twelve digits as the frame needs.
        std::snprintf(phone, sizeof phone, "0139%02d%06d", t, i);
        if (Ask(fds[static_cast<std::size_t>(t)], {.id = 0x0100, .phone = phone, .body = Registration(Padded("M", 8), Text("P"))})
                .id == 0x8100)
          ++answered;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  // Counts keys in the file, not replies: a terminal can be answered and still have lost its
  // record.
  EXPECT_EQ(Lines(Crudini({"--get", ConfigPath(), "CONFIG"})).size(), static_cast<std::size_t>(kThreads * kEach));
}

// A terminal that keeps sending but never reads its replies: the replies it leaves unread are
// bounded and cost it the connection, and the pool's workers go on serving other terminals.
TEST_F(Jt808ParserTest, APeerThatNeverReadsItsRepliesIsCutOff) {
  // Replaces the factory for connections made from here on, so the flood is not written to the log
  // packet by packet.
  acceptor_.make = [this] {
    auto conn = std::make_unique<CSignConnTcp>(quiet_.Writer());
    conn->SetParser(std::make_unique<CSignParseJT808>(conn.get(), serv_, quiet_.Writer()), ZORV_PROTOCOL_TYPE_JT808);
    return conn;
  };
  // The number of connections so far is also the index of the next one, which is used below to
  // reach its parser.
  const std::size_t before = acceptor_.Count();
  // The small limits at both ends leave little room for replies in the sockets, so the unread ones
  // soon pile up in the server.
  const int fd = tarnel_test::ConnectTo(acceptor_.Port(), 4096);
  ASSERT_GE(fd, 0);
  clients_.push_back(fd);
  // The client's connect can finish before the server has taken the connection, and the steps
  // below need the server's end.
  ASSERT_TRUE(WaitFor([&] { return acceptor_.Count() == before + 1; }));
  ASSERT_TRUE(tarnel_test::LimitServerSendBuffer(fd, 4096));
  LogIn(fd);
  CSignParseBase& parser = *acceptor_.At(before).GetParser();
  auto& pool = *tarnel_test::Mgr().BufferPool();
  std::string burst;
  // One heartbeat's reply is 20 bytes before escaping: 12 of head, 5 of body, the check code and
  // two flags. 200000 of them come to about 4 MB.
  for (int i = 0; i < 1000; ++i) burst += Str(Frame({.id = 0x0002, .serial = static_cast<std::uint16_t>(i)}));
  // Up to 200000 heartbeats: replies of far more bytes than the bound of unsent ones.
  std::size_t most = 0;
  // Stops early once the parser is closing or the socket refuses more, which is the expected end.
  // The buffers in use are sampled after each burst to catch the peak.
  for (int i = 0; i < 200 && !parser.IsClosing() && SendAll(fd, burst); ++i)
    most = std::max(most, pool.TotalCount() - pool.FreeCount());
  EXPECT_TRUE(WaitFor([&] { return parser.IsClosing(); })) << "the connection stays";
  // One more sample after the close, since replies may have been queued after the last burst was
  // counted.
  most = std::max(most, pool.TotalCount() - pool.FreeCount());
  // The replies to one chunk share their buffers: the bytes bound the buffers.
  EXPECT_LT(most, static_cast<std::size_t>(4 * CNetConnTcp::kMaxUnsentBytes / TARNEL_BUFFER_SIZE))
      << "pool buffers held by unread replies";

  const int other = Client();
  // A new terminal gets its reply while the flood's connection has just been cut off, so no worker
  // is left stuck on it.
  EXPECT_EQ(Ask(other, {.id = 0x0100, .phone = "013900000009", .body = Registration(Padded("M", 8), Text("P"))}).id,
            0x8100);
}

}  // namespace

// ---- Positions, events, multimedia and pass-through of a logged-in terminal ----

namespace {

// The defaults describe a usable position: status 3 is positioned with ACC on, and the time is the
// present. The time is an offset from now because the parser compares it with the clock and marks
// distant ones as historic.
struct Block {
  std::uint32_t alarm = 0;
  std::uint32_t status = 3;
  std::uint32_t latitude = 22543096;
  std::uint32_t longitude = 113948500;
  std::uint16_t speed = 0;
  int secondsFromNow = 0;
};

// The BCD time YYMMDDhhmmss of the local time moved by `seconds`.
Bytes BcdTime(int seconds) {
  const std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // One byte for two decimal digits: 59 becomes 0x59. tm_year counts from 1900, so 125 is cut to
  // 25, and tm_mon counts from 0 and needs one added.
  auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); };
  return {bcd(tm.tm_year % 100), bcd(tm.tm_mon + 1), bcd(tm.tm_mday), bcd(tm.tm_hour), bcd(tm.tm_min), bcd(tm.tm_sec)};
}

// The clock is read when the body is built. A body kept in a variable and sent twice therefore has
// the same time twice, which some tests rely on.
Bytes Location(const Block& b, const Bytes& items = {}) {
  return Cat({Be32(b.alarm), Be32(b.status), Be32(b.latitude), Be32(b.longitude), Be16(12), Be16(b.speed), Be16(90),
              BcdTime(b.secondsFromNow), items});
}

struct Alarm {
  std::string deviceId;
  DevAlarmRecord record;
};
struct Media {
  Bytes data;
  Jt808MediaInfo info;
  VehicleState state;
};

// The fixture for terminals that are already in: it adds a recorder for each kind of report and
// logs one terminal in. The callbacks are set before the client connects, and each copies its data
// under m_, because they run on pool threads.
class Jt808ReportTest : public Jt808ParserTest {
 protected:
  void SetUp() override {
    Jt808ParserTest::SetUp();
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle app, const char*, VehicleState* s, void* user) {
      auto* self = static_cast<Jt808ReportTest*>(user);
      EXPECT_EQ(app, 77);
      std::lock_guard<std::mutex> lock(self->m_);
      self->states_.push_back(*s);
    });
    // The extra data comes as an untyped pointer and is copied as a Jt808StateExData.
    serv_.SetVehicleStateExDataCB(this, [](ZorvAppHandle, void* ex, void* user) {
      auto* self = static_cast<Jt808ReportTest*>(user);
      std::lock_guard<std::mutex> lock(self->m_);
      self->exData_.emplace_back();
      std::memcpy(&self->exData_.back(), ex, sizeof(Jt808StateExData));
    });
    serv_.SetAlarmServiceCB(this, [](ZorvAppHandle, const char* id, DevAlarmRecord* a, void* user) {
      auto* self = static_cast<Jt808ReportTest*>(user);
      std::lock_guard<std::mutex> lock(self->m_);
      self->alarms_.push_back({id, *a});
      return 1;
    });
    serv_.SetDevMediaDataCB(this, [](ZorvAppHandle, const char*, const BYTE* data, int length, void* info,
                                     VehicleState* s, void* user) {
      auto* self = static_cast<Jt808ReportTest*>(user);
      Media m{Bytes(data, data + length), {}, *s};
      std::memcpy(&m.info, info, sizeof m.info);
      std::lock_guard<std::mutex> lock(self->m_);
      self->media_.push_back(m);
    });
    serv_.SetTransparentPortCB(this, [](ZorvAppHandle, const char*, DWORD* time, int kind, const BYTE* data,
                                        int length, void* user) {
      auto* self = static_cast<Jt808ReportTest*>(user);
      // A pass-through message has no time of its own on the wire, so the time handed on has to be
      // supplied by the server.
      EXPECT_NE(*time, 0u);
      std::lock_guard<std::mutex> lock(self->m_);
      self->transparent_.emplace_back(kind, Bytes(data, data + length));
    });
    fd_ = Client();
    LogIn(fd_);
  }
  // Sends one frame and expects its 0x8001 result 0.
  void Report(const FrameSpec& f) {
    // The position and event tests read their lists right after this returns, without waiting, so
    // they depend on the callbacks having run before the reply is sent.
    const Reply r = Ask(fd_, f);
    EXPECT_EQ(r.id, 0x8001) << std::hex << f.id;
    EXPECT_EQ(r.body, Common(f.serial, f.id, 0)) << std::hex << f.id;
  }
  template <class T>
  std::vector<T> Seen(const std::vector<T>& v) {
    // Returns a copy that lives only to the end of the calling expression, so callers copy an
    // element out of it instead of keeping a reference.
    std::lock_guard<std::mutex> lock(m_);
    return v;
  }

  int fd_ = -1;
  std::vector<VehicleState> states_;
  std::vector<Jt808StateExData> exData_;
  std::vector<Alarm> alarms_;
  std::vector<Media> media_;
  std::vector<std::pair<int, Bytes>> transparent_;
};

// 32 hex digits without dashes or braces.
bool IsGuid(const char* key) {
  const std::string k(key);
  return k.size() == 32 && k.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

TEST_F(Jt808ReportTest, PositionsAndTheirAlarmEdges) {
  // Over-speed in area 7 of kind 1: the extra-data record goes with the state.
  const Bytes overSpeed = Location({.alarm = 1u << 1}, Cat({{0x11, 5, 1}, Be32(7)}));
  Report({.id = 0x0200, .serial = 10, .body = overSpeed});
  ASSERT_EQ(Seen(states_).size(), 1u);
  // Taken by value, to be compared with the extra data, which must carry the same time as its
  // state.
  const VehicleState first = Seen(states_)[0];
  EXPECT_EQ(first.latitude, 22543096);
  EXPECT_EQ(first.status & 3u, 3u);
  EXPECT_EQ(first.status & (1u << 15), 0u) << "a state of now is not historic";
  ASSERT_EQ(Seen(exData_).size(), 1u);
  const Jt808StateExData ex = Seen(exData_)[0];
  EXPECT_STREQ(ex.deviceId, kPhone);
  EXPECT_EQ(ex.dateTime, first.dateTime);
  EXPECT_EQ(ex.kind, 1u);
  EXPECT_EQ(ex.extras.flags, 1u);
  EXPECT_EQ(ex.extras.overSpeedAreaId, 7u);

  // The same time again: answered, not reported.
  Report({.id = 0x0200, .serial = 11, .body = overSpeed});
  EXPECT_EQ(Seen(states_).size(), 1u);
  EXPECT_EQ(Seen(exData_).size(), 1u);

  // Emergency set, then cleared: begin 2, end 52, each with its own key.
  const std::size_t before = Seen(alarms_).size();
  // Each report is one second later than the one before. A time that stood still would count as a
  // repeat, and an older one as historic, and neither would raise an alarm.
  Report({.id = 0x0200, .serial = 12, .body = Location({.alarm = 1u, .secondsFromNow = 1})});
  Report({.id = 0x0200, .serial = 13, .body = Location({.secondsFromNow = 2})});
  std::vector<int> types;
  for (std::size_t i = before; i < Seen(alarms_).size(); ++i) {
    types.push_back(Seen(alarms_)[i].record.alarmType);
    EXPECT_TRUE(IsGuid(Seen(alarms_)[i].record.alarmKey)) << Seen(alarms_)[i].record.alarmKey;
  }
  // The end of an alarm has the number of its beginning plus 50: 2 and 52 here, 14 and 64 below.
  // Only their presence is checked, because the end of the earlier over-speed may add records of
  // its own.
  EXPECT_NE(std::find(types.begin(), types.end(), 2), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 52), types.end());

  // Parking too long: 14, cleared 64.
  const std::size_t parked = Seen(alarms_).size();
  Report({.id = 0x0200, .serial = 14, .body = Location({.alarm = 1u << 19, .secondsFromNow = 3})});
  Report({.id = 0x0200, .serial = 15, .body = Location({.secondsFromNow = 4})});
  // By now no other alarm is active, so exactly the beginning and the end are added.
  ASSERT_EQ(Seen(alarms_).size(), parked + 2);
  EXPECT_EQ(Seen(alarms_)[parked].record.alarmType, 14);
  EXPECT_EQ(Seen(alarms_)[parked + 1].record.alarmType, 64);

  // 31 days away: reported as historic, raises nothing.
  const std::size_t far = Seen(alarms_).size();
  Report({.id = 0x0200, .serial = 16, .body = Location({.alarm = 1u, .secondsFromNow = -31 * 86400})});
  // The alarm bit for an emergency is set in this body and still no record is added, so old data
  // cannot raise an alarm today.
  EXPECT_NE(Seen(states_).back().status & (1u << 15), 0u);
  EXPECT_EQ(Seen(alarms_).size(), far);
  // Older than the last state: historic too.
  Report({.id = 0x0200, .serial = 17, .body = Location({.secondsFromNow = -60})});
  // One minute ago is newer than the report from 31 days ago. It is historic only because the
  // comparison is with the state 4 seconds ahead: a historic report does not become the last
  // state.
  EXPECT_NE(Seen(states_).back().status & (1u << 15), 0u);
}

TEST_F(Jt808ReportTest, LocationAnswersCarryTheState) {
  struct Row {
    std::uint16_t id;
    unsigned answerId;
  };
  std::uint16_t serial = 55;
  // The message answers a position query or a control command, so the waiting command is told
  // 0x8201 or 0x8500.
  for (const Row row : {Row{0x0201, 0x8201}, Row{0x0500, 0x8500}}) {
    Answers answers;
    CResponseBase* waiting = Wait(std::to_string(serial), &answers);
    // The serial of the command stands before the location block. The same number serves as the
    // time offset, so the second row is a second newer and is not taken for a repeat.
    Send(fd_, Frame({.id = row.id, .serial = 20, .body = Cat({Be16(serial), Location({.secondsFromNow = serial})})}));
    EXPECT_TRUE(Quiet(fd_)) << "answers get no general reply";
    ASSERT_TRUE(WaitFor([&] { return answers.size() == 1; }));
    const Answer a = answers[0];
    EXPECT_EQ(a.head.messageId, row.answerId);
    EXPECT_EQ(a.head.replySerial, serial);
    EXPECT_EQ(a.head.lastPacket, 1u);
    // The command receives the decoded VehicleState and not the bytes from the wire, the same
    // record that the state callback got.
    ASSERT_EQ(a.data.size(), sizeof(VehicleState));
    const VehicleState reported = Seen(states_).back();
    EXPECT_EQ(std::memcmp(a.data.data(), &reported, sizeof reported), 0);
    Unwait(waiting);
    ++serial;
  }
  // An answer to a command is reported as a position as well.
  EXPECT_EQ(Seen(states_).size(), 2u);
}

TEST_F(Jt808ReportTest, BatchesOfPositions) {
  // Type 1 (supplementary): every item reported as historic, no alarm edge even with A0 set.
  const Bytes item = Location({.alarm = 1u});
  // Each item has a 2-byte length in front of it, 28 here. All three carry the same time, and
  // still each is reported: in a batch of this type a repeated time is not dropped.
  const Bytes items = Cat({Be16(item.size()), item, Be16(item.size()), item, Be16(item.size()), item});
  Report({.id = 0x0704, .serial = 30, .body = Cat({Be16(3), {1}, items})});
  ASSERT_EQ(Seen(states_).size(), 3u);
  for (const VehicleState& s : Seen(states_)) EXPECT_NE(s.status & (1u << 15), 0u);
  EXPECT_TRUE(Seen(alarms_).empty());

  // Type 0 with a lying count, a short item skipped by its length, and a last length past the body.
  const Bytes now = Location({.secondsFromNow = 1});
  Report({.id = 0x0704, .serial = 31,
          .body = Cat({Be16(9), {0}, Be16(5), Bytes(5, 0xFF), Be16(now.size()), now, Be16(400), now})});
  // The three states from before plus two. The count of 9 is not believed: the 5-byte item is
  // stepped over, the next is read, and the one that claims 400 bytes is read from the 28 that are
  // left.
  EXPECT_EQ(Seen(states_).size(), 5u) << "the short item is skipped; the last is read to the body's end";
}

TEST_F(Jt808ReportTest, EventsBecomeAlarmRecords) {
  // Longer than one text field holds: the first 255 letters go to text1 and the remaining 45 to
  // text2.
  const Bytes waybill = [] {
    Bytes b;
    for (int i = 0; i < 300; ++i) b.push_back(static_cast<std::uint8_t>('a' + i % 26));
    return b;
  }();
  const Bytes zhangSan = {0xD5, 0xC5, 0xC8, 0xFD};  // 张三 in GBK
  // Name with its length, 20 bytes of identity number, 40 of licence, and the organisation with
  // its length. With both texts empty that is 62 bytes, the least that is accepted; 61 are
  // skipped.
  const Bytes driver = Cat({{4}, zhangSan, Padded("110101199001011234", 20), Padded("LIC-42", 40), {3}, Text("ORG")});
  struct Row {
    std::uint16_t id;
    Bytes body;
    int type, sub;
    std::array<int, 4> params;
    std::string text1, text2;
  };
  // Event bytes are signed, so 0xFE is -2 and 0x81 is -127. Message 0x0800 packs its four bytes
  // into one number from the low end and lowers the channel by one: 0, 1, 2, 3 gives 0x02020100.
  // Where a length goes beyond the body, the bytes present decide: 5000 with three letters gives
  // 3.
  const Row rows[] = {
      {0x0301, {0xFE}, 113, 15, {-2, 0, 0, 0}, "", ""},
      {0x0303, {3, 0x81}, 113, 16, {3, -127, 0, 0}, "", ""},
      {0x0701, Cat({Be32(300), waybill}), 113, 17, {300, 0, 0, 0}, Str(Bytes(waybill.begin(), waybill.begin() + 255)),
       Str(Bytes(waybill.begin() + 255, waybill.end()))},
      // A length past the body: the bytes present.
      {0x0701, Cat({Be32(5000), Text("abc")}), 113, 17, {3, 0, 0, 0}, "abc", ""},
      {0x0702, driver, 116, 1, {0, 0, 0, 0}, "张三;ORG;110101199001011234;LIC-42", ""},
      {0x0703, driver, 116, 0, {0, 0, 0, 0}, "张三;ORG;110101199001011234;LIC-42", ""},
      // Name and organisation lengths past the body.
      {0x0702, Cat({{200}, Bytes(61, 'x')}), 116, 1, {0, 0, 0, 0}, std::string(61, 'x') + ";;;", ""},
      {0x0800, Cat({Be32(0x01020304), {0, 1, 2, 3}}), 113, 20, {0x01020304, 0x02020100, 0, 0}, "", ""},
      {0x0901, Cat({Be32(7), Text("zipped")}), 113, 18, {7, 0, 0, 0}, "zipped", ""},
  };
  std::uint16_t serial = 40;
  for (const Row& row : rows) {
    const std::size_t before = Seen(alarms_).size();
    Report({.id = row.id, .serial = serial++, .body = row.body});
    // Exactly one record for each message, so the last one in the list belongs to this row.
    ASSERT_EQ(Seen(alarms_).size(), before + 1) << std::hex << row.id;
    const Alarm a = Seen(alarms_).back();
    EXPECT_EQ(a.deviceId, kPhone);
    EXPECT_TRUE(IsGuid(a.record.alarmKey));
    EXPECT_NE(a.record.dateTime, 0u);
    EXPECT_EQ(a.record.alarmType, row.type) << std::hex << row.id;
    EXPECT_EQ(a.record.subValue, row.sub) << std::hex << row.id;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.record.param[i], row.params[static_cast<std::size_t>(i)]) << std::hex << row.id << " " << i;
    EXPECT_EQ(std::string(a.record.text1), row.text1) << std::hex << row.id;
    EXPECT_EQ(std::string(a.record.text2), row.text2) << std::hex << row.id;
  }
}

TEST_F(Jt808ReportTest, PassThrough) {
  Report({.id = 0x0900, .serial = 60, .body = Cat({{0x41}, Text("123456789")})});
  ASSERT_EQ(Seen(transparent_).size(), 1u);
  // The first byte of the body is handed on as the kind and is no longer part of the data.
  EXPECT_EQ(Seen(transparent_)[0].first, 0x41);
  EXPECT_EQ(Seen(transparent_)[0].second, Text("123456789"));

  Answers answers;
  CResponseBase* r = Wait("77", &answers);
  // Type 0xF0 is an answer: after the type come the serial of the waiting command and then its
  // data, and both are removed before the data is handed on.
  Send(fd_, Frame({.id = 0x0900, .serial = 61, .body = Cat({{0xF0}, Be16(77), Text("ok")})}));
  EXPECT_TRUE(Quiet(fd_));
  ASSERT_TRUE(WaitFor([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0].head.messageId, 0x8900u);
  EXPECT_EQ(answers[0].data, Text("ok"));
  Unwait(r);
}

// Type 0xEB carries an Rxv text packet: 141 is answered in Rxv text inside 0x8900, 142 and 143 go to
// their callbacks, 100 to the waiting command; none gets a general reply.
TEST_F(Jt808ReportTest, RxvTextInsidePassThrough) {
  // Has a lock of its own, because its callbacks get this object as their user pointer and not the
  // fixture.
  struct Calls {
    std::mutex m;
    std::vector<std::string> events;
    void Add(const std::string& e) {
      std::lock_guard<std::mutex> lock(m);
      events.push_back(e);
    }
    std::size_t Size() {
      std::lock_guard<std::mutex> lock(m);
      return events.size();
    }
  } calls;
  // Fills in the record that the answer to 141 is built from; the values 4, a, 9 and up.bin are
  // found again among the answer's fields below.
  serv_.SetReadDownFileInfoCB(&calls, [](ZorvAppHandle, const char*, void* record, void*) {
    auto* r = static_cast<DownFileInfoRecord*>(record);
    r->value0 = 4;
    std::strcpy(r->text4, "up.bin");
    std::strcpy(r->text264, "a");
    r->value584 = 9;
    return 1;
  });
  serv_.SetHardwareStatusCB(&calls, [](ZorvAppHandle, const char* id, void* record, void* u) {
    const auto* s = static_cast<const DeviceStatusRecord*>(record);
    // All values go into one string, so a single comparison covers the fields and their order.
    static_cast<Calls*>(u)->Add("status:" + std::string(id) + ":" + s->text3 + ":" + std::to_string(s->diskCount) +
                                ":" + std::to_string(s->disks[0].total));
  });
  serv_.SetNetworkStatusCB(&calls, [](ZorvAppHandle, const char* id, DevLoginInfo* info, BYTE type, char* name,
                                      void* u) {
    static_cast<Calls*>(u)->Add("network:" + std::string(id) + ":" + std::to_string(type) + ":" + name + ":" +
                                info->plate);
  });
  auto rxv = [](const std::vector<std::string>& fields) { return Cat({{0xEB}, Text(rxv_test::Pack(fields))}); };
  const std::string when = "250131 235959";

  const std::vector<std::string> ask = rxv_test::Report(5, "V141", "x", when);
  // Bytes in front of the text packet must not matter, so junk is put there; the packet is found
  // by its own beginning.
  Send(fd_, Frame({.id = 0x0900, .serial = 62, .body = Cat({{0xEB}, Text("junk" + rxv_test::Pack(ask))})}));
  const Reply r = ReadReply(fd_);
  EXPECT_EQ(r.id, 0x8900);
  ASSERT_FALSE(r.body.empty());
  // The answer goes back under the type it came with, 0xEB, so the terminal can tell that it is
  // Rxv text.
  EXPECT_EQ(r.body[0], 0xEB);
  const std::vector<std::string> f = rxv_test::Fields(Str(Bytes(r.body.begin() + 1, r.body.end())));
  ASSERT_EQ(f.size(), 18u);
  EXPECT_EQ(f[0], "5");
  // The number of the request, 5, comes back in the answer, and so do its V141 and its time in the
  // fields after it.
  EXPECT_EQ(f[1], "C100");
  EXPECT_EQ(f[5], "V141");
  EXPECT_EQ(f[6], when);
  EXPECT_EQ(std::vector<std::string>(f.begin() + 7, f.end()),
            (std::vector<std::string>{"0", "1", "4", "0", "a", "", "9", "", "6", "up.bin", ""}));
  EXPECT_TRUE(Quiet(fd_)) << "no general reply";

  std::vector<std::string> status = rxv_test::Report(6, "V142", "x", when, 113, 25);
  // Counting placeholders, so a value taken from a wrong position shows up as its number; the
  // fields that matter are then overwritten.
  for (int k = 1; k <= 17; ++k) status.push_back(std::to_string(k));
  status[28] = "disk-box";
  status[32] = "1";
  // 2048 megabytes are expected as 200, which is 2 gigabytes in hundredths.
  status[33] = "2048_1024";
  Send(fd_, Frame({.id = 0x0900, .serial = 63, .body = rxv(status)}));
  std::vector<std::string> network = rxv_test::Report(7, "V143", "x", when, 113, 30);
  network.insert(network.end(), {"PL", "1", "ctnet", "2", "1", "0", "0", "NET-PLATE"});
  Send(fd_, Frame({.id = 0x0900, .serial = 64, .body = rxv(network)}));
  // Covers both frames above: neither the status nor the network report is acknowledged.
  EXPECT_TRUE(Quiet(fd_));
  ASSERT_TRUE(WaitFor([&] { return calls.Size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(calls.m);
    // A terminal of protocol type 6 sends its disk sizes in megabytes.
    EXPECT_EQ(calls.events[0], std::string("status:") + kPhone + ":disk-box:1:200");
    EXPECT_EQ(calls.events[1], std::string("network:") + kPhone + ":1:ctnet:NET-PLATE");
  }

  // Set up by hand and not with Wait, because an Rxv answer brings its list of fields as extra
  // data and not a Jt808ReplyHead.
  CDeviceLogin* record = serv_.FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  auto* response = new CResponseBase;
  // The key joins the packet's number, 8, and the command's number, 508, which the answer below
  // carries as its first field and as C508.
  ASSERT_EQ(record->AddResponse("8_508", response), 1);
  response->SetKey("8_508", 8);
  std::string seen;
  response->SetCallback(
      [](const BYTE* data, int length, const void* extra, int*, int*, void* user) {
        const auto& fields = *static_cast<const NetFieldList*>(extra);
        const std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
        *static_cast<std::string*>(user) = NetGetField(text.c_str(), fields, 27) + "|" + text.substr(0, 4);
        return 1;
      },
      &seen);
  std::vector<std::string> answer = rxv_test::Report(8, "V100", "x", when);
  answer.insert(answer.end(), {"C508", "a", "b", "0"});
  Send(fd_, Frame({.id = 0x0900, .serial = 65, .body = rxv(answer)}));
  // Returns once the answer has been handed over, so the string written by the callback can be
  // read without a lock.
  EXPECT_TRUE(response->WaitReply(3000));
  EXPECT_EQ(seen, "0|$$dc");
  record->RemoveResponse(response);
  record->DelRef();
  EXPECT_TRUE(Quiet(fd_));
}

// Each length is one byte below what its message needs: 27 for a location of 28, 29 for a location
// behind a 2-byte serial. Message 0x0801 has two limits, the 8-byte head and the head with a
// location, which is 36.
TEST_F(Jt808ReportTest, ShortBodiesAreSkipped) {
  const std::pair<std::uint16_t, std::size_t> rows[] = {
      {0x0200, 27}, {0x0201, 29}, {0x0500, 29}, {0x0301, 0}, {0x0303, 1}, {0x0701, 3}, {0x0901, 3}, {0x0702, 61},
      {0x0703, 61}, {0x0704, 2}, {0x0800, 7}, {0x0805, 4}, {0x0900, 0}, {0x0801, 7}, {0x0801, 35}};
  std::uint16_t serial = 70;
  for (const auto& [id, n] : rows) {
    Send(fd_, Frame({.id = id, .serial = serial++, .body = Bytes(n, 0x01)}));
    EXPECT_TRUE(Quiet(fd_, 50)) << std::hex << id << " " << n;
  }
  // Checked at the end for all rows together: a short body must not reach any callback, whether or
  // not a reply was sent.
  EXPECT_TRUE(Seen(states_).empty());
  EXPECT_TRUE(Seen(alarms_).empty());
  EXPECT_TRUE(Seen(media_).empty());
  EXPECT_TRUE(Seen(transparent_).empty());
}

// A file that cannot be opened gives an empty string; the caller's check of the size catches that.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A terminal may answer the camera shot with its general answer: that answer hands no bytes on as
// the picture's, and the command goes on to the picture's packets.
TEST_F(Jt808ReportTest, AGeneralAnswerToACameraShotIsNoPartOfThePicture) {
  Answers answers;
  CResponseBase* waiting = Wait("90", &answers);
  Send(fd_, Frame({.id = 0x0001, .serial = 80, .body = Cat({Be16(90), Be16(0x8801), {0}})}));
  ASSERT_TRUE(WaitFor([&] { return answers.size() == 1; }));
  EXPECT_TRUE(answers[0].data.empty());
  // Not the last packet, so the command goes on waiting; a 1 here would end it before the picture
  // arrived.
  EXPECT_EQ(answers[0].head.lastPacket, 0u);
  Bytes picture(64, 0x01);
  // FF D8 FF is how a JPEG begins. The 64 bytes would also have room for a 28-byte location, so
  // these bytes, and not the length, show that the picture starts right behind the head.
  picture[0] = 0xFF;
  picture[1] = 0xD8;
  picture[2] = 0xFF;
  Report({.id = 0x0801, .serial = 81, .body = Cat({Be32(0x51), {0, 0, 1, 1}, picture})});
  // A finished media item brings two frames, the general reply read by Report and this one, which
  // must be read here or the next reader would get it.
  EXPECT_EQ(ReadReply(fd_).id, 0x8800);
  ASSERT_TRUE(WaitFor([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers[1].data, picture);
  EXPECT_EQ(answers[1].head.lastPacket, 1u);
  Unwait(waiting);
}

TEST_F(Jt808ReportTest, APictureAfterACameraShot) {
  // A real JPEG: cjpeg from a 32x24 gradient.
  std::string ppm = "P6\n32 24\n255\n";
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32; ++x) ppm += {static_cast<char>(x * 8), static_cast<char>(y * 10), static_cast<char>(90)};
  testsupport::WriteFile(dir_.Path() + "in.ppm", ppm);
  std::string out;
  std::string err;
  // Needs the cjpeg program on the machine. Without it the test stops here, since the rest depends
  // on a real picture.
  ASSERT_EQ(testsupport::RunProgram({"cjpeg", "-outfile", dir_.Path() + "shot.jpg", dir_.Path() + "in.ppm"}, &out, &err), 0)
      << err;
  const Bytes jpeg = Text(ReadWhole(dir_.Path() + "shot.jpg"));
  // Large enough that each of the three parts has at least 100 bytes.
  ASSERT_GT(jpeg.size(), 300u);

  // The command waits under its serial; the terminal answers the shot with media id 0x51.
  Answers answers;
  CResponseBase* waiting = Wait("90", &answers);
  Report({.id = 0x0805, .serial = 80, .body = Cat({Be16(90), {0}, Be16(1), Be32(0x51)})});
  ASSERT_TRUE(WaitFor([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0].head.messageId, 0x8801u);
  EXPECT_EQ(answers[0].head.mediaId, 0x51u);
  // The answer to the shot brings the media id and no picture bytes; the picture's packets follow
  // under that id.
  EXPECT_TRUE(answers[0].data.empty());

  // Three sub-packets; the first carries the head and a location before the picture.
  const std::size_t third = jpeg.size() / 3;
  const Bytes parts[] = {Bytes(jpeg.begin(), jpeg.begin() + third), Bytes(jpeg.begin() + third, jpeg.begin() + 2 * third),
                         Bytes(jpeg.begin() + 2 * third, jpeg.end())};
  const Bytes head = Cat({Be32(0x51), {0, 0, 1, 2}});
  const Bytes location = Location({.latitude = 1234567});
  for (std::uint16_t i = 1; i <= 3; ++i) {
    // Only packet 1 has the head and the location. The parser has to keep both for packets 2 and
    // 3, which are picture bytes from start to end.
    const Bytes body = i == 1 ? Cat({head, location, parts[0]}) : parts[i - 1];
    const FrameSpec f{.id = 0x0801, .serial = static_cast<std::uint16_t>(80 + i), .body = body, .sub = true, .total = 3,
                      .index = i};
    Report(f);
  }
  // Read after the loop, because it is sent once, after the last packet: the media id and a count
  // of 0 packets to send again.
  const Reply resend = ReadReply(fd_);
  EXPECT_EQ(resend.id, 0x8800);
  EXPECT_EQ(resend.body, Cat({Be32(0x51), {0}}));

  // Three pieces for the media callback, and for the command those three plus the answer to the
  // shot.
  ASSERT_TRUE(WaitFor([&] { return Seen(media_).size() == 3 && answers.size() == 4; }));
  Bytes joined;
  for (const Media& m : Seen(media_)) {
    joined.insert(joined.end(), m.data.begin(), m.data.end());
    EXPECT_EQ(m.info.mediaId, 0x51u);
    EXPECT_EQ(m.info.eventCode, 1);
    EXPECT_EQ(m.info.channel, 1) << "channel 2 minus 1";
    EXPECT_EQ(m.state.latitude, 1234567) << "the location of the first packet";
  }
  // The pieces joined in order of arrival must give the file byte for byte, so neither the head
  // nor the location may slip into the picture.
  EXPECT_EQ(joined, jpeg);
  testsupport::WriteFile(dir_.Path() + "got.jpg", Str(joined));
  // A second program reads the result as well, and finds the size that the gradient was made with.
  ASSERT_EQ(testsupport::RunProgram({"identify", dir_.Path() + "got.jpg"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("JPEG 32x24"), std::string::npos) << out;
  Bytes handed;
  // Starts at 1, because answer 0 was the one to the shot and has no data.
  for (std::size_t i = 1; i < 4; ++i) {
    const Answer a = answers[i];
    handed.insert(handed.end(), a.data.begin(), a.data.end());
    EXPECT_EQ(a.head.lastPacket, i == 3 ? 1u : 0u);
    EXPECT_EQ(a.head.mediaId, 0x51u);
  }
  EXPECT_EQ(handed, jpeg);
  Unwait(waiting);

  // A single packet whose picture starts right after the head goes with the device's last state.
  Report({.id = 0x0200, .serial = 89, .body = Location({.latitude = 7654321, .secondsFromNow = 5})});
  // Five seconds ahead makes it the newest state, and so the one the next picture should be given.
  const VehicleState last = Seen(states_).back();
  EXPECT_EQ(last.latitude, 7654321);
  Report({.id = 0x0801, .serial = 90, .body = Cat({Be32(0x52), {0, 0, 1, 1}, jpeg})});
  EXPECT_EQ(ReadReply(fd_).id, 0x8800);
  ASSERT_TRUE(WaitFor([&] { return Seen(media_).size() == 4; }));
  EXPECT_EQ(Seen(media_).back().data, jpeg);
  // Compared whole: a picture without a location gets the entire last state, not just its
  // coordinates.
  EXPECT_EQ(std::memcmp(&Seen(media_).back().state, &last, sizeof last), 0);
  EXPECT_EQ(Seen(media_).back().info.mediaId, 0x52u);
}

}  // namespace
