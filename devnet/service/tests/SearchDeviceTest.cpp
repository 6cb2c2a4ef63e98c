// The LAN search, the change of network settings and the direct probe against the recorder of
// lan_device.py on loopback. The search goes to 127.255.255.255 only (the test's search targets);
// the probe goes to the device's port through the test hook.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LanDevice.h"
#include "service/SearchDevice.h"
#include "testsupport/DescriptorCheck.h"
#include "testsupport/Threads.h"
#include "testsupport/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using lantest::Fields;
using lantest::LanDevice;
using lantest::SearchAnswer;

[[maybe_unused]] auto* const kDescriptors = ::testing::AddGlobalTestEnvironment(new testsupport::DescriptorCheck);

// What a search callback saw: each record copied, with the time of its call.
struct Seen {
  int index;
  std::vector<unsigned char> bytes;  // empty for the end mark
  Clock::time_point when;
};

class Recorder {
 public:
  static void CALLBACK OnSearch(DevSearchRecord* record, int index, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> lock(self->lock_);
    Seen s{index, {}, Clock::now()};
    if (record != nullptr) {
      const auto* p = reinterpret_cast<const unsigned char*>(record);
      s.bytes.assign(p, p + sizeof *record);
    }
    self->seen_.push_back(std::move(s));
    self->changed_.notify_all();
  }

  // Waits until `count` calls were made; all the calls so far.
  std::vector<Seen> WaitFor(std::size_t count, int timeoutMs = 3000) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return seen_.size() >= count; });
    return seen_;
  }
  std::vector<Seen> Now() {
    std::lock_guard<std::mutex> lock(lock_);
    return seen_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};


// The record the search must make of SearchAnswer(count, ...), byte by byte at the offsets of the record.
std::vector<unsigned char> ExpectedRecord(int count, const std::string& deviceId, const std::string& identity,
                                          const std::string& sender) {
  std::vector<unsigned char> r(520, 0);
  auto text = [&](int at, const std::string& s) { std::memcpy(r.data() + at, s.data(), s.size()); };
  auto le = [&](int at, unsigned value, int width) {
    for (int i = 0; i < width; ++i) r[std::size_t(at + i)] = static_cast<unsigned char>(value >> (8 * i));
  };
  text(0, "Front cam");
  text(96, deviceId);
  r[129] = 7;
  r[130] = 9;
  r[133] = 2;
  r[134] = 1;
  r[135] = 4 | (3 << 5);
  text(172, "192.168.1.20");
  text(192, "255.255.255.0");
  text(212, "192.168.1.1");
  text(232, identity);
  le(252, 6688, 4);
  text(256, "ns.example");
  le(320, 80, 2);
  le(322, 554, 2);
  if (count >= 46) {
    le(324, 9000, 2);
    text(328, "centre.example");
  }
  text(456, sender);
  return r;
}

std::string LocalTimeText(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%y%m%d %H%M%S", &tm);
  return text;
}

std::time_t RealtimeSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

class LanSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::setenv("OSTREL_SEARCH_TARGETS", "127.255.255.255", 1), 0);
    // A sanitizer may start a thread of its own at the process's first thread: it is not counted.
    std::thread([] {}).join();
    threads_ = testsupport::SettledThreads();
  }
  void TearDown() override {
    CDirectConnect::SetProbePort(0);
    ::setenv("OSTREL_SEARCH_TARGETS", "127.0.0.1", 1);
    EXPECT_EQ(testsupport::ThreadsDownTo(threads_), threads_) << "a search or probe thread outlived its test";
  }
  std::size_t threads_ = 0;
};

// The run as a caller sees it: one search frame on the wire, each distinct answer once with every
// byte of its record, short answers ignored, the end mark once 5 s after the last answer, and the
// stops after it.
TEST_F(LanSearch, AnswersBecomeRecordsAndTheRunEndsByItself) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  device.AutoAnswer(720, {SearchAnswer(46, "ABC123xy", "AA:BB"), SearchAnswer(46, "ABC123xy", "AA:BB"),
                          SearchAnswer(45, "dev45", "CC:DD"), SearchAnswer(43, "dev43", "EE:FF")});
  Recorder recorder;
  CSearchDevice search;
  search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
  // The frame's clock, not time(): that one reads a coarse clock and can still name the last second.
  const std::time_t before = RealtimeSeconds();
  EXPECT_EQ(search.StartSearch(static_cast<std::uint16_t>(device.port())), 0);
  const std::time_t after = RealtimeSeconds();

  const auto frame = device.Next(3000);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->length, 32);
  const std::string head = "$$dc0023,0,C720,,,";
  ASSERT_EQ(frame->text.substr(0, head.size()), head);
  EXPECT_EQ(frame->text.back(), '#');
  const std::string stamp = frame->text.substr(head.size(), 13);
  EXPECT_TRUE(stamp == LocalTimeText(before) || stamp == LocalTimeText(after)) << stamp;
  EXPECT_EQ(frame->to, "127.255.255.255");
  EXPECT_FALSE(device.Next(300).has_value()) << "only one search frame for one target";

  const auto seen = recorder.WaitFor(3, 8000);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].index, 0);
  EXPECT_EQ(seen[0].bytes, ExpectedRecord(46, "abc123xy", "AA:BB", "127.0.0.1"));
  EXPECT_EQ(seen[1].index, 1);
  EXPECT_EQ(seen[1].bytes, ExpectedRecord(45, "dev45", "CC:DD", "127.0.0.1"));
  EXPECT_EQ(seen[2].index, -1);
  EXPECT_TRUE(seen[2].bytes.empty());
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(seen[2].when - seen[1].when).count();
  EXPECT_GE(quiet, 4900);
  EXPECT_LE(quiet, 6500);
  EXPECT_EQ(search.StopSearch(), 0) << "the thread of a run that ended by itself";
  // The stop has joined the run's thread: what it called back is all there will be.
  EXPECT_EQ(recorder.Now().size(), 3u) << "one end mark";
  EXPECT_EQ(search.StopSearch(), 1);
}

TEST_F(LanSearch, StopsAndRestartsDeliverTheEndMarkFirst) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  device.AutoAnswer(720, {SearchAnswer(46, "dev1", "ID1")});
  const auto port = static_cast<std::uint16_t>(device.port());
  Recorder first;
  Recorder second;
  CSearchDevice search;
  EXPECT_EQ(search.StopSearch(), 1) << "never started";
  search.SetSearchCallBack(&first, &Recorder::OnSearch);
  search.StartSearch(port);
  ASSERT_EQ(first.WaitFor(1).size(), 1u);

  // A callback set during the run serves the later answers, the end mark among them.
  search.SetSearchCallBack(&second, &Recorder::OnSearch);
  device.Send({SearchAnswer(46, "dev2", "ID2")});
  ASSERT_EQ(second.WaitFor(1).size(), 1u);
  EXPECT_EQ(second.Now()[0].index, 1);

  // A start during a run ends it (its end mark before the start returns); the new run counts from 0.
  search.StartSearch(port);
  auto seen = second.Now();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].index, -1);
  seen = second.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].index, 0);

  EXPECT_EQ(search.StopSearch(), 0);
  seen = second.Now();
  ASSERT_EQ(seen.size(), 4u) << "the end mark before the stop returns";
  EXPECT_EQ(seen[3].index, -1);
  EXPECT_EQ(search.StopSearch(), 1);
  EXPECT_EQ(first.Now().size(), 1u);
}

// A stop during a run does not wait for the 5 s receive.
TEST_F(LanSearch, StopWakesAWaitingRun) {
  Recorder recorder;
  CSearchDevice search;
  search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
  search.StartSearch(9);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  EXPECT_EQ(search.StopSearch(), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  const auto seen = recorder.Now();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].index, -1);
}

// At its descriptor limit a process gets no socket: the start still answers 0 and the run ends at once.
TEST_F(LanSearch, NoSocketEndsTheRunAtOnce) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    Recorder recorder;
    CSearchDevice search;
    search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
    // A run before the limit: the sanitizers' checks of the thread's start, once cached, need no
    // descriptor of their own later.
    search.StartSearch(9);
    search.StopSearch();
    recorder.WaitFor(1);
    Recorder atLimit;
    search.SetSearchCallBack(&atLimit, &Recorder::OnSearch);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = testsupport::OpenDescriptors().size() + 16;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    while (::dup(2) >= 0) {
    }
    const auto start = Clock::now();
    if (search.StartSearch(6688) != 0) ::_exit(4);
    const auto seen = atLimit.WaitFor(1, 1000);
    if (seen.size() != 1 || seen[0].index != -1) ::_exit(5);
    if (Clock::now() - start > std::chrono::milliseconds(1000)) ::_exit(6);
    if (search.StopSearch() != 0) ::_exit(7);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3 limit, 4 start, 5 no end mark, 6 late, 7 stop";
}

TEST_F(LanSearch, ChangeNetParamSendsTheParametersAndWaitsForTheConfirmation) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  const auto port = static_cast<std::uint16_t>(device.port());
  DevNetParam param{};
  std::strcpy(param.address1, "10.0.0.5");
  std::strcpy(param.address2, "255.0.0.0");
  std::strcpy(param.address3, "10.0.0.1");
  std::strcpy(param.identity, "AA:BB");
  param.value1 = -3;
  std::strcpy(param.text, "ns.example");
  param.value2 = 80;
  param.value3 = 65535;
  param.value4 = 9000;
  std::strcpy(param.text2, "never sent");
  CSearchDevice search;

  // Silence: unconfirmed after the 5 s wait.
  const auto start = Clock::now();
  EXPECT_EQ(search.ChangeNetParam(port, "t1", "t2", "t3", "t4", &param), 1);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4900));
  const auto frame = device.Next(1000);
  ASSERT_TRUE(frame.has_value());
  const std::string parameters = ",t1,t2,t3,AA:BB,t4,10.0.0.5,255.0.0.0,10.0.0.1,-3,ns.example,80,65535#";
  ASSERT_GT(frame->text.size(), parameters.size());
  EXPECT_EQ(frame->text.substr(8, 10), ",0,C721,,,");
  EXPECT_EQ(std::atoi(frame->text.substr(4, 4).c_str()), frame->length - 9);
  EXPECT_EQ(frame->text.substr(frame->text.size() - parameters.size()), parameters);

  // A confirming answer: 'V' 100 with a non-zero number in field 24.
  Fields confirm = SearchAnswer(25, "dev", "AA:BB", "1");
  device.AutoAnswer(721, {confirm});
  EXPECT_EQ(search.ChangeNetParam(port, "t1", "t2", "t3", "t4", &param), 0);
  ASSERT_TRUE(device.Next(1000).has_value());

  // Datagrams that are no answer (one too long for the buffer, one of another kind) come first: the
  // wait goes on for the device's confirmation.
  device.AutoAnswer(721, {lantest::Fields{std::string(kSearchDatagram + 100, 'x')}, Fields{"noise"}, confirm});
  EXPECT_EQ(search.ChangeNetParam(port, "t1", "t2", "t3", "t4", &param), 0);
  ASSERT_TRUE(device.Next(1000).has_value());
  // The device's own refusal (field 24 zero) ends the wait at once.
  device.AutoAnswer(721, {SearchAnswer(25, "dev", "AA:BB", "0"), confirm});
  const auto refused = Clock::now();
  EXPECT_EQ(search.ChangeNetParam(port, "t1", "t2", "t3", "t4", &param), 1);
  EXPECT_LT(Clock::now() - refused, std::chrono::milliseconds(4000));
  ASSERT_TRUE(device.Next(1000).has_value());

  // Texts that do not fit the command: refused, nothing sent.
  const std::string longText(300, 'a');
  EXPECT_EQ(search.ChangeNetParam(port, longText.c_str(), "", "", "", &param), 1);
  EXPECT_EQ(search.ChangeNetParam(port, "t1", "t2", "t3", "t4", nullptr), 1);
  EXPECT_FALSE(device.Next(300).has_value());
}

struct ProbeResult {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<int> results;
  static void CALLBACK OnProbe(int result, void* user) {
    auto* self = static_cast<ProbeResult*>(user);
    std::lock_guard<std::mutex> guard(self->lock);
    self->results.push_back(result);
    self->changed.notify_all();
  }
  std::vector<int> Wait(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !results.empty(); });
    return results;
  }
};

TEST_F(LanSearch, ProbeReportsWhetherTheDeviceAnswered) {
  LanDevice device("127.0.0.1", 0);
  ASSERT_NE(device.port(), 0);
  CDirectConnect::SetProbePort(static_cast<std::uint16_t>(device.port()));
  {
    // Other datagrams first: the probe waits on for its answer.
    device.AutoAnswer(725, {Fields{"hello"}, SearchAnswer(25, "dev", "", "C720"), SearchAnswer(25, "dev", "", "C725")});
    ProbeResult result;
    CDirectConnect probe;
    probe.Start("127.0.0.1", 2000, &result, &ProbeResult::OnProbe);
    const auto frame = device.Next(2000);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->text.substr(0, 18), "$$dc0023,0,C725,,,");
    EXPECT_EQ(result.Wait(3000), std::vector<int>{0});
    probe.Stop();
    EXPECT_EQ(result.results.size(), 1u);
  }
  device.AutoAnswer(725, {});
  {
    ProbeResult result;
    CDirectConnect probe;
    const auto start = Clock::now();
    probe.Start("127.0.0.1", 300, &result, &ProbeResult::OnProbe);
    EXPECT_EQ(result.Wait(3000), std::vector<int>{1});
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  }
  {
    // Closed before any answer: no callback, and the close does not wait out the time-out.
    ProbeResult result;
    const auto start = Clock::now();
    {
      CDirectConnect probe;
      probe.Start("127.0.0.1", 5000, &result, &ProbeResult::OnProbe);
      ASSERT_TRUE(device.Next(2000).has_value());
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(result.Wait(200).empty());
  }
}

// Probes on several threads at once, each closed by its own thread while or after it answers.
TEST_F(LanSearch, ProbesOnSeveralThreads) {
  LanDevice device("127.0.0.1", 0);
  ASSERT_NE(device.port(), 0);
  device.AutoAnswer(725, {SearchAnswer(25, "dev", "", "C725")});
  CDirectConnect::SetProbePort(static_cast<std::uint16_t>(device.port()));
  std::vector<std::thread> threads;
  std::vector<int> answered(6, -1);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      ProbeResult result;
      CDirectConnect probe;
      probe.Start("127.0.0.1", 3000, &result, &ProbeResult::OnProbe);
      if (i % 2 == 0) {
        const auto r = result.Wait(4000);
        answered[std::size_t(i)] = r.empty() ? -1 : r[0];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; i += 2) EXPECT_EQ(answered[std::size_t(i)], 0) << i;
}

// A start and a stop while answers keep arriving.
TEST_F(LanSearch, StartAndStopWhileAnswersArrive) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  std::vector<Fields> many;
  for (int i = 0; i < 20; ++i) many.push_back(SearchAnswer(46, "dev", "ID" + std::to_string(i)));
  device.AutoAnswer(720, many);
  Recorder recorder;
  CSearchDevice search;
  search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
  for (int round = 0; round < 3; ++round) {
    search.StartSearch(static_cast<std::uint16_t>(device.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30 * round));
  }
  EXPECT_EQ(search.StopSearch(), 0);
  int ends = 0;
  for (const Seen& s : recorder.Now()) ends += s.index == -1 ? 1 : 0;
  EXPECT_EQ(ends, 3);
}

// The search callback may not stop its own search: refused, and the run goes on to its end mark.
TEST_F(LanSearch, StopFromTheCallbackIsRefused) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  device.AutoAnswer(720, {SearchAnswer(46, "dev", "ID")});
  struct Inner {
    CSearchDevice* search;
    int result = -1;
    Recorder recorder;
  } inner;
  CSearchDevice search;
  inner.search = &search;
  search.SetSearchCallBack(&inner, [](DevSearchRecord* record, int index, void* user) {
    auto* self = static_cast<Inner*>(user);
    if (record != nullptr) self->result = self->search->StopSearch();
    Recorder::OnSearch(record, index, &self->recorder);
  });
  search.StartSearch(static_cast<std::uint16_t>(device.port()));
  ASSERT_EQ(inner.recorder.WaitFor(1).size(), 1u);
  EXPECT_EQ(inner.result, 2);
  EXPECT_EQ(search.StopSearch(), 0);
  EXPECT_EQ(inner.recorder.Now().back().index, -1);
}

// A restart inside a callback of another of the library's threads does not wait for the run it
// replaces, whose callback may be waiting for that one: the new run reports after the old run's end
// mark, and a stop from the application's thread waits for it.
TEST_F(LanSearch, ARestartInsideACallbackReportsAfterTheEndOfTheRunItReplaces) {
  LanDevice device("0.0.0.0", 0);
  ASSERT_NE(device.port(), 0);
  device.AutoAnswer(720, {SearchAnswer(46, "dev", "ID")});
  const auto port = static_cast<std::uint16_t>(device.port());
  struct Held {
    Recorder recorder;
    std::atomic<bool> in{false}, release{false};
  } held;
  CSearchDevice search;
  search.SetSearchCallBack(&held, [](DevSearchRecord* record, int index, void* user) {
    auto* self = static_cast<Held*>(user);
    // Longer than the restart is given: only the release ends this wait.
    if (record != nullptr && !self->in.exchange(true)) {
      testsupport::WaitFor([&] { return self->release.load(); }, std::chrono::seconds(60));
    }
    Recorder::OnSearch(record, index, &self->recorder);
  });
  search.StartSearch(port);
  ASSERT_TRUE(testsupport::WaitFor([&] { return held.in.load(); }));
  std::atomic<bool> restarted{false};
  std::thread other([&] {
    const AppCallbackScope inside;
    search.StartSearch(port);
    restarted = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return restarted.load(); })) << "the restart waited for the held callback";
  held.release = true;
  other.join();
  const auto seen = held.recorder.WaitFor(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].index, 0);
  EXPECT_EQ(seen[1].index, -1) << "the replaced run's end mark first";
  EXPECT_EQ(seen[2].index, 0) << "then the new run's record";
  EXPECT_EQ(search.StopSearch(), 0);
  EXPECT_EQ(held.recorder.Now().size(), 4u) << "the new run's end mark before the stop returns";
}

// A datagram longer than the receive buffer (any host on the LAN can send one) is passed over:
// the search and the probe still take the answers that follow it.
TEST_F(LanSearch, ADatagramLongerThanTheBufferIsPassedOver) {
  const lantest::Fields oversized{std::string(kSearchDatagram + 100, 'x')};
  {
    LanDevice device("0.0.0.0", 0);
    ASSERT_NE(device.port(), 0);
    device.AutoAnswer(720, {oversized, SearchAnswer(46, "dev", "ID")});
    Recorder recorder;
    CSearchDevice search;
    search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
    search.StartSearch(static_cast<std::uint16_t>(device.port()));
    const auto seen = recorder.WaitFor(1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].index, 0) << "the run ended at the long datagram";
    EXPECT_EQ(search.StopSearch(), 0);
  }
  LanDevice device("127.0.0.1", 0);
  ASSERT_NE(device.port(), 0);
  CDirectConnect::SetProbePort(static_cast<std::uint16_t>(device.port()));
  device.AutoAnswer(725, {oversized, SearchAnswer(25, "dev", "", "C725")});
  ProbeResult result;
  CDirectConnect probe;
  probe.Start("127.0.0.1", 2000, &result, &ProbeResult::OnProbe);
  EXPECT_EQ(result.Wait(3000), std::vector<int>{0});
  probe.Stop();
}

// A host that learns a socket's address from the frame it sent there, then writes other datagrams,
// empty ones among them, to it every 50 ms for as long as it lives.
class Chatter {
 public:
  explicit Chatter(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &at.sin_addr);
    socklen_t len = sizeof at;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      port_ = ntohs(at.sin_port);
  }
  ~Chatter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Chatter(const Chatter&) = delete;
  Chatter& operator=(const Chatter&) = delete;
  std::uint16_t port() const { return port_; }
  // False when no frame came within the time.
  bool StartOnFrame(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    char frame[kSearchDatagram];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) return false;
    thread_ = std::thread([this, from] {
      for (int i = 0; !stop_; ++i) {
        const std::string noise = i % 2 == 0 ? "" : "noise";
        ::sendto(fd_, noise.data(), noise.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Datagrams that are no answer never hold the probe past its time-out, nor the run past 5 s after
// its last device: a host that keeps writing to the socket would keep their callers waiting for ever.
TEST_F(LanSearch, StrayDatagramsHoldNeitherTheProbeNorTheRun) {
  {
    Chatter host("127.0.0.1");
    ASSERT_NE(host.port(), 0);
    CDirectConnect::SetProbePort(host.port());
    ProbeResult result;
    CDirectConnect probe;
    probe.Start("127.0.0.1", 400, &result, &ProbeResult::OnProbe);
    ASSERT_TRUE(host.StartOnFrame(2000));
    EXPECT_EQ(result.Wait(3000), std::vector<int>{1});
  }
  Chatter host("0.0.0.0");
  ASSERT_NE(host.port(), 0);
  Recorder recorder;
  CSearchDevice search;
  search.SetSearchCallBack(&recorder, &Recorder::OnSearch);
  const auto start = Clock::now();
  search.StartSearch(host.port());
  ASSERT_TRUE(host.StartOnFrame(2000));
  const auto seen = recorder.WaitFor(1, 8000);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].index, -1);
  EXPECT_LT(seen[0].when - start, std::chrono::milliseconds(6500));
  EXPECT_EQ(search.StopSearch(), 0);
}

TEST(SearchTargets, OnlyLoopbackReplacesTheBroadcastList) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;  // empty: the real list, which begins with 255.255.255.255
  } cases[] = {
      {"127.0.0.1", {"127.0.0.1"}},
      {"127.255.255.255, 127.0.0.2", {"127.255.255.255", "127.0.0.2"}},
      {"127.0.0.1,192.0.2.1", {}},
      {"127.0.0.1,", {}},
      {"", {}},
      {"localhost", {}},
  };
  for (const Case& c : cases) {
    ::setenv("OSTREL_SEARCH_TARGETS", c.value, 1);
    std::vector<std::string> got;
    for (const std::uint32_t a : SearchTargets()) {
      in_addr address{a};
      got.push_back(::inet_ntoa(address));
    }
    if (c.expected.empty()) {
      ASSERT_FALSE(got.empty()) << c.value;
      EXPECT_EQ(got[0], "255.255.255.255") << c.value;
      for (const std::string& a : got) EXPECT_EQ(a.substr(a.size() - 4), ".255") << c.value;
    } else {
      EXPECT_EQ(got, c.expected) << c.value;
    }
  }
  ::setenv("OSTREL_SEARCH_TARGETS", "127.0.0.1", 1);
}

// Answers as datagrams: what is read and what is ignored.
TEST(SearchReplies, WhichDatagramsAreAnswers) {
  auto frame = [](const Fields& f) {
    std::string body;
    for (const std::string& s : f) body += "," + s;
    char head[16];
    std::snprintf(head, sizeof head, "$$dc%04zu", body.size());
    return head + body + "#";
  };
  auto bytes = [](const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); };
  struct Case {
    std::string datagram;
    bool search;
    bool probe;
    bool confirm;
  } cases[] = {
      {frame(SearchAnswer(46, "d", "i")), true, false, false},
      {"junk before " + frame(SearchAnswer(44, "d", "i")) + " and after", true, false, false},
      {frame(SearchAnswer(43, "d", "i")), false, false, false},
      {frame(SearchAnswer(46, "d", "i", "X725")), false, true, false},
      {frame(SearchAnswer(25, "d", "i", "C725")), false, true, false},
      {frame(SearchAnswer(24, "d", "i")), false, false, false},
      {frame(SearchAnswer(25, "d", "i", "7")), false, false, true},
      {frame(SearchAnswer(25, "d", "i", "0")), false, false, false},
      {frame([] { auto f = SearchAnswer(46, "d", "i"); f[1] = "V101"; return f; }()), false, false, false},
      {frame([] { auto f = SearchAnswer(46, "d", "i"); f[1] = "C100"; return f; }()), false, false, false},
      {frame(SearchAnswer(46, "d", "i")).substr(0, 60), false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    DevSearchRecord record{};
    const int n = static_cast<int>(c.datagram.size());
    EXPECT_EQ(CSearchDevice::ParseSearchReply(bytes(c.datagram), n, &record), c.search) << c.datagram;
    EXPECT_EQ(CDirectConnect::IsProbeAnswer(bytes(c.datagram), n), c.probe) << c.datagram;
    EXPECT_EQ(CSearchDevice::IsChangeConfirmed(bytes(c.datagram), n), c.confirm) << c.datagram;
  }
  // Over-long texts are cut within their fields, always terminated.
  Fields f = SearchAnswer(46, std::string(40, 'D'), std::string(30, 'i'));
  f[28] = std::string(100, 'd');
  f[45] = std::string(200, 't');
  const std::string datagram = frame(f);
  DevSearchRecord record{};
  ASSERT_TRUE(CSearchDevice::ParseSearchReply(bytes(datagram), static_cast<int>(datagram.size()), &record));
  EXPECT_EQ(std::string(record.info.description), std::string(63, 'd'));
  EXPECT_EQ(std::string(record.info.deviceId), std::string(31, 'd'));
  EXPECT_EQ(std::string(record.net.identity), std::string(19, 'i'));
  EXPECT_EQ(std::string(record.net.text2), std::string(127, 't'));
}

}  // namespace
