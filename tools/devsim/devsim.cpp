// devsim: JT/T 808 terminals, written from the public standard on socket and frame code of their
// own, so that a fault in the library's codec cannot hide itself in shared code. One terminal, or a
// fleet of them on plain epoll. A terminal registers (0x0100, answered by 0x8100 with result 0 and an
// authentication code) or takes its code from elsewhere, authenticates (0x0102), beats (0x0002) and
// reports its position (0x0200), each report's time a second after its last. Every message must be
// answered by the platform's general reply (0x8001) naming its id and serial with result 0; a wrong,
// missing or refused reply, or a close the terminal did not ask for, makes devsim exit non-zero.
//
// One terminal (no mode word):
//   devsim --port P [--phone 013912345678] [--code CODE] [--beats 1] [--reports 1] [--alarm A[,A...]]
//          [--status S[,S...]] [--interval 0] [--timeout 5000] [--hold 0 ms connected after the last reply]
//          [--maker 3730313131 (the registration's manufacturer id, 5 bytes in hexadecimal)]
//          [--serve 0 ms] [--answers 0[,R...]]
//   prints "registered=R authenticated=1 beats=B reports=N". With --serve the terminal then stays
//   connected for up to that long, taking the platform's commands: it prints each as a line
//   "command id=0x9101 serial=S body=HEX" and answers the real-time requests (0x9101, 0x9102) with
//   its general answer (0x0001) of the next result of --answers (the last repeats): "R", "R@MS" for
//   an answer MS ms late, or "none" for no answer at all. A close by the platform ends the serving.
//   Other commands are answered as the standard describes, multi-packet answers in two packets cut in
//   the middle: a playback request (0x9201) like a real-time request, its media a playback (channel
//   byte (channel + 1) | 0xE0, media type 7) ending with an empty packet; a resource list query
//   (0x9205) with three records (0x1205) of a value, a name "CH0c_n.264" (c the record's channel),
//   the query's times, an alarm mask and a size; a camera shot (0x8801) with its answer (0x0805)
//   and the picture (0x0801, --picture FILE or a made-up JPEG of 3000 bytes) in packets of 800
//   bytes; a parameter query (0x8104 all, 0x8106 the listed ids) with the terminal's parameters
//   (0x0104); a vehicle control (0x8500) with its position (0x0500), the door locked as asked.
// A fleet:
//   devsim register --port P [fleet options]                     each terminal registers first
//   devsim login --port P --provision FILE [fleet options]      codes from FILE's records
//   devsim provision --provision FILE [--phone-base B] [--total N]
//          writes N terminals' records into FILE in the form of 808config.ini (other lines stay)
// Fleet options:
//   --conns 1000 at once; --total (default --conns; more churns, each slot taking the next terminal
//   once its own is done); --phone-base 13900000000 (terminal i is base + i); --seconds 10 of
//   reporting, counted from when every terminal has logged in (or --reports N each, then close);
//   --interval 0 ms between a terminal's reports (0: one outstanding); --beats 0; --alarm 0;
//   --status 0x3 (ACC on, positioned); --threads 1; --connect-window 256 terminals between their
//   connect and their first answer (a platform slow to answer is slow to accept too, and more would
//   overrun its listen backlog); --sources 8 (client addresses 127.0.0.2 and up); --timeout 5000 ms
//   for each reply; --connect-timeout 30000; --min-fds N; --hold 0.
// Media, for terminals that serve (--serve): given a video file or a voice source, a terminal answers
// 0x9101 as above and opens a media connection to the address and port it names (loopback only),
// sending with the channel byte it received: video and voice for media types 0, 5 and 6, voice alone
// for types 1 and 2. 0x9102 closes the connections of its logical channel.
//   --video FILE (H.264 byte stream: each frame one packet group); --audio FILE|tone (raw G.711 A-law,
//   or a 440 Hz tone of --tone-seconds 2 encoded here; 160-byte frames behind the voice header
//   00 01 50 00); --layout 0 (big-endian head) | 1 (little-endian); --group frame | nal (one NAL unit
//   per group); --fps 25; --pace real | flat (as fast as the socket takes it); --loops 1 (0: until
//   the connection ends); --write-bytes N (writes of N bytes) or --seed S (writes split and coalesced
//   at random); --fault endless | truncate | disorder | version1 | reset, after --fault-after 10 groups.
//   --heard FILE: the voice the platform sends on a media connection (talk) is appended there as it
//   comes.
//   Each media connection ends with a line "media channel=0xA1 type=5 port=P packets=N bytes=B video=F
//   audio=A complete=0|1 end=9102|platform|fault|terminal".
// Straight media, the live benchmark's yardstick against an echo server:
//   devsim stream --port P --video FILE [--audio ...] [--conns 1000] [--threads 1] [--seconds 10]
//          [--warmup 0 s] [the media options above]
//   --conns media connections open to the port at once, with no login and no 0x9101, each sending
//   what a terminal sends for channel byte 0x01, or --channel-byte N (decimal; media type 7, a
//   playback, ends with an empty packet) (terminal i's SIM is --phone-base + i) and reading
//   whatever comes back. After the warm-up it counts --seconds and prints "devsim mode=stream conns=N
//   media_bytes=B echo_bytes=E media_bytes_per_s=R echo_bytes_per_s=R" (the counts of that window);
//   exit 1 when a connection ends early.
// Both: --host 127.0.0.1 (loopback only). Alarm and status words are decimal or 0x hex; report i
// takes the i-th word of each list (the last one once the list runs out).
// A fleet prints one line of key=value pairs: connects, registrations, logins, logins_per_s,
// reports, reports_per_s, p50_us, p99_us, max_us (report round trips; authentications' when there
// are no reports), lost, wrong, refused, closed, failed_connects, elapsed_s. The first failure's
// reason goes to stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "LoadClient.h"
#include "MediaStream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using loadclient::Histogram;
using loadclient::NowNs;

constexpr std::uint16_t kGeneralReply = 0x8001;
constexpr std::uint16_t kRegisterReply = 0x8100;
constexpr std::uint16_t kHeartbeat = 0x0002;
constexpr std::uint16_t kRegister = 0x0100;
constexpr std::uint16_t kAuthenticate = 0x0102;
constexpr std::uint16_t kPosition = 0x0200;
constexpr std::uint16_t kTerminalAnswer = 0x0001;
constexpr std::uint16_t kRealTimeRequest = 0x9101;
constexpr std::uint16_t kRealTimeControl = 0x9102;
constexpr std::uint16_t kPlaybackRequest = 0x9201;
constexpr std::uint16_t kResourceQuery = 0x9205;
constexpr std::uint16_t kResourceList = 0x1205;
constexpr std::uint16_t kCameraShot = 0x8801;
constexpr std::uint16_t kShotAnswer = 0x0805;
constexpr std::uint16_t kMediaData = 0x0801;
constexpr std::uint16_t kQueryAllParams = 0x8104;
constexpr std::uint16_t kQueryParams = 0x8106;
constexpr std::uint16_t kParamsAnswer = 0x0104;
constexpr std::uint16_t kVehicleControl = 0x8500;
constexpr std::uint16_t kVehicleAnswer = 0x0500;
constexpr std::size_t kPicturePacket = 800;
constexpr std::size_t kMaxPending = 16384;  // reply bytes without a closing flag

enum class Mode { Single, Register, Login, Provision, Stream };

// How the terminal answers one real-time request: a result, how late, or not at all.
struct Answer {
  int result = 0;
  int delayMs = 0;
  bool none = false;
};

struct Options {
  Mode mode = Mode::Single;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string phone = "013912345678";
  std::uint64_t phoneBase = 13900000000ull;
  std::uint8_t channelByte = 0x01;  // stream mode: what the streams send as their channel byte
  std::string code;       // one terminal: empty registers first
  std::string provision;  // the file of records
  int beats = -1;
  long reports = -1;  // -1: report for --seconds
  double seconds = -1;
  double warmup = 0;
  std::vector<std::uint32_t> alarms{0};
  std::vector<std::uint32_t> statuses;
  int intervalMs = 0;
  int timeoutMs = 5000;
  int connectTimeoutMs = 30000;
  int holdMs = 0;
  long conns = -1;
  long total = -1;
  int threads = 1;
  int connectWindow = 256;
  int sources = 8;
  long minFds = 0;
  std::vector<std::uint8_t> maker{'7', '0', '1', '1', '1'};
  int serveMs = 0;
  std::vector<Answer> answers{Answer{}};
  std::string video;
  std::string audio;
  std::string picture;
  Bytes pictureBytes;
  int toneSeconds = 2;
  devsim::MediaOptions media;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "devsim: %s\n", why.c_str());
  std::exit(2);
}

bool ParseWord(std::string_view text, std::uint64_t limit, std::uint64_t* out) {
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  const std::string s(text);
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || v > limit) return false;
  *out = v;
  return true;
}

std::vector<std::uint32_t> ParseWords(std::string_view list, const char* name) {
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    std::uint64_t v = 0;
    if (!ParseWord(list.substr(at, comma == std::string_view::npos ? comma : comma - at), 0xFFFFFFFFull, &v))
      Usage(std::string("bad ") + name + " list");
    out.push_back(static_cast<std::uint32_t>(v));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

std::vector<Answer> ParseAnswers(std::string_view list) {
  std::vector<Answer> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = list.find(',', at);
    const std::string_view item = list.substr(at, comma == std::string_view::npos ? comma : comma - at);
    Answer a;
    const std::size_t late = item.find('@');
    std::uint64_t v = 0;
    if (item == "none") {
      a.none = true;
    } else if (!ParseWord(item.substr(0, late), 255, &v)) {
      Usage("bad answers list");
    } else {
      a.result = static_cast<int>(v);
      if (late != std::string_view::npos) {
        if (!ParseWord(item.substr(late + 1), 600000, &v)) Usage("bad answers list");
        a.delayMs = static_cast<int>(v);
      }
    }
    out.push_back(a);
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

std::vector<std::uint8_t> ParseMaker(std::string_view hex) {
  if (hex.size() != 10 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    Usage("--maker takes 10 hexadecimal digits");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  int first = 1;
  if (argc > 1 && argv[1][0] != '-') {
    const std::string_view mode = argv[1];
    if (mode == "register") o.mode = Mode::Register;
    else if (mode == "login") o.mode = Mode::Login;
    else if (mode == "provision") o.mode = Mode::Provision;
    else if (mode == "stream") o.mode = Mode::Stream;
    else Usage("unknown mode " + std::string(mode));
    first = 2;
  }
  for (int i = first; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Usage("missing value after " + key);
    const char* value = argv[++i];
    auto number = [&](std::uint64_t limit = 0x7FFFFFFF) {
      std::uint64_t n = 0;
      if (!ParseWord(value, limit, &n)) Usage("bad value for " + key);
      return n;
    };
    if (key == "--host") o.host = value;
    else if (key == "--port") o.port = static_cast<int>(number());
    else if (key == "--phone") o.phone = value;
    else if (key == "--phone-base") o.phoneBase = number(999999999999ull);
    else if (key == "--code") o.code = value;
    else if (key == "--provision") o.provision = value;
    else if (key == "--beats") o.beats = static_cast<int>(number());
    else if (key == "--reports") o.reports = static_cast<long>(number());
    else if (key == "--seconds") o.seconds = static_cast<double>(number());
    else if (key == "--warmup") o.warmup = static_cast<double>(number());
    else if (key == "--alarm") o.alarms = ParseWords(value, "alarm");
    else if (key == "--status") o.statuses = ParseWords(value, "status");
    else if (key == "--interval") o.intervalMs = static_cast<int>(number());
    else if (key == "--timeout") o.timeoutMs = static_cast<int>(number());
    else if (key == "--connect-timeout") o.connectTimeoutMs = static_cast<int>(number());
    else if (key == "--hold") o.holdMs = static_cast<int>(number());
    else if (key == "--conns") o.conns = static_cast<long>(number());
    else if (key == "--total") o.total = static_cast<long>(number());
    else if (key == "--threads") o.threads = static_cast<int>(number());
    else if (key == "--connect-window") o.connectWindow = static_cast<int>(number());
    else if (key == "--sources") o.sources = static_cast<int>(number());
    else if (key == "--min-fds") o.minFds = static_cast<long>(number());
    else if (key == "--maker") o.maker = ParseMaker(value);
    else if (key == "--serve") o.serveMs = static_cast<int>(number());
    else if (key == "--answers") o.answers = ParseAnswers(value);
    else if (key == "--video") o.video = value;
    else if (key == "--audio") o.audio = value;
    else if (key == "--tone-seconds") o.toneSeconds = static_cast<int>(number(3600));
    else if (key == "--layout") o.media.layout = static_cast<int>(number(1));
    else if (key == "--group" && (std::string_view(value) == "frame" || std::string_view(value) == "nal"))
      o.media.perNal = std::string_view(value) == "nal";
    else if (key == "--fps") o.media.fps = static_cast<int>(number(1000));
    else if (key == "--pace" && (std::string_view(value) == "real" || std::string_view(value) == "flat"))
      o.media.realtime = std::string_view(value) == "real";
    else if (key == "--loops") o.media.loops = static_cast<int>(number());
    else if (key == "--write-bytes") o.media.writeBytes = static_cast<int>(number());
    else if (key == "--seed") {
      o.media.seed = number(~0ull);
      o.media.randomWrites = true;
    } else if (key == "--fault") {
      if (!devsim::ParseFault(value, &o.media.fault)) Usage("unknown fault " + std::string(value));
    } else if (key == "--fault-after") o.media.faultAfter = static_cast<int>(number());
    else if (key == "--heard") o.media.heardFile = value;
    else if (key == "--picture") o.picture = value;
    else if (key == "--channel-byte") o.channelByte = static_cast<std::uint8_t>(number(0xFF));
    else Usage("unknown option " + key);
  }
  if (o.mode == Mode::Single) {
    if (o.phone.empty() || o.phone.size() > 12 || o.phone.find_first_not_of("0123456789") != std::string::npos)
      Usage("--phone takes up to 12 digits");
    o.conns = o.total = 1;
    o.threads = 1;
    if (o.beats < 0) o.beats = 1;
    if (o.reports < 0) o.reports = 1;
    if (o.statuses.empty()) o.statuses = {0};
  } else {
    if (o.conns < 0) o.conns = 1000;
    if (o.total < 0) o.total = o.conns;
    if (o.beats < 0) o.beats = 0;
    if (o.seconds < 0) o.seconds = 10;
    if (o.statuses.empty()) o.statuses = {0x3};
    if (o.phoneBase + static_cast<std::uint64_t>(o.total) > 1000000000000ull) Usage("phone numbers past 12 digits");
    if (o.mode == Mode::Login && o.provision.empty()) Usage("--provision is needed");
    if (o.mode == Mode::Stream && o.video.empty() && o.audio.empty()) Usage("stream needs --video or --audio");
  }
  if (o.mode == Mode::Provision) return o;
  if (o.media.fps < 1) Usage("--fps must be above 0");
  if (o.port <= 0 || o.port > 65535) Usage("--port is needed");
  in_addr a{};
  if (::inet_pton(AF_INET, o.host.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    Usage("--host must be a loopback address");
  if (o.conns < 1 || o.total < o.conns || o.threads < 1 || o.threads > o.conns || o.sources < 1 || o.sources > 8 ||
      o.connectWindow < 1 || o.timeoutMs < 1)
    Usage("bad counts");
  // Reporting for a time waits until every terminal is in: slots cannot take further terminals then.
  if (o.reports < 0 && o.total != o.conns) Usage("--total beyond --conns needs --reports");
  return o;
}

std::string PhoneOf(const Options& o, long index) {
  const std::string digits =
      o.mode == Mode::Single ? o.phone : std::to_string(o.phoneBase + static_cast<std::uint64_t>(index));
  return std::string(12 - digits.size(), '0') + digits;  // BCD[6], left-padded
}

// ---- The provisioning file: 808config.ini's form, a [CONFIG] key per terminal ----

std::string LocalTimeText(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[80];
  std::snprintf(text, sizeof text, "%4d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

// A code of the terminal's own: 12 hexadecimal digits drawn from its number and the time of writing.
std::string CodeFor(const std::string& phone, std::uint64_t salt) {
  std::uint64_t x = std::stoull(phone) * 0x9E3779B97F4A7C15ull ^ salt;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  char text[16];
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(x & 0xFFFFFFFFFFFFull));
  return text;
}

std::string Trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r") - b + 1));
}

// The lines of a regular file into `lines`; a missing file has none. Anything else (a FIFO, a folder)
// is refused at once: the open does not wait for a writer.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st{};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  for (ssize_t n = 0; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) ok = errno == EINTR;
    else text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

// Rewrites `path` with the terminals' records in its [CONFIG] section, each replacing any earlier
// one of the same key; every other line stays. Atomic, mode 0600: the records hold the codes.
int Provision(const Options& o) {
  std::vector<std::string> lines;
  if (!ReadLines(o.provision, &lines)) {
    std::fprintf(stderr, "devsim: cannot read %s: not a regular file or not readable\n", o.provision.c_str());
    return 1;
  }
  std::unordered_set<std::string> ours;
  for (long i = 0; i < o.total; ++i) ours.insert(PhoneOf(o, i));
  std::ostringstream out;
  bool inConfig = false;
  bool written = false;
  const std::time_t now = std::time(nullptr);
  auto records = [&] {
    for (long i = 0; i < o.total; ++i) {
      const std::string phone = PhoneOf(o, i);
      // What a registration writes: province, city, maker, model, terminal id, plate colour, plate,
      // response mode 1, the constant 1, the time, the code.
      out << phone << "=44,300,3730313131,DEVSIM,SIM0001,1,TEST01,1,1," << LocalTimeText(now) << ','
          << CodeFor(phone, static_cast<std::uint64_t>(now)) << "\n";
    }
    written = true;
  };
  for (const std::string& line : lines) {
    const std::string t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      if (inConfig && !written) records();
      std::string name = Trim(std::string_view(t).substr(1, t.find(']') - 1));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      inConfig = name == "CONFIG";
      out << line << "\n";
      continue;
    }
    const std::size_t eq = t.find('=');
    if (inConfig && eq != std::string::npos && ours.count(Trim(std::string_view(t).substr(0, eq))) != 0) continue;
    out << line << "\n";
  }
  if (!written) {
    if (!inConfig) out << "[CONFIG]\n";
    records();
  }
  const std::string temporary = o.provision + ".devsim";
  {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text = out.str();
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temporary.c_str(), o.provision.c_str()) != 0) {
      std::fprintf(stderr, "devsim: cannot write %s: %s\n", o.provision.c_str(), std::strerror(errno));
      ::unlink(temporary.c_str());
      return 1;
    }
  }
  std::printf("provisioned=%ld file=%s\n", o.total, o.provision.c_str());
  return 0;
}

// Each terminal's code: field 11 of its record.
std::unordered_map<std::string, std::string> ReadCodes(const std::string& path) {
  std::unordered_map<std::string, std::string> codes;
  std::vector<std::string> lines;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !ReadLines(path, &lines)) Usage("cannot read " + path);
  bool inConfig = false;
  for (const std::string& line : lines) {
    const std::string t = Trim(line);
    if (!t.empty() && t.front() == '[') {
      std::string name = Trim(std::string_view(t).substr(1, t.find(']') - 1));
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      inConfig = name == "CONFIG";
      continue;
    }
    const std::size_t eq = t.find('=');
    if (!inConfig || eq == std::string::npos) continue;
    const std::string key = Trim(std::string_view(t).substr(0, eq));
    std::vector<std::string> fields;
    std::stringstream value(Trim(std::string_view(t).substr(eq + 1)));
    for (std::string f; std::getline(value, f, ',');) fields.push_back(f);
    if (fields.size() >= 11 && codes.count(key) == 0) codes.emplace(key, fields[10]);
  }
  return codes;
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

// With `total`, packet `index` of a multi-packet message: both follow the serial, and the length
// counts the body alone.
Bytes BuildFrame(std::uint16_t id, const std::string& phone, std::uint16_t serial, const Bytes& body,
                 unsigned total = 0, unsigned index = 0) {
  Bytes plain;
  Put16(&plain, id);
  Put16(&plain, (body.size() & 0x3FF) | (total > 0 ? 0x2000u : 0u));
  for (std::size_t i = 0; i < 12; i += 2)
    plain.push_back(static_cast<std::uint8_t>((phone[i] - '0') << 4 | (phone[i + 1] - '0')));
  Put16(&plain, serial);
  if (total > 0) {
    Put16(&plain, total);
    Put16(&plain, index);
  }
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
  std::uint16_t serial = 0;
  std::string phone;
  Bytes body;
};

// The frame between two flags (both included), unescaped and checked; empty `why` when it is sound.
Message Decode(const std::uint8_t* raw, std::size_t size, std::string* why) {
  Message m;
  Bytes plain;
  for (std::size_t i = 1; i + 1 < size; ++i) {
    if (raw[i] == 0x7D) {
      if (i + 2 >= size || (raw[i + 1] != 0x01 && raw[i + 1] != 0x02)) {
        *why = "a bad escape in a reply";
        return m;
      }
      plain.push_back(raw[i + 1] == 0x02 ? 0x7E : 0x7D);
      ++i;
    } else {
      plain.push_back(raw[i]);
    }
  }
  if (plain.size() < 13) {
    *why = "a reply shorter than its header";
    return m;
  }
  std::uint8_t check = 0;
  for (std::size_t i = 0; i + 1 < plain.size(); ++i) check ^= plain[i];
  if (check != plain.back()) {
    *why = "a reply with a wrong check code";
    return m;
  }
  m.id = static_cast<std::uint16_t>(plain[0] << 8 | plain[1]);
  m.serial = static_cast<std::uint16_t>(plain[10] << 8 | plain[11]);
  const unsigned attributes = static_cast<unsigned>(plain[2] << 8 | plain[3]);
  const std::size_t head = (attributes & 0x2000) != 0 ? 16 : 12;
  if (plain.size() != head + (attributes & 0x3FF) + 1) {
    *why = "a reply whose length field is wrong";
    return m;
  }
  for (std::size_t i = 4; i < 10; ++i) {
    m.phone += static_cast<char>('0' + (plain[i] >> 4));
    m.phone += static_cast<char>('0' + (plain[i] & 0x0F));
  }
  m.body.assign(plain.begin() + static_cast<std::ptrdiff_t>(head), plain.end() - 1);
  return m;
}

std::string Hex(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v);
  return text;
}

// ---- The fleet ----

struct Stats {
  std::uint64_t connects = 0;
  std::uint64_t registrations = 0;
  std::uint64_t logins = 0;
  std::uint64_t beats = 0;
  std::uint64_t reports = 0;
  std::uint64_t lost = 0;
  std::uint64_t wrong = 0;
  std::uint64_t refused = 0;
  std::uint64_t closed = 0;
  std::uint64_t failedConnects = 0;
  std::uint64_t mediaConns = 0;
  std::uint64_t mediaBytes = 0;
  std::uint64_t mediaPackets = 0;
  std::int64_t firstConnectNs = INT64_MAX;
  std::int64_t lastLoginNs = 0;
  std::int64_t firstReportNs = INT64_MAX;
  std::int64_t lastReportNs = 0;
  Histogram reportRtt;
  Histogram loginRtt;
  std::string firstError;
};

// What the fleet's threads share: the start of the reporting time, which waits for every terminal
// to log in, and the first failure, which ends every thread.
struct Shared {
  explicit Shared(long terminals) : terminals(terminals) {}
  const long terminals;
  std::atomic<long> loggedIn{0};
  std::atomic<std::int64_t> windowStartNs{0};
  std::atomic<bool> failed{false};
};

enum class Step {
  Unused, Connecting, Registering, Authenticating, Beating, Waiting, Reporting, Idle, Holding, Serving
};

// An answer to the platform's command, due at a time.
struct DueAnswer {
  std::int64_t atNs;
  std::uint16_t serial;
  std::uint16_t id;
  std::uint8_t result;
};

// A media connection and what its epoll entry waits for.
struct MediaSlot {
  std::unique_ptr<devsim::MediaStream> stream;
  int port = 0;
  std::uint32_t watched = 0;
  bool reported = false;
};

struct Terminal {
  int fd = -1;
  long index = 0;
  std::string phone;
  std::string code;
  Step step = Step::Unused;
  bool inWindow = false;  // connected or connecting, not yet answered
  std::uint16_t serial = 0;
  std::uint16_t askedId = 0;  // the message whose reply is awaited
  std::uint16_t askedSerial = 0;
  std::int64_t sentNs = 0;
  std::int64_t deadlineNs = 0;  // Connecting and awaiting: failure after it; Idle and Holding: the next step
  int beats = 0;
  long reports = 0;
  std::time_t reportTime = 0;
  Bytes in;
  Bytes out;
  std::size_t commands = 0;  // real-time requests taken while serving
  std::vector<DueAnswer> answers;
  std::vector<std::unique_ptr<MediaSlot>> media;
};

class Fleet {
 public:
  Fleet(const Options& o, Shared& shared, const std::unordered_map<std::string, std::string>& codes, int index,
        long conns)
      : o_(o), shared_(shared), codes_(codes), next_(index) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    terminals_.resize(static_cast<std::size_t>(conns));
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<std::uint16_t>(o.port));
    ::inet_pton(AF_INET, o.host.c_str(), &server_.sin_addr);
  }
  ~Fleet() {
    for (auto& t : terminals_)
      if (t.fd >= 0) ::close(t.fd);
    if (ep_ >= 0) ::close(ep_);
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const Stats& stats() const { return stats_; }

  void Run() {
    for (auto& t : terminals_) StartNext(t);
    epoll_event events[256];
    std::int64_t lastScan = NowNs();
    while (!Finished() && !shared_.failed.load(std::memory_order_relaxed)) {
      ended_.clear();
      const int n = ::epoll_wait(ep_, events, 256, 10);
      for (int i = 0; i < n; ++i) {
        // Media slots are told from terminals by the low bit of their address.
        const std::uint64_t tag = events[i].data.u64;
        if (tag & 1) OnMediaEvent(*reinterpret_cast<MediaSlot*>(tag & ~std::uint64_t{1}), events[i].events);
        else OnEvent(*static_cast<Terminal*>(events[i].data.ptr), events[i].events);
      }
      const std::int64_t now = NowNs();
      if (now - lastScan >= 10'000'000 || n == 0) {
        lastScan = now;
        Scan(now);
      }
    }
  }

 private:
  bool Finished() const { return busy_ == 0 && next_ >= o_.total; }
  bool ForSeconds() const { return o_.reports < 0; }

  void Fail(std::uint64_t& counter, Terminal& t, const std::string& why) {
    ++counter;
    if (stats_.firstError.empty()) stats_.firstError = "terminal " + t.phone + ": " + why;
    shared_.failed.store(true);
    Close(t);
  }

  static const char* Awaiting(const Terminal& t) {
    switch (t.step) {
      case Step::Registering: return "the registration reply";
      case Step::Authenticating: return "authentication";
      case Step::Beating: return "heartbeat";
      case Step::Reporting: return "position report";
      case Step::Waiting: return "the other terminals to log in";
      case Step::Idle: return "the next report";
      case Step::Holding: return "the end of the hold";
      case Step::Serving: return "the platform's commands";
      default: return "nothing";
    }
  }

  void Watch(Terminal& t, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &t;
    ::epoll_ctl(ep_, op, t.fd, &ev);
  }

  void Close(Terminal& t) {
    // Events of this pass may still name the slots: they go when the pass is over.
    for (auto& slot : t.media) {
      EndMedia(*slot, devsim::MediaStream::End::Terminal);
      ended_.push_back(std::move(slot));
    }
    t.media.clear();
    if (t.fd >= 0) ::close(t.fd);  // also leaves the epoll set
    if (t.inWindow) --connecting_;
    if (t.step != Step::Unused) --busy_;
    t.inWindow = false;
    t.fd = -1;
    t.step = Step::Unused;
    t.in.clear();
    t.out.clear();
  }

  // The slot takes this thread's next terminal, if any: terminals index_, index_ + threads, ...
  void StartNext(Terminal& t) {
    if (connecting_ >= o_.connectWindow) {
      queued_.push_back(&t);
      return;
    }
    if (next_ >= o_.total) return;
    t = Terminal{};
    t.index = next_;
    next_ += o_.threads;
    t.phone = PhoneOf(o_, t.index);
    if (o_.mode == Mode::Single) {
      t.code = o_.code;
    } else if (o_.mode == Mode::Login) {
      const auto found = codes_.find(t.phone);
      if (found == codes_.end()) {
        Fail(stats_.failedConnects, t, "no record in " + o_.provision);
        return;
      }
      t.code = found->second;
    }
    t.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (t.fd < 0) {
      Fail(stats_.failedConnects, t, std::string("socket: ") + std::strerror(errno));
      return;
    }
    t.step = Step::Connecting;
    t.inWindow = true;
    ++busy_;
    ++connecting_;
    const int on = 1;
    ::setsockopt(t.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(t.index % o_.sources));
    if (::bind(t.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(t.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS)) {
      Fail(stats_.failedConnects, t, "cannot connect to " + o_.host + ":" + std::to_string(o_.port) + ": " +
                                         std::strerror(errno));
      return;
    }
    const std::int64_t now = NowNs();
    t.deadlineNs = now + static_cast<std::int64_t>(o_.connectTimeoutMs) * 1000000;
    stats_.firstConnectNs = std::min(stats_.firstConnectNs, now);
    Watch(t, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void NextQueued() {
    while (!queued_.empty() && connecting_ < o_.connectWindow) {
      Terminal* t = queued_.back();
      queued_.pop_back();
      StartNext(*t);
    }
  }

  void OnEvent(Terminal& t, std::uint32_t events) {
    if (t.step == Step::Unused) return;
    if (t.step == Step::Connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Fail(stats_.failedConnects, t, "cannot connect to " + o_.host + ":" + std::to_string(o_.port) + ": " +
                                           std::strerror(err));
        return;
      }
      ++stats_.connects;
      Watch(t, EPOLLIN, EPOLL_CTL_MOD);
      if (t.code.empty() && o_.mode != Mode::Login) {
        Register(t);
      } else {
        Ask(t, Step::Authenticating, kAuthenticate, Bytes(t.code.begin(), t.code.end()));
      }
      return;
    }
    const int fd = t.fd;
    if (events & EPOLLIN) Read(t);
    if (t.fd != fd || t.step == Step::Unused) return;
    if ((events & EPOLLOUT) && !t.out.empty()) Flush(t);
    if (t.fd == fd && t.step == Step::Serving && (events & (EPOLLERR | EPOLLHUP))) return EndServing(t);
    if (t.fd == fd && t.step != Step::Unused && (events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN))
      Fail(stats_.closed, t, std::string("the platform closed the connection; waiting for ") + Awaiting(t));
  }

  void Send(Terminal& t, const Bytes& frame) {
    if (!t.out.empty()) {
      t.out.insert(t.out.end(), frame.begin(), frame.end());
      return;
    }
    const ssize_t n = ::send(t.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      Fail(stats_.closed, t, "the platform closed the connection while the terminal sent");
      return;
    }
    t.out.assign(frame.begin() + (n > 0 ? n : 0), frame.end());
    Watch(t, EPOLLIN | EPOLLOUT, EPOLL_CTL_MOD);
  }

  void Flush(Terminal& t) {
    const ssize_t n = ::send(t.fd, t.out.data(), t.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        Fail(stats_.closed, t, "the platform closed the connection while the terminal sent");
      return;
    }
    t.out.erase(t.out.begin(), t.out.begin() + n);
    if (t.out.empty()) Watch(t, EPOLLIN, EPOLL_CTL_MOD);
  }

  void Ask(Terminal& t, Step step, std::uint16_t id, const Bytes& body) {
    t.step = step;
    t.askedId = id;
    t.askedSerial = ++t.serial;
    t.sentNs = NowNs();
    t.deadlineNs = t.sentNs + static_cast<std::int64_t>(o_.timeoutMs) * 1000000;
    Send(t, BuildFrame(id, t.phone, t.askedSerial, body));
  }

  void Register(Terminal& t) {
    Bytes body;
    Put16(&body, 44);   // province
    Put16(&body, 300);  // city
    body.insert(body.end(), o_.maker.begin(), o_.maker.end());  // manufacturer
    const Bytes model{'D', 'E', 'V', 'S', 'I', 'M', 0, 0};
    body.insert(body.end(), model.begin(), model.end());
    for (char c : std::string("SIM0001")) body.push_back(static_cast<std::uint8_t>(c));  // terminal id
    body.push_back(1);  // plate colour
    for (char c : std::string("TEST01")) body.push_back(static_cast<std::uint8_t>(c));
    Ask(t, Step::Registering, kRegister, body);
  }

  Bytes Position(Terminal& t) {
    if (t.reports == 0) t.reportTime = std::time(nullptr);
    const auto n = static_cast<std::size_t>(t.reports);
    Bytes body;
    Put32(&body, o_.alarms[std::min(n, o_.alarms.size() - 1)]);
    Put32(&body, o_.statuses[std::min(n, o_.statuses.size() - 1)]);
    // A moving position: every report a little further north-east, each terminal on its own track.
    const auto step = static_cast<std::uint32_t>(t.reports % 100000);
    Put32(&body, 22543100u + static_cast<std::uint32_t>(t.index % 1000) * 100u + step * 3u);  // millionths
    Put32(&body, 114057900u + step * 3u);
    Put16(&body, 12);   // altitude, m
    Put16(&body, 600);  // speed, 0.1 km/h
    Put16(&body, 45);   // course
    std::tm local{};
    const std::time_t at = t.reportTime;
    ::localtime_r(&at, &local);
    for (int v : {local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec})
      body.push_back(Bcd(v));
    return body;
  }

  void SendReport(Terminal& t) { Ask(t, Step::Reporting, kPosition, Position(t)); }

  void Read(Terminal& t) {
    const int fd = t.fd;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(t.fd, chunk, sizeof chunk, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (t.step == Step::Serving) return EndServing(t);
        Fail(stats_.closed, t, std::string("the platform closed the connection; waiting for ") + Awaiting(t));
        return;
      }
      if (n < 0) return;
      t.in.insert(t.in.end(), chunk, chunk + n);
      // Frames between flags; bytes before a flag are skipped, and of two flags in a row the
      // second begins the frame.
      for (;;) {
        const auto start = std::find(t.in.begin(), t.in.end(), std::uint8_t{0x7E});
        t.in.erase(t.in.begin(), start);
        if (t.in.size() < 2) break;
        const auto end = std::find(t.in.begin() + 1, t.in.end(), std::uint8_t{0x7E});
        if (end == t.in.end()) {
          if (t.in.size() > kMaxPending) Fail(stats_.wrong, t, "a reply without an end");
          break;
        }
        if (end == t.in.begin() + 1) {
          t.in.erase(t.in.begin());
          continue;
        }
        const auto size = static_cast<std::size_t>(end - t.in.begin()) + 1;
        std::string why;
        const Message m = Decode(t.in.data(), size, &why);
        t.in.erase(t.in.begin(), t.in.begin() + static_cast<std::ptrdiff_t>(size));
        if (!why.empty()) {
          Fail(stats_.wrong, t, why);
          return;
        }
        OnReply(t, m);
        if (t.fd != fd || t.step == Step::Unused) return;
      }
    }
  }

  // A command of the platform while serving: printed, and a real-time request answered.
  void OnCommand(Terminal& t, const Message& m) {
    std::string hex;
    char two[4];
    for (std::uint8_t b : m.body) {
      std::snprintf(two, sizeof two, "%02X", b);
      hex += two;
    }
    // The platform's replies to the terminal's own uploads are not commands.
    if (m.id == kGeneralReply) return;
    std::printf("command id=%s serial=%u body=%s\n", Hex(m.id).c_str(), m.serial, hex.c_str());
    std::fflush(stdout);  // a test may wait for the line while the terminal serves on
    switch (m.id) {
      case kResourceQuery: return SendResourceList(t, m);
      case kCameraShot: return SendPicture(t, m);
      case kQueryAllParams:
      case kQueryParams: return SendParameters(t, m);
      case kVehicleControl: return SendVehicleState(t, m);
      default: break;
    }
    if (m.id != kRealTimeRequest && m.id != kRealTimeControl && m.id != kPlaybackRequest) return;
    const Answer& a = o_.answers[std::min(t.commands++, o_.answers.size() - 1)];
    if (!a.none) {
      t.answers.push_back({NowNs() + static_cast<std::int64_t>(a.delayMs) * 1000000, m.serial, m.id,
                           static_cast<std::uint8_t>(a.result)});
      SendDueAnswers(t, NowNs());
      if (t.fd < 0) return;
    }
    if (o_.media.video == nullptr && o_.media.audio == nullptr) return;
    if (m.id == kRealTimeControl) CloseMedia(t, m.body);
    else OpenMedia(t, m.body);
  }

  // A multi-packet answer: `head` then `data`, in two packets cut in the middle of the data.
  void SendInTwo(Terminal& t, std::uint16_t id, const Bytes& head, const Bytes& data) {
    const std::size_t cut = data.size() / 2;
    Bytes first = head;
    first.insert(first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(cut));
    Send(t, BuildFrame(id, t.phone, ++t.serial, first, 2, 1));
    if (t.fd < 0) return;
    Send(t, BuildFrame(id, t.phone, ++t.serial, Bytes(data.begin() + static_cast<std::ptrdiff_t>(cut), data.end()), 2, 2));
  }

  // 0x9205: 0, channel (0: all), alarm mask (8), start and end (6 BCD each).
  void SendResourceList(Terminal& t, const Message& m) {
    if (m.body.size() < 22) return;
    Bytes records;
    for (int i = 0; i < 3; ++i) {
      const int channel = m.body[1] != 0 ? m.body[1] : i + 1;
      char name[32];
      std::snprintf(name, sizeof name, "CH0%d_%d.264", channel % 10, i);
      Put32(&records, static_cast<std::uint32_t>(i + 1));
      records.push_back(static_cast<std::uint8_t>(std::strlen(name)));
      records.insert(records.end(), name, name + std::strlen(name));
      records.insert(records.end(), m.body.begin() + 10, m.body.begin() + 22);  // the query's times
      records.insert(records.end(), 8, 0);                                      // alarms
      Put32(&records, 1000u * static_cast<std::uint32_t>(i + 1));                // size
    }
    Bytes head;
    Put16(&head, m.serial);
    Put32(&head, 3);
    SendInTwo(t, kResourceList, head, records);
  }

  // 0x8801: channel, shot count, interval, save flag, resolution, quality, ...
  void SendPicture(Terminal& t, const Message& m) {
    if (m.body.empty()) return;
    constexpr std::uint32_t kMediaId = 1;
    Bytes answer;
    Put16(&answer, m.serial);
    answer.push_back(0);
    Put16(&answer, 1);
    Put32(&answer, kMediaId);
    Send(t, BuildFrame(kShotAnswer, t.phone, ++t.serial, answer));
    const Bytes& picture = o_.pictureBytes;
    const unsigned total = static_cast<unsigned>((picture.size() + kPicturePacket - 1) / kPicturePacket);
    for (unsigned index = 1; index <= total && t.fd >= 0; ++index) {
      Bytes body;
      if (index == 1) {
        Put32(&body, kMediaId);
        body.push_back(0);  // image
        body.push_back(0);  // JPEG
        body.push_back(0);  // taken at the platform's command
        body.push_back(m.body[0]);
        const Bytes location = Position(t);
        body.insert(body.end(), location.begin(), location.end());
      }
      const std::size_t from = (index - 1) * kPicturePacket;
      const std::size_t to = std::min(picture.size(), from + kPicturePacket);
      body.insert(body.end(), picture.begin() + static_cast<std::ptrdiff_t>(from),
                  picture.begin() + static_cast<std::ptrdiff_t>(to));
      Send(t, BuildFrame(kMediaData, t.phone, ++t.serial, body, total, index));
    }
  }

  // 0x8104: every parameter; 0x8106: count, then the ids asked for.
  void SendParameters(Terminal& t, const Message& m) {
    struct Parameter {
      std::uint32_t id;
      Bytes value;
    };
    static const Parameter kParameters[] = {
        {0x0001, {0, 0, 0, 30}},                                  // heartbeat interval, s
        {0x0013, {'1', '2', '7', '.', '0', '.', '0', '.', '1'}},  // main server
        {0x0018, {0, 0, 0x19, 0xD0}},                             // its TCP port
        {0x0029, {0, 0, 0, 30}},                                  // report interval, s
        {0x0055, {0, 0, 0, 120}},                                 // top speed, km/h
    };
    std::vector<const Parameter*> chosen;
    if (m.id == kQueryAllParams) {
      for (const Parameter& p : kParameters) chosen.push_back(&p);
    } else {
      const std::size_t count = m.body.empty() ? 0 : m.body[0];
      for (std::size_t i = 0; i < count && 1 + 4 * i + 4 <= m.body.size(); ++i) {
        const std::uint8_t* at = m.body.data() + 1 + 4 * i;
        const std::uint32_t id = static_cast<std::uint32_t>(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
        for (const Parameter& p : kParameters)
          if (p.id == id) chosen.push_back(&p);
      }
    }
    Bytes list{static_cast<std::uint8_t>(chosen.size())};
    for (const Parameter* p : chosen) {
      Put32(&list, p->id);
      list.push_back(static_cast<std::uint8_t>(p->value.size()));
      list.insert(list.end(), p->value.begin(), p->value.end());
    }
    Bytes head;
    Put16(&head, m.serial);
    SendInTwo(t, kParamsAnswer, head, list);
  }

  // 0x8500: the control flag's bit 0 locks the doors; the answer is the position after it.
  void SendVehicleState(Terminal& t, const Message& m) {
    if (m.body.empty()) return;
    Bytes body;
    Put16(&body, m.serial);
    Bytes location = Position(t);
    constexpr std::uint8_t kDoorLocked = 1 << 4;  // status bit 12, in the status word's third byte
    location[6] = static_cast<std::uint8_t>((location[6] & ~kDoorLocked) | ((m.body[0] & 1) ? kDoorLocked : 0));
    body.insert(body.end(), location.begin(), location.end());
    Send(t, BuildFrame(kVehicleAnswer, t.phone, ++t.serial, body));
  }

  // 0x9101: address length, address, port, 00 01, channel byte, media type.
  void OpenMedia(Terminal& t, const Bytes& body) {
    const std::size_t n = body.empty() ? 0 : body[0];
    if (body.size() < n + 7) {
      std::printf("media refused: a request of %zu bytes\n", body.size());
      return;
    }
    const std::string address(body.begin() + 1, body.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    const int port = body[n + 1] << 8 | body[n + 2];
    in_addr a{};
    if (::inet_pton(AF_INET, address.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127 || port == 0) {
      std::printf("media refused: address %s:%d is not on loopback\n", address.c_str(), port);
      return;
    }
    auto slot = std::make_unique<MediaSlot>();
    slot->port = port;
    slot->stream = std::make_unique<devsim::MediaStream>(o_.media, t.phone, body[n + 5], NowNs());
    if (!slot->stream->Connect(ntohl(a.s_addr), static_cast<std::uint16_t>(port))) {
      std::printf("media refused: cannot connect to %s:%d: %s\n", address.c_str(), port, std::strerror(errno));
      return;
    }
    ++stats_.mediaConns;
    WatchMedia(*slot);
    t.media.push_back(std::move(slot));
  }

  // 0x9102: the logical channel whose connections close.
  void CloseMedia(Terminal& t, const Bytes& body) {
    if (body.empty()) return;
    for (auto& slot : t.media)
      if (slot->stream->logicalChannel() == body[0]) EndMedia(*slot, devsim::MediaStream::End::Done9102);
  }

  void WatchMedia(MediaSlot& slot) {
    const std::uint32_t events = slot.stream->Events();
    if (events == slot.watched) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = reinterpret_cast<std::uint64_t>(&slot) | 1;
    if (slot.watched == 0) ::epoll_ctl(ep_, EPOLL_CTL_ADD, slot.stream->fd(), &ev);
    else if (events != 0) ::epoll_ctl(ep_, EPOLL_CTL_MOD, slot.stream->fd(), &ev);
    slot.watched = events;
  }

  void OnMediaEvent(MediaSlot& slot, std::uint32_t events) {
    if (slot.stream->end() != devsim::MediaStream::End::Open) return;
    slot.stream->OnEvent(events, NowNs());
    AfterMedia(slot);
  }

  void AfterMedia(MediaSlot& slot) {
    if (slot.stream->end() == devsim::MediaStream::End::Open) WatchMedia(slot);
    else EndMedia(slot, slot.stream->end());
  }

  // Closes the stream (when still open) and reports it once.
  void EndMedia(MediaSlot& slot, devsim::MediaStream::End why) {
    slot.stream->Close(why);
    if (slot.reported) return;
    slot.reported = true;
    stats_.mediaBytes += slot.stream->bytesSent();
    stats_.mediaPackets += slot.stream->packets();
    std::printf("%s\n", slot.stream->Summary(slot.port).c_str());
    std::fflush(stdout);
  }

  void SendDueAnswers(Terminal& t, std::int64_t now) {
    for (auto it = t.answers.begin(); it != t.answers.end();) {
      if (it->atNs > now) {
        ++it;
        continue;
      }
      Bytes body;
      Put16(&body, it->serial);
      Put16(&body, it->id);
      body.push_back(it->result);
      it = t.answers.erase(it);
      Send(t, BuildFrame(kTerminalAnswer, t.phone, ++t.serial, body));
      if (t.fd < 0) return;
    }
  }

  void EndServing(Terminal& t) {
    std::fflush(stdout);
    Close(t);
    StartNext(t);
  }

  void OnReply(Terminal& t, const Message& m) {
    const std::int64_t now = NowNs();
    // A serving terminal takes commands also while it still waits for a reply of its own.
    if (t.step == Step::Serving || (o_.serveMs > 0 && m.id != kGeneralReply && m.id != kRegisterReply)) {
      if (m.phone != t.phone) return Fail(stats_.wrong, t, "a command for terminal " + m.phone);
      return OnCommand(t, m);
    }
    const char* what = Awaiting(t);
    if (t.step != Step::Registering && t.step != Step::Authenticating && t.step != Step::Beating &&
        t.step != Step::Reporting) {
      Fail(stats_.wrong, t, "a reply while nothing was asked (message " + Hex(m.id) + ")");
      return;
    }
    if (m.phone != t.phone) {
      Fail(stats_.wrong, t, "a reply for terminal " + m.phone);
      return;
    }
    if (t.inWindow) {
      t.inWindow = false;
      --connecting_;
      NextQueued();
    }
    if (t.step == Step::Registering) {
      if (m.id != kRegisterReply) return Fail(stats_.wrong, t, "registration answered by message " + Hex(m.id));
      if (m.body.size() < 3 || (m.body[0] << 8 | m.body[1]) != t.askedSerial)
        return Fail(stats_.wrong, t, "registration reply names another serial");
      if (m.body[2] != 0) return Fail(stats_.refused, t, "registration refused with result " + std::to_string(m.body[2]));
      if (m.body.size() == 3) return Fail(stats_.wrong, t, "registration reply without a code");
      ++stats_.registrations;
      t.code.assign(m.body.begin() + 3, m.body.end());
      Ask(t, Step::Authenticating, kAuthenticate, Bytes(t.code.begin(), t.code.end()));
      return;
    }
    if (m.id != kGeneralReply) return Fail(stats_.wrong, t, std::string(what) + " answered by message " + Hex(m.id));
    if (m.body.size() != 5)
      return Fail(stats_.wrong, t, std::string(what) + ": a general reply of " + std::to_string(m.body.size()) + " bytes");
    const unsigned repliedSerial = static_cast<unsigned>(m.body[0] << 8 | m.body[1]);
    const unsigned repliedId = static_cast<unsigned>(m.body[2] << 8 | m.body[3]);
    if (repliedSerial != t.askedSerial || repliedId != t.askedId)
      return Fail(stats_.wrong, t, std::string(what) + ": the reply names message " +
                                       Hex(static_cast<std::uint16_t>(repliedId)) + " serial " +
                                       std::to_string(repliedSerial));
    if (m.body[4] != 0) return Fail(stats_.refused, t, std::string(what) + " refused with result " + std::to_string(m.body[4]));

    const auto rttUs = static_cast<std::uint64_t>((now - t.sentNs) / 1000);
    switch (t.step) {
      case Step::Authenticating:
        ++stats_.logins;
        stats_.loginRtt.Add(rttUs);
        stats_.lastLoginNs = std::max(stats_.lastLoginNs, now);
        if (o_.beats > 0) return Ask(t, Step::Beating, kHeartbeat, {});
        return StartReports(t, now);
      case Step::Beating:
        ++stats_.beats;
        if (++t.beats < o_.beats) return Ask(t, Step::Beating, kHeartbeat, {});
        return StartReports(t, now);
      default:
        ++stats_.reports;
        ++t.reports;
        stats_.reportRtt.Add(rttUs);
        stats_.firstReportNs = std::min(stats_.firstReportNs, t.sentNs);
        stats_.lastReportNs = std::max(stats_.lastReportNs, now);
        ++t.reportTime;
        return NextReport(t, now);
    }
  }

  void StartReports(Terminal& t, std::int64_t now) {
    if (!ForSeconds()) return NextReport(t, now);
    t.step = Step::Waiting;
    if (shared_.loggedIn.fetch_add(1) + 1 == shared_.terminals) shared_.windowStartNs.store(now);
  }

  void NextReport(Terminal& t, std::int64_t now) {
    const bool done = ForSeconds() ? now >= WindowEndNs() : t.reports >= o_.reports;
    if (done) return Finish(t, now);
    const std::int64_t at = t.reports == 0 ? now : t.sentNs + static_cast<std::int64_t>(o_.intervalMs) * 1000000;
    if (at > now) {
      t.step = Step::Idle;
      t.deadlineNs = at;
      return;
    }
    SendReport(t);
  }

  std::int64_t WindowEndNs() const {
    return shared_.windowStartNs.load() + static_cast<std::int64_t>(o_.seconds * 1e9);
  }

  void Finish(Terminal& t, std::int64_t now) {
    if (o_.serveMs > 0) {
      if (t.step == Step::Serving) return EndServing(t);
      t.step = Step::Serving;
      t.deadlineNs = now + static_cast<std::int64_t>(o_.serveMs) * 1000000;
      return;
    }
    if (o_.holdMs > 0 && t.step != Step::Holding) {
      t.step = Step::Holding;
      t.deadlineNs = now + static_cast<std::int64_t>(o_.holdMs) * 1000000;
      return;
    }
    // Nothing may still be on its way.
    std::uint8_t probe;
    if (!t.in.empty() || ::recv(t.fd, &probe, 1, MSG_DONTWAIT) > 0) return Fail(stats_.wrong, t, "bytes nobody asked for");
    Close(t);
    StartNext(t);
  }

  void Scan(std::int64_t now) {
    const std::int64_t windowStart = shared_.windowStartNs.load();
    for (auto& t : terminals_) {
      for (auto& slot : t.media) {
        if (slot->stream->end() != devsim::MediaStream::End::Open) continue;
        slot->stream->Pump(now);
        AfterMedia(*slot);
      }
      switch (t.step) {
        case Step::Connecting:
          if (now > t.deadlineNs) {
            Fail(stats_.failedConnects, t, "connect timed out");
            NextQueued();
          }
          break;
        case Step::Registering:
        case Step::Authenticating:
        case Step::Beating:
        case Step::Reporting:
          if (now > t.deadlineNs) Fail(stats_.lost, t, std::string("no reply in time; waiting for ") + Awaiting(t));
          break;
        case Step::Waiting:
          if (windowStart != 0) NextReport(t, now);
          break;
        case Step::Idle:
          if (ForSeconds() && now >= WindowEndNs()) Finish(t, now);
          else if (now >= t.deadlineNs) SendReport(t);
          break;
        case Step::Holding:
          if (now >= t.deadlineNs) Finish(t, now);
          break;
        case Step::Serving:
          SendDueAnswers(t, now);
          if (t.step == Step::Serving && now >= t.deadlineNs) EndServing(t);
          break;
        case Step::Unused: break;
      }
    }
  }

  const Options& o_;
  Shared& shared_;
  const std::unordered_map<std::string, std::string>& codes_;
  int ep_ = -1;
  sockaddr_in server_{};
  std::vector<Terminal> terminals_;
  std::vector<Terminal*> queued_;
  std::vector<std::unique_ptr<MediaSlot>> ended_;  // media slots of closed terminals
  int connecting_ = 0;
  long busy_ = 0;  // slots not Unused
  long next_;  // the index of this thread's next terminal
  Stats stats_;
};

// Raises the descriptor limit to what the run needs; false, said on stderr, when it cannot.
bool EnoughDescriptors(const Options& o) {
  long limit = 0;
  const long needed = std::max<long>(o.minFds, o.conns + 64);
  if (loadclient::RaiseFdLimit(needed, limit)) return true;
  std::fprintf(stderr, "devsim: descriptor limit %ld is below the %ld this run needs\n", limit, needed);
  return false;
}

// ---- Straight media: streams without a terminal, for the benchmark's echo yardstick ----

// One thread's share of the streams on an epoll of its own; the counts of the measured window.
struct StreamCounts {
  std::uint64_t sent = 0;
  std::uint64_t read = 0;
  long ended = 0;     // before they had sent all they were asked to
  long finished = 0;  // after
};

StreamCounts RunStreams(const Options& o, long first, long count, sockaddr_in server, std::int64_t windowStart,
                        std::int64_t windowEnd) {
  StreamCounts counts;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<std::unique_ptr<devsim::MediaStream>> streams;
  std::vector<std::uint32_t> watched(static_cast<std::size_t>(count), 0);
  auto watch = [&](std::size_t i) {
    const std::uint32_t events = streams[i]->Events();
    if (events == watched[i] || events == 0) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    ::epoll_ctl(ep, watched[i] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, streams[i]->fd(), &ev);
    watched[i] = events;
  };
  for (long i = 0; i < count; ++i) {
    streams.push_back(std::make_unique<devsim::MediaStream>(o.media, PhoneOf(o, first + i), o.channelByte, NowNs()));
    if (!streams.back()->Connect(ntohl(server.sin_addr.s_addr), ntohs(server.sin_port))) {
      std::fprintf(stderr, "devsim: cannot connect: %s\n", std::strerror(errno));
      ++counts.ended;
      break;
    }
    watch(static_cast<std::size_t>(i));
  }
  auto totals = [&](std::uint64_t* sent, std::uint64_t* read) {
    *sent = *read = 0;
    for (const auto& s : streams) {
      *sent += s->bytesSent();
      *read += s->bytesRead();
    }
  };
  std::uint64_t sent0 = 0;
  std::uint64_t read0 = 0;
  bool inWindow = false;
  std::int64_t lastPump = NowNs();
  epoll_event events[256];
  // A stream that ends after sending all it was asked to is done, not lost.
  auto over = [&](std::size_t i) {
    if (streams[i]->end() == devsim::MediaStream::End::Open) return false;
    ++(streams[i]->complete() ? counts.finished : counts.ended);
    return true;
  };
  while (counts.ended == 0 && counts.finished < count) {
    const std::int64_t now = NowNs();
    if (!inWindow && now >= windowStart) {
      totals(&sent0, &read0);
      inWindow = true;
    }
    if (now >= windowEnd) break;
    const int n = ::epoll_wait(ep, events, 256, 10);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      streams[i]->OnEvent(events[k].events, NowNs());
      if (!over(i)) watch(i);
    }
    // Paced streams make their next items when due, with no socket event to wake them.
    if (const std::int64_t t = NowNs(); t - lastPump >= 10'000'000) {
      lastPump = t;
      for (std::size_t i = 0; i < streams.size() && counts.ended == 0; ++i) {
        if (streams[i]->end() != devsim::MediaStream::End::Open) continue;
        streams[i]->Pump(t);
        if (!over(i)) watch(i);
      }
    }
  }
  totals(&counts.sent, &counts.read);
  counts.sent -= sent0;
  counts.read -= read0;
  streams.clear();
  ::close(ep);
  return counts;
}

int RunStream(const Options& o) {
  if (!EnoughDescriptors(o)) return 2;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(o.port));
  ::inet_pton(AF_INET, o.host.c_str(), &server.sin_addr);
  const std::int64_t start = NowNs();
  const std::int64_t windowStart = start + static_cast<std::int64_t>(o.warmup * 1e9);
  const std::int64_t windowEnd = windowStart + static_cast<std::int64_t>(o.seconds * 1e9);
  std::vector<StreamCounts> counts(static_cast<std::size_t>(o.threads));
  std::vector<std::thread> threads;
  long first = 0;
  for (int i = 0; i < o.threads; ++i) {
    const long share = o.conns / o.threads + (i < o.conns % o.threads ? 1 : 0);
    threads.emplace_back([&, i, first, share] { counts[i] = RunStreams(o, first, share, server, windowStart, windowEnd); });
    first += share;
  }
  for (auto& t : threads) t.join();
  StreamCounts all;
  for (const StreamCounts& c : counts) {
    all.sent += c.sent;
    all.read += c.read;
    all.ended += c.ended;
  }
  std::printf("devsim mode=stream conns=%ld media_bytes=%llu echo_bytes=%llu media_bytes_per_s=%.0f "
              "echo_bytes_per_s=%.0f\n",
              o.conns, static_cast<unsigned long long>(all.sent), static_cast<unsigned long long>(all.read),
              static_cast<double>(all.sent) / o.seconds, static_cast<double>(all.read) / o.seconds);
  if (all.ended != 0) {
    std::fprintf(stderr, "devsim: %ld media connections ended early\n", all.ended);
    return 1;
  }
  return 0;
}

int RunFleet(const Options& o) {
  if (!EnoughDescriptors(o)) return 2;
  std::unordered_map<std::string, std::string> codes;
  if (o.mode == Mode::Login) codes = ReadCodes(o.provision);
  Shared shared(o.total);
  const std::int64_t start = NowNs();
  std::vector<std::unique_ptr<Fleet>> fleets;
  for (int i = 0; i < o.threads; ++i) {
    const long share = o.conns / o.threads + (i < o.conns % o.threads ? 1 : 0);
    fleets.push_back(std::make_unique<Fleet>(o, shared, codes, i, share));
  }
  std::vector<std::thread> threads;
  for (auto& f : fleets) threads.emplace_back([&f] { f->Run(); });
  for (auto& t : threads) t.join();
  const std::int64_t end = NowNs();

  Stats all;
  for (auto& f : fleets) {
    const Stats& s = f->stats();
    all.connects += s.connects;
    all.registrations += s.registrations;
    all.logins += s.logins;
    all.beats += s.beats;
    all.reports += s.reports;
    all.lost += s.lost;
    all.wrong += s.wrong;
    all.refused += s.refused;
    all.closed += s.closed;
    all.failedConnects += s.failedConnects;
    all.mediaConns += s.mediaConns;
    all.mediaBytes += s.mediaBytes;
    all.mediaPackets += s.mediaPackets;
    all.firstConnectNs = std::min(all.firstConnectNs, s.firstConnectNs);
    all.lastLoginNs = std::max(all.lastLoginNs, s.lastLoginNs);
    all.firstReportNs = std::min(all.firstReportNs, s.firstReportNs);
    all.lastReportNs = std::max(all.lastReportNs, s.lastReportNs);
    all.reportRtt.Merge(s.reportRtt);
    all.loginRtt.Merge(s.loginRtt);
    if (all.firstError.empty()) all.firstError = s.firstError;
  }
  bool ok = all.firstError.empty() && all.logins == static_cast<std::uint64_t>(o.total);
  if (all.firstError.empty() && !ok) all.firstError = "only " + std::to_string(all.logins) + " logins";

  if (o.mode == Mode::Single) {
    if (!ok) {
      std::fprintf(stderr, "devsim: %s\n", all.firstError.c_str());
      return 1;
    }
    std::printf("registered=%d authenticated=1 beats=%d reports=%ld\n", o.code.empty() ? 1 : 0, o.beats, o.reports);
    return 0;
  }
  auto perSecond = [](std::uint64_t n, std::int64_t fromNs, std::int64_t toNs) {
    return toNs > fromNs ? static_cast<double>(n) * 1e9 / static_cast<double>(toNs - fromNs) : 0.0;
  };
  const double reportsPerS = o.reports < 0 ? static_cast<double>(all.reports) / o.seconds
                                               : perSecond(all.reports, all.firstReportNs, all.lastReportNs);
  const Histogram& rtt = all.reports > 0 ? all.reportRtt : all.loginRtt;
  std::printf(
      "devsim mode=%s conns=%ld total=%ld connects=%llu registrations=%llu logins=%llu logins_per_s=%.0f "
      "reports=%llu reports_per_s=%.0f p50_us=%llu p99_us=%llu max_us=%llu lost=%llu wrong=%llu refused=%llu "
      "closed=%llu failed_connects=%llu elapsed_s=%.3f media_conns=%llu media_bytes=%llu media_packets=%llu\n",
      o.mode == Mode::Register ? "register" : "login", o.conns, o.total,
      static_cast<unsigned long long>(all.connects), static_cast<unsigned long long>(all.registrations),
      static_cast<unsigned long long>(all.logins), perSecond(all.logins, all.firstConnectNs, all.lastLoginNs),
      static_cast<unsigned long long>(all.reports), reportsPerS, static_cast<unsigned long long>(rtt.Percentile(50)),
      static_cast<unsigned long long>(rtt.Percentile(99)), static_cast<unsigned long long>(rtt.Max()),
      static_cast<unsigned long long>(all.lost), static_cast<unsigned long long>(all.wrong),
      static_cast<unsigned long long>(all.refused), static_cast<unsigned long long>(all.closed),
      static_cast<unsigned long long>(all.failedConnects), static_cast<double>(end - start) / 1e9,
      static_cast<unsigned long long>(all.mediaConns), static_cast<unsigned long long>(all.mediaBytes),
      static_cast<unsigned long long>(all.mediaPackets));
  if (!ok) {
    std::fprintf(stderr, "devsim: %s\n", all.firstError.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (o.mode == Mode::Provision) return Provision(o);
  // The sources are read once and shared by every terminal's streams.
  std::vector<devsim::VideoFrame> video;
  devsim::Bytes audio;
  std::string why;
  if (!o.video.empty()) {
    if (!devsim::LoadH264(o.video, &video, &why)) Usage(why);
    o.media.video = &video;
  }
  if (!o.audio.empty()) {
    if (!devsim::LoadAudio(o.audio, o.toneSeconds, &audio, &why)) Usage(why);
    o.media.audio = &audio;
  }
  if (!o.picture.empty()) {
    std::FILE* f = std::fopen(o.picture.c_str(), "rb");
    if (f == nullptr) Usage("cannot read " + o.picture);
    std::uint8_t chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
      o.pictureBytes.insert(o.pictureBytes.end(), chunk, chunk + n);
    std::fclose(f);
    if (o.pictureBytes.empty()) Usage(o.picture + " is empty");
  } else {
    // A made-up JPEG: start and end markers around bytes that hold neither.
    o.pictureBytes = {0xFF, 0xD8, 0xFF, 0xE0};
    for (int i = 0; o.pictureBytes.size() < 2998; ++i) o.pictureBytes.push_back(static_cast<std::uint8_t>(i % 250));
    o.pictureBytes.push_back(0xFF);
    o.pictureBytes.push_back(0xD9);
  }
  return o.mode == Mode::Stream ? RunStream(o) : RunFleet(o);
}
