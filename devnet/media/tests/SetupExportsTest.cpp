// The set-up exports against the simulated terminal (tools/devsim), logged in through the library's
// own login service: what goes on the wire for each real-time request, the send modes' results for
// the terminal's answers, the key of a terminal answering in response mode 2, and the Rxv text that
// a terminal of an Rxv-capable maker receives. devsim prints every command it was sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <set>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceLink.h"
#include "media/MediaSession.h"
#include "media/RequestBase.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"
#include "testsupport/Ports.h"
#include "testsupport/RunProgram.h"
#include "testsupport/WaitFor.h"
#include "zorvnet/ZorvNet.h"

namespace {

constexpr const char* kPhone = "013912345678";

// The library's pools and threads end before the process's static objects do: a pool thread still
// running into static destruction would lock mutexes that are gone.
class LibraryEnd : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(ZORVNET_UnInitialize(), 0); }
};
[[maybe_unused]] auto* const kLibraryEnd = ::testing::AddGlobalTestEnvironment(new LibraryEnd);

int CALLBACK Accept(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                    ZorvAppHandle* handle, void*) {
  *handle = 1;
  return 1;
}

// One command devsim was sent.
struct Command {
  std::string id;
  std::string body;
};

// The commands a terminal printed, in the order it was sent them.
std::vector<Command> Commands(const std::string& out) {
  std::vector<Command> commands;
  for (std::size_t at = 0; (at = out.find("command id=", at)) != std::string::npos;) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    commands.push_back({line.substr(11, 6), line.substr(line.find("body=") + 5)});
    at = end;
  }
  return commands;
}

class SetupExports : public ::testing::Test {
 protected:
  void SetUp() override {
    CSignalServ::GetInstance()->SetSettingsFolder(dir_.Path());
    ZORVNET_RegDevLoginCB(nullptr, &Accept);
  }
  void TearDown() override {
    Hangup();
    if (terminal_.joinable()) terminal_.join();
    ZORVNET_StopLoginService();
  }

  void StartService() {
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const std::uint16_t port = testsupport::FreeTcpUdpPort();
      if (ZORVNET_StartLoginService(port, port) == 0) port_ = port;
    }
    ASSERT_NE(port_, 0);
  }

  // Starts the service and a terminal that serves commands with these answers, and waits for its login.
  void Start(const std::vector<std::string>& more) {
    StartService();
    std::vector<std::string> args = {DEVSIM, "--port", std::to_string(port_), "--beats", "0", "--reports", "0",
                                     "--serve", "20000"};
    args.insert(args.end(), more.begin(), more.end());
    terminal_ = std::thread([this, args] { exit_ = testsupport::RunProgram(args, &out_, &err_); });
    ASSERT_TRUE(testsupport::WaitFor([] { return media_test::IsLinked(kPhone); })) << "no login";
  }

  // Closes the terminal's connection, which ends its serving; the commands it printed.
  std::vector<Command> Hangup() {
    if (!terminal_.joinable()) return {};
    media_test::HangUp(kPhone);
    terminal_.join();
    EXPECT_EQ(exit_, 0) << err_;
    return Commands(out_);
  }

  ZorvSetupHandle Open(int mode, int timeoutMs) {
    ZorvSetupHandle handle = nullptr;
    EXPECT_EQ(ZORVNET_OpenSetupDevClientMode(kPhone, mode, timeoutMs, &handle), 0);
    return handle;
  }

  // GetSetupResult once it is no longer 12.
  static int Settled(ZorvSetupHandle handle) {
    int result = 12;
    testsupport::WaitFor([&] { return (result = ZORVNET_GetSetupResult(handle, nullptr, nullptr)) != 12; },
                         std::chrono::seconds(5));
    return result;
  }

  testsupport::TestDir dir_;
  std::uint16_t port_ = 0;
  std::thread terminal_;
  int exit_ = -1;
  std::string out_, err_;
};

// An application that opens a set-up handle from the login callback, or from another thread while
// the callback runs, can send at once: a first login's connection is the record's before the
// callback, so the request reaches the terminal rather than failing as not sent.
TEST_F(SetupExports, ARequestFromTheFirstLoginCallbackReachesTheTerminal) {
  static std::atomic<int> asked{-1};
  ZORVNET_RegDevLoginCB(nullptr, [](DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                                    ZorvAppHandle* handle, void*) -> int {
    *handle = 1;
    ZorvSetupHandle setup = nullptr;
    if (ZORVNET_OpenSetupDevClientMode(kPhone, 1, 5000, &setup) == 0) {
      asked = ZORVNET_SendVideoRequire(setup, "key", 0, 0, 1, 0, "10.1.1.1", 6605);
      ZORVNET_CloseSetup(setup);
    }
    return 1;
  });
  Start({"--answers", "0"});
  // The login is linked before the callback runs: its request may still be under way.
  EXPECT_TRUE(testsupport::WaitFor([] { return asked.load() != -1; }, std::chrono::seconds(5)));
  EXPECT_EQ(asked.load(), 0);
  const std::vector<Command> commands = Hangup();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands[0].id, "0x9101");
}

// Live video asked of the device in the send mode, to the loopback media port a terminal never uses.
int AskVideo(const std::string& phone, int mode) {
  ZorvSetupHandle setup = nullptr;
  if (ZORVNET_OpenSetupDevClientMode(phone.c_str(), mode, 5000, &setup) != 0) return -2;
  const int result = ZORVNET_SendVideoRequire(setup, "key", 0, 0, 1, 0, "127.0.0.1", 6605);
  ZORVNET_CloseSetup(setup);
  return result;
}

// What the login callback does for a test that logs a terminal in: ask for live video from the
// callback itself, or hand the device to the application's own thread, which asks while the callback
// still runs (the callback returns once the request was sent, or awaits its answer in send mode 2,
// which the device cannot send before) or once it has returned; and accept or refuse.
struct LoginAgain {
  enum class Ask { kNone, kInside, kFromThread, kAfterReturn };
  std::mutex m;
  std::condition_variable cv;
  Ask ask = Ask::kNone;
  int mode = 1;
  bool accept = true;
  std::string handed;  // the device handed to the application's thread, until it takes it
  bool returned = false;
  int logins = 0;
  int asked = -1;  // the request's result
  int terminal = -1;  // the terminal record asked for inside the callback
  bool stopped = false;

  static bool Awaiting(const std::string& device) {
    CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(device);
    const bool awaiting = record != nullptr && record->GetResponseCount() > 0;
    if (record != nullptr) record->DelRef();
    return awaiting;
  }
  static int CALLBACK OnLogin(DevLoginInfo* info, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                              ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<LoginAgain*>(user);
    *handle = 1;
    const std::string device = info->deviceId;
    Jt808TerminalInfo terminal{};
    const int known = ZORVNET_Get808TerminaInfo(device.c_str(), &terminal);
    std::unique_lock<std::mutex> lock(self->m);
    self->terminal = known;
    if (self->ask == Ask::kInside) {
      const int mode = self->mode;
      lock.unlock();
      const int result = AskVideo(device, mode);
      lock.lock();
      self->asked = result;
    } else if (self->ask != Ask::kNone) {
      self->handed = device;
      self->returned = false;
      self->cv.notify_all();
      if (self->ask == Ask::kFromThread) {
        lock.unlock();
        testsupport::WaitFor([&] { return self->Asked() != -1 || Awaiting(device); }, std::chrono::seconds(30));
        lock.lock();
      }
    }
    ++self->logins;
    self->returned = true;
    self->cv.notify_all();
    return self->accept ? 1 : 0;
  }
  // The application's thread: asks once for each login handed to it, until it is stopped.
  void Serve() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !handed.empty() || stopped; });
      if (handed.empty()) return;
      const std::string device = std::exchange(handed, {});
      if (ask == Ask::kAfterReturn) cv.wait(lock, [&] { return returned; });
      const int sendMode = mode;
      lock.unlock();
      const int result = AskVideo(device, sendMode);
      lock.lock();
      asked = result;
      cv.notify_all();
    }
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(m);
    stopped = true;
    cv.notify_all();
  }
  void Expect(Ask how, bool accepted, int sendMode = 1) {
    std::lock_guard<std::mutex> lock(m);
    ask = how;
    accept = accepted;
    mode = sendMode;
    asked = -1;
    terminal = -1;
  }
  int Terminal() {
    std::lock_guard<std::mutex> lock(m);
    return terminal;
  }
  int Logins() {
    std::lock_guard<std::mutex> lock(m);
    return logins;
  }
  int Asked() {
    std::lock_guard<std::mutex> lock(m);
    return asked;
  }
};

// The application: LoginAgain its login callback, served by a thread of its own; both end with it.
struct Application {
  LoginAgain again;
  std::thread thread{[this] { again.Serve(); }};
  Application() { ZORVNET_RegDevLoginCB(&again, &LoginAgain::OnLogin); }
  ~Application() {
    again.Stop();
    thread.join();
    ZORVNET_RegDevLoginCB(nullptr, &Accept);
  }
};

// A terminal of its own process, serving commands until the platform closes its connection.
struct Terminal {
  std::thread thread;
  int exit = -1;
  std::atomic<bool> ended{false};
  std::string out, err;

  void Start(std::uint16_t port, const std::string& phone = kPhone) {
    thread = std::thread([this, port, phone] {
      // It waits for its login's answer as long as an application may take to decide.
      exit = testsupport::RunProgram({DEVSIM, "--port", std::to_string(port), "--phone", phone, "--beats", "0",
                                      "--reports", "0", "--serve", "20000", "--answers", "0", "--timeout", "30000"},
                                     &out, &err);
      ended = true;
    });
  }
  std::vector<Command> End() {
    if (thread.joinable()) thread.join();
    return Commands(out);
  }
  ~Terminal() { End(); }
};

// A device logs in again (a terminal whose network dropped without a word, on a new connection while
// the old one is still open and silent, or after that one closed): what the application sends from
// the login callback on, from the callback itself or from its own thread meanwhile, reaches the
// terminal on its new connection, at a second login as at a third. A login again that the
// application refuses leaves the device where its last accepted login left it.
TEST_F(SetupExports, ARequestAtALoginAgainReachesTheTerminalOnItsNewConnection) {
  using Ask = LoginAgain::Ask;
  struct Row {
    const char* name;
    bool oldClosed;
    Ask ask;
  };
  const Row rows[] = {
      {"old connection open, asked inside the callback", false, Ask::kInside},
      {"old connection open, asked from the application's thread", false, Ask::kFromThread},
      {"old connection closed, asked inside the callback", true, Ask::kInside},
      {"old connection closed, asked from the application's thread", true, Ask::kFromThread},
  };
  Application application;
  LoginAgain& again = application.again;
  StartService();
  // Logs a terminal in and waits until its login has been decided and answered.
  const auto logIn = [&](Terminal& terminal) {
    const int before = again.Logins();
    terminal.Start(port_);
    return testsupport::WaitFor([&] { return again.Logins() > before; }) &&
           testsupport::WaitFor([] { return media_test::IsLinked(kPhone); });
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Terminal terminals[3];
    again.Expect(Ask::kNone, true);
    ASSERT_TRUE(logIn(terminals[0]));
    for (int login = 1; login < 3; ++login) {
      SCOPED_TRACE(login + 1);
      if (row.oldClosed) {
        media_test::HangUp(kPhone);
        terminals[login - 1].End();
      }
      again.Expect(row.ask, true);
      ASSERT_TRUE(logIn(terminals[login]));
      EXPECT_EQ(again.Asked(), 0);
    }
    media_test::HangUp(kPhone);
    for (int login = 0; login < 3; ++login) {
      const std::vector<Command> commands = terminals[login].End();
      EXPECT_EQ(terminals[login].exit, 0) << login << terminals[login].err;
      EXPECT_EQ(commands.size(), login == 0 ? 0u : 1u) << login << terminals[login].out;
      if (!commands.empty()) EXPECT_EQ(commands[0].id, "0x9101");
    }
  }

  SCOPED_TRACE("a login again refused");
  Terminal kept, refused;
  again.Expect(Ask::kNone, true);
  ASSERT_TRUE(logIn(kept));
  again.Expect(Ask::kNone, false);
  refused.Start(port_);
  refused.End();
  EXPECT_NE(refused.exit, 0) << "the terminal was told of its refusal";
  EXPECT_EQ(AskVideo(kPhone, 1), 0);
  media_test::HangUp(kPhone);
  const std::vector<Command> commands = kept.End();
  EXPECT_EQ(commands.size(), 1u) << kept.out;
  if (!commands.empty()) EXPECT_EQ(commands[0].id, "0x9101");
}

// A request made at a device's login from the application's thread while the login callback still
// runs or once it has returned, at a first login as at a later one (the last connection still open and
// silent), awaiting its answer (send mode 2) or not (mode 1): the answer is 0, the device's in mode 2,
// and the terminal of that login gets the request once. The terminal record is the device's inside the
// callback already.
TEST_F(SetupExports, ARequestMadeAtALoginIsAnswered) {
  using Ask = LoginAgain::Ask;
  struct Row {
    const char* name;
    bool later;
    Ask ask;
  };
  const Row rows[] = {
      {"first login, asked while the callback runs", false, Ask::kFromThread},
      {"first login, asked once the callback returned", false, Ask::kAfterReturn},
      {"later login, asked while the callback runs", true, Ask::kFromThread},
      {"later login, asked once the callback returned", true, Ask::kAfterReturn},
  };
  Application application;
  LoginAgain& again = application.again;
  StartService();
  for (int i = 0; i < 2 * std::ssize(rows); ++i) {
    const Row& row = rows[i % std::ssize(rows)];
    const int mode = i < std::ssize(rows) ? 2 : 1;
    SCOPED_TRACE(std::string(row.name) + ", send mode " + std::to_string(mode));
    const std::string phone = "0139123456" + std::to_string(10 + i);
    Terminal before, asked;
    if (row.later) {
      again.Expect(Ask::kNone, true);
      before.Start(port_, phone);
      ASSERT_TRUE(testsupport::WaitFor([&] { return media_test::IsLinked(phone); }));
    }
    again.Expect(row.ask, true, mode);
    asked.Start(port_, phone);
    ASSERT_TRUE(testsupport::WaitFor([&] { return again.Asked() != -1; }, std::chrono::seconds(30)));
    EXPECT_EQ(again.Asked(), 0);
    EXPECT_EQ(again.Terminal(), 0) << "the terminal record asked for inside the callback";
    // A request in mode 1 is answered before the login is: the terminal is told of its login first.
    ASSERT_TRUE(testsupport::WaitFor([&] { return media_test::IsLinked(phone); }));
    media_test::HangUp(phone);
    const std::vector<Command> commands = asked.End();
    EXPECT_EQ(asked.exit, 0) << asked.err;
    ASSERT_EQ(commands.size(), 1u) << asked.out;
    EXPECT_EQ(commands[0].id, "0x9101");
    EXPECT_TRUE(before.End().empty()) << before.out;
  }
}

// Logins of one device whose callbacks are held until the test decides on each, in the order they came.
struct HeldLogins {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  std::map<int, int> decisions;  // login -> 1 accept, 0 refuse
  std::set<int> returned;

  static int CALLBACK OnLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*,
                              ZorvAppHandle* handle, void* user) {
    auto* self = static_cast<HeldLogins*>(user);
    std::unique_lock<std::mutex> lock(self->m);
    const int login = ++self->entered;
    self->cv.notify_all();
    self->cv.wait(lock, [&] { return self->decisions.count(login) != 0; });
    *handle = login;
    self->returned.insert(login);
    self->cv.notify_all();
    return self->decisions[login];
  }
  bool Entered(int login) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= login; });
  }
  bool Decide(int login, int accept) {
    std::unique_lock<std::mutex> lock(m);
    decisions[login] = accept;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned.count(login) != 0; });
  }
};

// A terminal logs in, then twice more while the application still decides on the first of the two (a
// link that froze without a word, then a new one). Whichever order the two are decided in, accepted or
// refused, the device is where its newest accepted login put it: every other connection ends, and a
// request after the last decision reaches that connection, still open, and is answered 0.
TEST_F(SetupExports, TwoLoginsOfOneDeviceDecidedInEitherOrder) {
  HeldLogins held;
  const std::shared_ptr<void> end(nullptr, [](void*) { ZORVNET_RegDevLoginCB(nullptr, &Accept); });
  ZORVNET_RegDevLoginCB(&held, &HeldLogins::OnLogin);
  StartService();
  int n = 0;
  for (int older : {1, 0}) {
    for (int newer : {1, 0}) {
      for (bool olderFirst : {true, false}) {
        SCOPED_TRACE(std::string("older ") + (older != 0 ? "accepted" : "refused") + ", newer " +
                     (newer != 0 ? "accepted" : "refused") +
                     (olderFirst ? ", the older decided first" : ", the newer decided first"));
        const std::string phone = "01391234570" + std::to_string(n++);
        {
          std::lock_guard<std::mutex> lock(held.m);
          held.entered = 0;
          held.decisions = {{1, 1}};
          held.returned.clear();
        }
        Terminal terminals[3];  // the first login, the older and the newer of the two
        terminals[0].Start(port_, phone);
        ASSERT_TRUE(testsupport::WaitFor([&] { return media_test::IsLinked(phone); }));
        terminals[1].Start(port_, phone);
        ASSERT_TRUE(held.Entered(2));
        terminals[2].Start(port_, phone);
        ASSERT_TRUE(held.Entered(3));
        const std::pair<int, int> first = olderFirst ? std::pair{2, older} : std::pair{3, newer};
        const std::pair<int, int> second = olderFirst ? std::pair{3, newer} : std::pair{2, older};
        ASSERT_TRUE(held.Decide(first.first, first.second));
        ASSERT_TRUE(held.Decide(second.first, second.second));
        const int where = newer != 0 ? 2 : older != 0 ? 1 : 0;
        for (int t = 0; t < 3; ++t) {
          if (t == where) continue;
          EXPECT_TRUE(testsupport::WaitFor([&] { return terminals[t].ended.load(); }, std::chrono::seconds(30)))
              << "terminal " << t << " still connected";
        }
        EXPECT_EQ(AskVideo(phone, 2), 0);
        media_test::HangUp(phone);
        for (int t = 0; t < 3; ++t) {
          const std::vector<Command> commands = terminals[t].End();
          EXPECT_EQ(commands.size(), t == where ? 1u : 0u) << "terminal " << t << ": " << terminals[t].out;
        }
      }
    }
  }
}

TEST_F(SetupExports, RealTimeRequestsOnTheWireAndTheirAnswers) {
  // Five requests sent only, five waited for (answers 0, 1, 3, 5, none), one left unanswered and one
  // answered late in mode 3.
  Start({"--answers", "0,0,0,0,0,0,1,3,5,none,none,0@200"});
  ZorvSetupHandle sendOnly = Open(1, 5000);
  EXPECT_EQ(ZORVNET_SendVideoRequire(sendOnly, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_SendVideoRequire(sendOnly, "key", 0, 0, 0, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_SendVoiceRequire(sendOnly, "key", 1, 1, 0, "10.1.1.1", 6605), 26);
  EXPECT_EQ(ZORVNET_SendVoiceRequire(sendOnly, "key", 0, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_SendAudioRequire(sendOnly, "key", 98, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_SendAudioRequire(sendOnly, "key", 2, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(sendOnly), 0);

  // The answers come within a time-out that a busy machine cannot miss; the one never answered
  // waits out a short one of its own.
  ZorvSetupHandle wait = Open(2, 5000);
  for (int expected : {0, 1, 26, 25})
    EXPECT_EQ(ZORVNET_SendVideoRequire(wait, "key", 0, 0, 1, 0, "10.1.1.1", 6605), expected);
  EXPECT_EQ(ZORVNET_CloseSetup(wait), 0);
  ZorvSetupHandle unanswered = Open(2, 300);
  EXPECT_EQ(ZORVNET_SendVideoRequire(unanswered, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 6);
  EXPECT_EQ(ZORVNET_CloseSetup(unanswered), 0);

  // Pending is shown on a request that is never answered, so no answer can overtake the look.
  ZorvSetupHandle pending = Open(3, 5000);
  EXPECT_EQ(ZORVNET_SendVideoRequire(pending, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(ZORVNET_GetSetupResult(pending, nullptr, nullptr), 12);
  EXPECT_EQ(ZORVNET_CloseSetup(pending), 0);
  ZorvSetupHandle later = Open(3, 5000);
  EXPECT_EQ(ZORVNET_SendVideoRequire(later, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 0);
  EXPECT_EQ(Settled(later), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(later), 0);

  const std::vector<Command> sent = Hangup();
  ASSERT_EQ(sent.size(), 12u) << out_;
  const std::string video = "0831302E312E312E3119CD0001A105";
  EXPECT_EQ(sent[0].id, "0x9101");
  EXPECT_EQ(sent[0].body, video);
  EXPECT_EQ(sent[1].id, "0x9102");
  EXPECT_EQ(sent[1].body, "01");
  EXPECT_EQ(sent[2].id, "0x9101");
  EXPECT_EQ(sent[2].body, "0831302E312E312E3119CD00013401");
  EXPECT_EQ(sent[3].body.substr(sent[3].body.size() - 4), "5102");
  EXPECT_EQ(sent[4].body.substr(sent[4].body.size() - 4), "5A02");
  for (std::size_t i = 5; i < sent.size(); ++i) EXPECT_EQ(sent[i].body, video) << i;
}

TEST_F(SetupExports, ATerminalInResponseMode2IsAnsweredUnderSerialAndId) {
  testsupport::WriteFile(dir_.Path() + "808config.ini",
                         std::string("[CONFIG]\n") + kPhone +
                             "=44,300,3730313131,DEVSIM,SIM0001,1,TEST01,2,1,2026-01-01 00:00:00,C0DE12\n");
  Start({"--code", "C0DE12", "--answers", "0@100"});
  ZorvSetupHandle later = Open(3, 5000);
  EXPECT_EQ(ZORVNET_SendVideoRequire(later, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 0);
  const std::string key = static_cast<CRequestBase*>(later)->GetPendingKey();
  EXPECT_EQ(key.substr(key.find('_')), "_37121") << key;
  EXPECT_EQ(Settled(later), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(later), 0);
  EXPECT_EQ(Hangup().size(), 1u);
}

TEST_F(SetupExports, AnRxvCapableTerminalGetsTheRxvTextAsPassThrough) {
  Start({"--maker", "000507019A"});
  ZorvSetupHandle sendOnly = Open(1, 5000);
  EXPECT_EQ(ZORVNET_SendVideoRequire(sendOnly, "g1", 2, 1, 1, 3, "srv", 6602), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(sendOnly), 0);
  const std::vector<Command> sent = Hangup();
  ASSERT_EQ(sent.size(), 1u) << out_;
  EXPECT_EQ(sent[0].id, "0x8900");
  std::string text;
  for (std::size_t i = 2; i + 1 < sent[0].body.size(); i += 2)
    text += static_cast<char>(std::stoi(sent[0].body.substr(i, 2), nullptr, 16));
  EXPECT_EQ(sent[0].body.substr(0, 2), "EB");
  EXPECT_EQ(text.substr(0, 4), "$$dc") << text;
  EXPECT_NE(text.find(",C508," + std::string(kPhone) + ","), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 21), ",g1,1,2,1,3,srv,6602#") << text;
}

// What the search and snapshot callbacks of the exports were handed.
struct Handed {
  std::vector<std::string> records;
  std::string picture;
  std::vector<DWORD> offsets;
  static void CALLBACK Record(const void* text, void* user) {
    static_cast<Handed*>(user)->records.emplace_back(static_cast<const char*>(text));
  }
  static void CALLBACK Picture(const BYTE* data, int length, DWORD offset, void* user) {
    auto* self = static_cast<Handed*>(user);
    self->offsets.push_back(offset);
    self->picture.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
};

// The terminal answers the queries in several packets, as the standard has it: the resource list
// (records cut between packets), the picture after the shot answer, the parameter list; and the
// vehicle-control answer whose door state follows the command.
TEST_F(SetupExports, QueriesAnsweredInSeveralPackets) {
  std::string picture = "\xFF\xD8";
  for (int i = 0; i < 2000; ++i) picture += static_cast<char>(i % 200);
  picture += "\xFF\xD9";
  testsupport::WriteFile(dir_.Path() + "shot.jpg", picture);
  Start({"--picture", dir_.Path() + "shot.jpg"});
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  const std::string tail = ";" + std::to_string(record->GetChannelCount()) + ";" +
                           std::to_string(record->GetLoginInfo().factoryCode);
  record->DelRef();
  ZorvSetupHandle wait = Open(2, 5000);

  Handed handed;
  EXPECT_EQ(ZORVNET_SendSearchFile(wait, "key", 2025, 1, 31, 98, 1, 1, 3661, 7322, "127.0.0.1", 6602, &handed,
                                   &Handed::Record),
            0);
  EXPECT_EQ(handed.records, (std::vector<std::string>{"CH01_0.264;1;1;25;1;31;3661;7322" + tail,
                                                      "CH02_1.264;2;2;25;1;31;3661;7322" + tail,
                                                      "CH03_2.264;3;3;25;1;31;3661;7322" + tail}));

  EXPECT_EQ(ZORVNET_SendSnapshotJPEG(wait, "key", 1, 0, "127.0.0.1", 6602, &handed, &Handed::Picture), 0);
  EXPECT_EQ(handed.picture, picture);
  EXPECT_EQ(handed.offsets, (std::vector<DWORD>{0, 800, 1600}));

  const ZorvDataBlock none{};
  ZorvDataBlock parameters{};
  EXPECT_EQ(ZORVNET_TransparentConfig(wait, 0, &none, &parameters), 0);
  std::string hex;
  for (int i = 0; i < parameters.length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", parameters.data[i]);
    hex += two;
  }
  EXPECT_EQ(hex, "05" "00000001040000001E" "00000013093132372E302E302E31" "0000001804000019D0"
                 "00000029040000001E" "000000550400000078");

  for (const char* json : {R"({"CTLA":1})", R"({"CTLA":0})"}) EXPECT_EQ(ZORVNET_SendNormalCmd(wait, 0x8500, json), 0);
  EXPECT_EQ(ZORVNET_CloseSetup(wait), 0);

  const std::vector<Command> sent = Hangup();
  ASSERT_EQ(sent.size(), 6u) << out_;
  EXPECT_EQ(sent[0].id, "0x9205");
  EXPECT_EQ(sent[0].body, "00000000000000000000250131010101250131020202");
  EXPECT_EQ(sent[1].id, "0x8801");
  EXPECT_EQ(sent[1].body, "020001000000050A7F404040");
  EXPECT_EQ(sent[2].id, "0x8800") << "the picture taken whole";
  EXPECT_EQ(sent[2].body, "0000000100");
  EXPECT_EQ(sent[3].id, "0x8104");
  EXPECT_EQ(sent[4].body, "01");
  EXPECT_EQ(sent[5].body, "00");
}

// A close while another thread waits in send mode 2 waits for that call instead of freeing the
// handle under it, and a handle closed already is refused, not freed twice.
TEST_F(SetupExports, CloseWaitsForACallInProgressAndRefusesAClosedHandle) {
  Start({"--answers", "none"});
  CDeviceLogin* record = CSignalServ::GetInstance()->FindDeviceLogin(kPhone);
  ASSERT_NE(record, nullptr);
  const std::size_t before = record->GetResponseCount();
  ZorvSetupHandle handle = Open(2, 1000);
  int sent = -1;
  std::thread sender([&] { sent = ZORVNET_SendVideoRequire(handle, "key", 0, 0, 1, 0, "10.1.1.1", 6605); });
  // The sender's answer is pending: it is inside the handle, waiting.
  EXPECT_TRUE(testsupport::WaitFor([&] { return record->GetResponseCount() > before; }));
  record->DelRef();
  std::thread reader([&] { ZORVNET_GetSetupResult(handle, nullptr, nullptr); });
  EXPECT_EQ(ZORVNET_CloseSetup(handle), 0);
  sender.join();
  reader.join();
  EXPECT_EQ(sent, 6) << "no answer within the time-out";
  EXPECT_EQ(ZORVNET_CloseSetup(handle), ZORVNET_ERR_NOT_OFFERED);
  EXPECT_EQ(ZORVNET_GetSetupResult(handle, nullptr, nullptr), ZORVNET_ERR_NOT_OFFERED);
}

// The terminal ends its connection while a command waits for its answer: the wait ends with it,
// not at the time-out.
TEST_F(SetupExports, AWaitEndsWhenTheTerminalHangsUp) {
  Start({"--serve", "800", "--answers", "none"});
  ZorvSetupHandle wait = Open(2, 20000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZORVNET_SendVideoRequire(wait, "key", 0, 0, 1, 0, "10.1.1.1", 6605), 6);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ZORVNET_CloseSetup(wait), 0);
}

// Threads of the application sharing a handle, and callbacks that close theirs.
class SetupThreads : public SetupExports {};

// Two threads send on one handle in send mode 2: they take turns, and each gets its own answer.
TEST_F(SetupThreads, TwoSendersOnOneHandleTakeTurns) {
  constexpr int kRounds = 3;
  Start({"--answers", "0@100"});
  ZorvSetupHandle handle = Open(2, 3000);
  std::vector<int> results(2 * kRounds, -1);
  const auto send = [&](int first) {
    for (int i = 0; i < kRounds; ++i)
      results[static_cast<std::size_t>(first + i)] =
          ZORVNET_SendVideoRequire(handle, "key", 0, 0, 1, 0, "10.1.1.1", 6605);
  };
  std::thread other(send, kRounds);
  send(0);
  other.join();
  EXPECT_EQ(results, std::vector<int>(2 * kRounds, 0));
  EXPECT_EQ(ZORVNET_CloseSetup(handle), 0);
  EXPECT_EQ(Hangup().size(), 2u * kRounds);
}

// The snapshot callback closes its own handle at the first piece, in send mode 3 (nobody waits) and
// in send mode 2 (the sending thread waits for the picture): the close is done, nothing more is handed
// to the callback, and the waiting call ends without the picture.
TEST_F(SetupThreads, TheSnapshotCallbackClosesItsHandle) {
  struct Closer {
    ZorvSetupHandle handle = nullptr;
    std::atomic<int> pieces{0};
    std::atomic<int> closed{-1};
    static void CALLBACK Picture(const BYTE*, int, DWORD, void* user) {
      auto* self = static_cast<Closer*>(user);
      if (self->pieces++ == 0) self->closed = ZORVNET_CloseSetup(self->handle);
    }
  };
  Start({});
  for (int mode : {3, 2}) {
    SCOPED_TRACE(mode);
    Closer closer;
    closer.handle = Open(mode, 3000);
    EXPECT_EQ(ZORVNET_SendSnapshotJPEG(closer.handle, "key", 1, 0, "127.0.0.1", 6602, &closer, &Closer::Picture),
              mode == 3 ? 0 : 6);
    ASSERT_TRUE(testsupport::WaitFor([&] { return closer.closed.load() != -1; }));
    EXPECT_EQ(closer.closed.load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest of the picture's packets
    EXPECT_EQ(closer.pieces.load(), 1);
    EXPECT_EQ(ZORVNET_GetSetupResult(closer.handle, nullptr, nullptr), ZORVNET_ERR_NOT_OFFERED);
  }
}

// The snapshot callback closes a live session whose status callback, running at the same time on
// another thread (holding a reference, as a connection does), closes the set-up handle or sends on
// it: the reply's handler holds no lock that the close or the command waits for, so neither callback
// waits for the other.
TEST_F(SetupThreads, ASnapshotCallbackAndALiveSessionsCallbackCloseEachOthersHandles) {
  struct Both {
    ZorvSetupHandle setup = nullptr;
    ZorvSessionHandle live = nullptr;
    bool sends = false;  // the status callback sends on the set-up handle rather than closing it
    std::atomic<bool> inPicture{false}, inStatus{false}, go{false}, pictureDone{false};
    std::atomic<int> liveClosed{-1}, fromStatus{-1};
    static void CALLBACK Picture(const BYTE*, int, DWORD, void* user) {
      auto* self = static_cast<Both*>(user);
      if (self->inPicture.exchange(true)) return;
      testsupport::WaitFor([&] { return self->go.load(); });
      self->liveClosed = ZORVNET_CloseRealPlay(self->live);
      self->pictureDone = true;
    }
    static void CALLBACK Status(int, int, void* user) {
      auto* self = static_cast<Both*>(user);
      self->inStatus = true;
      testsupport::WaitFor([&] { return self->go.load(); });
      self->fromStatus = self->sends ? ZORVNET_SendVideoRequire(self->setup, "key", 0, 0, 1, 0, "10.1.1.1", 6605)
                                     : ZORVNET_CloseSetup(self->setup);
    }
  };
  Start({});
  for (bool sends : {false, true}) {
    SCOPED_TRACE(sends ? "sends" : "closes");
    Both both;
    both.sends = sends;
    both.setup = Open(3, 3000);
    ASSERT_EQ(ZORVNET_OpenRealPlayDevClientMode(kPhone, "both", 1, 0, &both.live), 0);
    ASSERT_EQ(ZORVNET_StartRealPlay(both.live, nullptr), 0);
    ZORVNET_SetRealMsgCallBack(both.live, &both, &Both::Status);
    auto* session = static_cast<CMediaSession*>(both.live);
    session->AddRef();
    std::atomic<bool> statusDone{false};
    std::thread status([&] {
      const CMediaSession::Ref held(session);
      session->NotifyStatus(ZORV_MEDIA_STARTED, 0);
      statusDone = true;
    });
    EXPECT_TRUE(testsupport::WaitFor([&] { return both.inStatus.load(); }));
    EXPECT_EQ(ZORVNET_SendSnapshotJPEG(both.setup, "key", 1, 0, "127.0.0.1", 6602, &both, &Both::Picture), 0);
    EXPECT_TRUE(testsupport::WaitFor([&] { return both.inPicture.load(); }));
    both.go = true;
    if (!testsupport::WaitFor([&] { return both.pictureDone.load() && statusDone.load(); })) {
      std::fprintf(stderr, "deadlock: the snapshot's handler and the session's callback wait for each other\n");
      std::_Exit(1);
    }
    status.join();
    EXPECT_EQ(both.liveClosed.load(), 0);
    EXPECT_EQ(both.fromStatus.load(), 0);
    EXPECT_EQ(ZORVNET_CloseSetup(both.setup), sends ? 0 : ZORVNET_ERR_NOT_OFFERED);
  }
}

// The application registers its callbacks again and again while terminals register, log in and
// report on the pool's threads: each call gets one whole pair, never a pair being replaced.
class RegistrationThreads : public SetupExports {};

TEST_F(RegistrationThreads, CallbacksReplacedWhileTerminalsAreServed) {
  struct Calls {
    std::atomic<int> registrations{0};
    std::atomic<int> reports{0};
  };
  Calls first, second;
  const DevRegisterCB registered = +[](DevLoginInfo*, DWORD* result, void* user) {
    *result = 0;
    ++static_cast<Calls*>(user)->registrations;
  };
  const VehicleRunningCB running = +[](ZorvAppHandle, const char*, VehicleState*, void* user) {
    ++static_cast<Calls*>(user)->reports;
  };
  StartService();
  std::atomic<bool> done{false};
  int exit = -1;
  std::string out, err;
  std::thread fleet([&] {
    exit = testsupport::RunProgram({DEVSIM, "register", "--port", std::to_string(port_), "--conns", "4", "--total",
                                    "40", "--reports", "3"},
                                   &out, &err);
    done = true;
  });
  for (int round = 0; !done; ++round) {
    Calls* calls = round % 2 == 0 ? &first : &second;
    ZORVNET_RegDevRegisterCB(calls, registered);
    ZORVNET_RegVehicleRunningCB(calls, running);
    ZORVNET_RegDevLoginCB(calls, &Accept);
  }
  fleet.join();
  EXPECT_EQ(exit, 0) << err;
  EXPECT_NE(out.find(" registrations=40 logins=40 "), std::string::npos) << out;
  EXPECT_EQ(first.registrations + second.registrations, 40);
  EXPECT_EQ(first.reports + second.reports, 120);
  ZORVNET_RegDevRegisterCB(nullptr, nullptr);
  ZORVNET_RegVehicleRunningCB(nullptr, nullptr);
}

TEST(SetupOpen, CodesWithoutATerminal) {
  ZorvSetupHandle handle = nullptr;
  EXPECT_EQ(ZORVNET_OpenSetupDevClientMode("nobody", 1, 5000, &handle), 6);
  for (int type : {ZORV_PROTOCOL_TYPE_GOOME, ZORV_PROTOCOL_TYPE_QDL}) {
    CDeviceLogin* record = CSignalServ::GetInstance()->FindOrCreateLogin("typed" + std::to_string(type));
    record->SetProtocolType(type);
    EXPECT_EQ(ZORVNET_OpenSetupDevClientMode(record->GetDeviceId().c_str(), 1, 5000, &handle), 2);
    EXPECT_EQ(record->GetRefCount(), 1) << "only the test's own reference";
    record->DelRef();
  }
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ZORVNET_OpenSetupDevServerMode("h", 1, "a", "b", 1, 5000, &handle), 2);
  EXPECT_EQ(ZORVNET_CloseSetup(nullptr), 0);
  EXPECT_EQ(ZORVNET_GetSetupResult(nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(ZORVNET_SendVideoRequire(nullptr, "k", 0, 0, 1, 0, "a", 1), 2);
  EXPECT_EQ(ZORVNET_SendVoiceRequire(nullptr, "k", 0, 1, 0, "a", 1), 2);
  EXPECT_EQ(ZORVNET_SendAudioRequire(nullptr, "k", 0, 1, 0, "a", 1), 2);
}

// The binary-protocol devices get their own builders; the handle reports like them through the exports.
TEST(SetupOpen, BuildersOfTheBinaryProtocols) {
  struct Case {
    int type;
    int mode2Result;  // GetSetupResult in send mode 2
    int videoResult;  // a video request with nothing bound to send over
  } cases[] = {{ZORV_PROTOCOL_TYPE_TQ, 2, 26},   {ZORV_PROTOCOL_TYPE_HANV, 2, 6}, {ZORV_PROTOCOL_TYPE_YD, 0, 6},
               {ZORV_PROTOCOL_TYPE_UNIMV, 0, 0}, {ZORV_PROTOCOL_TYPE_BSJ, 2, 26}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CDeviceLogin* record = CSignalServ::GetInstance()->FindOrCreateLogin("binary" + std::to_string(c.type));
    record->SetProtocolType(c.type);
    for (int mode : {2, 3}) {
      ZorvSetupHandle handle = nullptr;
      ASSERT_EQ(ZORVNET_OpenSetupDevClientMode(record->GetDeviceId().c_str(), mode, 5000, &handle), 0);
      EXPECT_EQ(static_cast<CRequestBase*>(handle)->GetProtocolType(), c.type);
      EXPECT_EQ(ZORVNET_GetSetupResult(handle, nullptr, nullptr), mode == 2 ? c.mode2Result : 0);
      EXPECT_EQ(ZORVNET_SendVideoRequire(handle, "1", 0, 0, 1, 0, "srv", 1), c.videoResult);
      EXPECT_EQ(ZORVNET_CloseSetup(handle), 0);
    }
    EXPECT_EQ(record->GetRefCount(), 1) << "only the test's own reference";
    record->DelRef();
  }
}

// Every command export (slots 5 to 34 in order), with throwaway arguments; what each answers.
std::vector<int> CallEveryCommand(ZorvSetupHandle h) {
  int a = 0, b = 0, params[11] = {}, colours[5] = {};
  ZorvDataBlock in{}, out{};
  ZorvDispatchRecord dispatch{};
  DeviceStatusRecord status{};
  const BYTE data[1] = {1};
  return {
      ZORVNET_SendSnapshotJPEG(h, "k", 0, 0, "a", 1, nullptr, nullptr),
      ZORVNET_SendGetParams(h, "k", "a", 1),
      ZORVNET_SendSetParams(h, "k", 0, "a", "t", 1),
      ZORVNET_SendSearchFile(h, "k", 2025, 1, 31, 0, 1, 2, 0, 60, "a", 1, nullptr, nullptr),
      ZORVNET_SendSearchFileEx(h, "k", 2025, 1, 31, 0, 2025, 2, 1, 60, 0, 1, 2, "a", 1, nullptr, nullptr),
      ZORVNET_SendSearchLog(h, "k", 2025, 1, 31, 0, "a", 1),
      ZORVNET_SendDownloadFile(h, "k", "f", 0, 0, "a", 1),
      ZORVNET_SendPlayback(h, "k", "f", 0, 0, 0, 0, "a", 1),
      ZORVNET_SendUpgradeRequire(h, "k", "t", "t", 0, "t", "a", 1),
      ZORVNET_SendTransparentQuery(h, "k", 0, "d", "a", 1),
      ZORVNET_SendUploadFile(h, "k", "t", 0, "t", 0, "t", "a", 1),
      ZORVNET_PtzControl(h, 0, 0, 0, 0),
      ZORVNET_FreePresetGet(h, 0, &a),
      ZORVNET_SendText(h, "t"),
      ZORVNET_SendCtrl(h, 0, "t", "t"),
      ZORVNET_ReadDeviceStatus(h, &status),
      ZORVNET_SetPositionInterval(h, 0, 0, 0, 0),
      ZORVNET_SetMotionParam(h, 0, params),
      ZORVNET_ReadMotionParam(h, 0, params),
      ZORVNET_TransparentConfig(h, 0, &in, &out),
      ZORVNET_GetVideoColor(h, 0, colours),
      ZORVNET_SetVideoColor(h, 0, colours),
      ZORVNET_SendDispatchCommand(h, &dispatch),
      ZORVNET_SendTransPortData(h, 0, data, 1),
      ZORVNET_ReadSeaShipStartPos(h, &a, &b),
      ZORVNET_SetSeaShipStartPos(h, &a, &b),
      ZORVNET_CallPhone(h, 0, "1"),
      ZORVNET_SendPlaybackCtrl(h, 0, 0, 0, "t"),
      ZORVNET_SendNormalCmd(h, 0x8300, "{}"),
      ZORVNET_SendFileNotify(h),
  };
}

// The command exports refuse a handle that is null, never opened or closed, and reach the builder's
// slot otherwise: a JT/T 808 terminal without the Rxv command set has no message for these commands.
TEST(SetupCommands, ReachTheSlotOrRefuseTheHandle) {
  for (int code : CallEveryCommand(nullptr)) EXPECT_EQ(code, ZORVNET_ERR_NOT_OFFERED);
  int notAHandle = 0;
  for (int code : CallEveryCommand(&notAHandle)) EXPECT_EQ(code, ZORVNET_ERR_NOT_OFFERED);

  CDeviceLogin* record = CSignalServ::GetInstance()->FindOrCreateLogin("no-rxv-808");
  record->SetProtocolType(ZORV_PROTOCOL_TYPE_JT808);
  DevLoginInfo info{};
  info.factoryCode = 2;
  record->SetLoginInfo(info);
  ZorvSetupHandle handle = nullptr;
  ASSERT_EQ(ZORVNET_OpenSetupDevClientMode("no-rxv-808", 1, 5000, &handle), 0);
  const std::vector<int> codes = CallEveryCommand(handle);
  for (std::size_t slot : {9u, 10u, 11u, 13u, 14u, 15u, 16u, 19u, 20u, 34u})
    EXPECT_EQ(codes[slot - 5], 26) << "slot " << slot;
  EXPECT_EQ(ZORVNET_CloseSetup(handle), 0);
  for (int code : CallEveryCommand(handle)) EXPECT_EQ(code, ZORVNET_ERR_NOT_OFFERED);
  record->DelRef();
}

}  // namespace
