// The simulated terminal must itself catch what it is there to catch: a reply that is wrong,
// missing or refused, and a close it did not ask for. It runs against a small platform of the
// test's own that reads its frames (checking escapes and check codes) and answers in one chosen way.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Jt808Frames.h"
#include "testsupport/RunProgram.h"

namespace {

enum class Fault {
  None,
  RefuseRegistration,
  RefuseAuthentication,
  WrongSerial,
  WrongId,
  Silence,
  CloseEarly,
  Reset,
  Trickle,
};

struct Seen {
  std::uint16_t id;
  std::uint16_t serial;
  std::string phone;
  Bytes body;
};

// Takes frames out of a received stream: between 0x7E flags, unescaped, with the check code tested.
class FrameReader {
 public:
  // Adds bytes; whole frames go to `out`. False on a frame the standard does not allow.
  bool Add(const std::string& bytes, std::vector<Seen>* out) {
    for (char ch : bytes) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (b != 0x7E) {
        if (in_) raw_.push_back(b);
        continue;
      }
      if (in_ && !raw_.empty()) {
        if (!Take(out)) return false;
        in_ = false;
      } else {
        in_ = true;
      }
      raw_.clear();
    }
    return true;
  }

 private:
  bool Take(std::vector<Seen>* out) {
    Bytes plain;
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i] == 0x7D) {
        if (i + 1 >= raw_.size() || (raw_[i + 1] != 1 && raw_[i + 1] != 2)) return false;
        plain.push_back(raw_[++i] == 2 ? 0x7E : 0x7D);
      } else {
        plain.push_back(raw_[i]);
      }
    }
    if (plain.size() < 13) return false;
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
    if (check != plain.back() || plain.size() != 13u + ((plain[2] << 8 | plain[3]) & 0x3FFu)) return false;
    Seen s{static_cast<std::uint16_t>(plain[0] << 8 | plain[1]), static_cast<std::uint16_t>(plain[10] << 8 | plain[11]),
           "", Bytes(plain.begin() + 12, plain.end() - 1)};
    for (int i = 4; i < 10; ++i) {
      s.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] >> 4));
      s.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] & 0x0F));
    }
    out->push_back(s);
    return true;
  }

  bool in_ = false;
  Bytes raw_;
};

// One terminal's platform on a loopback port chosen by the system.
class Platform {
 public:
  explicit Platform(Fault fault) : fault_(fault) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Platform() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<Seen> Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  bool BadFrame() const { return bad_; }

 private:
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }
  // Every connection gets a thread of its own: a fleet's terminals are served side by side.
  void Serve() {
    std::vector<std::thread> served;
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) served.emplace_back([this, c] { ServeOne(c); });
    }
    for (auto& t : served) t.join();
  }
  void ServeOne(int c) {
    FrameReader reader;
    char buffer[2048];
    while (!stop_) {
      if (!Readable(c)) continue;
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::vector<Seen> frames;
      if (!reader.Add(std::string(buffer, static_cast<std::size_t>(n)), &frames)) bad_ = true;
      for (const Seen& f : frames) {
        {
          std::lock_guard<std::mutex> lock(m_);
          seen_.push_back(f);
        }
        if (!Answer(c, f)) {
          ::close(c);
          return;
        }
      }
    }
    ::close(c);
  }
  // False closes the connection.
  bool Answer(int c, const Seen& f) {
    Bytes reply;
    if (f.id == 0x0100) {
      const std::uint8_t result = fault_ == Fault::RefuseRegistration ? 2 : 0;
      reply = Frame({.id = 0x8100, .phone = f.phone, .serial = 1, .body = Cat({Be16(f.serial), {result}, Text("C0DE")})});
    } else {
      if (fault_ == Fault::CloseEarly && f.id == 0x0002) return false;
      if (fault_ == Fault::Silence && f.id == 0x0002) return true;
      if (fault_ == Fault::Reset && f.id == 0x0002) {
        const linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
      }
      // A reply begun and never ended, a byte at a time, for at most 4 s.
      if (fault_ == Fault::Trickle && f.id == 0x0002) {
        for (int i = 0; i < 20 && !stop_ && ::send(c, i == 0 ? "\x7E" : "\x01", 1, MSG_NOSIGNAL) == 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      }
      const std::uint8_t result = fault_ == Fault::RefuseAuthentication && f.id == 0x0102 ? 1 : 0;
      const bool lastReport = f.id == 0x0200 && f.body.size() > 7 && f.body[7] == 0x03;
      const std::uint16_t serial = fault_ == Fault::WrongSerial && lastReport ? static_cast<std::uint16_t>(f.serial + 1) : f.serial;
      const std::uint16_t id = fault_ == Fault::WrongId && lastReport ? 0x0201 : f.id;
      reply = Frame({.id = 0x8001, .phone = f.phone, .serial = 1, .body = Cat({Be16(serial), Be16(id), {result}})});
    }
    return ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
  }

  Fault fault_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> bad_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<Seen> seen_;
};

TEST(Devsim, EachFaultOfThePlatformFailsTheTerminal) {
  struct Case {
    const char* name;
    Fault fault;
    const char* why;  // in the reason; null: success
  } cases[] = {
      {"well", Fault::None, nullptr},
      {"registration refused", Fault::RefuseRegistration, "registration refused with result 2"},
      {"authentication refused", Fault::RefuseAuthentication, "authentication refused with result 1"},
      {"wrong serial", Fault::WrongSerial, "names message 0x0200 serial 6"},
      {"wrong message", Fault::WrongId, "names message 0x0201"},
      {"no reply", Fault::Silence, "no reply in time"},
      {"closed", Fault::CloseEarly, "closed the connection"},
      {"reset", Fault::Reset, "closed the connection"},
      {"a reply trickled and never ended", Fault::Trickle, "no reply in time; waiting for heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform(c.fault);
    std::string out;
    std::string err;
    const int rc = testsupport::RunProgram({DEVSIM, "--port", std::to_string(platform.port()), "--phone", "13900001111",
                                            "--reports", "2", "--alarm", "1,0", "--status", "0x2,3", "--timeout",
                                            "500"},
                                           &out, &err);
    EXPECT_FALSE(platform.BadFrame()) << "every frame is one the standard allows";
    if (c.why == nullptr) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(out, "registered=1 authenticated=1 beats=1 reports=2\n");
      const std::vector<Seen> frames = platform.Frames();
      ASSERT_EQ(frames.size(), 5u);
      const std::uint16_t ids[] = {0x0100, 0x0102, 0x0002, 0x0200, 0x0200};
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, ids[i]);
        EXPECT_EQ(frames[i].serial, i + 1);
        EXPECT_EQ(frames[i].phone, "013900001111") << "BCD, padded on the left";
      }
      EXPECT_EQ(Str(frames[1].body), "C0DE") << "the code handed out";
      ASSERT_EQ(frames[3].body.size(), 28u);
      EXPECT_EQ(Bytes(frames[3].body.begin(), frames[3].body.begin() + 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
      EXPECT_EQ(Bytes(frames[4].body.begin(), frames[4].body.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
      // BCD times a second apart (seconds 59 -> 00 carries into the minute).
      auto seconds = [](const Bytes& b) {
        auto v = [&](std::size_t i) { return (b[i] >> 4) * 10 + (b[i] & 0x0F); };
        return (v(26) * 60 + v(27)) % 3600;
      };
      EXPECT_EQ((seconds(frames[4].body) - seconds(frames[3].body) + 3600) % 3600, 1);
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_NE(err.find(c.why), std::string::npos) << err;
    }
  }
}

// ---- A fleet ----

class Scratch {
 public:
  Scratch() {
    char name[] = "/tmp/devsim-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A number of the summary line.
long Field(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + key.size() + 2);
}

int BcdTimeOf(const Bytes& report) {  // seconds within the day
  auto v = [&](std::size_t i) { return (report[i] >> 4) * 10 + (report[i] & 0x0F); };
  return v(25) * 3600 + v(26) * 60 + v(27);
}

std::uint32_t Be32At(const Bytes& b, std::size_t i) {
  return static_cast<std::uint32_t>(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

TEST(DevsimFleet, ProvisionedTerminalsLogInWithTheirOwnCodesAndReportOnTracksOfTheirOwn) {
  Scratch dir;
  const std::string file = dir.File("808config.ini");
  // Lines that were there stay; a terminal's earlier record is replaced.
  std::ofstream(file) << "[CONFIG]\nREADTERMINAL=1\n013700000001=old\n[OTHER]\nKEY=1\n";
  ASSERT_EQ(testsupport::RunProgram(
                {DEVSIM, "provision", "--provision", file, "--phone-base", "13700000000", "--total", "6"}),
            0);
  const std::string text = ReadText(file);
  EXPECT_EQ(text.find("=old"), std::string::npos) << text;
  EXPECT_NE(text.find("[CONFIG]\nREADTERMINAL=1\n013700000000=44,300,3730313131,DEVSIM,SIM0001,1,TEST01,1,1,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("013700000005="), std::string::npos);
  EXPECT_LT(text.find("013700000005="), text.find("[OTHER]\nKEY=1\n")) << "the records stay in their section";
  std::map<std::string, std::string> codes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0137", 0) != 0) continue;
    const std::string code = line.substr(line.rfind(',') + 1);
    EXPECT_EQ(code.size(), 12u) << line;
    codes[line.substr(0, 12)] = code;
  }
  ASSERT_EQ(codes.size(), 6u);
  EXPECT_NE(codes["013700000000"], codes["013700000001"]);

  Platform platform(Fault::None);
  std::string out;
  std::string err;
  EXPECT_EQ(testsupport::RunProgram({DEVSIM, "login", "--port", std::to_string(platform.port()), "--provision", file,
                                     "--phone-base", "13700000000", "--conns", "3", "--total", "6", "--reports", "2",
                                     "--threads", "2", "--timeout", "2000"},
                                    &out, &err),
            0)
      << err;
  EXPECT_EQ(Field(out, "connects"), 6) << out;
  EXPECT_EQ(Field(out, "logins"), 6) << out;
  EXPECT_EQ(Field(out, "reports"), 12) << out;
  EXPECT_FALSE(platform.BadFrame());
  std::map<std::string, std::vector<Seen>> byTerminal;
  for (const Seen& f : platform.Frames()) byTerminal[f.phone].push_back(f);
  ASSERT_EQ(byTerminal.size(), 6u);
  std::set<std::uint32_t> latitudes;
  for (const auto& [phone, frames] : byTerminal) {
    SCOPED_TRACE(phone);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].id, 0x0102);
    EXPECT_EQ(Str(frames[0].body), codes[phone]) << "the code of its own record";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].serial, i + 1);
    for (std::size_t i : {1u, 2u}) {
      ASSERT_EQ(frames[i].id, 0x0200);
      ASSERT_EQ(frames[i].body.size(), 28u);
      EXPECT_EQ(Be32At(frames[i].body, 0), 0u) << "no alarm";
      EXPECT_EQ(Be32At(frames[i].body, 4), 3u) << "ACC on, positioned";
      latitudes.insert(Be32At(frames[i].body, 8));
    }
    EXPECT_EQ((BcdTimeOf(frames[2].body) - BcdTimeOf(frames[1].body) + 86400) % 86400, 1);
  }
  EXPECT_EQ(latitudes.size(), 12u) << "every report at a place of its own";
}

// Reporting for a time begins once every terminal is in, and keeps to the interval.
// A FIFO or a folder in the provisioning file's place is refused at once and left as it is; `timeout`
// turns a wait for a writer into its own exit code.
TEST(DevsimFleet, AProvisioningFileThatIsNoRegularFileIsRefusedAtOnce) {
  Scratch dir;
  const std::string fifo = dir.File("fifo.ini");
  const std::string folder = dir.File("folder.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  for (const std::string& file : {fifo, folder}) {
    SCOPED_TRACE(file);
    std::string err;
    EXPECT_EQ(testsupport::RunProgram({"timeout", "10", DEVSIM, "provision", "--provision", file, "--total", "2"},
                                      nullptr, &err),
              1);
    EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
    EXPECT_EQ(testsupport::RunProgram(
                  {"timeout", "10", DEVSIM, "login", "--port", "1", "--provision", file, "--conns", "1"}, nullptr, &err),
              2);
  }
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(DevsimFleet, ReportingForATimeWaitsForEveryLoginAndKeepsToTheInterval) {
  Platform platform(Fault::None);
  std::string out;
  std::string err;
  EXPECT_EQ(testsupport::RunProgram({DEVSIM, "register", "--port", std::to_string(platform.port()), "--phone-base",
                                     "13600000000", "--conns", "4", "--seconds", "1", "--interval", "200",
                                     "--threads", "2", "--timeout", "2000"},
                                    &out, &err),
            0)
      << err;
  EXPECT_EQ(Field(out, "registrations"), 4) << out;
  EXPECT_EQ(Field(out, "logins"), 4) << out;
  const std::vector<Seen> frames = platform.Frames();
  std::size_t lastLogin = 0;
  std::size_t firstReport = frames.size();
  std::map<std::string, int> reports;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].id == 0x0102) lastLogin = i;
    if (frames[i].id == 0x0200) {
      firstReport = std::min(firstReport, i);
      ++reports[frames[i].phone];
    }
  }
  EXPECT_LT(lastLogin, firstReport);
  ASSERT_EQ(reports.size(), 4u);
  long total = 0;
  for (const auto& [phone, n] : reports) {
    EXPECT_GE(n, 2) << phone;
    EXPECT_LE(n, 6) << phone << ": one report per 200 ms for a second";
    total += n;
  }
  EXPECT_EQ(Field(out, "reports"), total);
}

TEST(DevsimFleet, AFaultInAnyTerminalFailsTheFleetAndIsCounted) {
  struct Case {
    Fault fault;
    const char* counter;
    const char* why;
  } cases[] = {
      {Fault::RefuseAuthentication, "refused", "authentication refused with result 1"},
      {Fault::WrongSerial, "wrong", "names message 0x0200"},
      {Fault::Silence, "lost", "no reply in time"},
      {Fault::CloseEarly, "closed", "closed the connection"},
  };
  Scratch dir;
  const std::string file = dir.File("808config.ini");
  ASSERT_EQ(testsupport::RunProgram({DEVSIM, "provision", "--provision", file, "--total", "4"}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    Platform platform(c.fault);
    std::string out;
    std::string err;
    EXPECT_EQ(testsupport::RunProgram({DEVSIM, "login", "--port", std::to_string(platform.port()), "--provision",
                                       file, "--conns", "4", "--reports", "2", "--beats", "1", "--timeout", "500"},
                                      &out, &err),
              1);
    EXPECT_GE(Field(out, c.counter), 1) << out;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

}  // namespace
