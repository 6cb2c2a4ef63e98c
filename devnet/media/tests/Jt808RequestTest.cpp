// The JT/T 808 builder over a login record the test makes and a connection that keeps every frame:
// the body each command puts on the wire, what the builder declines before sending, and how the
// terminal's answers come back (resource records, pictures, parameter lists, door states, the JSON
// area). Answers are handed in as the signalling parser does: find by key, OnResponse with the
// reply head, RemoveResponse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RequestKit.h"
#include "TestUtil.h"
#include "ZorvTestLog.h"
#include "media/RequestJT808.h"
#include "media/RequestRxv.h"
#include "protocols/Jt808Codec.h"
#include "protocols/NetField.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

// The fixture hands this number to the login record, and the PTZ test looks for it right behind
// the command code in the Rxv text.
constexpr const char* kPhone = "013912345678";

// Gives two upper-case digits a byte and no separators, so 0x5A becomes "5A". The expected bodies
// must be written in the same case, because they are compared as plain strings.
std::string Hex(const void* data, std::size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    // BYTE is unsigned, which keeps both halves between 0 and 15; a signed char such as 0xD9 would
    // shift to a negative index into the digits.
    const BYTE b = static_cast<const BYTE*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Reads two digits at a time without skipping blanks, so the text must be packed: "250131" gives
// the BCD bytes 25 01 31. An odd last digit is dropped, and a pair such as "ZZ" makes std::stoi
// throw.
std::vector<BYTE> FromHex(const std::string& hex) {
  std::vector<BYTE> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the length from the view, so no terminating zero byte ends up in the data.
std::vector<BYTE> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A captured frame after unescaping and head parsing. The id and the body are kept, since those
// are what the tests compare; the serial and phone number in the head are left out.
struct Sent {
  int id = 0;
  std::string body;  // hexadecimal
};

// What the search and snapshot callbacks were handed.
struct Collected {
  // Copies of the record texts in the order of the callbacks.
  std::vector<std::string> records;
  // The offset is noted as it was handed in, not worked out here, so the picture test can hold it
  // against the lengths of the packets before it.
  std::vector<DWORD> offsets;
  std::size_t bytes = 0;
};
// Copies the text up to its first zero byte. A zero byte passed through from a record's name would
// therefore show here as a text without its later fields.
void CALLBACK OnRecord(const void* record, void* user) {
  static_cast<Collected*>(user)->records.emplace_back(static_cast<const char*>(record));
}
void CALLBACK OnPicture(const BYTE*, int length, DWORD offset, void* user) {
  auto* c = static_cast<Collected*>(user);
  c->offsets.push_back(offset);
  c->bytes += static_cast<std::size_t>(length);
}

// Value-initialised, so the bytes behind the data are zero. The copy stops at the size of the
// array while length keeps the full count; the largest block made here is 20 bytes, far from that
// limit.
ZorvDataBlock Block(const std::vector<BYTE>& data) {
  ZorvDataBlock block{};
  block.length = static_cast<std::int32_t>(data.size());
  std::memcpy(block.data, data.data(), std::min(data.size(), sizeof block.data));
  return block;
}

// A resource record: value, name, start and end (BCD), alarm mask, size.
std::vector<BYTE> Record(DWORD value, const std::string& name, const char* start, const char* end) {
  // The value goes out high byte first, then one byte for the name length, so a name may have at
  // most 255 bytes. Value 7 with the 15-character "0013_250131.264" starts 00 00 00 07 0F.
  std::vector<BYTE> r = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16),
                         static_cast<BYTE>(value >> 8), static_cast<BYTE>(value), static_cast<BYTE>(name.size())};
  r.insert(r.end(), name.begin(), name.end());
  // Start and end take six BCD bytes each, year to second. "250131010101" is 01:01:01 on that day,
  // which the builder reports as 3661 seconds.
  for (const char* time : {start, end}) {
    const std::vector<BYTE> bcd = FromHex(time);
    r.insert(r.end(), bcd.begin(), bcd.end());
  }
  // With this tail a record is 29 bytes plus its name: 44 for a name of 15. The packet test cuts
  // its answer by that sum, so a change of layout here moves the cut as well.
  r.insert(r.end(), 12, 0);  // mask and size
  return r;
}

// Joins the two ends of a command: requests made by Open write to conn_, whose frames are read
// back through Frames, and Answer plays the terminal by looking up the waiting request in record_.
class Jt808Request : public RequestFixture {
 protected:
  Jt808Request() : RequestFixture(kPhone) {}
  void SetUp() override {
    RequestFixture::SetUp();
    record_->SetChannelCount(4);
  }

  // The mode decides how the outcome is reached: with 1 the call returns once the frame is sent,
  // with 2 it blocks until the answer or the timeout, with 3 it returns at once and GetSetupResult
  // is asked later. The timeout comes last here but second in OpenAs.
  CRequestJT808* Open(int mode, BYTE factoryCode = 2, BYTE responseMode = 0, int timeoutMs = 5000) {
    return OpenAs<CRequestJT808>(mode, timeoutMs, factoryCode, responseMode);
  }
  // Works on a copy, because unescaping is done in place and the caller's frame must stay as it
  // was sent.
  static Sent Decode(const std::string& frame) {
    std::vector<BYTE> plain(frame.begin(), frame.end());
    const int n = JT808_Unescape(plain.data(), static_cast<int>(plain.size()), plain.data());
    Jt808Head head;
    // EXPECT and not ASSERT, since gtest's fatal checks can be used only in functions that return
    // void. The raw frame is printed when the head does not parse.
    EXPECT_TRUE(JT808_ParseHead(plain.data(), n, &head)) << Hex(frame.data(), frame.size());
    return {head.messageId, Hex(head.body, static_cast<std::size_t>(head.bodyLength))};
  }

  // Decodes the whole list on every call and keeps the sending order, so the newest command is at
  // the back.
  std::vector<Sent> Frames() {
    std::vector<Sent> out;
    for (const std::string& frame : conn_.Frames()) out.push_back(Decode(frame));
    return out;
  }

  // The terminal's answer to whoever waits under the key; false when nobody does.
  bool Answer(const std::string& key, const Jt808ReplyHead& head, const std::vector<BYTE>& data = {}) {
    // The lookup is by the exact key text. The tests call this again with the same key for later
    // packets, so RemoveResponse ends the use of the pointer found here but not the wait itself.
    CResponseBase* response = record_->FindResponse(key);
    if (response == nullptr) return false;
    // An answer without data is handed on as a null pointer with length 0.
    response->OnResponse(data.empty() ? nullptr : data.data(), static_cast<int>(data.size()), &head);
    record_->RemoveResponse(response);
    return true;
  }
  // A bare Head() is a complete, successful answer: last packet, result 0, the other fields zero.
  // Head(0) announces that more packets follow.
  static Jt808ReplyHead Head(BYTE lastPacket = 1, BYTE result = 0) {
    Jt808ReplyHead head{};
    head.result = result;
    head.lastPacket = lastPacket;
    return head;
  }
};

// A mode 1 send needs no answer, so one frame per case can be checked byte for byte. In the search
// cases the seconds of the day become BCD times: 3661 goes out as 010101, 7322 as 020202 and 86399
// as 235959.
TEST_F(Jt808Request, GoldenBodies) {
  const ZorvDataBlock two = Block({1, 2});
  const ZorvDataBlock three = Block({1, 2, 3});
  const BYTE ab[] = {'a', 'b'};
  struct Case {
    const char* name;
    BYTE factoryCode;
    // Matters for the parameter queries: with 0 the block is ignored and 0x8104 goes out with an
    // empty body, with 2 the block's bytes are sent in 0x8106.
    BYTE responseMode;
    std::function<int(CRequestJT808*)> send;
    int id;
    // May hold blanks between the fields for reading; they are taken out before the comparison.
    const char* body;
  } cases[] = {
      {"snapshot, default resolution", 2, 0,
       [](CRequestJT808* r) { return r->SendSnapshotJPEG("k", 1, 0, "a", 1, nullptr, nullptr); }, 0x8801,
       "020001000000050A7F404040"},
      {"search, every channel, maker 20", 20, 0,
       [](CRequestJT808* r) { return r->SendSearchFile("k", 2025, 1, 31, 3661, 7322, 98, 1, 2, "a", 1, nullptr, nullptr); },
       0x9205, "00010000000000000000250131010101250131020202"},
      {"search, every channel, sub-type 2", 2, 0,
       [](CRequestJT808* r) { return r->SendSearchFile("k", 2025, 1, 31, 3661, 7322, -1, 1, 2, "a", 1, nullptr, nullptr); },
       0x9205, "00000000000000000001250131010101250131020202"},
      {"search, channel 2, sub-type 3", 2, 0,
       [](CRequestJT808* r) { return r->SendSearchFile("k", 2025, 1, 31, 0, 86399, 2, 1, 3, "a", 1, nullptr, nullptr); },
       0x9205, "000300000000FFFFFFFF250131000000250131235959"},
      {"playback of a search record", 2, 0,
       [](CRequestJT808* r) {
         // The record gives the day 25-1-31 and the seconds 3600 to 3660, so the body ends with
         // 01:00:00 and 01:01:00. Before that come the address length 08, the address and port
         // 6605 as 19CD.
         return r->SendPlayback("k", "a.h264;x;x;25;1;31;3600;3660;0;1;0", 0, 0, 0, 1, "10.1.1.1", 6605);
       },
       0x9201, "08 31302E312E312E31 19CD 0001 E1 02 03 00 00 250131010000 250131010100"},
      {"playback with offsets", 2, 0,
       [](CRequestJT808* r) {
         // The offsets are milliseconds counted from the record's start: 3600 + 5 gives 01:00:05
         // and 3600 + 20 gives 01:00:20. The record's own end at 3660 does not appear in the body.
         return r->SendPlayback("k", "a.h264;x;x;25;1;31;3600;3660", 3, 5000, 20000, 0, "h", 1);
       },
       0x9201, "01 68 0001 0001 E4 02 00 00 00 250131010005 250131010020"},
      {"playback control, drag", 2, 0, [](CRequestJT808* r) { return r->SendPlaybackCtrl(1, 5, 2, "250131010203"); },
       0x9202, "020502250131010203"},
      {"playback control, pause", 2, 0, [](CRequestJT808* r) { return r->SendPlaybackCtrl(0, 1, 0, nullptr); }, 0x9202,
       "010100"},
      {"text", 6, 0, [](CRequestJT808* r) { return r->SendText("hi"); }, 0x8300, "0C6869"},
      {"call back", 2, 0, [](CRequestJT808* r) { return r->CallPhone(1, "10086"); }, 0x8400, "013130303836"},
      {"pass-through", 2, 0, [&](CRequestJT808* r) { return r->SendTransPortData(0xF0, ab, 2); }, 0x8900, "F06162"},
      {"all parameters", 2, 0, [&](CRequestJT808* r) { return r->TransparentConfig(0, &two, nullptr); }, 0x8104, ""},
      {"given parameters", 2, 2, [&](CRequestJT808* r) { return r->TransparentConfig(0, &two, nullptr); }, 0x8106,
       "0102"},
      {"set parameters", 2, 0, [&](CRequestJT808* r) { return r->TransparentConfig(1, &three, nullptr); }, 0x8103,
       "010203"},
      {"JSON vehicle control", 2, 0, [](CRequestJT808* r) { return r->SendNormalCmd(0x8500, R"({"CTLA":1})"); },
       0x8500, "01"},
      {"JSON camera shot", 21, 0,
       [](CRequestJT808* r) {
         // Here the channel goes out as written, 1 as 01, whereas channel 1 of SendSnapshotJPEG in
         // the first case went out as 02. BRI 100 becomes 64 and the three values of 60 become 3C.
         return r->SendNormalCmd(0x8801, R"({"CHID":1,"SNOR":0,"SNBT":0,"SALA":0,"PIX":1,"PIC":5,"BRI":100,)"
                                         R"("CT":60,"HUE":60,"COLOR":60})");
       },
       0x8801, "01 0000 0000 00 01 05 64 3C 3C 3C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRequestJT808* request = Open(1, c.factoryCode, c.responseMode);
    // The connection still holds the frames of earlier cases, so the new one is recognised by the
    // count having grown by exactly one.
    const std::size_t before = conn_.Frames().size();
    EXPECT_EQ(c.send(request), 0);
    const std::vector<Sent> sent = Frames();
    // Fatal, so that back() below is neither a frame of an earlier case nor read from an empty
    // list.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().id, c.id);
    std::string body = c.body;
    body.erase(std::remove(body.begin(), body.end(), ' '), body.end());
    EXPECT_EQ(sent.back().body, body);
  }
}

// Declined with 1 (or 2 where the command itself is wrong) before anything goes out.
TEST_F(Jt808Request, DeclinedBeforeSending) {
  // With the flag byte in front this text fills the body exactly, and one more character makes it
  // too long. Both sides of the limit are tried in this test.
  const std::string longest(kJt808MaxBody - 1, 'a');  // after the flag byte
  // The stated length alone makes this block too long; its contents are zero and play no part.
  const ZorvDataBlock tooLong = [] {
    ZorvDataBlock b{};
    b.length = 1024;
    return b;
  }();
  // The pass-through puts its type byte in front, so these 1023 bytes would make a body of 1024.
  const std::vector<BYTE> data(1023, 1);
  struct Case {
    const char* name;
    std::function<int(CRequestJT808*)> send;
    int result;
  } cases[] = {
      {"playback record of 7 parts", [](CRequestJT808* r) { return r->SendPlayback("k", "a;b;c;d;e;f;g", 0, 0, 0, 0, "h", 1); }, 2},
      {"playback from an address past its length byte",
       [](CRequestJT808* r) {
         // The address is preceded by a single length byte, which can count to 255; 256 would wrap
         // to 0.
         return r->SendPlayback("k", "a;x;x;25;1;31;1;2", 0, 0, 0, 0, std::string(256, 'h').c_str(), 1);
       },
       1},
      {"text over the body", [&](CRequestJT808* r) { return r->SendText((longest + "b").c_str()); }, 1},
      {"pass-through over the body", [&](CRequestJT808* r) { return r->SendTransPortData(1, data.data(), 1023); }, 1},
      {"parameters over the body", [&](CRequestJT808* r) { return r->TransparentConfig(1, &tooLong, nullptr); }, 1},
      {"parameters without a block", [](CRequestJT808* r) { return r->TransparentConfig(1, nullptr, nullptr); }, 1},
      {"drag to a short time", [](CRequestJT808* r) { return r->SendPlaybackCtrl(0, 5, 0, "2501310102"); }, 1},
      {"search on a day that has no BCD form", [](CRequestJT808* r) {
         // The month is -1, which two BCD digits cannot express, so the search is declined rather
         // than sent with a wrong date.
         return r->SendSearchFile("k", 2025, -1, 31, 0, 1, 0, 1, 1, "a", 1, nullptr, nullptr);
       }, 1},
      {"JSON that is not JSON", [](CRequestJT808* r) { return r->SendNormalCmd(0x8500, "{\"CTLA\":"); }, 2},
      {"JSON of a wrong type", [](CRequestJT808* r) { return r->SendNormalCmd(0x8500, R"({"CTLA":"x"})"); }, 2},
      {"JSON for an unknown message", [](CRequestJT808* r) { return r->SendNormalCmd(0x1234, "{}"); }, 2},
      {"no JSON", [](CRequestJT808* r) { return r->SendNormalCmd(0x8201, nullptr); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Mode 3 would leave a request waiting if a command were accepted, which is why the number of
    // waiting responses is checked after the loop.
    EXPECT_EQ(c.send(Open(3)), c.result);
  }
  // Checked before the accepted text below, which does put a frame on the connection.
  EXPECT_TRUE(conn_.Frames().empty());
  EXPECT_EQ(record_->GetResponseCount(), 0u);
  EXPECT_EQ(Open(1)->SendText(longest.c_str()), 0) << "the longest text that fits";
  EXPECT_TRUE(log_.Has("CRequestJT808::SendPlayback FileName:a;b;c;d;e;f;g"));
}

// The packets of an answer may break anywhere, even inside a record. The builder must report the
// complete records at once, keep the incomplete piece, and put the next packet's bytes behind it.
TEST_F(Jt808Request, ResourceRecordsAcrossPackets) {
  Collected got;
  CRequestJT808* request = Open(3);
  ASSERT_EQ(request->SendSearchFile("k", 2025, 1, 31, 0, 86399, 98, 1, 1, "a", 1, &got, &OnRecord), 0);
  const std::string key = request->GetPendingKey();
  // The key is the serial, an underscore and the command in decimal: "1_37381" for the first
  // command of this record.
  EXPECT_EQ(key, "1_" + std::to_string(0x9205));
  std::vector<BYTE> answer = Record(7, "0013_250131.264", "250131010101", "250131020202");
  const std::vector<BYTE> shortName = Record(8, "ab", "250131000000", "250131000010");
  const std::vector<BYTE> path = Record(9, "/d/4/H20250131-010101.264", "250131235958", "250131235959");
  answer.insert(answer.end(), shortName.begin(), shortName.end());
  answer.insert(answer.end(), path.begin(), path.end());
  // The second record is 29 + 2 = 31 bytes long, so 10 of them arrive now and the other 21 with
  // the next packet.
  const std::size_t cut = 44 + 10;  // the first record and part of the second
  ASSERT_TRUE(Answer(key, Head(0), std::vector<BYTE>(answer.begin(), answer.begin() + cut)));
  // The times turn from BCD into seconds of the day, 010101 into 3661 and 020202 into 7322. The
  // search was for every channel (98), so the 3 comes from the record's name.
  EXPECT_EQ(got.records, std::vector<std::string>{"0013_250131.264;7;3;25;1;31;3661;7322;4;2"});
  EXPECT_EQ(request->GetReplyLength(), 10) << "the piece waits for the rest";
  // 12 is the result while the answer is still incomplete, even though one record has already been
  // handed out.
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(Answer(key, Head(1), std::vector<BYTE>(answer.begin() + cut, answer.end())));
  // Fatal, because the lines below index the second and third record.
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[1], "ab;8;0;25;1;31;0;10;4;2") << "a name too short to tell its channel";
  EXPECT_EQ(got.records[2], "/d/4/H20250131-010101.264;9;0;25;1;31;86398;86399;4;2");
  // Nothing may be left over after the last packet, or it would be put in front of the answer to
  // the next search on this handle.
  EXPECT_EQ(request->GetReplyLength(), 0);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);

  // A search of one channel reports that channel, whatever the names say; a name ends at a zero
  // byte, so the text handed on still carries the record's fields.
  got.records.clear();
  ASSERT_EQ(request->SendSearchFile("k", 2025, 1, 31, 0, 86399, 1, 1, 1, "a", 1, &got, &OnRecord), 0);
  answer = Record(7, "0013", "250131010101", "250131020202");
  // The explicit length 5 keeps the zero byte and "cd" in the name; built from the literal alone,
  // the string would end at "ab".
  const std::vector<BYTE> zero = Record(10, std::string("ab\0cd", 5), "250131000000", "250131000010");
  answer.insert(answer.end(), zero.begin(), zero.end());
  // The key is asked for again because the second search drew a serial of its own.
  ASSERT_TRUE(Answer(request->GetPendingKey(), Head(1), answer));
  EXPECT_EQ(got.records, (std::vector<std::string>{"0013;7;1;25;1;31;3661;7322;4;2", "ab;10;1;25;1;31;0;10;4;2"}));
}

// A search callback that closes its handle (the close export abandons a handle closed inside a
// callback) is handed none of the records after that one, even those of the same packet.
TEST_F(Jt808Request, NoRecordAfterTheSearchCallbackClosedItsHandle) {
  // Counts its calls and abandons the request from inside the callback, while the builder is still
  // working through the packet.
  struct Closing {
    CRequestJT808* request;
    int records = 0;
    static void CALLBACK On(const void*, void* user) {
      auto* self = static_cast<Closing*>(user);
      ++self->records;
      self->request->Abandon();
    }
  };
  CRequestJT808* request = Open(3);
  Closing closing{request};
  ASSERT_EQ(request->SendSearchFile("k", 2025, 1, 31, 0, 86399, 1, 1, 1, "a", 1, &closing, &Closing::On), 0);
  // Both records travel in one packet, so the builder has to notice the closing between two
  // records and not just between two packets.
  std::vector<BYTE> answer = Record(7, "0013", "250131010101", "250131020202");
  const std::vector<BYTE> second = Record(8, "0014", "250131030303", "250131040404");
  answer.insert(answer.end(), second.begin(), second.end());
  ASSERT_TRUE(Answer(request->GetPendingKey(), Head(1), answer));
  EXPECT_EQ(closing.records, 1);
}

// A picture command is finished by the last packet, unless its shot count is 0. The offset handed
// to the callback is the number of picture bytes delivered before that packet.
TEST_F(Jt808Request, PicturesUntilTheLastPacketOrTheFirstWhenNoShotIsCounted) {
  Collected got;
  CRequestJT808* request = Open(3);
  ASSERT_EQ(request->SendSnapshotJPEG("k", 0, 0, "a", 1, &got, &OnPicture), 0);
  const std::string key = request->GetPendingKey();
  ASSERT_TRUE(Answer(key, Head(0)));  // the shot answer: media ids, no picture yet
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  // Not the last packet, so the result stays at 12 although picture bytes have arrived.
  ASSERT_TRUE(Answer(key, Head(0), std::vector<BYTE>(100, 0xFF)));
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(Answer(key, Head(1), std::vector<BYTE>(50, 0xD9)));
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);
  // Two calls for three answers: the one without data did not reach the callback. The second
  // picture packet starts at 100, the length of the first.
  EXPECT_EQ(got.offsets, (std::vector<DWORD>{0, 100}));
  EXPECT_EQ(got.bytes, 150u);

  // Through JSON with a shot count of 0 the first picture packet completes the command.
  ASSERT_EQ(request->SendNormalCmd(0x8801, R"({"CHID":1,"SNOR":0,"SNBT":0,"SALA":0,"PIX":1,"PIC":5,"BRI":1,)"
                                           R"("CT":1,"HUE":1,"COLOR":1})"),
            0);
  // The head says that more packets follow, which left the command above at 12; here the command
  // is complete all the same.
  ASSERT_TRUE(Answer(request->GetPendingKey(), Head(0), std::vector<BYTE>(10, 1)));
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);
}

// What GetSetupResult hands back after a JSON command: the JSON area with the reverse converter's text.
TEST_F(Jt808Request, JsonAreaAfterEachAnswer) {
  VehicleState state{};
  state.setSpeed(123);
  std::vector<BYTE> stateBytes(sizeof state);
  std::memcpy(stateBytes.data(), &state, sizeof state);
  // One media item, zero except for the low byte of its leading four-byte id, which gives MDID 9.
  // The zero BCD date comes out as 2000-00-00 00:00:00.
  std::vector<BYTE> media(35, 0);
  media[3] = 9;
  Jt808ReplyHead question = Head();
  // For the question command the chosen answer is taken from this field of the head, not from the
  // data, and appears as ASR 2.
  question.mediaId = 2;
  Jt808ReplyHead mediaList = Head();
  // Tells the converter how many items the data holds.
  mediaList.count = 1;
  // The result 4 in the head becomes the Error value of the JSON text, although no data comes with
  // it.
  Jt808ReplyHead uploaded = Head(1, 4);
  struct Case {
    int command;
    const char* json;
    Jt808ReplyHead head;
    std::vector<BYTE> data;
    const char* expected;  // the start of the area's text
  } cases[] = {
      {0x8201, "{}", Head(), stateBytes, R"({"DAY":0,"HOUR":0,"HS":0,)"},
      {0x8302, R"({"Flag":1,"QS":"Q?","ANSL":[]})", question, {}, "{\"ASR\":2}\n"},
      {0x8700, R"({"CDID":1})", Head(), FromHex("02557A02000000"), "{\"Error\":2}\n"},
      {0x8802, R"({"METY":0,"CHID":1,"EVCO":2,"BTM":"250131235958","ETM":"250201000000"})", mediaList, media,
       R"({"Item":[{"CHID":0,"DTM":"2000-00-00 00:00:00","EVCO":0,"MDID":9,"METY":0}]})"},
      {0x8803, R"({"METY":1,"CHID":2,"EVCO":3,"BTM":"","ETM":"","DELA":0})", uploaded, {}, "{\"Error\":4}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new handle for each case, so no text in the area can stem from the case before.
    CRequestJT808* request = Open(3);
    ASSERT_EQ(request->SendNormalCmd(c.command, c.json), 0);
    ASSERT_TRUE(Answer(request->GetPendingKey(), c.head, c.data));
    std::intptr_t area = 0;
    ASSERT_EQ(request->GetSetupResult(&area, nullptr), 0);
    // The area is returned as an integer holding an address, so it must be known to be non-zero
    // before it is read as text.
    ASSERT_NE(area, 0);
    // Compares the beginning as far as the expected text goes; what follows it in the area is not
    // looked at.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(area)).substr(0, std::strlen(c.expected)), c.expected);
  }
}

// A position query that the terminal answers with no position (its general answer) hands back an
// empty area, not the position of the query before.
TEST_F(Jt808Request, NoJsonOfAnEarlierAnswer) {
  VehicleState state{};
  std::vector<BYTE> stateBytes(sizeof state);
  std::memcpy(stateBytes.data(), &state, sizeof state);
  CRequestJT808* request = Open(3);
  std::intptr_t area = 0;
  ASSERT_EQ(request->SendNormalCmd(0x8201, "{}"), 0);
  ASSERT_TRUE(Answer(request->GetPendingKey(), Head(), stateBytes));
  ASSERT_EQ(request->GetSetupResult(&area, nullptr), 0);
  // Makes sure the first answer did fill the area. Without this the check for an empty area at the
  // end would prove nothing.
  ASSERT_STRNE(reinterpret_cast<const char*>(area), "");
  ASSERT_EQ(request->SendNormalCmd(0x8201, "{}"), 0);
  // A general answer of five bytes: serial 0001, answered command 8201, result 00. It ends the
  // command with success but holds no vehicle state to convert.
  ASSERT_TRUE(Answer(request->GetPendingKey(), Head(), FromHex("0001820100")));
  ASSERT_EQ(request->GetSetupResult(&area, nullptr), 0);
  // The pointer must still be valid and lead to an empty string; a null pointer would fail this
  // check too.
  EXPECT_STREQ(reinterpret_cast<const char*>(area), "");
}

// The vehicle's answer is a state, not a yes or no, so the builder compares the door bit with what
// was asked: CTLA 1 wants it locked, 0 open. A state that disagrees gives 25.
TEST_F(Jt808Request, DoorStateFollowsTheVehicleControlCommand) {
  struct Case {
    const char* json;
    bool locked;
    int result;
  } cases[] = {{R"({"CTLA":1})", true, 0}, {R"({"CTLA":1})", false, 25}, {R"({"CTLA":0})", false, 0},
               {R"({"CTLA":0})", true, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.json << (c.locked ? " locked" : " open"));
    CRequestJT808* request = Open(3);
    ASSERT_EQ(request->SendNormalCmd(0x8500, c.json), 0);
    VehicleState state{};
    // Bit 24 of the status word is the door lock, set when locked.
    state.ioStatus = c.locked ? 1u << 24 : 0;
    std::vector<BYTE> bytes(sizeof state);
    std::memcpy(bytes.data(), &state, sizeof state);
    const std::string key = request->GetPendingKey();
    // One byte short of a whole state. It must be ignored without ending the wait, so that the
    // full state under the same key still counts.
    ASSERT_TRUE(Answer(key, Head(), std::vector<BYTE>(bytes.begin(), bytes.end() - 1)));
    EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12) << "a short state is no answer";
    ASSERT_TRUE(Answer(key, Head(), bytes));
    EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), c.result);
  }
}

// The parameter answer comes in several packets; send mode 2 hands it out whole, mode 3 through
// the JSON area as a block. The parser labels the answer 0x8106 unless the terminal answers by
// serial alone, so a query of all parameters must wait under that label.
TEST_F(Jt808Request, ParameterAnswersInSeveralPackets) {
  const BYTE modes[] = {0, 1, 2};
  // The rounds share one login record, so the serials run on and the keys are "1_33030", "2" and
  // "3_33030". Response mode 1 waits under the bare serial.
  for (int i = 0; i < 3; ++i) {
    const BYTE responseMode = modes[i];
    SCOPED_TRACE(::testing::Message() << "response mode " << int(responseMode));
    CRequestJT808* request = Open(2, 2, responseMode, 5000);
    // The record's serials start at 1 and nothing else draws one here.
    const std::string key = std::to_string(i + 1) + (responseMode == 1 ? "" : "_" + std::to_string(0x8106));
    // In mode 2 TransparentConfig blocks until the answer is complete, so the terminal has to
    // answer from another thread.
    std::thread terminal([&] {
      bool found = false;
      // The wait may not be registered yet when the thread starts, hence the retries. They sleep
      // for about two seconds at most in all, inside the request's timeout of five.
      for (int tries = 0; tries < 1000 && !found; ++tries) {
        found = Answer(key, Head(0), {1, 2, 3});
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_TRUE(found) << key;
      // Needs no retry: the first packet did not end the wait, so the key is still there.
      EXPECT_TRUE(Answer(key, Head(1), {4, 5}));
    });
    const ZorvDataBlock none{};
    ZorvDataBlock out{};
    EXPECT_EQ(request->TransparentConfig(0, &none, &out), 0);
    // Joined before key and request go out of scope, since the thread uses them by reference.
    terminal.join();
    // The three bytes of the first packet and the two of the second arrive joined, in order, with
    // a length of 5.
    EXPECT_EQ(Hex(out.data, static_cast<std::size_t>(out.length)), "0102030405");
  }

  CRequestJT808* later = Open(3);
  // A query accepts a null block, whereas setting parameters without one is declined with 1.
  ASSERT_EQ(later->TransparentConfig(0, nullptr, nullptr), 0);
  ASSERT_TRUE(Answer(later->GetPendingKey(), Head(1), {7, 8}));
  std::intptr_t area = 0;
  ASSERT_EQ(later->GetSetupResult(&area, nullptr), 0);
  std::int32_t length = 0;
  // For this command the area holds a block and not text: a four-byte length, then the data from
  // offset 4 on. It is copied out because the area is not known to be aligned for an integer.
  std::memcpy(&length, reinterpret_cast<const void*>(area), sizeof length);
  ASSERT_EQ(length, 2);
  EXPECT_EQ(Hex(reinterpret_cast<const BYTE*>(area) + 4, 2), "0708");
}

// Neither the level-1 log nor the trace text of a command shows a password, an APN credential or
// an authentication code.
TEST_F(Jt808Request, SecretsStayOutOfTheLog) {
  CRequestJT808* request = Open(1);
  const ZorvDataBlock parameters = Block(Bytes(std::string_view("apn-user;apnSecret3;")));
  EXPECT_EQ(request->TransparentConfig(1, &parameters, nullptr), 0);
  const char* control = R"({"Command":2,"COCT":0,"AUT":"authSecret9","DINA":"apn","DICT":"user",)"
                        R"("DIPWD":"dialSecret7","ADD":"10.1.1.1","TCP":"6608","UDP":"6609","LITI":"5"})";
  EXPECT_EQ(request->SendNormalCmd(0x8105, control), 0);
  // Both commands must really have gone out; a log without secrets would mean little if nothing
  // had been sent.
  EXPECT_EQ(Frames().size(), 2u);
  const std::string log = log_.Text();
  for (std::string_view secret : {"apnSecret3", "authSecret9", "dialSecret7"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    // The log is searched for three forms of a secret: the text itself, its packed hexadecimal
    // digits, and the digits with blanks between the bytes, such as "61 70 6E" for "apn".
    std::string spaced;
    for (char c : secret) spaced += Hex(&c, 1) + " ";
    EXPECT_EQ(log.find(Hex(secret.data(), secret.size())), std::string::npos) << secret;
    // Drops the blank behind the last byte, so a dump that ends with the secret is found as well.
    EXPECT_EQ(log.find(spaced.substr(0, spaced.size() - 1)), std::string::npos) << secret;
  }

  // The mask has to reach into nested objects and arrays and to cover numbers as well as strings.
  // It goes by the whole key name, so DIPWDX keeps its value.
  const std::string masked = CRequestJT808::MaskedJson(R"({"a":{"DIPWD":"p1"},"b":[{"AUT":7}],"DIPWDX":"shown"})");
  EXPECT_EQ(masked.find("p1"), std::string::npos) << masked;
  EXPECT_EQ(masked.find('7'), std::string::npos) << masked;
  EXPECT_NE(masked.find("shown"), std::string::npos) << masked;
  // Text that cannot be parsed cannot be masked key by key, so none of it is shown.
  EXPECT_EQ(CRequestJT808::MaskedJson("{\"AUT\":\"s3cret\""), "(not JSON)");
}

// The Rxv text of a pass-through frame's body (hexadecimal, after the 0xEB type byte).
std::string RxvText(const Sent& sent) {
  EXPECT_EQ(sent.id, 0x8900);
  EXPECT_EQ(sent.body.substr(0, 2), "EB");
  // Skips two digits, which are the one type byte, and turns the rest back into characters.
  const std::vector<BYTE> bytes = FromHex(sent.body.substr(2));
  return {bytes.begin(), bytes.end()};
}

// An Rxv-capable terminal gets its PTZ command as the caller gives it (the Rxv builder's maker
// swaps are not for it) and its status read as kind 1, which keeps the disk sizes in megabytes.
TEST_F(Jt808Request, RxvCapableTerminalPtzAndStatus) {
  // The Rxv tests open their requests with maker code 6. With maker code 2 a snapshot went out as
  // the terminal's own command 0x8801.
  CRequestJT808* sendOnly = Open(1, 6);
  EXPECT_EQ(sendOnly->PtzControl(1, 9, 3, 4), 0);
  std::string text = RxvText(Frames().back());
  EXPECT_NE(text.find(",C1111," + std::string(kPhone) + ","), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 9), ",1,9,3,4#") << text;

  // Mode 2, because the status is filled in from the answer before ReadDeviceStatus returns.
  CRequestJT808* wait = Open(2, 6);
  // The record's serials start at 1; the PTZ command took the first.
  std::thread terminal([&] {
    // Indexed by position in the comma-separated answer. Entry 0 is not used, since the answer
    // string starts with the serial "2" in its place.
    std::string fields[50];
    fields[24] = "C588";
    fields[27] = "1";
    fields[31] = "ok";
    fields[35] = "1";
    // Total and free space of the first disk, joined by an underscore.
    fields[36] = "2048_1024";
    std::string answer = "2";
    for (int i = 1; i < 50; ++i) answer += "," + fields[i];
    NetFieldList list;
    // The list is split from answer and both are handed to OnResponse, so the string must stay
    // unchanged and alive until that call is over.
    NetSplitFields(answer.c_str(), 0, static_cast<int>(answer.size()), &list);
    CResponseBase* response = nullptr;
    for (int tries = 0; tries < 1000 && response == nullptr; ++tries) {
      // Serial 2 and the command number of C588.
      response = record_->FindResponse("2_588");
      if (response == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(response, nullptr);
    // An Rxv answer comes with its field list where a JT808 one has a reply head, so the fixture's
    // Answer cannot be used here.
    response->OnResponse(reinterpret_cast<const BYTE*>(answer.data()), static_cast<int>(answer.size()), &list);
    record_->RemoveResponse(response);
  });
  DeviceStatusRecord status{};
  EXPECT_EQ(wait->ReadDeviceStatus(&status), 0);
  terminal.join();
  text = RxvText(Frames().back());
  EXPECT_NE(text.find(",C588,"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), ",#") << text;
  EXPECT_STREQ(status.text3, "ok");
  EXPECT_EQ(status.diskCount, 1);
  // Only the low 24 bits are compared with the size; the top byte is left out. 2048 must come back
  // as 2048, not converted to another unit.
  EXPECT_EQ(status.disks[0].total & 0xFFFFFF, 2048u);
  EXPECT_EQ(status.disks[0].free, 1024u);
}

// The third member of SYSTEMTIME is the day of the week, so this is Friday 5, day 31: 2025-01-31
// at 10:20:30.
void FixedClock(SYSTEMTIME* out) { *out = SYSTEMTIME{2025, 1, 5, 31, 10, 20, 30, 0}; }

// The Rxv builder of a recorder, made the way the fixture makes handles.
struct RecorderRequest : CRequestRxv {
  RecorderRequest(CSignalServ* server, LogWriter* log) : CRequestRxv(ZORV_PROTOCOL_TYPE_RXV, server, log) {}
};

// Every Rxv command of an Rxv-capable terminal goes out inside a pass-through (0x8900, type byte
// 0xEB) as the very text the Rxv builder frames for a recorder with the same arguments; only the
// serial differs. Transparent configuration from 2 on is the Rxv one of the value less 2.
TEST_F(Jt808Request, EveryRxvCommandOfAnRxvTerminalInsidePassThrough) {
  // The values differ from each other, so two exchanged fields would change the text.
  int params[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  int colours[5] = {1, 2, 3, 4, 5};
  int a = 0, b = 0;
  const ZorvDataBlock block = Block(Bytes(std::string_view("cfg")));
  ZorvDataBlock out{};
  ZorvDispatchRecord dispatch{};
  std::strcpy(dispatch.text1, "line");
  dispatch.value1 = 1;
  std::strcpy(dispatch.text2, "go");
  DeviceStatusRecord status{};
  struct Case {
    const char* name;
    // The flag tells which builder is being called. Only the configuration case needs it, as the
    // terminal takes 3 where the recorder takes 1.
    std::function<int(CRequestRxv*, bool jt808)> send;
  } cases[] = {
      {"video", [](CRequestRxv* r, bool) { return r->SendVideoRequire("g1", 2, 1, 1, 3, "srv", 6602); }},
      {"talkback", [](CRequestRxv* r, bool) { return r->SendVoiceRequire("g1", 0, 1, 0, "srv", 6602); }},
      {"audio", [](CRequestRxv* r, bool) { return r->SendAudioRequire("g1", 98, 1, 0, "srv", 6602); }},
      {"snapshot", [](CRequestRxv* r, bool) { return r->SendSnapshotJPEG("k", 1, 0, "a", 1, nullptr, nullptr); }},
      {"get params", [](CRequestRxv* r, bool) { return r->SendGetParams("k", "a", 1); }},
      {"set params", [](CRequestRxv* r, bool) { return r->SendSetParams("k", 3, "a", "t", 1); }},
      {"search", [](CRequestRxv* r, bool) {
         return r->SendSearchFile("k", 2025, 1, 31, 3661, 7322, 0, 1, 2, "a", 1, nullptr, nullptr);
       }},
      {"search ex", [](CRequestRxv* r, bool) {
         // Unlike the plain search, this one has an end date of its own: it runs from 2025-01-31
         // to 2025-02-01.
         return r->SendSearchFileEx("k", 2025, 1, 31, 3661, 2025, 2, 1, 7322, 0, 1, 2, "a", 1, nullptr, nullptr);
       }},
      {"search log", [](CRequestRxv* r, bool) { return r->SendSearchLog("k", 2025, 1, 31, 4, "a", 1); }},
      {"download", [](CRequestRxv* r, bool) { return r->SendDownloadFile("k", "f", 1, 2, "a", 1); }},
      {"playback", [](CRequestRxv* r, bool) { return r->SendPlayback("k", "f", 1, 2, 3, 4, "a", 1); }},
      {"upgrade", [](CRequestRxv* r, bool) { return r->SendUpgradeRequire("k", "t2", "t3", 0, "t5", "a", 1); }},
      {"transparent query", [](CRequestRxv* r, bool) { return r->SendTransparentQuery("k", 2, "d", "a", 1); }},
      {"upload", [](CRequestRxv* r, bool) { return r->SendUploadFile("k", "t2", 3, "t4", 5, "t6", "a", 1); }},
      {"PTZ", [](CRequestRxv* r, bool) { return r->PtzControl(1, 1, 3, 4); }},
      {"preset", [&](CRequestRxv* r, bool) { return r->FreePresetGet(1, &a); }},
      {"control", [](CRequestRxv* r, bool) { return r->SendCtrl(1, "a", "b"); }},
      {"status", [&](CRequestRxv* r, bool) { return r->ReadDeviceStatus(&status); }},
      {"position interval", [](CRequestRxv* r, bool) { return r->SetPositionInterval(1, 2, 3, 4); }},
      {"set motion", [&](CRequestRxv* r, bool) { return r->SetMotionParam(1, params); }},
      {"read motion", [&](CRequestRxv* r, bool) { return r->ReadMotionParam(1, params); }},
      {"configuration", [&](CRequestRxv* r, bool jt808) { return r->TransparentConfig(jt808 ? 3 : 1, &block, &out); }},
      {"get colour", [&](CRequestRxv* r, bool) { return r->GetVideoColor(1, colours); }},
      {"set colour", [&](CRequestRxv* r, bool) { return r->SetVideoColor(1, colours); }},
      {"dispatch", [&](CRequestRxv* r, bool) { return r->SendDispatchCommand(&dispatch); }},
      {"sea-ship position", [&](CRequestRxv* r, bool) { return r->ReadSeaShipStartPos(&a, &b); }},
      {"set sea-ship position", [](CRequestRxv* r, bool) { return r->SetSeaShipStartPos(1135000000, 225000000); }},
      {"file notify", [](CRequestRxv* r, bool) { return r->SendFileNotify(); }},
  };
  // From the command on: the serial before it is each builder's own.
  const auto fromCommand = [](const std::string& text) { return text.substr(std::min(text.find(",C"), text.size())); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRequestRxv* recorder = OpenAs<RecorderRequest>(1, 5000, 6, 0);
    // Both builders get the same fixed clock before they send; otherwise a time in the text could
    // differ between the two frames.
    recorder->SetClock(&FixedClock);
    ASSERT_EQ(c.send(recorder, false), 0);
    // The recorder's frame is the bare Rxv text and is taken as it is. The terminal's frame has to
    // be unescaped and unwrapped first.
    const std::string plain = conn_.Frames().back();
    // CRequestJT808 is also a CRequestRxv, so the same function object can drive either builder
    // with the same arguments.
    CRequestJT808* terminal = Open(1, 6);
    terminal->SetClock(&FixedClock);
    ASSERT_EQ(c.send(terminal, true), 0);
    const std::string wrapped = RxvText(Decode(conn_.Frames().back()));
    // Compared from the first ",C" on, which leaves out the serial. When that is not found, the
    // cut falls at the end of the text and gives an empty string, where npos itself would make
    // substr throw.
    EXPECT_EQ(fromCommand(wrapped), fromCommand(plain));
    // The start of the text was cut off for the comparison above, so the frame mark is checked
    // separately.
    EXPECT_EQ(wrapped.substr(0, 4), "$$dc");
  }
}

}  // namespace
