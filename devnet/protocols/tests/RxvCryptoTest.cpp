// The ciphered Rxv signalling over loopback: the library reaches the key-exchange stand-in through
// its binding (a copy in a "vekko-crypto/" folder with key files made for the test), while the
// device calls the stand-in directly, verifies the server's signature with "pk.dat" and enciphers
// and deciphers its own frames. The connection picks the parser from its first bytes.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CipherPeer.h"
#include "KeyFiles.h"
#include "RxvFrames.h"
#include "SignTestUtil.h"
#include "VekkoFolder.h"
#include "LoginServiceKit.h"
#include "ZorvTestLog.h"
#include "media/RequestRxv.h"
#include "protocols/SignParseRxvCrypto.h"
#include "service/DeviceLogin.h"
#include "service/SignalServ.h"
#include "service/VekkoCrypto.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"

namespace {

using namespace rxv_test;
using tarnel_test::RecvUpTo;
using tarnel_test::SendAll;
using vekkotest::CryptoFolder;
using vekkotest::ClosedSilently;
using vekkotest::CryptoHead;

bool Quiet(int fd, int ms = 150) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// A ciphered device on its own end of a TCP connection.
class CipherDevice : public vekkotest::CipherPeer {
 public:
  using CipherPeer::CipherPeer;
  // Fields 8 on of the next answer, checked to answer `fields`.
  std::vector<std::string> Answer(const std::vector<std::string>& fields) {
    const std::vector<std::string> r = rxv_test::Fields(Read());
    EXPECT_GE(r.size(), 8u) << "no answer to " << fields[1];
    if (r.size() < 8) return {};
    EXPECT_EQ(r[0], fields[0]);
    EXPECT_EQ(r[5], fields[1]);
    return std::vector<std::string>(r.begin() + 8, r.end());
  }
  // The keys agreed and `id` logged in.
  void Start(const std::string& publicKeyFile, const std::string& id) {
    ASSERT_TRUE(SendAll(fd_, FirstFrame()));
    ASSERT_TRUE(TakeAnswer(publicKeyFile));
    ASSERT_TRUE(SendAll(fd_, Cipher(Pack(Login(id)))));
    ASSERT_EQ(Answer(Login(id)), (std::vector<std::string>{"1", ""}));
  }
  static std::vector<std::string> Login(const std::string& id) {
    std::vector<std::string> f = Report(1, "V101", id, TimeText());
    f.resize(30);
    f.push_back("P-1");
    return f;
  }
};

// A key folder with the stand-in and fresh key files, loaded into the library's binding.
class CryptoKeys {
 public:
  CryptoKeys() {
    EXPECT_TRUE(vekkotest::MakeKeyFiles(folder_.Path()));
    Load(folder_.Path());
  }
  static void Load(const std::string& folder) { CVekkoCrypto::Reload(folder); }
  std::string PublicKey() const { return folder_.Path() + "pk.dat"; }
  const std::string& Path() const { return folder_.Path(); }

 private:
  CryptoFolder folder_{vekkotest::StandInPath()};
};

class RxvCryptoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    serv_.SetDevLoginCB(this, [](DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                 ZorvAppHandle* handle, void* u) {
      static_cast<RxvCryptoTest*>(u)->Event(std::string("login:") + info->deviceId);
      *handle = 5;
      return 1;
    });
    serv_.SetVehicleRunningCB(this, [](ZorvAppHandle, const char* id, VehicleState* s, void* u) {
      static_cast<RxvCryptoTest*>(u)->Event("running:" + std::string(id) + ":" + std::to_string(s->longitude));
    });
    acceptor_.make = [this] {
      auto conn = std::make_unique<CSignConnTcp>(log_.Writer(), &serv_);
      // A binding of the test's own in place of the library's: the library's is loaded once, before
      // any connection, and only read afterwards.
      if (CVekkoCrypto* binding = binding_.load())
        conn->SetParser(std::make_unique<CSignParseRxvCrypto>(conn.get(), serv_, log_.Writer(), binding),
                        ZORV_PROTOCOL_TYPE_RXV);
      return conn;
    };
    ASSERT_EQ(acceptor_.Listen(), 0);
  }
  void TearDown() override {
    TARNEL_StopTarnel();
    serv_.VisitLogins([](CDeviceLogin& record) { record.ReleaseConnection(); });
    for (auto& conn : acceptor_.conns) conn->ReleaseDeviceLogin();
    for (int fd : fds_) ::close(fd);
  }
  void Event(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::pair<int, CSignConnTcp*> Connect() {
    auto c = acceptor_.Connect();
    EXPECT_GE(c.first, 0);
    fds_.push_back(c.first);
    return c;
  }

  CryptoKeys keys_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  SignAcceptor acceptor_;
  tarnel_test::StartedPool pool_;
  std::vector<int> fds_;
  std::atomic<CVekkoCrypto*> binding_{nullptr};
  std::mutex m_;
  std::vector<std::string> events_;
};

TEST_F(RxvCryptoTest, ExchangeLoginAndCipheredFrames) {
  auto [fd, conn] = Connect();
  CipherDevice device(fd);
  device.Start(keys_.PublicKey(), "c1");
  ASSERT_NE(dynamic_cast<CSignParseRxvCrypto*>(conn->GetParser()), nullptr);
  CDeviceLogin* record = serv_.FindDeviceLogin("c1");
  ASSERT_NE(record, nullptr);
  CNetConnect* bound = record->GetConnection();
  EXPECT_EQ(bound, conn) << "commands go on the ciphered connection";
  if (bound != nullptr) bound->DelRef();
  record->DelRef();

  // Two frames in one receive, answered in order; a third that has not all come waits.
  const auto notify = [](int serial) { return Report(serial, "V130", "c1", TimeText(serial)); };
  // Enciphered one statement at a time: the device's stream runs in wire order.
  std::string two = device.Cipher(Pack(notify(2)));
  two += device.Cipher(Pack(notify(3)));
  const std::string third = device.Cipher(Pack(notify(4)));
  ASSERT_TRUE(SendAll(fd, two + third.substr(0, 20)));
  EXPECT_EQ(device.Answer(notify(2)), std::vector<std::string>{""});
  EXPECT_EQ(device.Answer(notify(3)), std::vector<std::string>{""});
  EXPECT_TRUE(Quiet(fd));
  ASSERT_TRUE(SendAll(fd, third.substr(20)));
  EXPECT_EQ(device.Answer(notify(4)), std::vector<std::string>{""});
  // A frame of no bytes is passed over; bytes before a marker are skipped.
  ASSERT_TRUE(SendAll(fd, CryptoHead(0) + "junk" + device.Cipher(Pack(notify(5)))));
  EXPECT_EQ(device.Answer(notify(5)), std::vector<std::string>{""});
  EXPECT_TRUE(Quiet(fd));
  // A length past one receive buffer ends the connection.
  ASSERT_TRUE(SendAll(fd, CryptoHead(CSignParseRxvCrypto::kMaxCipherLength + 1) + std::string(64, 'x')));
  EXPECT_TRUE(ClosedSilently(fd));
}

TEST_F(RxvCryptoTest, FirstFrames) {
  struct Case {
    const char* what;
    std::vector<std::string> receives;  // the first frame as it arrives; "@" stands for it whole
    bool answered;
  } cases[] = {
      {"whole", {"@"}, true},
      {"its head alone, then the rest", {"@8", "@+8"}, true},
      {"in three receives", {"@5", "@+5:10", "@+15"}, true},
      {"length 127", {"L127"}, false},
      {"length past one receive buffer", {"L10233"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [fd, conn] = Connect();
    CipherDevice device(fd);
    const std::string first = device.FirstFrame();
    for (const std::string& r : c.receives) {
      std::string bytes = r;
      if (r == "@") bytes = first;
      else if (r.rfind("@+", 0) == 0) {
        const std::size_t colon = r.find(':');
        const std::size_t from = std::stoul(r.substr(2, colon - 2));
        bytes = first.substr(from, colon == std::string::npos ? std::string::npos : std::stoul(r.substr(colon + 1)));
      } else if (r[0] == '@') {
        bytes = first.substr(0, std::stoul(r.substr(1)));
      } else if (r[0] == 'L') {
        bytes = device.FirstFrame(static_cast<std::uint32_t>(std::stoul(r.substr(1))));
      }
      ASSERT_TRUE(SendAll(fd, bytes));
      if (&r != &c.receives.back()) {
        EXPECT_TRUE(Quiet(fd, 100)) << "answered or closed before the frame was whole";
      }
    }
    if (c.answered) {
      EXPECT_TRUE(device.TakeAnswer(keys_.PublicKey()));
      EXPECT_TRUE(Quiet(fd));
    } else {
      EXPECT_TRUE(ClosedSilently(fd));
    }
  }

  // What came behind the first frame in its receive is dropped: the login is not answered.
  {
    auto [fd, conn] = Connect();
    CipherDevice device(fd);
    const std::string login = Pack(CipherDevice::Login("c0"));
    ASSERT_TRUE(SendAll(fd, device.FirstFrame() + CryptoHead(static_cast<std::uint32_t>(login.size())) + login));
    EXPECT_TRUE(device.TakeAnswer(keys_.PublicKey()));
    EXPECT_TRUE(Quiet(fd));
  }
  // The longest first frame comes in several receives and is read for its first 128 bytes.
  auto [fd, conn] = Connect();
  CipherDevice device(fd);
  ASSERT_TRUE(SendAll(fd, device.FirstFrame(CSignParseRxvCrypto::kMaxCipherLength)));
  EXPECT_TRUE(device.TakeAnswer(keys_.PublicKey()));
  EXPECT_TRUE(Events().empty());
}

TEST_F(RxvCryptoTest, NoClearTextWithoutASessionKey) {
  testsupport::TestDir dir;
  CryptoFolder withoutKeys(vekkotest::StandInPath());
  struct Case {
    const char* what;
    std::string folder;
    bool zeroBlock;
  } cases[] = {
      {"no library folder", dir.Path() + "vekko-crypto/", false},
      {"no pr.dat", withoutKeys.Path(), false},
      {"a device block that gives no secret", keys_.Path(), true},
  };
  std::vector<std::unique_ptr<CVekkoCrypto>> bindings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bindings.push_back(std::make_unique<CVekkoCrypto>());
    bindings.back()->Init(c.folder);
    binding_ = bindings.back().get();
    auto [fd, conn] = Connect();
    const std::string first = c.zeroBlock ? CryptoHead(128) + std::string(128, '\0') : CipherDevice(fd).FirstFrame();
    ASSERT_TRUE(SendAll(fd, first));
    EXPECT_TRUE(ClosedSilently(fd));
  }
  const std::string text = log_.Text();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("Key exchange refused", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << "one line each";
  // The connections and their parsers go before the bindings they hold.
  TARNEL_StopTarnel();
  acceptor_.conns.clear();
}

TEST_F(RxvCryptoTest, SendersOnManyThreadsKeepTheCipherOrder) {
  auto [fd, conn] = Connect();
  CipherDevice device(fd);
  device.Start(keys_.PublicKey(), "c8");
  auto* parser = dynamic_cast<CSignParseRxv*>(conn->GetParser());
  ASSERT_NE(parser, nullptr);
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t, conn = conn] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = Pack({std::to_string(i), "C999", "c8", "", std::to_string(t), std::string(t * 7, 'z')});
        NetIOBuffer buffer{};
        if (BufferWith(&buffer, text) && parser->SendIOBuffer2Device(conn, &buffer, nullptr, "c8")) ++sent;
      }
    });
  std::array<int, kThreads> next{};
  int read = 0;
  for (; read < kThreads * kEach; ++read) {
    const std::string text = device.Read();
    const std::vector<std::string> f = rxv_test::Fields(text);
    if (f.size() != 6) {
      ADD_FAILURE() << "frame " << read << ": " << text.size() << " bytes, " << f.size() << " fields: " << text;
      break;
    }
    const int t = std::stoi(f[4]);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(std::stoi(f[0]), next[static_cast<std::size_t>(t)]++);
    EXPECT_EQ(f[5], std::string(t * 7, 'z'));
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(sent.load(), kThreads * kEach);
  EXPECT_EQ(read, kThreads * kEach) << "every frame deciphers whole, in the order it was sent";
}

// The key-exchange library reloaded, as a second ZORVNET_Initialize does, while a ciphered device is
// logged in: the device keeps the keys it agreed, so the next command and answer reach it ciphered,
// never in clear; a device that comes afterwards is keyed by the new binding. Nothing is ever sent
// in clear for a device whose context is gone.
TEST_F(RxvCryptoTest, AReloadKeepsLiveDevicesCiphered) {
  auto [fd, conn] = Connect();
  CipherDevice device(fd);
  device.Start(keys_.PublicKey(), "c1");
  CryptoKeys::Load(keys_.Path());
  CDeviceLogin* record = serv_.FindDeviceLogin("c1");
  ASSERT_NE(record, nullptr);
  CRequestRxv request(ZORV_PROTOCOL_TYPE_RXV, &serv_, log_.Writer());
  request.Setup("c1", record, 1, 5000);  // send only; the reference is the request's
  ASSERT_EQ(request.SendText("SECRET-AFTER"), CRequestBase::kOk);
  std::string wire;
  const std::string text = device.Read(&wire);
  EXPECT_NE(text.find(",SECRET-AFTER#"), std::string::npos) << text;
  EXPECT_EQ(wire.find("SECRET-AFTER"), std::string::npos) << "sent in clear";
  const std::vector<std::string> notify = Report(2, "V130", "c1", TimeText(2));
  ASSERT_TRUE(SendAll(fd, device.Cipher(Pack(notify))));
  EXPECT_EQ(device.Answer(notify), std::vector<std::string>{""});

  auto [fd2, conn2] = Connect();
  CipherDevice second(fd2);
  second.Start(keys_.PublicKey(), "c2");

  // Its context gone (the connection released), the device gets nothing rather than clear text.
  static_cast<CSignParseRxvCrypto*>(conn->GetParser())->ReleaseBuffers();
  EXPECT_NE(request.SendText("SECRET-LATER"), CRequestBase::kOk);
  EXPECT_TRUE(Quiet(fd));
}

// Through the login service itself: a ciphered device logs in, reports a position and an alarm and
// reads the answers.
TEST(RxvCryptoLoginService, CipheredDeviceLogsInAndReports) {
  CryptoKeys keys;  // loaded before the pool's threads run
  LoginServiceKit service;
  const int fd = service.Connect();
  ASSERT_GE(fd, 0);
  CipherDevice device(fd);
  device.Start(keys.PublicKey(), "cipher-dev");
  ASSERT_TRUE(SendAll(fd, device.Cipher(Pack(Report(2, "V114", "cipher-dev", TimeText(1), 104)))));
  std::vector<std::string> alarm = Report(3, "V202", "cipher-dev", TimeText(2));
  alarm.insert(alarm.end(), {"250131 120000", "al-9", "", "", "", "", "4"});
  ASSERT_TRUE(SendAll(fd, device.Cipher(Pack(alarm))));
  EXPECT_EQ(device.Answer(alarm), std::vector<std::string>{"al-9"});
  EXPECT_EQ(service.Seen(), (std::vector<std::string>{"login:cipher-dev:1", "running:cipher-dev:113",
                                                      "running:cipher-dev:104", "alarm:cipher-dev:2:0:cipher-deval-9"}));
}

}  // namespace
