// The binary-protocol request builders (TQ, BSJ, HanV, YD, Unimv) over a login record the test makes
// and a connection that keeps what it is given: the bytes each command puts on the wire, what a
// builder declines, and the picture and search answers handed in as a signalling parser does (find
// by key, OnResponse, RemoveResponse).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RequestKit.h"
#include "media/MediaHanV.h"
#include "media/MediaParseYD.h"
#include "media/MediaUnimv.h"
#include "media/RequestVendor.h"
#include "protocols/SignParseHanV.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

using Bytes = std::vector<BYTE>;

std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Nothing here checks the length, so a caller must first assert that the frame reaches at + 3. The
// top byte is widened to DWORD before its shift because a value of 0x80 or more would otherwise
// move into the sign bit of an int. Bytes 11 20 00 10 read as 0x10002011.
DWORD Le32At(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<DWORD>(b[at + 3]) << 24;
}
// A range that runs past the end gives an empty result, so a frame that came out short fails the
// comparison instead of being read beyond its end. The sum at + n can wrap: a caller that computes
// n by subtraction has to know the frame is long enough.
Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
  return at + n <= b.size() ? Bytes(b.begin() + at, b.begin() + at + n) : Bytes();
}
// Lowest byte first; the multiplication binds before the shift, so the shifts are 0, 8, 16 and 24.
// 1234 (0x4D2) is appended as D2 04 00 00.
void PutLe32(Bytes* b, DWORD v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<BYTE>(v >> 8 * i));
}

// What a snapshot or search callback was handed.
struct Piece {
  std::size_t length;
  DWORD offset;
};
// Keeps only length and offset, not the picture bytes. The vector behind `user` is the test's own
// local, read without a lock or a wait as soon as Deliver returns.
void CALLBACK KeepPiece(const BYTE*, int length, DWORD offset, void* user) {
  static_cast<std::vector<Piece>*>(user)->push_back({static_cast<std::size_t>(length), offset});
}
// Copies the whole record, so the checks after the search don't depend on how long the builder
// keeps the one it passed.
void CALLBACK KeepRecord(const void* record, void* user) {
  static_cast<std::vector<MediaSearchRecord>*>(user)->push_back(*static_cast<const MediaSearchRecord*>(record));
}

class VendorRequest : public RequestFixture {
 protected:
  template <typename T>
  T* Open(int mode, const char* maker = "") {
    DevLoginInfo info{};
    // The zeroed struct and the bound of one less than the field keep the text terminated however
    // long the maker is. TQ puts this maker in its frame head: "ZZ" gives "*ZZ,", while the empty
    // default gives "*HQ,".
    std::strncpy(info.description, maker, sizeof info.description - 1);
    return OpenWith<T>(info, mode);
  }
  Bytes Last() {
    const std::string frame = conn_.Last();
    return Bytes(frame.begin(), frame.end());
  }

  // What a parser does with an answer: OnResponse's result, or -1 when nobody waits under the key.
  int Deliver(const std::string& key, const Bytes& data, const void* extra) {
    CResponseBase* response = record_->FindResponse(key);
    if (response == nullptr) return -1;
    const int result = response->OnResponse(data.data(), static_cast<int>(data.size()), extra);
    // Pairs with the find above and does not end the wait: after a result of 0 the next Deliver
    // under the same key still finds the response. A result of 1 means the answer is complete.
    record_->RemoveResponse(response);
    return result;
  }
};

// ---- TQ ----

TEST_F(VendorRequest, TqSnapshotPicturePacketsReachTheCallbackAtTheirOffsets) {
  auto* request = Open<CRequestTQ>(3);
  std::vector<Piece> pieces;
  ASSERT_EQ(request->SendSnapshotJPEG("k", 9, 0, "srv", 1, &pieces, &KeepPiece), 0);
  const std::string frame = AsText(Last());
  EXPECT_EQ(frame.rfind("*HQ,000,S39,", 0), 0u) << frame;
  EXPECT_NE(frame.find(",3,1,0,0#"), std::string::npos) << frame;
  EXPECT_EQ(request->GetPendingKey(), "39");
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);

  // The sizes show that offsets come from the packet's sequence number and not from the bytes
  // received. Packet 0 carries 512 + 570 = 1082 bytes, so packet n starts at 570 + 512 * n; packet
  // 2 lands at 1594 although packet 1 is never delivered.
  const Bytes first(1082, 1), third(300, 3);
  // The extra data of a TQ answer: sequence number, last-packet flag, command number. The flag
  // alone completes the picture, even with a packet missing.
  const int notLast[3] = {0, 0, 39}, last[3] = {2, 1, 39};
  EXPECT_EQ(Deliver("39", first, notLast), 0);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12) << "more packets to come";
  EXPECT_EQ(Deliver("39", third, last), 1);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[0].length, 1082u);
  EXPECT_EQ(pieces[1].offset, 1594u);

  // A confirmation of another command is no picture.
  ASSERT_EQ(request->SendText("hi"), 0);
  // The text went out as I1, so it waits under "1". Its answer comes without extra data and
  // completes the command, but its two bytes must not reach the picture callback left from the
  // snapshot.
  EXPECT_EQ(Deliver("1", Bytes{'o', 'k'}, nullptr), 1);
  EXPECT_EQ(pieces.size(), 2u);
}

TEST_F(VendorRequest, TqTextsAndBlocks) {
  auto* request = Open<CRequestTQ>(1, "ZZ");
  ASSERT_EQ(request->SendText("abc"), 0);
  std::string frame = AsText(Last());
  EXPECT_EQ(frame.rfind("*ZZ,000,I1,", 0), 0u) << frame;
  EXPECT_NE(frame.find(",0,0,3,abc#"), std::string::npos) << frame;
  EXPECT_FALSE(request->HasPending()) << "send mode 1";
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 2);

  ZorvDataBlock block{};
  block.length = 4;
  // No closing zero is copied: the block's length says how much to send. The trailing comma is
  // part of the data and goes out unchanged before the '#'.
  std::memcpy(block.data, "1,2,", 4);
  ASSERT_EQ(request->TransparentConfig(57, &block, nullptr), 0);
  frame = AsText(Last());
  EXPECT_NE(frame.find(",S57,"), std::string::npos) << frame;
  EXPECT_NE(frame.find(",1,2,#"), std::string::npos) << frame;

  // What would not fit its buffer is declined before anything goes out.
  const std::size_t sent = conn_.Frames().size();
  // A text of exactly kTextMax characters is already too long. Result 1 means the builder declined
  // the arguments; a connection that refuses the frame gives 6, as at the end of this test.
  EXPECT_EQ(request->SendText(std::string(CRequestTQ::kTextMax, 'x').c_str()), 1);
  block.length = static_cast<int>(sizeof block.data) + 1;
  EXPECT_EQ(request->TransparentConfig(57, &block, nullptr), 1);
  block.length = -1;
  EXPECT_EQ(request->TransparentConfig(57, &block, nullptr), 1);
  EXPECT_EQ(request->TransparentConfig(57, nullptr, nullptr), 1);
  EXPECT_EQ(conn_.Frames().size(), sent);

  conn_.Refuse(true);
  EXPECT_EQ(request->SendText("abc"), 6);
}

// ---- BSJ ----

TEST_F(VendorRequest, BsjSnapshotAndItsPictureTotals) {
  const BYTE terminal[4] = {0x11, 0x22, 0x33, 0x44};
  // Has to be set before the send, since the builder takes the four terminal bytes of the frame
  // from the login record.
  record_->SetBsjTerminalId(terminal);
  auto* request = Open<CRequestBSJ>(3);
  std::vector<Piece> pieces;
  ASSERT_EQ(request->SendSnapshotJPEG("k", 0, 5, "srv", 1, &pieces, &KeepPiece), 0);
  const Bytes frame = Last();
  // Two start bytes, the command, two length bytes, four terminal bytes, two payload bytes, the
  // checksum and the end byte make 13.
  ASSERT_EQ(frame.size(), 13u);
  EXPECT_EQ(frame[2], 0x28);
  EXPECT_EQ(Slice(frame, 5, 4), Bytes(terminal, terminal + 4));
  // The second argument goes out one higher, 0 as 1. The third goes out as 0 when it is 5, while
  // the 2 in the later snapshot stays 2.
  EXPECT_EQ(Slice(frame, 9, 2), (Bytes{0x01, 0x00}));
  // The key is the command byte in decimal: 0x28 is 40.
  EXPECT_EQ(request->GetPendingKey(), "40");

  // Stands for the head of a picture packet, passed as extra data. It holds no offset, so the
  // builder adds up the lengths it has handed on: the second piece starts at 100 because the first
  // had 100 bytes.
  BYTE head[8] = {};
  EXPECT_EQ(Deliver("40", Bytes(100, 1), head), 0);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  head[CRequestBSJ::kLastByte] = 1;
  EXPECT_EQ(Deliver("40", Bytes(50, 2), head), 1);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].offset, 0u);
  EXPECT_EQ(pieces[1].offset, 100u);
  EXPECT_EQ(pieces[1].length, 50u);

  // A new snapshot counts from 0 again; a packet with a status ends the picture unseen.
  pieces.clear();
  ASSERT_EQ(request->SendSnapshotJPEG("k", 1, 2, "srv", 1, &pieces, &KeepPiece), 0);
  EXPECT_EQ(Slice(Last(), 9, 2), (Bytes{0x02, 0x02}));
  // Clears the mark left from the first picture; otherwise the first packet of this one would
  // already end it.
  head[CRequestBSJ::kLastByte] = 0;
  EXPECT_EQ(Deliver("40", Bytes(10, 1), head), 0);
  head[CRequestBSJ::kStatusByte] = 1;
  EXPECT_EQ(Deliver("40", Bytes(10, 1), head), 1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].offset, 0u);
}

TEST_F(VendorRequest, BsjControlsAndPassThrough) {
  auto* request = Open<CRequestBSJ>(3);
  struct Case {
    int type;
    int result;
    BYTE command;  // 0: nothing sent
  } cases[] = {{1, 0, 0x39}, {2, 0, 0x38}, {6, 0, 0x32}, {18, 0, 0x37}, {3, 26, 0}, {0, 26, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t before = conn_.Frames().size();
    EXPECT_EQ(request->SendCtrl(c.type, nullptr, nullptr), c.result);
    // Must skip the checks below: nothing was sent, so Last() would still return the frame of the
    // previous case.
    if (c.command == 0) {
      EXPECT_EQ(conn_.Frames().size(), before);
      continue;
    }
    EXPECT_EQ(Last()[2], c.command);
    // to_string widens the byte to int, so 0x39 is expected as "57" and not as a character.
    EXPECT_EQ(request->GetPendingKey(), std::to_string(c.command));
  }

  // The BSJ framing takes 11 bytes besides the payload, so 2037 bytes fill a frame of exactly
  // 2048. One byte more is declined below.
  const Bytes data(2048 - 11, 7);
  EXPECT_EQ(request->SendTransPortData(0, data.data(), static_cast<int>(data.size())), 0);
  EXPECT_EQ(Last().size(), 2048u);
  EXPECT_EQ(Last()[2], CRequestBSJ::kTransport);
  const Bytes tooLong(data.size() + 1, 7);
  EXPECT_EQ(request->SendTransPortData(0, tooLong.data(), static_cast<int>(tooLong.size())), 1);
  EXPECT_EQ(request->SendTransPortData(0, nullptr, 5), 1);
  conn_.Refuse(true);
  EXPECT_EQ(request->SendTransPortData(0, data.data(), 10), 6);
  EXPECT_EQ(request->SendCtrl(1, nullptr, nullptr), 6);
  // The controls in the table were never answered, so this also shows that no earlier command is
  // still waiting after the refused one.
  EXPECT_FALSE(request->HasPending()) << "a command not sent leaves nothing pending";
}

// ---- HanV ----

TEST_F(VendorRequest, HanvCommandPayloads) {
  auto* request = Open<CRequestHanV>(3);
  // Longer than the 64-byte address field, as the name below is longer than its 40-byte field. The
  // builder has to cut them to 63 and 39 characters and keep a closing zero.
  const std::string longAddress(70, 'a');
  const std::string longName(45, 'n');
  struct Case {
    const char* name;
    std::function<int()> send;
    DWORD command;
    Bytes payload;  // empty: checked by the lines below the table
  };
  // Number, address padded to 64 bytes, port with its low byte first (6602 is 0x19CA, so CA 19),
  // then six more bytes: 4 + 64 + 2 + 6 = 76.
  Bytes video;
  PutLe32(&video, 1234);
  video.insert(video.end(), {'s', 'r', 'v'});
  video.resize(4 + 64);
  video.insert(video.end(), {0xCA, 0x19, 2, 1, 3, 0, 0, 0});
  Bytes talk;
  PutLe32(&talk, 1234);
  talk.insert(talk.end(), longAddress.begin(), longAddress.begin() + 63);
  talk.resize(4 + 64);
  talk.insert(talk.end(), {0xCA, 0x19, 1, 1});
  Bytes audio(talk);
  // Byte 70 is the first after the port. Voice and audio share their commands, and this byte tells
  // them apart: audio carries its second argument, 5, while voice sends 1 and ignores the 9 it is
  // given.
  audio[70] = 5;
  Bytes snapshot(talk);
  snapshot[70] = snapshot[71] = 3;
  // Takes number, address and port from the talk payload. With two zeros, the 77 and the 40-byte
  // name that gives 70 + 2 + 4 + 40 = 116 bytes; the 9 passed to the download appears nowhere.
  Bytes download(talk.begin(), talk.begin() + 70);
  download.insert(download.end(), {0, 0});
  PutLe32(&download, 77);
  download.insert(download.end(), longName.begin(), longName.begin() + 39);
  download.push_back(0);
  const char* far = longAddress.c_str();
  const Case cases[] = {
      {"video start", [&] { return request->SendVideoRequire("1234", 2, 0, 1, 0, "srv", 6602); }, 0x10002011, video},
      {"video stop", [&] { return request->SendVideoRequire("1234", 2, 0, 0, 0, "srv", 6602); }, 0x10002012, {2}},
      {"voice start", [&] { return request->SendVoiceRequire("1234", 9, 1, 0, far, 6602); }, 0x10002031, talk},
      {"voice stop", [&] { return request->SendVoiceRequire("1234", 9, 0, 0, far, 6602); }, 0x10002032, {0}},
      {"audio start", [&] { return request->SendAudioRequire("1234", 5, 1, 0, far, 6602); }, 0x10002031, audio},
      {"audio stop", [&] { return request->SendAudioRequire("1234", 5, 0, 0, far, 6602); }, 0x10002032, {5}},
      {"snapshot", [&] { return request->SendSnapshotJPEG("1234", 1, 1, far, 6602, nullptr, nullptr); }, 0x10002021,
       snapshot},
      {"download", [&] { return request->SendDownloadFile("1234", longName.c_str(), 9, 77, far, 6602); },
       0x10004011, download},
      {"control 3", [&] { return request->SendCtrl(3, nullptr, nullptr); }, 0x10005022, {1, 0}},
      {"control 2", [&] { return request->SendCtrl(2, nullptr, nullptr); }, 0x10005022, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.send(), 0);
    const Bytes frame = Last();
    // Must stop the case here: with a shorter frame the unsigned size() - 12 below would wrap, and
    // Slice's range check would let it through.
    ASSERT_GE(frame.size(), 12u);
    EXPECT_EQ(Le32At(frame, 0), c.command);
    // The length field counts the 12-byte head as well, so "video stop" with its one payload byte
    // says 13.
    EXPECT_EQ(Le32At(frame, 4), frame.size());
    EXPECT_EQ(Slice(frame, 12, frame.size() - 12), c.payload);
    EXPECT_FALSE(request->HasPending()) << "only the search waits";
    EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);
  }
  EXPECT_EQ(video.size(), 76u);
  EXPECT_EQ(download.size(), 116u);
  conn_.Refuse(true);
  EXPECT_EQ(request->SendCtrl(1, nullptr, nullptr), 6);
}

TEST_F(VendorRequest, HanvPtzCodes) {
  // The parameter depends on the command: 1, 4 and 8 take the third argument (40), 22 and 24 the
  // fourth (6), and the rest a fixed value. 15 and 16 share code 21 and differ only in the
  // parameter, 1 or 0, as do 17 and 18 with code 22. The unknown 99 becomes 255.
  struct Case {
    int command;
    BYTE code;
    BYTE parameter;
  } cases[] = {{1, 3, 40}, {4, 2, 40},  {8, 8, 40},   {9, 11, 0},  {14, 10, 0},  {15, 21, 1}, {16, 21, 0},
               {17, 22, 1}, {18, 22, 0}, {19, 16, 0}, {20, 0, 0}, {22, 20, 6}, {24, 19, 6},  {99, 255, 0}, {0, 0, 0}};
  auto* request = Open<CRequestHanV>(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(request->PtzControl(0, c.command, 40, 6), 0);
    EXPECT_EQ(Slice(Last(), 12, 4), (Bytes{1, c.code, c.parameter, 0}));
  }
}

// A search answer packet: status, count, and the records.
struct HanvRecord {
  DWORD size;
  DWORD duration;
  std::string path;
};
// `count` is written as given and not taken from `records`, so a test can announce records without
// sending them or claim more than the packet holds.
Bytes HanvAnswer(DWORD serial, DWORD status, DWORD count, const std::vector<HanvRecord>& records = {}) {
  Bytes b;
  PutLe32(&b, serial);
  PutLe32(&b, status);
  PutLe32(&b, count);
  for (const HanvRecord& r : records) {
    PutLe32(&b, r.size);
    PutLe32(&b, r.duration);
    const std::size_t at = b.size();
    b.insert(b.end(), r.path.begin(), r.path.end());
    // Pads the path with zeros to its 40 bytes, which makes each record 48 bytes long.
    b.resize(at + 40);
  }
  return b;
}

TEST_F(VendorRequest, HanvSearchCompletesWhenTheAnnouncedRecordsHaveCome) {
  auto* request = Open<CRequestHanV>(3);
  std::vector<MediaSearchRecord> found;
  ASSERT_EQ(request->SendSearchFile("k", 2026, 3, 14, 3723, 7384, 2, 1, 2, "srv", 1, &found, &KeepRecord), 0);
  const Bytes frame = Last();
  const std::string key = request->GetPendingKey();
  ASSERT_FALSE(key.empty());
  Bytes payload;
  PutLe32(&payload, static_cast<DWORD>(std::stoul(key)));
  // Channel 2 is bit 2 of the mask, 0x04. The times of day are split and follow a date with the
  // year counted from 2000: 3723 s is 1:02:03 and 7384 s is 2:03:04.
  payload.insert(payload.end(), {0x04, 0x82, 0xFF, 7, 26, 3, 14, 1, 2, 3, 26, 3, 14, 2, 3, 4});
  EXPECT_EQ(Slice(frame, 12, frame.size() - 12), payload);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);

  const DWORD serial = static_cast<DWORD>(std::stoul(key));
  // The extra data of a HanV answer points to its command, which tells the announcing packet from
  // those that carry records.
  const DWORD first = kHanvAnswer, more = kHanvAnswer2;
  // Announces five records and brings none. The search stays open through the three that follow
  // and completes with the next two, 3 + 2 = 5.
  EXPECT_EQ(Deliver(key, HanvAnswer(serial, 0, 5), &first), 0);
  const HanvRecord named{4096, 60, "/mnt/sd/X12304567N3.264"};
  EXPECT_EQ(Deliver(key, HanvAnswer(serial, 0, 3, {named, {1, 1, "/a/X01000000A1.264"}, {2, 2, "short"}}), &more), 0);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  CResponseBase* response = record_->FindResponse(key);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->GetResult1(), 2) << "answer packets so far";
  record_->RemoveResponse(response);
  EXPECT_EQ(Deliver(key, HanvAnswer(serial, 0, 2, {named, named}), &more), 1);
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);

  ASSERT_EQ(found.size(), 5u);
  EXPECT_STREQ(found[0].fileName, "/mnt/sd/X12304567N3.264");
  // Start and channel are read from the file name: 123045 is 12:30:45, or 43200 + 1800 + 45 =
  // 45045 s, and the end adds the duration of 60. The 3 after the N is channel 2 counted from 0.
  EXPECT_EQ(found[0].start, 45045u);
  EXPECT_EQ(found[0].end, 45105u);
  EXPECT_EQ(found[0].channel, 2u);
  EXPECT_EQ(found[0].recordType, 0u);
  EXPECT_EQ(found[0].fileSize, 4096u);
  EXPECT_EQ(found[1].start, 3600u);
  EXPECT_EQ(found[1].recordType, 1u);
  EXPECT_EQ(found[1].channel, 0u);
  EXPECT_EQ(found[2].start, 0u) << "a name too short to hold a time";
  EXPECT_EQ(found[2].end, 2u);
}

TEST_F(VendorRequest, HanvSearchRefusalsAndDamagedAnswers) {
  auto* request = Open<CRequestHanV>(3);
  std::vector<MediaSearchRecord> found;
  const auto search = [&](int channel) {
    return request->SendSearchFile("k", 2026, 3, 14, 0, 60, channel, 0, 0, "srv", 1, &found, &KeepRecord);
  };
  // The mask is one byte: channels past it, or negative ones, are no channel of the recorder.
  for (int channel : {8, 31, 32, -2, 97, 99}) EXPECT_EQ(search(channel), 1) << channel;
  const std::size_t sent = conn_.Frames().size();
  EXPECT_EQ(sent, 0u);
  // These two values ask for every channel and set the whole mask, unlike their neighbours 97, 99
  // and -2, which are declined above.
  for (int channel : {98, -1}) {
    ASSERT_EQ(search(channel), 0);
    EXPECT_EQ(Slice(Last(), 16, 2), (Bytes{0xFF, 0x03})) << channel;
  }
  ASSERT_EQ(search(7), 0);
  EXPECT_EQ(Last()[16], 0x80);

  const std::string key = request->GetPendingKey();
  const DWORD serial = static_cast<DWORD>(std::stoul(key));
  const DWORD first = kHanvAnswer, more = kHanvAnswer2;
  ASSERT_EQ(Deliver(key, HanvAnswer(serial, 0, 1000), &first), 0);
  // A count far beyond what the packet holds: only the one record present is read.
  EXPECT_EQ(Deliver(key, HanvAnswer(serial, 0, 1000, {{1, 1, "/X12304567N3.264"}}), &more), 0);
  EXPECT_EQ(found.size(), 1u);
  // Nothing more can be read from such an answer, so it ends the wait although 999 announced
  // records are outstanding. That is why a new search is sent before the next case.
  EXPECT_EQ(Deliver(key, Bytes{1, 2, 3}, &more), 1) << "too short for its head";
  ASSERT_EQ(search(7), 0);
  EXPECT_EQ(Deliver(request->GetPendingKey(), HanvAnswer(0, 3, 5), &first), 1) << "the recorder's refusal";
  ASSERT_EQ(search(7), 0);
  // With a count of 0 no record packet will follow, so the announcement itself has to complete the
  // search.
  EXPECT_EQ(Deliver(request->GetPendingKey(), HanvAnswer(0, 0, 0), &first), 1) << "nothing found";
  EXPECT_EQ(found.size(), 1u);

  conn_.Refuse(true);
  EXPECT_EQ(search(7), 6);
  EXPECT_FALSE(request->HasPending());
}

// ---- YD and Unimv ----

TEST_F(VendorRequest, YdVideoRequests) {
  auto* request = Open<CRequestYD>(3);
  ASSERT_EQ(request->SendVideoRequire("4660", 2, 1, 1, 0, "srv", 6602), 0);
  Bytes frame = Last();
  ASSERT_EQ(frame.size(), 20u + 68u);
  EXPECT_EQ(Le32At(frame, 0), 3u);
  EXPECT_EQ(Le32At(frame, 4), 2u);
  EXPECT_EQ(Le32At(frame, 8), 1u);
  EXPECT_EQ(Le32At(frame, 12), 4660u);
  // The length here leaves out the 20-byte head: 64 bytes of address and 4 of port.
  EXPECT_EQ(Le32At(frame, 16), 68u);
  // The explicit length of 4 takes in the closing zero, which a plain literal would lose.
  EXPECT_EQ(AsText(Slice(frame, 20, 4)), std::string("srv\0", 4));
  EXPECT_EQ(Slice(frame, 20 + 64, 4), (Bytes{0xCA, 0x19, 0, 0}));
  EXPECT_FALSE(request->HasPending());
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0);

  ASSERT_EQ(request->SendVideoRequire("4660", 2, 0, 0, 0, "srv", 6602), 0);
  frame = Last();
  // A stop is the head alone under command 4, with no address behind it.
  ASSERT_EQ(frame.size(), 20u);
  EXPECT_EQ(Le32At(frame, 0), 4u);
  EXPECT_EQ(Le32At(frame, 8), 0u);

  // The address field is 64 bytes with its closing zero.
  EXPECT_EQ(request->SendVideoRequire("1", 0, 0, 1, 0, std::string(64, 'a').c_str(), 1), 1);
  EXPECT_EQ(request->SendVideoRequire("1", 0, 0, 1, 0, std::string(63, 'a').c_str(), 1), 0);
  // The start, the stop and the 63-character address; the 64-character one sent nothing.
  EXPECT_EQ(conn_.Frames().size(), 3u);
  conn_.Refuse(true);
  EXPECT_EQ(request->SendVideoRequire("1", 0, 0, 1, 0, "srv", 1), 6);
}

TEST_F(VendorRequest, UnimvAnswersWithoutSending) {
  auto* request = Open<CRequestUnimv>(3);
  EXPECT_EQ(request->SendVideoRequire("1", 0, 0, 1, 0, "srv", 1), 0);
  EXPECT_EQ(request->SendVoiceRequire("1", 0, 1, 0, "srv", 1), 0);
  EXPECT_EQ(request->SendSnapshotJPEG("1", 0, 0, "srv", 1, nullptr, nullptr), 26);
  // Built directly and not through Open, so its commands give 2, where the opened handle reports
  // success without sending.
  CRequestUnimv notOpened(&serv_, log_.Writer());
  EXPECT_EQ(notOpened.SendVideoRequire("1", 0, 0, 1, 0, "srv", 1), 2);
  EXPECT_EQ(notOpened.GetSetupResult(nullptr, nullptr), 0);
  EXPECT_TRUE(conn_.Frames().empty());
}

// GetSetupResult before any command: the waiting builders report only in send mode 3.
TEST_F(VendorRequest, SetupResultBySendMode) {
  struct Case {
    const char* name;
    std::function<CRequestBase*(int mode)> open;
    // The result expected in send mode 2: 2 for the builders that can wait for an answer, 0 for YD
    // and Unimv, which don't.
    int mode2;
  };
  const Case cases[] = {
      {"TQ", [&](int m) { return Open<CRequestTQ>(m); }, 2},
      {"BSJ", [&](int m) { return Open<CRequestBSJ>(m); }, 2},
      {"HanV", [&](int m) { return Open<CRequestHanV>(m); }, 2},
      {"YD", [&](int m) { return Open<CRequestYD>(m); }, 0},
      {"Unimv", [&](int m) { return Open<CRequestUnimv>(m); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.open(2)->GetSetupResult(nullptr, nullptr), c.mode2);
    // In mode 3 with no command sent nothing is pending, so the result is 0 and not the 12 of a
    // command still waiting.
    EXPECT_EQ(c.open(3)->GetSetupResult(nullptr, nullptr), 0);
    EXPECT_EQ(c.open(3)->SendSearchLog("k", 2026, 1, 1, 0, "srv", 1), 26);
  }
}

}  // namespace
