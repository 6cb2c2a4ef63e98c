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
#include <cmath>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Jt808Frames.h"
#include "testsupport/FrameMd5.h"
#include "testsupport/RunProgram.h"

namespace {

// Picks the one point at which Platform::Answer departs from a good reply; None departs nowhere.
// The two refusals act on 0x0100 and 0x0102. WrongSerial and WrongId act on a 0x0200 whose status
// word ends in 3. Silence, CloseEarly, Reset and Trickle act on the heartbeat 0x0002, so a run
// that sends no heartbeat does not meet those four.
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

// A received frame after FrameReader has undone the escapes and tested it. The phone is the twelve
// digits of the six BCD header bytes, leading zero included, and the body comes without the
// 12-byte header and the check byte.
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
    // in_ and raw_ outlive the call, so a frame split over several reads is put together here, and
    // one read may yield several frames.
    for (char ch : bytes) {
      const auto b = static_cast<std::uint8_t>(ch);
      if (b != 0x7E) {
        // Bytes outside a pair of flags are dropped without being counted as an error.
        if (in_) raw_.push_back(b);
        continue;
      }
      // A flag ends a frame only if bytes were gathered since the last one; otherwise it opens
      // one. Two flags in a row therefore leave the reader inside an empty frame instead of
      // failing. After a closing flag the next frame needs an opening flag of its own.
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
  // Turns the raw bytes between two flags into a Seen. The escapes must be undone first, because
  // the length and the check code are those of the plain bytes.
  bool Take(std::vector<Seen>* out) {
    Bytes plain;
    for (std::size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i] == 0x7D) {
        // A 0x7D as the last byte, or one followed by anything but 1 or 2, makes the frame bad.
        // The length test comes first so that raw_[i + 1] is not read past the end.
        if (i + 1 >= raw_.size() || (raw_[i + 1] != 1 && raw_[i + 1] != 2)) return false;
        // 7D 02 stands for 7E and 7D 01 for 7D; the increment also steps over the second byte of
        // the pair.
        plain.push_back(raw_[++i] == 2 ? 0x7E : 0x7D);
      } else {
        plain.push_back(raw_[i]);
      }
    }
    // Twelve header bytes and the check byte are the least a frame can have. The fixed indexes up
    // to plain[11] below rely on this test.
    if (plain.size() < 13) return false;
    std::uint8_t check = 0;
    // The check code is the XOR of every byte before the last.
    for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
    // The low ten bits of bytes 2 and 3 give the body length, which must agree with what arrived:
    // a 28-byte report has to come to 13 + 28 = 41 plain bytes. The mask leaves the upper
    // attribute bits out of the comparison.
    if (check != plain.back() || plain.size() != 13u + ((plain[2] << 8 | plain[3]) & 0x3FFu)) return false;
    Seen s{static_cast<std::uint16_t>(plain[0] << 8 | plain[1]), static_cast<std::uint16_t>(plain[10] << 8 | plain[11]),
           "", Bytes(plain.begin() + 12, plain.end() - 1)};
    // Two digits per byte, high half first: 0x01 0x39 becomes "0139".
    for (int i = 4; i < 10; ++i) {
      s.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] >> 4));
      s.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] & 0x0F));
    }
    out->push_back(s);
    return true;
  }

  // True from an opening flag until the flag that ends a frame.
  bool in_ = false;
  Bytes raw_;
};

// A listening socket on a loopback port chosen by the system.
int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and bind lets the system pick a free one. That lets several of these
  // sockets exist at once without agreeing on numbers.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The chosen port is known only after bind, so it is read back from the socket for the caller to
  // pass to the program.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  ::listen(fd, 64);
  // The caller owns the descriptor and has to close it.
  return fd;
}

// One terminal's platform on a loopback port chosen by the system.
class Platform {
 public:
  // The socket is listening before the thread starts, so port() is valid and a terminal may
  // connect as soon as the constructor returns. onLogin is read by the connection threads without
  // a lock, so it has to be set before any terminal is started.
  explicit Platform(Fault fault) : fault_(fault) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: stop_ ends the loops, the join waits for Serve and through it for every
  // connection thread, and only then is the listening socket closed, when nobody polls it any
  // more. An onLogin still running holds this up until it returns.
  ~Platform() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Runs on the connection's thread once the authentication was answered (a media request, say).
  std::function<void(int fd, const std::string& phone)> onLogin;
  // A copy made under the lock, in the order the frames were recorded. Frames of different
  // terminals are interleaved, while those of one connection keep their order.
  std::vector<Seen> Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  // Stays true once any connection has sent a frame that FrameReader rejects.
  bool BadFrame() const { return bad_; }

 private:
  // Waits 50 ms at most, so that the loops calling it look at stop_ again soon. A hang-up also
  // counts as readable; the recv that follows then reports the end.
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
    // Each connection thread ends by itself on stop_, on the end of its connection or when Answer
    // says to close.
    for (auto& t : served) t.join();
  }
  // Owns the accepted socket and closes it on every way out. A frame is recorded before it is
  // answered, so whatever a terminal got a reply to is already in Frames().
  void ServeOne(int c) {
    FrameReader reader;
    char buffer[2048];
    while (!stop_) {
      if (!Readable(c)) continue;
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::vector<Seen> frames;
      // A bad frame is noted but does not end the connection; the good frames ahead of it in the
      // same read are still answered.
      if (!reader.Add(std::string(buffer, static_cast<std::size_t>(n)), &frames)) bad_ = true;
      for (const Seen& f : frames) {
        {
          std::lock_guard<std::mutex> lock(m_);
          seen_.push_back(f);
        }
        // Frames that came in the same read behind the one that closed the connection are neither
        // recorded nor answered.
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
    // Registration (0x0100) is answered with 0x8100, which carries a code; any other message gets
    // the general reply 0x8001 naming its serial and id. The faults are worked in on the way.
    Bytes reply;
    if (f.id == 0x0100) {
      const std::uint8_t result = fault_ == Fault::RefuseRegistration ? 2 : 0;
      // The body is the serial being answered, the result and the code. The terminal has to send
      // "C0DE" back in its 0x0102, which the first test checks.
      reply = Frame({.id = 0x8100, .phone = f.phone, .serial = 1, .body = Cat({Be16(f.serial), {result}, Text("C0DE")})});
    } else {
      if (fault_ == Fault::CloseEarly && f.id == 0x0002) return false;
      if (fault_ == Fault::Silence && f.id == 0x0002) return true;
      if (fault_ == Fault::Reset && f.id == 0x0002) {
        // Linger switched on with a time of zero makes the close in ServeOne send a reset instead
        // of an orderly end, so the terminal sees a failed read rather than the end of the stream.
        const linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
      }
      // A reply begun and never ended, a byte at a time, for at most 4 s.
      if (fault_ == Fault::Trickle && f.id == 0x0002) {
        // A byte comes every 200 ms, well inside the 500 ms timeout the test passes. A terminal
        // that restarted its clock at each byte would wait until the close; one that times the
        // whole reply gives up with "no reply in time".
        for (int i = 0; i < 20 && !stop_ && ::send(c, i == 0 ? "\x7E" : "\x01", 1, MSG_NOSIGNAL) == 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return false;
      }
      const std::uint8_t result = fault_ == Fault::RefuseAuthentication && f.id == 0x0102 ? 1 : 0;
      // Byte 7 is the low byte of the big-endian status word in bytes 4 to 7. With "--status
      // 0x2,3" only the second report matches, so the first one is still answered properly. The
      // size test guards the index.
      const bool lastReport = f.id == 0x0200 && f.body.size() > 7 && f.body[7] == 0x03;
      // The last report of the single-terminal run has serial 5, so the reply names 6, the number
      // that test looks for in the error text. The cast makes 65535 wrap to 0.
      const std::uint16_t serial = fault_ == Fault::WrongSerial && lastReport ? static_cast<std::uint16_t>(f.serial + 1) : f.serial;
      const std::uint16_t id = fault_ == Fault::WrongId && lastReport ? 0x0201 : f.id;
      reply = Frame({.id = 0x8001, .phone = f.phone, .serial = 1, .body = Cat({Be16(serial), Be16(id), {result}})});
    }
    // A reply sent in part counts as a failure and closes the connection. MSG_NOSIGNAL turns
    // writing to a closed connection into an error return instead of a SIGPIPE that would end the
    // test program.
    const bool sent = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
    // Runs after the reply has gone out and on this same thread, so nothing more is read from the
    // connection until the callback returns.
    if (sent && f.id == 0x0102 && onLogin) onLogin(c, f.phone);
    return sent;
  }

  Fault fault_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor and polled by the serving threads, hence atomic; bad_ is shared between
  // threads in the same way.
  std::atomic<bool> stop_{false};
  std::atomic<bool> bad_{false};
  std::thread thread_;
  // Guards seen_, which all connection threads append to.
  std::mutex m_;
  std::vector<Seen> seen_;
};

// Runs the program once per case against a fresh Platform. Success is judged by the exact summary
// line and the recorded frames, failure by a non-zero exit code and a reason on standard error, so
// a run that fails for another cause does not pass.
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
      // Registration, authentication, one heartbeat and two reports. An assertion rather than an
      // expectation, because the frames are indexed below.
      ASSERT_EQ(frames.size(), 5u);
      const std::uint16_t ids[] = {0x0100, 0x0102, 0x0002, 0x0200, 0x0200};
      for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].id, ids[i]);
        // Serials begin at 1 and rise by one with each message, whatever its kind.
        EXPECT_EQ(frames[i].serial, i + 1);
        EXPECT_EQ(frames[i].phone, "013900001111") << "BCD, padded on the left";
      }
      EXPECT_EQ(Str(frames[1].body), "C0DE") << "the code handed out";
      ASSERT_EQ(frames[3].body.size(), 28u);
      // Alarm word, then status word, both big-endian. The first report takes the first value of
      // --alarm and --status (1 and 0x2), the second report the second value (0 and 3).
      EXPECT_EQ(Bytes(frames[3].body.begin(), frames[3].body.begin() + 8), (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
      EXPECT_EQ(Bytes(frames[4].body.begin(), frames[4].body.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
      // BCD times a second apart (seconds 59 -> 00 carries into the minute).
      auto seconds = [](const Bytes& b) {
        // Reads one BCD byte: 0x59 gives 5 * 10 + 9 = 59.
        auto v = [&](std::size_t i) { return (b[i] >> 4) * 10 + (b[i] & 0x0F); };
        return (v(26) * 60 + v(27)) % 3600;
      };
      // Adding an hour before the remainder keeps the difference right when the reports straddle a
      // full hour: 0 - 3599 + 3600 = 1.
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
    // A writable array, because mkdtemp replaces the X characters in place.
    char name[] = "/tmp/devsim-test-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  // Takes everything in the folder with it, so tests need not delete their files.
  ~Scratch() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A number of the summary line.
long Field(const std::string& line, const std::string& key) {
  // The space in front keeps a key from matching the end of a longer one. It also means that a key
  // at the very start of the line is not found.
  const std::size_t at = line.find(" " + key + "=");
  // Gives -1 for an absent key, so a counter expected to be 0 has to be printed. The 2 skips the
  // space and the equals sign: for " reports=12" the number starts 7 + 2 characters after the
  // match.
  return at == std::string::npos ? -1 : std::atol(line.c_str() + at + key.size() + 2);
}

// Reads hour, minute and second from the last three bytes of a 28-byte report; the caller has to
// check the size first.
int BcdTimeOf(const Bytes& report) {  // seconds within the day
  auto v = [&](std::size_t i) { return (report[i] >> 4) * 10 + (report[i] & 0x0F); };
  return v(25) * 3600 + v(26) * 60 + v(27);
}

// Needs four bytes from i on; the index is not checked here.
std::uint32_t Be32At(const Bytes& b, std::size_t i) {
  return static_cast<std::uint32_t>(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

// Provisions a file and then logs in from that same file, so that the code each terminal sends can
// be compared with its own record. Codes are matched by the 12-digit phone, which is both the key
// in the file and Seen::phone.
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
  // The text stops just before the last field, the code, which differs from terminal to terminal.
  // It also pins the old READTERMINAL line directly above the new records.
  EXPECT_NE(text.find("[CONFIG]\nREADTERMINAL=1\n013700000000=44,300,3730313131,DEVSIM,SIM0001,1,TEST01,1,1,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("013700000005="), std::string::npos);
  EXPECT_LT(text.find("013700000005="), text.find("[OTHER]\nKEY=1\n")) << "the records stay in their section";
  std::map<std::string, std::string> codes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Skips the section heads and the other keys; the six phones are padded to 12 digits and so
    // begin with 0137.
    if (line.rfind("0137", 0) != 0) continue;
    // The code is whatever follows the last comma of the record.
    const std::string code = line.substr(line.rfind(',') + 1);
    EXPECT_EQ(code.size(), 12u) << line;
    codes[line.substr(0, 12)] = code;
  }
  ASSERT_EQ(codes.size(), 6u);
  EXPECT_NE(codes["013700000000"], codes["013700000001"]);

  Platform platform(Fault::None);
  std::string out;
  std::string err;
  // --total sets how many terminals take part and --conns is the smaller 3, so the summary must
  // still show 6 connects and logins and 6 * 2 = 12 reports.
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
  // Terminals are served side by side, so their frames are mixed in Frames(); grouping by phone
  // brings back each one's own order.
  std::map<std::string, std::vector<Seen>> byTerminal;
  for (const Seen& f : platform.Frames()) byTerminal[f.phone].push_back(f);
  ASSERT_EQ(byTerminal.size(), 6u);
  std::set<std::uint32_t> latitudes;
  for (const auto& [phone, frames] : byTerminal) {
    SCOPED_TRACE(phone);
    // One authentication and two reports. A registration would make a fourth frame: a provisioned
    // terminal goes straight to 0x0102.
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
    // A day is added before the remainder so that a pair of reports around midnight still comes
    // out one second apart.
    EXPECT_EQ((BcdTimeOf(frames[2].body) - BcdTimeOf(frames[1].body) + 86400) % 86400, 1);
  }
  // A set drops equal values, so 12 entries for 6 terminals with 2 reports each means that no
  // latitude was used twice.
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
    // `timeout` exits with 124 when it has to end the program, which cannot be taken for the 1
    // expected from provision or the 2 expected from login.
    EXPECT_EQ(testsupport::RunProgram({"timeout", "10", DEVSIM, "provision", "--provision", file, "--total", "2"},
                                      nullptr, &err),
              1);
    EXPECT_NE(err.find("cannot read"), std::string::npos) << err;
    EXPECT_EQ(testsupport::RunProgram(
                  {"timeout", "10", DEVSIM, "login", "--port", "1", "--provision", file, "--conns", "1"}, nullptr, &err),
              2);
  }
  // Shows that the FIFO was not replaced by a regular file when the provisioning was refused.
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Relies on Platform recording the frames of all connections in one list under one lock, so that
// comparing positions in it compares the order in which they were taken in.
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
  // Starts past the last index so that the minimum below works. If no report came at all, the
  // count of reporting terminals fails the test.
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
    // Sends at 0, 200, ... 1000 ms make 6 at the most. The lower bound of 2 leaves room for a slow
    // machine.
    EXPECT_LE(n, 6) << phone << ": one report per 200 ms for a second";
    total += n;
  }
  // The program's own count must agree with what the platform received.
  EXPECT_EQ(Field(out, "reports"), total);
}

// Uses one provisioned file for all cases but a fresh Platform for each. A fault must show in
// three places: the exit code, the matching counter of the summary and the reason on standard
// error.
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
    // --beats 1 is needed because Silence and CloseEarly act on the heartbeat only. WrongSerial is
    // met at the first report already, since fleet reports carry status 3.
    EXPECT_EQ(testsupport::RunProgram({DEVSIM, "login", "--port", std::to_string(platform.port()), "--provision",
                                       file, "--conns", "4", "--reports", "2", "--beats", "1", "--timeout", "500"},
                                      &out, &err),
              1);
    EXPECT_GE(Field(out, c.counter), 1) << out;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
}

// ---- The media side ----

// One connection's bytes as the platform's media port received them.
struct Received {
  Bytes bytes;
  bool reset = false;  // ended by a reset rather than a close
};

// The platform's media port: every connection read to its end (or closed by the test after `limit`
// bytes), on a thread of its own.
class MediaPort {
 public:
  // The limit is counted per connection. The default of 64 MiB is far above what the finite
  // streams of these tests send, so it leaves them to end by themselves.
  explicit MediaPort(std::size_t limit = 64u << 20) : limit_(limit) {
    fd_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      std::vector<std::thread> readers;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(m_);
        // Accepting counts as activity, so WaitQuiet gives a new connection its full quiet time
        // before the first byte has come.
        last_ = std::chrono::steady_clock::now();
        received_.emplace_back();
        // The reader gets an index and not a reference, because a later connection may make
        // received_ grow and move its elements.
        const std::size_t index = received_.size() - 1;
        readers.emplace_back([this, c, index] { Read(c, index); });
      }
      for (auto& r : readers) r.join();
    });
  }
  ~MediaPort() { Close(); }
  // Waits for the readers: each reads what is left until its connection is quiet.
  void Close() {
    // Makes a second call do nothing: tests close the port themselves to get final results, and
    // the destructor calls this again.
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits (at most 30 s) until a connection came and nothing arrived for `quiet`: the streams are
  // done, or stand still.
  void WaitQuiet(std::chrono::milliseconds quiet) {
    // Returns without a sign when the 30 s run out, so callers find a stream that failed to come
    // by looking at Connections().
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(m_);
        // Before the first connection last_ still has its initial value, which would look like a
        // very long silence; the test for an empty list rules that out.
        if (!received_.empty() && std::chrono::steady_clock::now() - last_ > quiet) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::vector<Received> Connections() {
    std::lock_guard<std::mutex> lock(m_);
    return received_;
  }

 private:
  // Collects one connection's bytes until the peer ends it, the limit is reached or the port is
  // closed. The limit is tested between reads, so the total may pass it by nearly one buffer.
  // Closing at the limit is how a test plays a platform that hangs up.
  void Read(int c, std::size_t index) {
    char buffer[65536];
    std::size_t total = 0;
    while (total < limit_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        // stop_ is looked at only after 50 ms without data, so bytes already on their way are
        // still read.
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      // Zero is an orderly end by the peer; ECONNRESET is what a reset gives. Any other error ends
      // the reading without being marked as a reset.
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(m_);
        received_[index].reset = n < 0 && errno == ECONNRESET;
        break;
      }
      total += static_cast<std::size_t>(n);
      std::lock_guard<std::mutex> lock(m_);
      last_ = std::chrono::steady_clock::now();
      // Looked up anew under the lock for every read, as the element may have moved since the last
      // one.
      Bytes& b = received_[index].bytes;
      b.insert(b.end(), buffer, buffer + n);
    }
    ::close(c);
  }

  std::size_t limit_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards received_ and last_, which the accepting thread, the readers and the waiting test
  // share.
  std::mutex m_;
  std::vector<Received> received_;
  std::chrono::steady_clock::time_point last_;
};

// 0x9101 as the platform sends it: address, port, 00 01, channel byte, media type.
Bytes MediaRequest(const std::string& phone, int port, std::uint8_t channelByte) {
  // The 9 is the length of the address text behind it. The top three bits of the channel byte hold
  // the media type and the rest the channel: 0xA1 gives type 5 on channel 1, 0x51 type 2 on
  // channel 17.
  return Frame({.id = 0x9101, .phone = phone, .serial = 7,
                .body = Cat({{9}, Text("127.0.0.1"), Be16(static_cast<unsigned>(port)), {0x00, 0x01},
                             {channelByte, static_cast<std::uint8_t>(channelByte >> 5)}})});
}

// One packet of the JT/T 1078 media head, read here on its own from the layouts' tables.
struct Packet {
  int version = 0;
  bool marker = false;
  int payloadType = 0;
  int sequence = 0;
  // Twelve digits from six BCD bytes, like Seen::phone.
  std::string sim;
  int channel = 0;
  // As the tests use it: 0 for key frames, 1 for other video frames, 3 for voice.
  int dataType = 0;
  // The place of a piece in its group: 0 whole, 1 first, 3 middle, 2 last.
  int mark = 0;
  // In milliseconds: 40 from one video frame to the next, 20 from one voice packet to the next.
  std::uint64_t stamp = 0;
  int keyInterval = -1;  // -1: not carried
  int frameInterval = -1;
  Bytes body;
};

// The packets of a stream; *tail gets the bytes of an incomplete last packet.
std::vector<Packet> ReadPackets(const Bytes& s, int layout, std::size_t* tail) {
  // Walks from packet to packet by the lengths they carry and stops at the first that is not
  // complete. It does not search for a new start or test any field, so a wrong length shows up as
  // odd values or a tail.
  std::vector<Packet> out;
  // Layout 1 is little-endian and keeps its bit fields at the opposite ends of the bytes from
  // layout 0.
  const bool le = layout == 1;
  std::size_t at = 0;
  auto u16 = [&](std::size_t i) { return le ? s[i] | s[i + 1] << 8 : s[i] << 8 | s[i + 1]; };
  for (;;) {
    // at does not go past the end, since each step was checked against what is left, so the
    // subtraction cannot wrap. Twelve bytes must be there because the data type at offset 11
    // decides how long the head is.
    if (s.size() - at < 12) break;
    Packet p;
    const std::uint8_t b0 = s[at], b1 = s[at + 1];
    p.version = le ? b0 >> 6 : b0 & 3;
    // The same pair in both layouts: marker set and payload type 98 is 0xE2 in layout 1 and 0xC5
    // in layout 0.
    p.marker = le ? (b1 & 0x80) != 0 : (b1 & 1) != 0;
    p.payloadType = le ? b1 & 0x7F : b1 >> 1;
    p.sequence = u16(at + 2);
    for (std::size_t i = at + 4; i < at + 10; ++i) {
      p.sim += static_cast<char>('0' + (s[i] >> 4));
      p.sim += static_cast<char>('0' + (s[i] & 0x0F));
    }
    p.channel = s[at + 10];
    p.dataType = le ? s[at + 11] >> 4 : s[at + 11] & 0x0F;
    p.mark = le ? s[at + 11] & 0x0F : s[at + 11] >> 4;
    std::size_t i = at + 12;
    const bool stamped = p.dataType <= 3;
    // Layout 0 has both intervals for every data type; layout 1 leaves out those that do not apply
    // to the type.
    const bool key = le ? p.dataType <= 1 : true;
    const bool frame = le ? p.dataType <= 2 : true;
    // The closing 2 is the length field. A video packet has 12 + 8 + 2 + 2 + 2 = 26 head bytes in
    // either layout, a voice packet 26 in layout 0 but 12 + 8 + 2 = 22 in layout 1.
    const std::size_t head = 12 + (stamped ? 8 : 0) + (key ? 2 : 0) + (frame ? 2 : 0) + 2;
    if (s.size() - at < head) break;
    if (stamped) {
      // The first byte is the lowest in layout 1 and the highest, shifted by 56, in layout 0.
      for (int k = 0; k < 8; ++k) p.stamp |= static_cast<std::uint64_t>(s[i + k]) << (le ? 8 * k : 56 - 8 * k);
      i += 8;
    }
    if (key) p.keyInterval = u16(i), i += 2;
    if (frame) p.frameInterval = u16(i), i += 2;
    const std::size_t length = static_cast<std::size_t>(u16(i));
    // Leaves before the packet is stored and before at moves, so the tail counts an unfinished
    // packet from the first byte of its head.
    if (s.size() - at < head + length) break;
    p.body.assign(s.begin() + static_cast<std::ptrdiff_t>(at + head),
                  s.begin() + static_cast<std::ptrdiff_t>(at + head + length));
    out.push_back(std::move(p));
    at += head + length;
  }
  *tail = s.size() - at;
  return out;
}

// The media sources, made by ffmpeg once for the media tests.
class MediaSources : public ::testing::Test {
 protected:
  // Runs once for the suite, whereas a fixture object is made for each test; that is why the
  // folder and the checksums are static. dir_ has to be set first, as Video() and Audio() build
  // their paths from it.
  static void SetUpTestSuite() {
    dir_ = new Scratch;
    ASSERT_TRUE(testsupport::MakeTerminalSources(Video(), Audio()));
    sourceMd5s_ = new std::vector<std::string>(testsupport::H264FrameMd5s(Video()));
    // Thirty pictures at 25 per second last 1.2 s, as long as the 9600 voice bytes at 8000 per
    // second.
    ASSERT_EQ(sourceMd5s_->size(), 30u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete sourceMd5s_;
  }
  static std::string Video() { return dir_->File("v.h264"); }
  static std::string Audio() { return dir_->File("a.alaw"); }


  // Runs one terminal that streams on the request with this channel byte until the media port stands
  // still and the platform hangs up; its output, and the connections the media port received.
  std::vector<Received> Stream(std::uint8_t channelByte, const std::vector<std::string>& more, std::string* out,
                               MediaPort* media = nullptr, std::function<void(int)> afterRequest = nullptr) {
    // Holds a port made here for the length of the call. It is declared before the platform and so
    // is destroyed after it, since the platform's callback uses it.
    std::unique_ptr<MediaPort> own;
    if (media == nullptr) media = (own = std::make_unique<MediaPort>()).get();
    Platform platform(Fault::None);
    // Runs on the platform's connection thread while this one waits in RunProgram. The order is
    // fixed: ask for media, let the test step in, wait until the stream stands still, and then cut
    // the signalling connection, which ends the terminal's --serve before its 30 s are up.
    platform.onLogin = [&](int fd, const std::string& phone) {
      const Bytes request = MediaRequest(phone, media->port(), channelByte);
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (afterRequest) afterRequest(fd);
      media->WaitQuiet(std::chrono::milliseconds(500));
      ::shutdown(fd, SHUT_RDWR);
    };
    std::vector<std::string> args = {DEVSIM, "--port", std::to_string(platform.port()), "--beats", "0",
                                     "--reports", "0", "--serve", "30000"};
    args.insert(args.end(), more.begin(), more.end());
    std::string err;
    EXPECT_EQ(testsupport::RunProgram(args, out, &err), 0) << err;
    // Closing waits for the readers, so the copy taken next holds everything that arrived.
    media->Close();
    return media->Connections();
  }

  static Scratch* dir_;
  static std::vector<std::string>* sourceMd5s_;
};
Scratch* MediaSources::dir_ = nullptr;
std::vector<std::string>* MediaSources::sourceMd5s_ = nullptr;

// Every packet group is a frame (or a NAL unit) whose pieces carry the marks 0, or 1 3 ... 2, with
// bodies of at most 950 bytes; the video bodies make the file's pictures again, the voice bodies
// its A-law bytes behind the voice header; stamps and intervals follow the frame rate; sequence
// numbers count every packet, whatever the layout and however the bytes were written.
TEST_F(MediaSources, VideoAndVoiceInEitherLayoutGroupingAndWriting) {
  // The four cases pair each layout with each grouping. The extra options change how the bytes are
  // written, which must make no difference to the packets read back.
  struct Case {
    int layout;
    const char* group;
    std::vector<std::string> writes;
  } cases[] = {
      {0, "frame", {}},
      {1, "nal", {"--seed", "7"}},
      {0, "nal", {"--write-bytes", "1"}},
      {1, "frame", {"--seed", "11"}},
  };
  std::ifstream audioFile(Audio(), std::ios::binary);
  const Bytes alaw((std::istreambuf_iterator<char>(audioFile)), {});
  // Sixty voice packets of 160 bytes, the audio=60 expected in the summary.
  ASSERT_EQ(alaw.size(), 9600u);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.layout) + " " + c.group + " " + (c.writes.empty() ? "" : c.writes[0]));
    std::vector<std::string> more = {"--video", Video(), "--audio", Audio(), "--layout", std::to_string(c.layout),
                                     "--group", c.group, "--pace", "flat"};
    more.insert(more.end(), c.writes.begin(), c.writes.end());
    std::string out;
    const std::vector<Received> got = Stream(0xA1, more, &out);
    ASSERT_EQ(got.size(), 1u) << out;
    std::size_t tail = 0;
    const std::vector<Packet> packets = ReadPackets(got[0].bytes, c.layout, &tail);
    EXPECT_EQ(tail, 0u);
    EXPECT_NE(out.find("media channel=0xA1 type=5 port=" ), std::string::npos) << out;
    EXPECT_NE(out.find("packets=" + std::to_string(packets.size()) + " bytes=" + std::to_string(got[0].bytes.size()) +
                       " video=30 audio=60 complete=1 end=terminal"),
              std::string::npos)
        << out;

    Bytes video;
    Bytes voice;
    std::vector<std::uint64_t> groupStamps;
    std::vector<Bytes> groups;
    // Stamps are judged relative to the first packet; where the clock starts is left open.
    std::uint64_t first = packets.empty() ? 0 : packets[0].stamp;
    std::uint64_t lastStamp = 0;
    int expectMark = 0;  // 0: a group may begin
    std::uint64_t voiceFrames = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const Packet& p = packets[i];
      SCOPED_TRACE(i);
      ASSERT_EQ(p.version, 2);
      // Voice and video share one sequence of numbers, so the position in the whole stream is the
      // expected value, wrapped at 16 bits.
      EXPECT_EQ(p.sequence, static_cast<int>(i & 0xFFFF));
      EXPECT_EQ(p.sim, "013912345678");
      EXPECT_EQ(p.channel, 0xA1);
      EXPECT_LE(p.body.size(), 950u);
      EXPECT_GE(p.stamp, lastStamp) << "packets in the order of their stamps";
      lastStamp = p.stamp;
      if (p.dataType == 3) {
        EXPECT_EQ(p.payloadType, 6);
        EXPECT_EQ(p.mark, 0);
        // Four header bytes and 160 A-law bytes, which is 20 ms at 8000 samples a second.
        ASSERT_EQ(p.body.size(), 164u);
        EXPECT_EQ(Bytes(p.body.begin(), p.body.begin() + 4), (Bytes{0x00, 0x01, 0x50, 0x00}));
        EXPECT_EQ(p.stamp - first, voiceFrames * 20);
        EXPECT_EQ(p.keyInterval, c.layout == 0 ? 0 : -1) << "layout 0 carries both intervals for every type";
        EXPECT_EQ(p.frameInterval, c.layout == 0 ? (voiceFrames == 0 ? 0 : 20) : -1);
        ++voiceFrames;
        voice.insert(voice.end(), p.body.begin() + 4, p.body.end());
        // Leaves the state of the video group untouched, so a voice packet between two pieces of a
        // group is accepted.
        continue;
      }
      EXPECT_EQ(p.payloadType, 98);
      ASSERT_LE(p.dataType, 1);
      if (expectMark == 0) {
        ASSERT_TRUE(p.mark == 0 || p.mark == 1) << p.mark;
        groups.emplace_back();
        groupStamps.push_back(p.stamp);
      } else {
        ASSERT_TRUE(p.mark == 3 || p.mark == 2) << p.mark;
        EXPECT_EQ(p.stamp, groupStamps.back());
      }
      if (p.mark == 1 || p.mark == 3) {
        // A group of 2000 bytes, for example, goes out as 950, 950 and 100 with the marks 1, 3 and
        // 2.
        EXPECT_EQ(p.body.size(), 950u) << "only the last piece is short";
      }
      EXPECT_EQ(p.marker, p.mark == 0 || p.mark == 2);
      // Marks 1 and 3 promise another piece, 0 and 2 end the group, so this is really a flag for
      // being inside one.
      expectMark = p.mark == 1 || p.mark == 3 ? 1 : 0;
      groups.back().insert(groups.back().end(), p.body.begin(), p.body.end());
      video.insert(video.end(), p.body.begin(), p.body.end());
      // The intervals: 40 ms from the last frame, from the last key frame (every tenth).
      const std::uint64_t frame = (p.stamp - first) / 40;
      // The division above rounds down; this makes sure that the stamp was an exact multiple of
      // 40.
      EXPECT_EQ(p.stamp - first, frame * 40);
      EXPECT_EQ(p.dataType, frame % 10 == 0 ? 0 : 1) << "data type 0 for key frames";
      EXPECT_EQ(p.frameInterval, frame == 0 ? 0 : 40);
      // Frame 0 gives 0, frame 3 gives 120, frame 10 gives 400 (the distance to the key frame
      // before it) and frame 11 gives 40.
      EXPECT_EQ(p.keyInterval, frame == 0 ? 0 : frame % 10 == 0 ? 400 : static_cast<int>(frame % 10) * 40);
    }
    EXPECT_EQ(expectMark, 0) << "the last group ended";
    EXPECT_EQ(voice, alaw);
    if (std::string(c.group) == "frame") {
      EXPECT_EQ(groups.size(), 30u);
    } else {
      // Some frames hold more than one unit, so grouping by unit must give more groups than there
      // are pictures.
      EXPECT_GT(groups.size(), 30u);
      for (const Bytes& g : groups) {
        ASSERT_GE(g.size(), 5u);
        EXPECT_EQ(Bytes(g.begin(), g.begin() + 4), (Bytes{0, 0, 0, 1})) << "each unit behind a 4-byte start code";
        const Bytes code{0, 0, 1};
        // The search starts behind the group's own start code. The three-byte pattern also finds
        // four-byte codes, which contain it.
        EXPECT_EQ(std::search(g.begin() + 4, g.end(), code.begin(), code.end()), g.end()) << "one unit per group";
      }
    }
    const std::string sent = dir_->File("sent.h264");
    std::ofstream(sent, std::ios::binary).write(reinterpret_cast<const char*>(video.data()),
                                                static_cast<std::streamsize>(video.size()));
    // Compares decoded pictures and not file bytes: the reassembled stream has to give the same 30
    // checksums as the source.
    EXPECT_EQ(testsupport::H264FrameMd5s(sent), *sourceMd5s_);
  }
}

// Talkback (1) and audio listening (2) get the voice alone; the tone is G.711 A-law as ffmpeg
// encodes the same samples; and a 0x9102 closes the stream of its logical channel.
TEST_F(MediaSources, VoiceAloneForTalkAndListeningAndTheToneIsALaw) {
  std::vector<std::int16_t> pcm;
  for (int i = 0; i < 16000; ++i) {
    // Two seconds of a 440 Hz sine with amplitude 8000 at 8000 samples a second, the signal the
    // program's "tone" has to match sample for sample.
    pcm.push_back(static_cast<std::int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * i / 8000.0))));
  }
  const std::string raw = dir_->File("tone.s16");
  // Written in the machine's own byte order while ffmpeg is told s16le, so this holds on
  // little-endian machines.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()),
                                             static_cast<std::streamsize>(pcm.size() * 2));
  const std::string encoded = dir_->File("tone.alaw");
  ASSERT_EQ(testsupport::RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "s16le", "-ar", "8000", "-ac", "1", "-i",
                                     raw, "-c:a", "pcm_alaw", "-f", "alaw", encoded}),
            0);
  std::ifstream in(encoded, std::ios::binary);
  const Bytes expected((std::istreambuf_iterator<char>(in)), {});
  // A-law takes one byte per sample. At 160 bytes a packet this makes the 100 voice packets looked
  // for below.
  ASSERT_EQ(expected.size(), 16000u);
  // Shifted right by five bits these give the types 1 and 2. The video file is passed as well, to
  // show that it is not sent for them.
  for (std::uint8_t channelByte : {0x34, 0x51}) {
    SCOPED_TRACE(channelByte);
    std::string out;
    const std::vector<Received> got =
        Stream(channelByte, {"--video", Video(), "--audio", "tone", "--pace", "flat"}, &out);
    ASSERT_EQ(got.size(), 1u);
    std::size_t tail = 0;
    Bytes voice;
    for (const Packet& p : ReadPackets(got[0].bytes, 0, &tail)) {
      ASSERT_EQ(p.dataType, 3);
      EXPECT_EQ(p.channel, channelByte);
      voice.insert(voice.end(), p.body.begin() + 4, p.body.end());
    }
    EXPECT_EQ(voice, expected);
    EXPECT_NE(out.find("video=0 audio=100 complete=1"), std::string::npos) << out;
  }

  // Real time, for ever: only the 0x9102 of its channel ends it.
  std::string out;
  MediaPort media;
  const std::vector<Received> got = Stream(0x01, {"--video", Video(), "--loops", "0"}, &out, &media, [](int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // This first 0x9102 names channel 2, which is not streaming, and must leave the stream alone.
    // The one for channel 1 follows 200 ms later.
    const Bytes other = Frame({.id = 0x9102, .serial = 8, .body = {0x02}});
    const Bytes close = Frame({.id = 0x9102, .serial = 9, .body = {0x01}});
    ::send(fd, other.data(), other.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::send(fd, close.data(), close.size(), MSG_NOSIGNAL);
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].reset);
  EXPECT_NE(out.find("type=0"), std::string::npos) << out;
  EXPECT_NE(out.find("complete=0 end=9102"), std::string::npos) << out;
  std::size_t tail = 0;
  const std::vector<Packet> packets = ReadPackets(got[0].bytes, 0, &tail);
  ASSERT_FALSE(packets.empty());
  // About half a second of frames at 25 per second, not the whole file flat out.
  EXPECT_LT(packets.back().stamp - packets.front().stamp, 1500u);
}

// Each fault on request, as it shows on the wire after three whole groups.
TEST_F(MediaSources, FaultsOnRequest) {
  struct Case {
    const char* fault;
    const char* end;
  } cases[] = {{"endless", "end=platform"}, {"truncate", "end=fault"}, {"disorder", "end=terminal"},
               {"version1", "end=terminal"}, {"reset", "end=fault"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string out;
    // An endless group stops only when the other side hangs up, so this port closes after about
    // 400000 bytes. At 976 bytes per full packet that is some 400 packets, enough for the hundred
    // asked for below. The other faults end by themselves under the default limit.
    MediaPort media(std::string(c.fault) == "endless" ? 400000 : 64u << 20);
    const std::vector<Received> got = Stream(0xA1, {"--video", Video(), "--pace", "flat", "--fault", c.fault,
                                                    "--fault-after", "3"},
                                             &out, &media);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(out.find(c.end), std::string::npos) << out;
    std::size_t tail = 0;
    const std::vector<Packet> packets = ReadPackets(got[0].bytes, 0, &tail);
    std::size_t groups = 0;
    // The loop steps on once more after counting the third group, so at ends just behind its last
    // piece, at the packet where the fault should begin.
    std::size_t at = 0;  // the first packet after three whole groups
    for (; at < packets.size() && groups < 3; ++at)
      if (packets[at].mark == 0 || packets[at].mark == 2) ++groups;
    ASSERT_EQ(groups, 3u);
    const std::string fault = c.fault;
    EXPECT_EQ(got[0].reset, fault == "reset");
    // A group opened with mark 1 must go on with mark 3 and not reach a 2.
    if (fault == "endless") {
      ASSERT_GT(packets.size(), at + 100);
      EXPECT_EQ(packets[at].mark, 1);
      for (std::size_t i = at + 1; i < packets.size(); ++i) ASSERT_EQ(packets[i].mark, 3) << i;
    } else if (fault == "truncate" || fault == "reset") {
      EXPECT_EQ(packets.size(), at) << "nothing whole after the fault";
      // A reset must leave no part of a packet behind, while a truncated stream must end in one.
      EXPECT_EQ(tail > 0, fault == "truncate") << "a part of a packet, then the close";
    } else if (fault == "disorder") {
      EXPECT_EQ(tail, 0u);
      // The first group of several pieces after the fault begins with its second piece.
      std::size_t i = at;
      while (i < packets.size() && packets[i].mark == 0) ++i;
      ASSERT_LT(i + 1, packets.size());
      EXPECT_NE(packets[i].mark, 1);
      EXPECT_EQ(packets[i + 1].mark, 1);
      // The first two pieces have changed places but kept their numbers, as in 11, 10.
      EXPECT_EQ(packets[i].sequence, packets[i + 1].sequence + 1);
      // No later pair may be swapped: the fault strikes once.
      for (std::size_t k = i + 2; k < packets.size(); ++k) EXPECT_NE(packets[k].sequence, packets[k - 1].sequence - 1);
    } else {
      EXPECT_EQ(tail, 0u);
      ASSERT_LT(at, packets.size());
      EXPECT_EQ(packets[at].version, 1);
      // Exactly one packet carries the wrong version; all before and after it keep version 2.
      for (std::size_t i = 0; i < packets.size(); ++i)
        if (i != at) {
          EXPECT_EQ(packets[i].version, 2) << i;
        }
    }
  }
}

// A fleet of terminals in one process: each answers its own request with a media connection of its
// own number.
TEST_F(MediaSources, ManyTerminalsStreamFromOneProcess) {
  MediaPort media;
  Platform platform(Fault::None);
  // Called on three connection threads at once. They share the one media port, whose quiet time
  // covers all streams, so no terminal is cut off while another is still sending.
  platform.onLogin = [&](int fd, const std::string& phone) {
    const Bytes request = MediaRequest(phone, media.port(), 0x51);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    media.WaitQuiet(std::chrono::milliseconds(500));
    ::shutdown(fd, SHUT_RDWR);
  };
  std::string out;
  std::string err;
  EXPECT_EQ(testsupport::RunProgram({DEVSIM, "register", "--port", std::to_string(platform.port()), "--phone-base",
                                     "13500000000", "--conns", "3", "--reports", "0", "--serve", "30000", "--audio",
                                     Audio(), "--pace", "flat"},
                                    &out, &err),
            0)
      << err;
  EXPECT_EQ(Field(out, "media_conns"), 3) << out;
  media.Close();
  const std::vector<Received> got = media.Connections();
  ASSERT_EQ(got.size(), 3u);
  std::set<std::string> sims;
  for (const Received& r : got) {
    std::size_t tail = 0;
    const std::vector<Packet> packets = ReadPackets(r.bytes, 0, &tail);
    // The same 9600-byte file for each terminal, at 160 bytes a packet.
    ASSERT_EQ(packets.size(), 60u);
    sims.insert(packets[0].sim);
  }
  EXPECT_EQ(sims, (std::set<std::string>{"013500000000", "013500000001", "013500000002"}));
}

// The benchmark's straight streams: no login and no request ahead of the media, a SIM per
// connection, the channel byte of video and voice, and only bytes that came back counted as echo.
TEST_F(MediaSources, StraightStreamsCarryOnlyMedia) {
  // There is no Platform here: the program connects to the media port directly.
  MediaPort media;
  std::string out;
  std::string err;
  EXPECT_EQ(testsupport::RunProgram({DEVSIM, "stream", "--port", std::to_string(media.port()), "--phone-base",
                                     "13500000000", "--conns", "2", "--seconds", "1", "--audio", Audio(), "--pace",
                                     "flat"},
                                    &out, &err),
            0)
      << err;
  // MediaPort only reads, so any echo counted here would be bytes that did not come back.
  EXPECT_EQ(Field(out, "echo_bytes"), 0) << out;
  media.Close();
  const std::vector<Received> got = media.Connections();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> sims;
  for (const Received& r : got) {
    std::size_t tail = 0;
    const std::vector<Packet> packets = ReadPackets(r.bytes, 0, &tail);
    ASSERT_EQ(packets.size(), 60u);
    EXPECT_EQ(tail, 0u);
    // Type 0 on channel 1, although an audio file is the only source given.
    EXPECT_EQ(packets[0].channel, 0x01);
    sims.insert(packets[0].sim);
  }
  // The phone base and its successor, padded to 12 digits: one number per connection.
  EXPECT_EQ(sims, (std::set<std::string>{"013500000000", "013500000001"}));
}

}  // namespace
