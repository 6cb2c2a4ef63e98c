// The ciphered Rxv media link end to end: the library's media service with its key-exchange binding
// loaded from a "vekko-crypto/" folder holding the stand-in and key files made for the test, and a
// recorder that calls the stand-in itself: it sends its exchange block, checks the server's block
// and signature, and enciphers its registration and media in "$#dc" frames. Refusals run on a media
// server of the test's own whose row uses a binding the case sets up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "CipherPeer.h"
#include "DeviceLink.h"
#include "KeyFiles.h"
#include "RoadsKit.h"
#include "RxvFrames.h"
#include "RxvPeer.h"
#include "TestUtil.h"
#include "VekkoFolder.h"
#include "ZorvTestLog.h"
#include "media/MediaRxvCrypto.h"
#include "media/MediaServ.h"
#include "media/RequestRxv.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignalServ.h"
#include "service/VekkoCrypto.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/Threads.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

using namespace std::chrono_literals;
using rxvpeer::Le32;

using vekkotest::ClosedSilently;
using vekkotest::CryptoHead;

// The library's binding, loaded before the media service's threads run.
class CryptoEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(vekkotest::MakeKeyFiles(folder.Path()));
    CVekkoCrypto::Reload(folder.Path());
    ASSERT_NE(CVekkoCrypto::GetInstance()->GetPrivateKey(), 0);
  }
  vekkotest::CryptoFolder folder{vekkotest::StandInPath()};
};

CryptoEnv* const gCrypto = static_cast<CryptoEnv*>(::testing::AddGlobalTestEnvironment(new CryptoEnv));
roadskit::Env* const gRoads = static_cast<roadskit::Env*>(::testing::AddGlobalTestEnvironment(new roadskit::Env));

// A ciphered recorder connected to a port of the library's.
class CipherRecorder : public vekkotest::CipherPeer {
 public:
  explicit CipherRecorder(std::uint16_t port) : CipherPeer(tarnel_test::ConnectTo(port)) { EXPECT_GE(fd_, 0); }
  ~CipherRecorder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool Send(const std::string& bytes) { return tarnel_test::SendAll(fd_, bytes); }
  ::testing::AssertionResult TakeAnswer() { return CipherPeer::TakeAnswer(gCrypto->folder.Path() + "pk.dat"); }
};

struct Seen {
  std::mutex m;
  std::vector<std::pair<int, std::string>> data;
  std::vector<int> statuses;
  static Seen& Of(void* user) { return *static_cast<Seen*>(user); }
  static void CALLBACK Status(int status, int, void* user) {
    std::lock_guard lock(Of(user).m);
    Of(user).statuses.push_back(status);
  }
  static void CALLBACK Data(const BYTE* d, int n, int kind, DWORD, DWORD, void* user) {
    std::lock_guard lock(Of(user).m);
    Of(user).data.emplace_back(kind,
                               std::string(reinterpret_cast<const char*>(d), n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  // A live session under `key`, started, its callbacks here.
  ZorvSessionHandle OpenLive(const char* device, const char* key, int channel, int stream) {
    ZorvSessionHandle live = nullptr;
    EXPECT_EQ(ZORVNET_OpenRealPlayDevClientMode(device, key, channel, stream, &live), 0);
    ZORVNET_SetRealMsgCallBack(live, this, &Seen::Status);
    ZORVNET_SetRealDataCallBack(live, this, &Seen::Data);
    EXPECT_EQ(ZORVNET_StartRealPlay(live, nullptr), 0);
    return live;
  }
  int Frames() {
    std::lock_guard lock(m);
    int n = 0;
    for (const auto& d : data) n += d.first == ZORVPLAY_FRAME_KEY || d.first == ZORVPLAY_FRAME_PREDICTED ? 1 : 0;
    return n;
  }
  std::vector<std::string> Md5s(const std::string& name) {
    const std::string path = gRoads->dir.Path() + name;
    {
      std::lock_guard lock(m);
      std::ofstream out(path, std::ios::binary);
      for (const auto& [kind, bytes] : data)
        if (kind == ZORVPLAY_FRAME_KEY || kind == ZORVPLAY_FRAME_PREDICTED) out << bytes;
    }
    return testsupport::H264FrameMd5s(path);
  }
  bool Has(int status) {
    std::lock_guard lock(m);
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
  }
};

// The deciphered "@@" frames that came after the acknowledgement, heartbeats left out, until
// `count` have come or the wait ends.
std::vector<rxvpeer::Got> Commands(CipherRecorder& recorder, std::size_t count) {
  std::vector<rxvpeer::Got> out;
  while (out.size() < count) {
    std::string plain = recorder.Read();
    if (plain.empty()) break;
    const std::size_t size = plain.size();
    auto frames = rxvpeer::TakeFrames(&plain, true);
    EXPECT_TRUE(frames.size() == 1 && plain.empty()) << "one whole short frame per ciphered frame, not " << size;
    for (const auto& f : frames)
      if (f.command != 0x6003 && f.command != 0x6403) out.push_back(f);  // heartbeats come when they are due
  }
  return out;
}

// Exchange, ciphered registration, media that decode to the source, and the library's own commands
// deciphered by the recorder; the registration's frame arrives in two pieces with the first media
// behind it, and a frame whose inner length passes its ciphertext is dropped without ending the
// link.
TEST(RxvCryptoMedia, ExchangeRegistrationAndMediaDecodeToTheSource) {
  Seen seen;
  ZorvSessionHandle live = seen.OpenLive("dev-c", "KEY-C", 2, 1);

  CipherRecorder recorder(gRoads->mediaPort);
  ASSERT_TRUE(recorder.Send(recorder.FirstFrame()));
  ASSERT_TRUE(recorder.TakeAnswer());

  std::vector<std::string> frames;
  std::uint32_t t = 1000;
  for (const devsim::VideoFrame& f : gRoads->frames) {
    t += 40000;
    const std::string data(f.bytes.begin(), f.bytes.end());
    frames.push_back(rxvpeer::ShortFrame(f.key ? 0x6011 : 0x6012, Le32(t) + Le32(0) + data));
  }
  ASSERT_GE(frames.size(), 4u);
  const std::string registration =
      recorder.Cipher(rxvpeer::Registration(102, "KEY-C", {{28, "dev-c"}, {30, "2"}, {31, "1"}}));
  std::string rest = recorder.Cipher(frames[0]);
  // "@@", a predicted frame's command and a length that passes the 20 bytes that follow.
  rest += recorder.Cipher("@@" + rxvpeer::Le16(0x6012) + Le32(1000) + std::string(20, 'x'));
  for (std::size_t i = 1; i < frames.size(); ++i) rest += recorder.Cipher(frames[i]);
  ASSERT_TRUE(recorder.Send(registration.substr(0, 30)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(recorder.Send(registration.substr(30) + rest.substr(0, 100)));

  std::string ack = recorder.Read();
  std::vector<rxvpeer::Got> got = rxvpeer::TakeFrames(&ack, true);
  ASSERT_EQ(got.size(), 1u) << "the acknowledgement: 24 bytes, its 16 deciphered";
  EXPECT_EQ(got[0].command, 0x6000);
  EXPECT_EQ(got[0].payload, Le32(1) + Le32(0));
  ASSERT_TRUE(recorder.Send(rest.substr(100)));
  const int expected = static_cast<int>(frames.size());
  ASSERT_TRUE(testsupport::WaitFor([&] { return seen.Frames() == expected; }, 20s)) << seen.Frames();
  EXPECT_EQ(seen.Md5s("crypto.h264"), gRoads->md5s);

  EXPECT_EQ(ZORVNET_RequireIFrame(live), 0);
  EXPECT_EQ(ZORVNET_RequireChangeStream(live, 0), 0);
  got = Commands(recorder, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, 0x6002);
  EXPECT_EQ(got[0].payload, "");
  EXPECT_EQ(got[1].command, 0x6007);
  EXPECT_EQ(got[1].payload, Le32(0));
  EXPECT_FALSE(seen.Has(-2));
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
}

// Once the keys are agreed, only ciphered frames are taken: a clear registration, even one that a
// session waits for, or any other bytes close the connection with nothing more sent.
TEST(RxvCryptoMedia, ClearBytesAfterTheExchangeClose) {
  Seen seen;
  ZorvSessionHandle live = seen.OpenLive("dev-p", "KEY-P", 1, 0);
  const std::string clear[] = {
      rxvpeer::Registration(102, "KEY-P", {{28, "dev-p"}, {30, "1"}, {31, "0"}}),
      rxvpeer::Registration(102, "KEY-P", {{28, "dev-p"}, {30, "1"}, {31, "0"}}, true),
      "hello",
  };
  for (const std::string& bytes : clear) {
    SCOPED_TRACE(bytes.substr(0, 8));
    CipherRecorder recorder(gRoads->mediaPort);
    ASSERT_TRUE(recorder.Send(recorder.FirstFrame()));
    ASSERT_TRUE(recorder.TakeAnswer());
    ASSERT_TRUE(recorder.Send(bytes));
    EXPECT_TRUE(ClosedSilently(recorder.fd()));
  }
  EXPECT_FALSE(seen.Has(0)) << "no connection was bound";
  EXPECT_EQ(ZORVNET_CloseRealPlay(live), 0);
}

std::atomic<CVekkoCrypto*> gBinding{nullptr};
TestLog* gLog = nullptr;

MediaSniffRows BoundRows() {
  static const MediaSniffRow rows[] = {[] {
    MediaSniffRow row = kMediaRowRxvCrypto;
    row.make = [](CMediaConnect& c, std::span<const BYTE>) {
      return MakeRxvCryptoPair(c, nullptr, nullptr, gBinding.load(), 0, gLog->Writer());
    };
    return row;
  }()};
  return rows;
}

// A failed exchange sends nothing (no zero block, no clear text) and closes with one line.
TEST(RxvCryptoMedia, FailedExchangeClosesWithNothingSent) {
  TestLog log;
  gLog = &log;
  testsupport::TestDir dir;
  vekkotest::CryptoFolder withoutKeys(vekkotest::StandInPath());
  const std::string device = [] {
    const VekkoHandle c = vekko_dh_create();
    std::array<BYTE, VEKKO_BLOCK_SIZE> block{};
    vekko_dh_generate_request(c, block.data());
    vekko_dh_destroy(c);
    return std::string(reinterpret_cast<const char*>(block.data()), block.size());
  }();
  struct Case {
    const char* what;
    std::string folder;
    std::string first;
  } cases[] = {
      {"no key-exchange library", dir.Path() + "vekko-crypto/", CryptoHead(128) + device},
      {"no private key file", withoutKeys.Path(), CryptoHead(128) + device},
      {"a device block that gives no secret", gCrypto->folder.Path(), CryptoHead(128) + std::string(128, '\0')},
      {"an exchange block of 64 bytes", gCrypto->folder.Path(), CryptoHead(64) + device.substr(0, 64)},
  };
  std::vector<std::unique_ptr<CVekkoCrypto>> bindings;
  {
    CMediaServ server(log.Writer(), BoundRows());
    ASSERT_EQ(server.Start(0), 1);
    const std::uint16_t port = tarnel_test::Port(server.GetListenHandle());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      bindings.push_back(std::make_unique<CVekkoCrypto>());
      bindings.back()->Init(c.folder);
      gBinding = bindings.back().get();
      const int fd = tarnel_test::ConnectTo(port);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(tarnel_test::SendAll(fd, c.first));
      EXPECT_TRUE(ClosedSilently(fd));
      ::close(fd);
    }
    // The connections and their registrations go before the bindings they hold.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          tarnel_test::Mgr().MonitorPass();
          server.ReapConnections();
          return server.GetConnectionCount() == 0;
        },
        10s));
    server.Stop();
  }
  const std::string text = log.Text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("Key exchange refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, std::size(cases)) << "one line each:\n" << text;
  gBinding = nullptr;
  gLog = nullptr;
}

// The library's login service on a port the system chose; 0 when none could be had.
std::uint16_t StartLoginService() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = testsupport::FreeTcpUdpPort();
    if (ZORVNET_StartLoginService(port, port) == 0) return port;
  }
  return 0;
}

// Commands to a recorder whose signalling is ciphered: each is enciphered in its own "$#dc" frame
// and deciphers to the golden text; the frame with its head must fit one I/O buffer, and the
// recorder's ciphered answers reach a waiting command.
TEST(RxvCryptoMedia, CommandsToACipheredRecorder) {
  ZORVNET_RegDevLoginCB(nullptr, [](DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                    ZorvAppHandle* handle, void*) {
    *handle = 1;
    return 1;
  });
  const std::uint16_t port = StartLoginService();
  ASSERT_NE(port, 0);
  CipherRecorder recorder(port);
  ASSERT_TRUE(recorder.Send(recorder.FirstFrame()));
  ASSERT_TRUE(recorder.TakeAnswer());
  std::vector<std::string> login = rxv_test::Report(1, "V101", "crypt-1", rxv_test::TimeText());
  login.resize(37);
  ASSERT_TRUE(recorder.Send(recorder.Cipher(rxv_test::Pack(login))));
  EXPECT_EQ(rxv_test::Fields(recorder.Read()).at(1), "C100");
  ASSERT_TRUE(testsupport::WaitFor([] { return media_test::IsLinked("crypt-1"); }, 5s));

  ZorvSetupHandle h = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("crypt-1", 1, 3000, &h), 0);
  EXPECT_EQ(ZORVNET_SendVideoRequire(h, "g1", 2, 1, 1, 3, "srv", 6602), 0);
  std::string text = recorder.Read();
  ASSERT_GT(text.size(), 30u);
  EXPECT_EQ(rxv_test::Fields(text).at(1), "C508");
  EXPECT_EQ(text.substr(text.size() - 21), ",g1,1,2,1,3,srv,6602#");
  // The plain frame's room less the 8 bytes of the ciphered head.
  const std::size_t textFits = 2048 - 8 - (8 + 12 + std::strlen("crypt-1") + 2 + 13 + 6 + 1);
  EXPECT_EQ(ZORVNET_SendText(h, std::string(textFits, 't').c_str()), 0);
  text = recorder.Read();
  EXPECT_LE(text.size(), 2040u);
  EXPECT_EQ(text.substr(text.size() - textFits - 2), "," + std::string(textFits, 't') + "#") << "the text whole";
  EXPECT_EQ(ZORVNET_SendText(h, std::string(textFits + 1, 't').c_str()), 1);
  EXPECT_EQ(ZORVNET_CloseSetup(h), 0);

  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("crypt-1", 2, 3000, &h), 0);
  std::thread answer([&] {
    const std::vector<std::string> asked = rxv_test::Fields(recorder.Read());
    if (asked.size() < 2) return;
    std::vector<std::string> reply(28, "");
    reply[0] = asked[0];
    reply[1] = "V100";
    reply[2] = "crypt-1";
    reply[24] = asked[1];
    reply[27] = "1";
    reply.push_back("17");
    recorder.Send(recorder.Cipher(rxv_test::Pack(reply)));
  });
  int preset = 0;
  EXPECT_EQ(ZORVNET_FreePresetGet(h, 0, &preset), 0);
  answer.join();
  EXPECT_EQ(preset, 17);
  EXPECT_EQ(ZORVNET_CloseSetup(h), 0);
  ZORVNET_StopLoginService();
}

// A ciphered recorder logs in again on a second link and the application refuses it, while a command
// the application sends meanwhile took that new link, shown during the login, and waits for the link's
// send lock: the command is enciphered with the context of the link it goes on, not with whatever the
// record shows by then (the first link's again), so the first link's cipher stream stays in step and
// the recorder deciphers what comes to it after.
TEST(RxvCryptoMedia, ACommandEncipheredWhileALoginAgainIsRefusedUsesItsOwnLink) {
  struct Held {
    std::mutex m;
    std::condition_variable cv;
    int logins = 0;
    bool decided = false;
  } held;
  ZORVNET_RegDevLoginCB(&held, [](DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                  ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<Held*>(user);
    *handle = 1;
    std::unique_lock lock(self->m);
    if (++self->logins == 1) return 1;
    self->cv.notify_all();
    self->cv.wait_for(lock, 30s, [&] { return self->decided; });
    return 0;
  });
  const std::uint16_t port = StartLoginService();
  ASSERT_NE(port, 0);
  const auto logIn = [&](CipherRecorder& recorder) {
    ASSERT_TRUE(recorder.Send(recorder.FirstFrame()));
    ASSERT_TRUE(recorder.TakeAnswer());
    std::vector<std::string> login = rxv_test::Report(1, "V101", "crypt-2", rxv_test::TimeText());
    login.resize(37);
    ASSERT_TRUE(recorder.Send(recorder.Cipher(rxv_test::Pack(login))));
  };
  CipherRecorder first(port);
  logIn(first);
  EXPECT_EQ(rxv_test::Fields(first.Read()).at(1), "C100");
  ASSERT_TRUE(testsupport::WaitFor([] { return media_test::IsLinked("crypt-2"); }, 5s));
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin("crypt-2");
  ASSERT_NE(record, nullptr);
  CNetConnect* firstLink = record->GetConnection();
  ZorvSetupHandle h = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("crypt-2", 1, 3000, &h), 0);

  CipherRecorder again(port);
  logIn(again);
  {
    std::unique_lock lock(held.m);
    ASSERT_TRUE(held.cv.wait_for(lock, 30s, [&] { return held.logins == 2; }));
  }
  CNetConnect* newLink = record->GetConnection();
  ASSERT_NE(newLink, firstLink) << "the login being decided shows its link";
  std::atomic<long> sender{0};
  std::atomic<int> sent{-1};
  std::thread application;
  {
    CAutoLock sendLock(&newLink->GetSendLock());
    application = std::thread([&] {
      sender = testsupport::ThreadId();
      sent = ZORVNET_SendText(h, "meanwhile");
    });
    const auto waitsForTheLink = [&] {
      return testsupport::WaitsIn(sender, &newLink->GetSendLock(), sizeof(CMutexLock));
    };
    ASSERT_TRUE(testsupport::WaitFor(waitsForTheLink, 30s));
    {
      std::lock_guard lock(held.m);
      held.decided = true;
      held.cv.notify_all();
    }
    // Refused: the record shows the first link again before the command is framed.
    ASSERT_TRUE(testsupport::WaitFor([&] {
      CNetConnect* shown = record->GetConnection();
      if (shown != nullptr) shown->DelRef();
      return shown == firstLink;
    }, 30s));
  }
  application.join();
  newLink->DelRef();

  EXPECT_EQ(ZORVNET_SendText(h, "after"), 0);
  std::string text;
  for (int frames = 0; frames < 5 && text.find(",after#") == std::string::npos; ++frames) {
    text = first.Read();
    if (text.empty()) break;
  }
  EXPECT_NE(text.find(",after#"), std::string::npos) << "the first link's stream is out of step: " << text;
  EXPECT_EQ(ZORVNET_CloseSetup(h), 0);
  firstLink->DelRef();
  record->DelRef();
  ZORVNET_StopLoginService();
}

}  // namespace
