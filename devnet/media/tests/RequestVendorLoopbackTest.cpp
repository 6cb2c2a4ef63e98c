// The binary-protocol request builders in send mode 3 against test devices that log in on loopback
// through the signalling service: each device reads the command off its socket and answers in its
// own framing, and the answer reaches the handle through the protocol's parser. Frames are built here
// from the framing, not with the codecs under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TrackerFixture.h"
#include "media/MediaHanV.h"
#include "media/MediaParseYD.h"
#include "media/RequestVendor.h"
#include "protocols/SignParseHanV.h"

namespace {

using namespace tracker_test;
using tarnel_test::SendAll;
using tarnel_test::WaitFor;

Bytes Le32(DWORD v) {
  return B({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
            static_cast<int>(v >> 24)});
}
DWORD ReadLe32(const Bytes& b, std::size_t at) {
  DWORD v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<BYTE>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// What the snapshot and search callbacks were handed, from the pool's threads.
struct Handed {
  std::mutex m;
  std::vector<std::pair<std::size_t, DWORD>> pieces;  // length, offset
  std::vector<MediaSearchRecord> records;
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return pieces.size() + records.size();
  }
};
void CALLBACK KeepPiece(const BYTE*, int length, DWORD offset, void* user) {
  auto* self = static_cast<Handed*>(user);
  std::lock_guard<std::mutex> lock(self->m);
  self->pieces.emplace_back(static_cast<std::size_t>(length), offset);
}
void CALLBACK KeepRecord(const void* record, void* user) {
  auto* self = static_cast<Handed*>(user);
  std::lock_guard<std::mutex> lock(self->m);
  self->records.push_back(*static_cast<const MediaSearchRecord*>(record));
}

class VendorLoopback : public TrackerTest {
 protected:
  void TearDown() override {
    handles_.clear();
    TrackerTest::TearDown();
  }
  // A handle for the logged-in device `id`, in send mode 3 unless told.
  template <typename T>
  T* Open(const std::string& id, int sendMode = 3) {
    CDeviceLogin* record = nullptr;
    EXPECT_TRUE(WaitFor([&] { return (record = Record(id)) != nullptr; }));
    if (record == nullptr) return nullptr;
    // The record is made before the login callback runs; its connection is bound after it.
    EXPECT_TRUE(WaitFor([&] {
      CNetConnect* bound = record->GetConnection();
      if (bound != nullptr) bound->DelRef();
      return bound != nullptr;
    }));
    auto handle = std::make_unique<T>(&serv_, log_.Writer());
    handle->Setup(id, record, sendMode, 5000);
    handles_.push_back(std::move(handle));
    return static_cast<T*>(handles_.back().get());
  }
  bool Answered(CRequestBase* handle) {
    return WaitFor([&] { return handle->GetSetupResult(nullptr, nullptr) == 0; });
  }

  Handed handed_;
  std::vector<std::unique_ptr<CRequestBase>> handles_;
};

// ---- TQ: a text report logs the tracker in; "V4" confirms, picture packets answer the snapshot ----

const std::string kTqId = "1234567890";

// One TQ command: up to its closing '#'.
Bytes TqCommand(int fd) {
  Bytes got;
  while (got.find('#') == std::string::npos) {
    const Bytes more = ReadSome(fd);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

// A 544-byte picture packet: kind 'P', the id and a report as BCD, the sequence at byte 31.
Bytes TqPicture(int sequence, Bytes data) {
  const Bytes head = "P" + B({0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x00, 0x00, 0x01, 0x01, 0x25, 0x22, 0x40, 0x55,
                              0x18, 0x00, 0x11, 0x35, 0x83, 0x23, 0x8E, 0x10, 0x50, 0x90, 0xFF, 0xFF, 0xFB, 0xFF,
                              0x00, 0x00, sequence});
  data.resize(512, 'd');
  return head + data;
}

TEST_F(VendorLoopback, TqTextAndSnapshot) {
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, "*HQ," + kTqId + ",V1,120000,A,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFBFF#"));
  auto* handle = Open<CRequestTQ>(kTqId);
  ASSERT_NE(handle, nullptr);

  ASSERT_EQ(handle->SendText("go"), 0);
  const Bytes text = TqCommand(fd);
  EXPECT_EQ(text.rfind("*HQ,000,I1,", 0), 0u) << text;
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(SendAll(fd, "*HQ," + kTqId + ",V4,I1,ok#"));
  EXPECT_TRUE(Answered(handle));

  ASSERT_EQ(handle->SendSnapshotJPEG("k", 9, 0, "srv", 1, &handed_, &KeepPiece), 0);
  const Bytes snapshot = TqCommand(fd);
  EXPECT_NE(snapshot.find(",S39,"), std::string::npos) << snapshot;
  EXPECT_NE(snapshot.find(",3,1,0,0#"), std::string::npos) << snapshot;
  ASSERT_TRUE(SendAll(fd, TqPicture(0, "\xFF\xD8")));
  ASSERT_TRUE(WaitFor([&] { return handed_.Count() == 1; }));
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12) << "the picture goes on";
  Bytes end(512, 'e');
  end.replace(10, 2, "\xFF\xD9");
  end.replace(508, 4, "\xFF\xFF\xFF\xFF");
  ASSERT_TRUE(SendAll(fd, TqPicture(2, end)));
  EXPECT_TRUE(Answered(handle));
  std::lock_guard<std::mutex> lock(handed_.m);
  ASSERT_EQ(handed_.pieces.size(), 2u);
  EXPECT_EQ(handed_.pieces[0], (std::pair<std::size_t, DWORD>{512 + 570, 0}));
  EXPECT_EQ(handed_.pieces[1], (std::pair<std::size_t, DWORD>{12, 1594}));
}

// A tracker that never reads the commands sent to it: those left waiting are bounded and cost it
// the connection, rather than each holding a pool buffer for as long as the tracker stays.
TEST_F(VendorLoopback, ATrackerThatNeverReadsItsCommandsIsCutOff) {
  auto [fd, conn] = acceptor_.Connect(false, 4096);
  ASSERT_GE(fd, 0);
  fds_.push_back(fd);
  ASSERT_TRUE(tarnel_test::LimitServerSendBuffer(fd, 4096));
  ASSERT_TRUE(SendAll(fd, "*HQ," + kTqId + ",V1,120000,A,2240.5518,N,11358.3238,E,10.5,90,010125,FFFFFBFF#"));
  auto* handle = Open<CRequestTQ>(kTqId, 1);
  ASSERT_NE(handle, nullptr);
  auto& pool = *tarnel_test::Mgr().BufferPool();
  const std::string text(1000, 't');
  std::size_t most = 0;
  int sent = 0;
  // Up to five megabytes of commands: far more than the socket buffers and the bound take.
  for (; sent < 5000 && handle->SendText(text.c_str()) == CRequestBase::kOk; ++sent)
    most = std::max(most, pool.TotalCount() - pool.FreeCount());
  EXPECT_LT(sent, 5000) << "the connection stays";
  // One buffer a command: the bound of unsent bytes bounds them.
  EXPECT_LT(most * text.size(), static_cast<std::size_t>(2 * CNetConnTcp::kMaxUnsentBytes))
      << "pool buffers held by unread commands";
  EXPECT_NE(handle->SendText("after"), CRequestBase::kOk);
}

// ---- BSJ: a position report logs the tracker in; 0x85 answers a control, 0x8D packets a snapshot ----

const Bytes kBsjTerminal = B({0x8C, 0x22, 0x38, 0x4E});  // 13812345678

Bytes BsjPacket(int command, const Bytes& payload) {
  const std::size_t l = payload.size() + 6;
  Bytes p = B({0x29, 0x29, command, static_cast<int>(l >> 8), static_cast<int>(l & 0xFF)}) + kBsjTerminal + payload;
  char x = 0;
  for (char c : p) x = static_cast<char>(x ^ c);
  return p + x + '\x0D';
}
// A position: time, latitude, longitude, speed, course, status, and (long) mileage and status bytes.
Bytes BsjPosition(bool full) {
  Bytes p = B({0x26, 0x12, 0x15, 0x10, 0x20, 0x30, 0x02, 0x23, 0x03, 0x00, 0x11, 0x40, 0x30, 0x00, 0x00, 0x65, 0x02,
               0x70, 0xE0});
  return full ? p + B({0x01, 0xE2, 0x40, 0x00, 0xE0}) : p;
}

TEST_F(VendorLoopback, BsjControlAndSnapshot) {
  // What a command sent from the first login's callback would carry: the record's terminal id there.
  struct Inside {
    CSignalServ* serv;
    std::atomic<bool> called{false};
    std::array<BYTE, 4> terminal{};
  } inside{&serv_};
  serv_.SetDevLoginCB(&inside, [](DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*,
                                  char*, ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<Inside*>(user);
    CDeviceLogin* record = self->serv->FindDeviceLogin(info->deviceId);
    self->terminal = record->GetBsjTerminalId();
    record->DelRef();
    *handle = 77;
    self->called = true;
    return 1;
  });
  const int fd = Tcp();
  ASSERT_TRUE(SendAll(fd, BsjPacket(0x80, BsjPosition(false) + B({0x00}))));
  ASSERT_TRUE(WaitFor([&] { return inside.called.load(); }));
  EXPECT_EQ(inside.terminal, (std::array<BYTE, 4>{0x8C, 0x22, 0x38, 0x4E}));
  ASSERT_TRUE(WaitFor([&] { return acceptor_.At(0).GetDeviceId() == "13812345678"; }));
  auto* handle = Open<CRequestBSJ>("13812345678");
  ASSERT_NE(handle, nullptr);

  ASSERT_EQ(handle->SendCtrl(1, nullptr, nullptr), 0);
  EXPECT_EQ(ReadExactly(fd, 11), BsjPacket(0x39, {}));
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(SendAll(fd, BsjPacket(0x85, BsjPosition(true) + B({0x39}))));
  EXPECT_TRUE(Answered(handle));

  ASSERT_EQ(handle->SendSnapshotJPEG("k", 0, 5, "srv", 1, &handed_, &KeepPiece), 0);
  EXPECT_EQ(ReadExactly(fd, 13), BsjPacket(0x28, B({0x01, 0x00})));
  ASSERT_TRUE(SendAll(fd, BsjPacket(0x8D, B({1, 0, 5, 2}) + "JPEG")));
  ASSERT_TRUE(WaitFor([&] { return handed_.Count() == 1; }));
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(SendAll(fd, BsjPacket(0x8D, B({2, 0, 5, 2}) + "DATA!")));
  EXPECT_TRUE(Answered(handle));
  std::lock_guard<std::mutex> lock(handed_.m);
  ASSERT_EQ(handed_.pieces.size(), 2u);
  EXPECT_EQ(handed_.pieces[1], (std::pair<std::size_t, DWORD>{5, 4}));
}

// ---- HanV: the 60-byte login; the search is answered by a count and then packets of records ----

Bytes Hv(DWORD command, const Bytes& payload) {
  return Le32(command) + Le32(static_cast<DWORD>(payload.size() + 12)) + B({1, 0, 0, 0}) + payload;
}
Bytes HvRecord(DWORD size, DWORD duration, const std::string& path) {
  Bytes r = Le32(size) + Le32(duration) + path;
  r.resize(48, '\0');
  return r;
}

TEST_F(VendorLoopback, HanvSearch) {
  const int fd = Tcp();
  Bytes login(60, '\0');
  login.replace(0, 5, "HV001");
  login.replace(12, 4, Le32(1));
  ASSERT_TRUE(SendAll(fd, Hv(kHanvLogin, login)));
  ASSERT_EQ(ReadExactly(fd, 26).size(), 26u);
  auto* handle = Open<CRequestHanV>("HV001");
  ASSERT_NE(handle, nullptr);

  ASSERT_EQ(handle->SendSearchFile("k", 2026, 3, 14, 0, 86399, 2, 0, 1, "srv", 1, &handed_, &KeepRecord), 0);
  const Bytes search = ReadExactly(fd, 12 + 20);
  ASSERT_EQ(search.size(), 32u);
  EXPECT_EQ(ReadLe32(search, 0), CRequestHanV::kSearch);
  const DWORD serial = ReadLe32(search, 12);
  EXPECT_EQ(std::to_string(serial), handle->GetPendingKey());

  ASSERT_TRUE(SendAll(fd, Hv(kHanvAnswer, Le32(serial) + Le32(0) + Le32(3))));
  const Bytes taken = ReadExactly(fd, 20);
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(ReadLe32(taken, 0), kHanvAnswerTaken);
  EXPECT_EQ(ReadLe32(taken, 16), 1u) << "one answer packet so far";
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12);
  const Bytes records = HvRecord(4096, 60, "/sd/X12304567N3.264") + HvRecord(1, 1, "/sd/X01000000A1.264");
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAnswer2, Le32(serial) + Le32(0) + Le32(2) + records)));
  ASSERT_TRUE(WaitFor([&] { return handed_.Count() == 2; }));
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(SendAll(fd, Hv(kHanvAnswer2, Le32(serial) + Le32(0) + Le32(1) + HvRecord(9, 9, "/sd/X00000100N8.264"))));
  EXPECT_TRUE(Answered(handle));
  std::lock_guard<std::mutex> lock(handed_.m);
  ASSERT_EQ(handed_.records.size(), 3u);
  EXPECT_EQ(handed_.records[0].start, 45045u);
  EXPECT_EQ(handed_.records[0].end, 45105u);
  EXPECT_EQ(handed_.records[2].channel, 7u);
}

// ---- YD: the login of command 1 with "id:password" in Base64; the video request is not answered ----

TEST_F(VendorLoopback, YdVideoRequest) {
  const int fd = Tcp();
  const Bytes credentials = "eWR2MTp4";  // "ydv1:x"
  ASSERT_TRUE(SendAll(fd, Le32(1) + Bytes(12, '\0') + Le32(static_cast<DWORD>(credentials.size())) + credentials));
  ASSERT_EQ(ReadExactly(fd, 20 + 64).size(), 84u) << "the login answer and the media address";
  auto* handle = Open<CRequestYD>("ydv1");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->SendVideoRequire("77", 1, 0, 1, 0, "srv", 6602), 0);
  const Bytes request = ReadExactly(fd, 88);
  ASSERT_EQ(request.size(), 88u);
  EXPECT_EQ(request.substr(0, 20), Le32(3) + Le32(1) + Le32(0) + Le32(77) + Le32(68));
  EXPECT_EQ(request.substr(84), B({0xCA, 0x19, 0, 0}));
  EXPECT_FALSE(handle->HasPending());
  EXPECT_EQ(handle->GetSetupResult(nullptr, nullptr), 0);
}

}  // namespace
