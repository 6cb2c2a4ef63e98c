// devsim: a JT/T 808 terminal, written from the public standard on socket and frame code of its
// own, so that a fault in the library's codec cannot hide itself in shared code. It registers
// (0x0100, answered by 0x8100 with result 0 and an authentication code) or takes the code it is
// given, authenticates (0x0102), beats (0x0002) and reports its position (0x0200), each report's
// time a second after the last. Every message must be answered by the platform's general reply
// (0x8001) naming its id and serial with result 0; a wrong, missing or refused reply, or a close the
// terminal did not ask for, makes it exit non-zero.
//
//   devsim --port P [--host 127.0.0.1] [--phone 013912345678] [--code CODE] [--beats 1] [--reports 1]
//          [--alarm A[,A...]] [--status S[,S...]] [--interval 0 ms between reports] [--timeout 5000 ms]
//          [--hold 0 ms connected after the last reply]
// Alarm and status words are decimal or 0x hex; report i takes the i-th word of each list (the last
// one once the list runs out). One line of key=value pairs goes to stdout; the reason for a failure
// to stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kGeneralReply = 0x8001;
constexpr std::uint16_t kRegisterReply = 0x8100;
constexpr std::uint16_t kHeartbeat = 0x0002;
constexpr std::uint16_t kRegister = 0x0100;
constexpr std::uint16_t kAuthenticate = 0x0102;
constexpr std::uint16_t kPosition = 0x0200;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string phone = "013912345678";
  std::string code;  // empty: register first
  int beats = 1;
  int reports = 1;
  std::vector<std::uint32_t> alarms{0};
  std::vector<std::uint32_t> statuses{0};
  int intervalMs = 0;
  int timeoutMs = 5000;
  int holdMs = 0;
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "devsim: %s\n", why.c_str());
  std::exit(1);
}

bool ParseWord(std::string_view text, std::uint32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const std::string s(text);
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (end == nullptr || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

std::vector<std::uint32_t> ParseWords(std::string_view list, const char* name) {
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    std::uint32_t v = 0;
    if (!ParseWord(list.substr(at, comma == std::string_view::npos ? comma : comma - at), &v))
      Fail(std::string("bad ") + name + " list");
    out.push_back(v);
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (i + 1 >= argc) Fail("missing value after " + std::string(key));
    const char* value = argv[++i];
    std::uint32_t n = 0;
    auto number = [&] {
      if (!ParseWord(value, &n) || n > 0x7FFFFFFF) Fail("bad value for " + std::string(key));
      return static_cast<int>(n);
    };
    if (key == "--host") o.host = value;
    else if (key == "--port") o.port = number();
    else if (key == "--phone") o.phone = value;
    else if (key == "--code") o.code = value;
    else if (key == "--beats") o.beats = number();
    else if (key == "--reports") o.reports = number();
    else if (key == "--alarm") o.alarms = ParseWords(value, "alarm");
    else if (key == "--status") o.statuses = ParseWords(value, "status");
    else if (key == "--interval") o.intervalMs = number();
    else if (key == "--timeout") o.timeoutMs = number();
    else if (key == "--hold") o.holdMs = number();
    else Fail("unknown option " + std::string(key));
  }
  if (o.port <= 0 || o.port > 65535) Fail("--port is needed");
  if (o.phone.size() > 12 || o.phone.find_first_not_of("0123456789") != std::string::npos)
    Fail("--phone takes up to 12 digits");
  return o;
}

// ---- Frames: header, body, XOR check code, 0x7E flags with 0x7D escapes ----

void Put16(Bytes* b, unsigned v) {
  b->push_back(static_cast<std::uint8_t>(v >> 8));
  b->push_back(static_cast<std::uint8_t>(v));
}
void Put32(Bytes* b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
std::uint8_t Bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

Bytes BuildFrame(std::uint16_t id, const std::string& phone, std::uint16_t serial, const Bytes& body) {
  Bytes plain;
  Put16(&plain, id);
  Put16(&plain, body.size() & 0x3FF);
  const std::string digits = std::string(12 - phone.size(), '0') + phone;  // BCD[6], left-padded
  for (std::size_t i = 0; i < 12; i += 2)
    plain.push_back(static_cast<std::uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
  Put16(&plain, serial);
  plain.insert(plain.end(), body.begin(), body.end());
  std::uint8_t check = 0;
  for (std::uint8_t b : plain) check ^= b;
  plain.push_back(check);
  Bytes out{0x7E};
  for (std::uint8_t b : plain) {
    if (b == 0x7E || b == 0x7D) {
      out.push_back(0x7D);
      out.push_back(b == 0x7E ? 0x02 : 0x01);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

struct Message {
  std::uint16_t id = 0;
  std::string phone;
  std::uint16_t serial = 0;
  Bytes body;
};

class Link {
 public:
  Link(const Options& o) : timeoutMs_(o.timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(o.port));
    if (fd_ < 0 || ::inet_pton(AF_INET, o.host.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      Fail("cannot connect to " + o.host + ":" + std::to_string(o.port));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Link() { ::close(fd_); }

  void Send(const Bytes& frame) {
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n <= 0) Fail("the platform closed the connection while the terminal sent");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next whole frame, checked; fails on a close, a time-out or a broken frame. The time-out
  // holds for the whole reply: a platform that trickles bytes and never ends a frame is no answer.
  Message Receive(const char* waitingFor) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
    Bytes raw;
    for (;;) {
      std::uint8_t b = 0;
      if (!ReadByte(&b, waitingFor, deadline))
        Fail(std::string("the platform closed the connection; waiting for ") + waitingFor);
      if (raw.empty() && b != 0x7E) continue;  // bytes before a flag
      if (raw.size() == 1 && b == 0x7E) continue;  // two flags in a row: the second begins the frame
      raw.push_back(b);
      if (raw.size() > 1 && b == 0x7E) break;
      if (raw.size() > kMaxFrameBytes) Fail(std::string("a reply longer than any frame; waiting for ") + waitingFor);
    }
    Bytes plain;
    for (std::size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == 0x7D) {
        if (i + 2 >= raw.size() || (raw[i + 1] != 0x01 && raw[i + 1] != 0x02)) Fail("a bad escape in a reply");
        plain.push_back(raw[i + 1] == 0x02 ? 0x7E : 0x7D);
        ++i;
      } else {
        plain.push_back(raw[i]);
      }
    }
    if (plain.size() < 13) Fail("a reply shorter than its header");
    std::uint8_t check = 0;
    for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
    if (check != plain.back()) Fail("a reply with a wrong check code");
    Message m;
    m.id = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
    const unsigned attributes = static_cast<unsigned>(plain[2] << 8 | plain[3]);
    const std::size_t head = (attributes & 0x2000) != 0 ? 16 : 12;
    if (plain.size() != head + (attributes & 0x3FF) + 1) Fail("a reply whose length field is wrong");
    for (int i = 4; i < 10; ++i) {
      m.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] >> 4));
      m.phone += static_cast<char>('0' + (plain[static_cast<std::size_t>(i)] & 0x0F));
    }
    m.serial = static_cast<std::uint16_t>(plain[10] << 8 | plain[11]);
    m.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(head), plain.end() - 1);
    return m;
  }

  // Connected until `ms` pass; fails when the platform closes first.
  void Hold(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (ms > 0 && ::poll(&p, 1, ms) > 0) {
      char b;
      if (::recv(fd_, &b, 1, MSG_PEEK) <= 0) Fail("the platform closed the connection while the terminal held it");
    }
  }

 private:
  // Flags, the longest head and body and the check code, every byte escaped.
  static constexpr std::size_t kMaxFrameBytes = 2 + 2 * (16 + 0x3FF + 1);

  bool ReadByte(std::uint8_t* b, const char* waitingFor, std::chrono::steady_clock::time_point deadline) {
    if (at_ == have_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0)
        Fail(std::string("no reply in time; waiting for ") + waitingFor);
      const ssize_t n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      if (n <= 0) return false;
      have_ = static_cast<std::size_t>(n);
      at_ = 0;
    }
    *b = buffer_[at_++];
    return true;
  }

  int fd_ = -1;
  int timeoutMs_;
  std::uint8_t buffer_[4096];
  std::size_t at_ = 0;
  std::size_t have_ = 0;
};

class Terminal {
 public:
  explicit Terminal(const Options& o) : o_(o), link_(o) {}

  void Run() {
    std::string code = o_.code;
    if (code.empty()) code = Register();
    Ask(kAuthenticate, Bytes(code.begin(), code.end()), "authentication");
    for (int i = 0; i < o_.beats; ++i) Ask(kHeartbeat, {}, "heartbeat");
    const std::time_t start = std::time(nullptr);
    for (int i = 0; i < o_.reports; ++i) {
      if (i > 0 && o_.intervalMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.intervalMs));
      Ask(kPosition, Position(i, start + i), "position report");
    }
    link_.Hold(o_.holdMs);
    std::printf("registered=%d authenticated=1 beats=%d reports=%d\n", o_.code.empty() ? 1 : 0, o_.beats, o_.reports);
  }

 private:
  std::string Register() {
    Bytes body;
    Put16(&body, 44);   // province
    Put16(&body, 300);  // city
    for (char c : std::string("70111")) body.push_back(static_cast<std::uint8_t>(c));  // manufacturer
    Bytes model{'D', 'E', 'V', 'S', 'I', 'M', 0, 0};
    body.insert(body.end(), model.begin(), model.end());
    for (char c : std::string("SIM0001")) body.push_back(static_cast<std::uint8_t>(c));  // terminal id
    body.push_back(1);  // plate colour
    for (char c : std::string("TEST01")) body.push_back(static_cast<std::uint8_t>(c));
    const std::uint16_t serial = Next();
    link_.Send(BuildFrame(kRegister, o_.phone, serial, body));
    const Message m = link_.Receive("the registration reply");
    if (m.id != kRegisterReply) Fail("registration answered by message " + Hex(m.id));
    CheckPhone(m);
    if (m.body.size() < 3 || (m.body[0] << 8 | m.body[1]) != serial) Fail("registration reply names another serial");
    if (m.body[2] != 0) Fail("registration refused with result " + std::to_string(m.body[2]));
    if (m.body.size() == 3) Fail("registration reply without a code");
    return std::string(m.body.begin() + 3, m.body.end());
  }

  void Ask(std::uint16_t id, const Bytes& body, const char* what) {
    const std::uint16_t serial = Next();
    link_.Send(BuildFrame(id, o_.phone, serial, body));
    const Message m = link_.Receive(what);
    if (m.id != kGeneralReply) Fail(std::string(what) + " answered by message " + Hex(m.id));
    CheckPhone(m);
    if (m.body.size() != 5) Fail(std::string(what) + ": a general reply of " + std::to_string(m.body.size()) + " bytes");
    const unsigned repliedSerial = static_cast<unsigned>(m.body[0] << 8 | m.body[1]);
    const unsigned repliedId = static_cast<unsigned>(m.body[2] << 8 | m.body[3]);
    if (repliedSerial != serial || repliedId != id)
      Fail(std::string(what) + ": the reply names message " + Hex(static_cast<std::uint16_t>(repliedId)) +
           " serial " + std::to_string(repliedSerial));
    if (m.body[4] != 0) Fail(std::string(what) + " refused with result " + std::to_string(m.body[4]));
  }

  Bytes Position(int i, std::time_t at) const {
    Bytes body;
    Put32(&body, o_.alarms[std::min<std::size_t>(static_cast<std::size_t>(i), o_.alarms.size() - 1)]);
    Put32(&body, o_.statuses[std::min<std::size_t>(static_cast<std::size_t>(i), o_.statuses.size() - 1)]);
    Put32(&body, 22543100);   // latitude, millionths of a degree
    Put32(&body, 114057900);  // longitude
    Put16(&body, 12);         // altitude, m
    Put16(&body, 600);        // speed, 0.1 km/h
    Put16(&body, 90);         // course
    std::tm local{};
    ::localtime_r(&at, &local);
    for (int v : {local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec})
      body.push_back(Bcd(v));
    return body;
  }

  void CheckPhone(const Message& m) const {
    const std::string digits = std::string(12 - o_.phone.size(), '0') + o_.phone;
    if (m.phone != digits) Fail("a reply for terminal " + m.phone);
  }
  static std::string Hex(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
  }
  std::uint16_t Next() { return ++serial_; }

  const Options& o_;
  Link link_;
  std::uint16_t serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  Terminal(o).Run();
  return 0;
}
