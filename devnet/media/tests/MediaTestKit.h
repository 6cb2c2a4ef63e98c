// What the media tests share, and every vendor parser's tests reuse:
// - RecordingOwner and ExpectSameInAnyPieces: a parser fed whole, one byte at a time and in seeded
//   random pieces must give the same records;
// - TestParser: a recording parser with a small framing of its own that drives the base's helpers;
// - TestSession, TestHost and the test recognition row ("TSTM"), for sessions and the media server
//   over real connections.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "compat/Sync.h"
#include "media/MediaConnect.h"
#include "media/MediaParseBase.h"
#include "media/MediaServ.h"
#include "media/MediaSession.h"
#include "service/ByteReader.h"

class CDevMgr;

namespace mediatest {

// ---- Records ----

struct Record {
  int type;
  std::string data;
  DWORD timeLow;
  DWORD timeHigh;
  int extra;
  bool operator==(const Record&) const = default;
};

inline void PrintTo(const Record& r, std::ostream* os) {
  *os << "{type " << r.type << ", " << r.data.size() << " bytes, time " << r.timeHigh << ":" << r.timeLow
      << ", extra " << r.extra << "}";
}

inline std::string Bytes(const void* data, std::size_t n) { return std::string(static_cast<const char*>(data), n); }

inline std::string Hex(const void* data, int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < length; ++i) {
    const auto b = static_cast<const std::uint8_t*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A parser's connection in parser tests: it records what the parser delivers and sends.
class RecordingOwner : public CMediaParseOwner {
 public:
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override {
    records.push_back({type, data != nullptr && length > 0 ? Bytes(data, static_cast<std::size_t>(length)) : "",
                       timeLow, timeHigh, extra});
  }
  int SendIOBuffer(NetIOBuffer* buffer) override {
    sent.push_back(Bytes(buffer->data, buffer->length));
    TARNEL_FreeNetIOBuffer(buffer);
    return 1;
  }
  void NotifyFinished() override { ++finished; }
  void OnParseFault() override { ++faults; }

  std::vector<Record> records;
  std::vector<std::string> sent;
  int finished = 0;
  int faults = 0;
};

using ParserMaker = std::function<std::unique_ptr<CMediaParseBase>(CMediaParseOwner* owner)>;

// What a fresh parser gave for `bytes` delivered in pieces of the given sizes (the last piece takes
// the rest). The tick count stands still at `tick` meanwhile.
struct Delivery {
  std::vector<Record> records;
  std::vector<std::string> sent;
  int faults = 0;
  std::size_t pending = 0;
  int finished = 0;
};

inline Delivery Feed(const ParserMaker& make, std::string_view bytes, const std::vector<std::size_t>& pieces,
                     std::uint32_t tick = 5000) {
  compat::ManualTick clock(tick);
  clock.Install();
  RecordingOwner owner;
  std::unique_ptr<CMediaParseBase> parser = make(&owner);
  std::size_t at = 0;
  for (std::size_t i = 0; at < bytes.size(); ++i) {
    const std::size_t n = i < pieces.size() ? std::min(pieces[i], bytes.size() - at) : bytes.size() - at;
    parser->InputData(reinterpret_cast<const BYTE*>(bytes.data() + at), static_cast<int>(n));
    at += n;
  }
  return {owner.records, owner.sent, owner.faults, parser->PendingBytes(), owner.finished};
}

// A maker of a vendor parser that reads a registration of its own, set up by `setup`, and has been
// started. The registrations live as long as the test thread.
template <typename Registration, typename Parser>
ParserMaker RegisteredMaker(std::function<void(Registration&)> setup) {
  return [setup](CMediaParseOwner* owner) -> std::unique_ptr<CMediaParseBase> {
    static thread_local std::vector<std::unique_ptr<Registration>> kept;
    kept.push_back(std::make_unique<Registration>(nullptr));
    setup(*kept.back());
    auto parser = std::make_unique<Parser>(owner, kept.back().get());
    parser->StartParse();
    return parser;
  };
}

// One library row whose pair is made for the registry that `*registry` names when the device comes.
template <const MediaSniffRow& Row, MediaPair (*Make)(CMediaConnect&, CDevMgr*), CDevMgr** Registry>
MediaSniffRows RowWithRegistry() {
  static const MediaSniffRow rows[] = {[] {
    MediaSniffRow row = Row;
    // The pool's threads read the pointer while a case on the test's thread sets it.
    row.make = +[](CMediaConnect& c, std::span<const BYTE>) {
      return Make(c, std::atomic_ref<CDevMgr*>(*Registry).load());
    };
    return row;
  }()};
  return rows;
}

inline std::vector<std::size_t> OneByOne(std::size_t n) { return std::vector<std::size_t>(n, 1); }

// Pieces of 1 to 3000 bytes (more than one pool buffer), from a seed.
inline std::vector<std::size_t> RandomPieces(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> size(1, 3000);
  std::vector<std::size_t> pieces;
  for (std::size_t total = 0; total < n;) {
    pieces.push_back(size(random));
    total += pieces.back();
  }
  return pieces;
}

// Feeds whole, one byte at a time and in `seeds` seeded random splits: every way must give what the
// whole delivery gave, which is returned.
inline Delivery ExpectSameInAnyPieces(const ParserMaker& make, std::string_view bytes, unsigned seeds = 8) {
  const Delivery whole = Feed(make, bytes, {bytes.size()});
  const Delivery single = Feed(make, bytes, OneByOne(bytes.size()));
  EXPECT_EQ(single.records, whole.records) << "one byte at a time";
  EXPECT_EQ(single.sent, whole.sent) << "one byte at a time";
  EXPECT_EQ(single.faults, whole.faults) << "one byte at a time";
  EXPECT_EQ(single.finished, whole.finished) << "one byte at a time";
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    const Delivery split = Feed(make, bytes, RandomPieces(bytes.size(), seed));
    EXPECT_EQ(split.records, whole.records) << "split with seed " << seed;
    EXPECT_EQ(split.sent, whole.sent) << "split with seed " << seed;
    EXPECT_EQ(split.faults, whole.faults) << "split with seed " << seed;
    EXPECT_EQ(split.finished, whole.finished) << "split with seed " << seed;
  }
  return whole;
}

// ---- Downloads ----

// How a download's bytes end on a parser: complete (an end mark or the device's close), failed (the
// parser ended the connection, which the session reports as a loss) or open (neither yet: the
// connection's end will be the loss).
enum class DownloadEnd { kComplete, kFailed, kOpen };

struct DownloadCase {
  const char* name;
  std::string bytes;
  DownloadEnd end;
};

// Each case fed whole, one byte at a time and in random pieces must end as it says; a download
// reported complete must have written every byte of `source` where its offsets say, and one that
// failed must not have been reported complete. (How the bytes are cut into records may follow the
// pieces.)
inline void ExpectDownloadEnds(const ParserMaker& make, const std::string& source,
                               const std::vector<DownloadCase>& cases) {
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::size_t>> ways = {{c.bytes.size()}, OneByOne(c.bytes.size())};
    for (unsigned seed = 1; seed <= 3; ++seed) ways.push_back(RandomPieces(c.bytes.size(), seed));
    for (const std::vector<std::size_t>& pieces : ways) {
      SCOPED_TRACE(std::to_string(pieces.size()) + " pieces");
      const Delivery d = Feed(make, c.bytes, pieces);
      std::string file;
      int ends = d.finished;
      for (const Record& r : d.records) {
        if (r.type != MEDIA_DATA_FILE) continue;
        if (r.data.empty()) {
          ++ends;
          continue;
        }
        if (file.size() < r.timeLow + r.data.size()) file.resize(r.timeLow + r.data.size(), '\0');
        file.replace(r.timeLow, r.data.size(), r.data);
      }
      switch (c.end) {
        case DownloadEnd::kComplete:
          EXPECT_EQ(ends, 1);
          EXPECT_EQ(d.faults, 0);
          EXPECT_TRUE(file == source) << file.size() << " bytes written of " << source.size();
          break;
        case DownloadEnd::kFailed:
          EXPECT_EQ(ends, 0);
          EXPECT_EQ(d.faults, 1);
          break;
        case DownloadEnd::kOpen:
          EXPECT_EQ(ends, 0);
          EXPECT_EQ(d.faults, 0);
          break;
      }
    }
  }
}

// ---- The test parser ----

// Frames: "TP", a type byte, a 32-bit little-endian payload length and time, then the payload. Most
// types are delivered as they stand; a few drive the base's helpers. Anything not beginning "TP"
// is rejected.
enum TestFrame : int {
  kFrameAudioData = 0xF0,  // SendAudioData(payload, time, 0)
  kFrameStreamHead = 0xF1, // SendStreamHead(time)
  kFrameAudioHead = 0xF2,  // SendAudioHead(time)
  kFrameNalPiece = 0xF3,   // AppendFrame(payload, time, 0)
  kFrameNalEnd = 0xF4,     // AppendFrame, then AssembleH264
  kFrameFinished = 0xF5,   // the connection's NotifyFinished
  kFrameMinusOne = 0xF6,   // a record of the type in the time word with length -1 and no data
};
constexpr std::size_t kTestHead = 11;

inline std::string TestFrameBytes(int type, std::string_view payload, std::uint32_t time = 0) {
  std::string f = "TP";
  f += static_cast<char>(type);
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) f += static_cast<char>(n >> (8 * i));
  for (int i = 0; i < 4; ++i) f += static_cast<char>(time >> (8 * i));
  f += payload;
  return f;
}

class TestParser : public CMediaParseBase {
 public:
  explicit TestParser(CMediaParseOwner* owner, std::size_t maxMessage = kMaxTextMessage)
      : CMediaParseBase(owner, maxMessage) {}

  int AnalyzeContent(const BYTE* bytes, int count) override {
    int used = 0;
    while (count - used >= static_cast<int>(kTestHead)) {
      ByteReader head(bytes + used, static_cast<std::size_t>(count - used));
      if (head.U8() != 'T' || head.U8() != 'P') return kRejected;
      const int type = head.U8();
      const std::uint32_t length = head.Le32();
      const std::uint32_t time = head.Le32();
      if (head.Left() < length) break;
      const BYTE* payload = head.Take(length).data();
      Frame(type, payload, static_cast<int>(length), time);
      used += static_cast<int>(kTestHead + length);
      if (Faulted()) break;
    }
    // A head is rejected as soon as its first bytes are there.
    const int left = count - used;
    if ((left >= 1 && bytes[used] != 'T') || (left >= 2 && bytes[used + 1] != 'P')) return kRejected;
    return used;
  }
  void StartParse() override { Note("StartParse"); }
  void RequireIFrame() override { Note("RequireIFrame"); }
  void RequireAudio() override { Note("RequireAudio"); }
  void ChangeStream(int stream) override { Note("ChangeStream " + std::to_string(stream)); }
  void SendHeartbeat(int flag) override { Note("SendHeartbeat " + std::to_string(flag)); }
  void ProcClose() override { Note("ProcClose"); }
  void SendKeepAlive() override { Note("SendKeepAlive"); }
  void SendMedia(int type, const BYTE*, int length, DWORD timeLow, DWORD timeHigh) override {
    Note("SendMedia " + std::to_string(type) + " " + std::to_string(length) + " " + std::to_string(timeLow) + " " +
         std::to_string(timeHigh));
  }
  void SendFileData(const BYTE*, int length, DWORD value) override {
    Note("SendFileData " + std::to_string(length) + " " + std::to_string(value));
  }
  void PlaybackCtrl(int command, DWORD parameter) override {
    Note("PlaybackCtrl " + std::to_string(command) + " " + std::to_string(parameter));
  }
  void SendVodFinish() override { Note("SendVodFinish"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_);
    return calls_;
  }

 private:
  void Frame(int type, const BYTE* payload, int length, std::uint32_t time) {
    switch (type) {
      case kFrameAudioData:
        SendAudioData(payload, length, time, 0);
        break;
      case kFrameStreamHead:
        SendStreamHead(time);
        break;
      case kFrameAudioHead:
        SendAudioHead(static_cast<WORD>(time));
        break;
      case kFrameNalPiece:
        AppendFrame(payload, length, time, 0);
        break;
      case kFrameNalEnd:
        if (AppendFrame(payload, length, time, 0)) AssembleH264();
        break;
      case kFrameFinished:
        Connection()->NotifyFinished();
        break;
      case kFrameMinusOne:
        Connection()->OnMediaData(static_cast<int>(time), nullptr, -1, 0, 0, 0);
        break;
      default:
        Deliver(type, payload, static_cast<std::size_t>(length), time, 0, 0);
        break;
    }
  }
  void Note(std::string call) {
    std::lock_guard<std::mutex> lock(m_);
    calls_.push_back(std::move(call));
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

// ---- Sessions ----

// Records what the base tells it; a test may hook the data path.
class TestSession : public CMediaSession {
 public:
  explicit TestSession(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
  ~TestSession() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  std::vector<Record> Records() {
    std::lock_guard<std::mutex> lock(m_);
    return records_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }

  // Runs inside OnMediaData, on the connection's thread.
  std::function<void(const Record&)> onData;
  // Runs inside OnTick.
  std::function<void()> onTick;
  std::atomic<int> ticks{0};

 protected:
  void OnMediaData(int type, const BYTE* data, int length, DWORD timeLow, DWORD timeHigh, int extra) override {
    const Record r{type, data != nullptr && length > 0 ? Bytes(data, static_cast<std::size_t>(length)) : "", timeLow,
                   timeHigh, extra};
    {
      std::lock_guard<std::mutex> lock(m_);
      records_.push_back(r);
    }
    if (onData) onData(r);
  }
  void OnStartSess() override { Event("start"); }
  void OnTick() override {
    ++ticks;
    if (onTick) onTick();
  }
  void OnDisConnectSess() override { Event("disconnect"); }
  void OnStopSess() override { Event("stop"); }

 private:
  void Event(const char* e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  std::atomic<int>* destroyed_;
  std::mutex m_;
  std::vector<Record> records_;
  std::vector<std::string> events_;
};

// The calls the test parser of the session's current connection has seen, but its start.
inline std::vector<std::string> ParserCalls(CMediaSession& session) {
  std::vector<std::string> calls;
  if (CMediaConnect* c = session.GetConnect()) {
    if (auto* parser = dynamic_cast<TestParser*>(c->GetParser())) calls = parser->Calls();
    c->DelRef();
  }
  std::erase(calls, "StartParse");
  return calls;
}

// Stops and deletes a session as the close operations do.
struct SessionCloser {
  void operator()(CMediaSession* session) const {
    session->StopIO();
    CMediaSession::Delete(session);
  }
};
template <typename T>
using SessionPtr = std::unique_ptr<T, SessionCloser>;

// The statuses a session reported, in order.
struct StatusLog {
  static void CALLBACK Callback(int status, int parameter, void* user) {
    auto* self = static_cast<StatusLog*>(user);
    {
      std::lock_guard<std::mutex> lock(self->m);
      self->seen.emplace_back(status, parameter);
    }
    if (self->hook) self->hook(status);
  }
  std::vector<std::pair<int, int>> Seen() {
    std::lock_guard<std::mutex> lock(m);
    return seen;
  }
  void Watch(CMediaSession& session) { session.SetMsgCallBack(this, &StatusLog::Callback); }
  std::mutex m;
  std::vector<std::pair<int, int>> seen;
  std::function<void(int status)> hook;  // runs inside the callback
};

// The pool and server that sessions of a test use.
class TestHost : public CMediaSessionHost {
 public:
  SalternHandle GetPoolHandle() override { return pool; }
  void AddMediaConnect(CMediaConnect* connection) override { server->AddConnect(connection); }
  SalternHandle pool = nullptr;
  CMediaServ* server = nullptr;
};

// ---- The test recognition row ----

// "TSTM", a 16-bit little-endian length n, the slot byte, the need-both byte and n - 2 bytes of the
// session's GUID; what follows is media for the TestParser. The registration attaches the
// connection to the session registered under that GUID, as the session registry does: a reference
// taken under the lock, the attach made after.
class TestRegistry {
 public:
  static TestRegistry& Get() {
    static TestRegistry registry;
    return registry;
  }
  void Add(const std::string& guid, CMediaSession* session) {
    std::lock_guard<std::mutex> lock(m_);
    sessions_[guid] = session;
  }
  void Remove(const std::string& guid) {
    std::lock_guard<std::mutex> lock(m_);
    sessions_.erase(guid);
  }
  // The session with one reference added, or null.
  CMediaSession* Find(const std::string& guid) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = sessions_.find(guid);
    if (it == sessions_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
  }
  std::map<std::string, std::size_t> maxMessage;  // per GUID, for the parser; set before connecting

 private:
  std::mutex m_;
  std::map<std::string, CMediaSession*> sessions_;
};

inline std::string Registration(const std::string& guid, int slot = 0, int needBoth = 0) {
  const auto n = static_cast<std::uint16_t>(guid.size() + 2);
  std::string f = "TSTM";
  f += static_cast<char>(n & 0xFF);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(slot);
  f += static_cast<char>(needBoth);
  return f + guid;
}

class TestRegistration : public CMediaRegBase {
 public:
  using CMediaRegBase::CMediaRegBase;
  int DoRegister(const BYTE* bytes, int count, int* rest) override {
    ByteReader r(bytes, static_cast<std::size_t>(count));
    r.Skip(4);
    const std::size_t n = r.Le16();
    const int slot = r.U8();
    const int needBoth = r.U8();
    const std::span<const BYTE> guid = r.Take(n - 2);
    if (r.Overread() || n < 2) return 0;
    *rest = static_cast<int>(r.Left());
    CMediaSession::Ref session(TestRegistry::Get().Find(Bytes(guid.data(), guid.size())));
    return session ? session->AttachConnect(connection_, slot, needBoth) : 0;
  }
};

inline const MediaSniffRow kTestRow = {
    "test",
    [](std::span<const BYTE> held, bool) { return SniffMarker(held, "TSTM"); },
    [](std::span<const BYTE> held) {
      ByteReader r(held);
      r.Skip(4);
      const std::size_t n = r.Le16();
      return !r.Overread() && r.Left() >= n;
    },
    [](CMediaConnect& connection, std::span<const BYTE> held) {
      ByteReader r(held);
      r.Skip(4);
      const std::size_t n = r.Le16();
      r.Skip(2);
      const std::span<const BYTE> guid = r.Take(n >= 2 ? n - 2 : 0);
      const auto cap = TestRegistry::Get().maxMessage.find(Bytes(guid.data(), guid.size()));
      MediaPair pair;
      pair.registration = std::make_unique<TestRegistration>(&connection);
      pair.parser = std::make_unique<TestParser>(
          &connection, cap != TestRegistry::Get().maxMessage.end() ? cap->second : CMediaParseBase::kMaxTextMessage);
      return pair;
    },
    false,
};

inline MediaSniffRows TestRows() { return {&kTestRow, 1}; }

}  // namespace mediatest
