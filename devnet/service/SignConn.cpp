/*
 * Turns the bytes of device connections into calls on a protocol parser. On TCP the first bytes
 * are held until a row of the protocol table claims them; the parser made for that row then gets
 * them and all later data, and the receive time-out changes from the first packet's to the
 * protocol's own. On UDP nothing is held: each datagram picks its parser slot anew. The parser
 * base keeps the unfinished tail of a stream between calls. The makers of the parsers come from
 * rows passed in or entered with SetLibrarySignParsers; a protocol without a maker is turned away.
 */
#include "service/SignConn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/LogWriter.h"
#include "base/Trace.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/LogAddress.h"
#include "service/ProtocolMgr.h"
#include "service/SignalServ.h"

DWORD GetPackedLocalTime(DWORD* out) {
  SYSTEMTIME now{};
  compat::GetLocalTime(&now);
  const DWORD packed = PackTime(now);
  if (out != nullptr) *out = packed;
  return packed;
}

// On true the caller owns a pool buffer holding a copy of the data; on false it owns nothing,
// since a buffer found too small goes back to the pool here.
bool TakeIOBuffer(const BYTE* data, int length, NetIOBuffer* buffer) {
  if (data == nullptr || length < 0 || TARNEL_GetNetIOBuffer(buffer) != 0) return false;
  if (buffer->capacity < length) {
    TARNEL_FreeNetIOBuffer(buffer);
    return false;
  }
  std::memcpy(buffer->data, data, static_cast<std::size_t>(length));
  buffer->length = static_cast<std::uint16_t>(length);
  return true;
}

// ---- CSignParseBase ----

CSignParseBase::CSignParseBase(CSignConnTcp* connection, bool stream, LogWriter* log)
    : stream_(stream ? 1 : 0), connection_(connection), log_(log) {}

// The parser's own log comes first, then the connection's, and the library's when there is
// neither.
LogWriter* CSignParseBase::Log() const {
  if (log_ != nullptr) return log_;
  return connection_ != nullptr ? connection_->Log() : GetLogWriter();
}

// 0 means that no byte was used, so a parser that does not override this has its data kept as
// pending.
int CSignParseBase::AnalyzeProtocol(const BYTE*, int, const sockaddr_in*) { return 0; }

// Drops the pending bytes along with the old storage. The new storage is not initialised: only its
// first pending_ bytes ever have a meaning.
void CSignParseBase::AllocRecvBuffer(int size) {
  size = std::max(size, 0);
  buffer_ = size > 0 ? std::make_unique_for_overwrite<BYTE[]>(static_cast<std::size_t>(size)) : nullptr;
  size_ = size;
  pending_ = 0;
}

void CSignParseBase::ReleaseBuffers() { AllocRecvBuffer(0); }

// False only on overflow, with the connection told to close and the pending bytes unchanged. The
// data must not lie in buffer_ itself, because growing frees the old storage before the copy.
bool CSignParseBase::AppendRecvData(const BYTE* data, int length) {
  if (data == nullptr || length <= 0) return true;
  // Added in 64 bits, so that a large length cannot wrap the sum below the limit.
  if (static_cast<std::int64_t>(pending_) + length > kMaxPendingBytes) {
    Log()->WriteLog(1, "CSignParseBase[%s]::AppendRecvData Overflow(%d)", deviceId_, length);
    CloseConnect();
    return false;
  }
  if (size_ < pending_ + length) {
    // pending_ never exceeds size_, so this always fits the new data and leaves at least length
    // bytes to spare. With size_ 100, pending_ 90 and length 50, the 140 bytes do not fit; the
    // storage grows to 200 and 60 stay free for the next piece.
    const int grown = size_ + 2 * length;
    auto bigger = std::make_unique_for_overwrite<BYTE[]>(static_cast<std::size_t>(grown));
    if (pending_ > 0) std::memcpy(bigger.get(), buffer_.get(), static_cast<std::size_t>(pending_));
    buffer_ = std::move(bigger);
    size_ = grown;
  }
  std::memcpy(buffer_.get() + pending_, data, static_cast<std::size_t>(length));
  pending_ += length;
  return true;
}

// With nothing pending, the data is analysed where it lies and only an unused tail is copied.
// Otherwise it is joined to the pending bytes first, so the analysis always starts at a packet's
// unread beginning. With 10 pending, 30 arriving and 25 used, 15 move to the front and wait. The
// device id is handed out even when no data came.
int CSignParseBase::ParseRecvData(CNetConnect*, const BYTE* data, int length, const sockaddr_in* from,
                                  std::string* deviceId) {
  if (data != nullptr && length > 0) {
    if (pending_ > 0) {
      if (AppendRecvData(data, length)) {
        // The clamp keeps a wrong count from moving memory outside the buffer. It takes pending_
        // by reference and so reads it after the analysis: if the buffers were released meanwhile,
        // pending_ is 0, used becomes 0 and the move is skipped.
        const int used = std::clamp(AnalyzeProtocol(buffer_.get(), pending_, from), 0, pending_);
        if (used > 0) {
          std::memmove(buffer_.get(), buffer_.get() + used, static_cast<std::size_t>(pending_ - used));
          pending_ -= used;
          wholePacket_ = true;
        }
      }
    } else {
      const int used = std::clamp(AnalyzeProtocol(data, length, from), 0, length);
      // Only used bytes count as a whole packet; a tail that merely waits does not.
      if (used > 0) wholePacket_ = true;
      if (used < length) AppendRecvData(data + used, length - used);
    }
  }
  if (deviceId != nullptr) deviceId->assign(deviceId_);
  return 0;
}

// The caller gives the buffer up whatever the result: it goes to the connection's SendData, or
// back to the pool when there is no connection.
bool CSignParseBase::Send2DevUsedIO(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to,
                                    std::string_view deviceId) {
  bool sent = false;
  if (connection != nullptr && buffer != nullptr) {
    // Read before the send, after which the buffer is no longer ours to look at.
    const DWORD length = buffer->length;
    sent = connection->SendData(buffer, to) != 0;
    // A datagram connection counts its traffic by device, so the id has to come from the caller;
    // other connections are not counted here.
    if (auto* udp = dynamic_cast<CNetConnUdp*>(connection); sent && udp != nullptr) udp->AddDevFlow(deviceId, length);
  } else if (buffer != nullptr) {
    TARNEL_FreeNetIOBuffer(buffer);
  }
  if (!sent) Log()->WriteLog(1, "CSignParseBase::Send2DevUsedIO Failed");
  return sent;
}

void CSignParseBase::BindDeviceLogin(CDeviceLogin* record) {
  if (connection_ != nullptr) connection_->SetDeviceLogin(record);
}

// closing_ is set before the close, so a parser that tests it in the middle of a chunk can stop. A
// parser without a connection, as a UDP slot's may be, ignores the call and its flag stays clear.
void CSignParseBase::CloseConnect() {
  if (connection_ == nullptr) return;
  closing_ = 1;
  connection_->CloseConn();
}

void CSignParseBase::ResetLoginName() {
  lastNetType_ = 0;
  std::memset(loginName_, 0, sizeof loginName_);
}

// An id too long for the array is cut to fit, and the result is always terminated; an empty one
// clears it.
void CSignParseBase::SetDeviceId(std::string_view deviceId) {
  const std::size_t n = std::min(deviceId.size(), sizeof deviceId_ - 1);
  std::memcpy(deviceId_, deviceId.data(), n);
  deviceId_[n] = '\0';
}

// ---- The protocol choice ----

namespace {

// Entered once, at load, before any connection asks; constant-initialised, so whatever the order in
// which the loader runs initialisers, the table is either there or empty.
constinit std::atomic<const SignParserRow*> g_libraryRows{nullptr};
constinit std::atomic<std::size_t> g_libraryRowCount{0};

}  // namespace

// Until the rows are entered this is an empty list, with which no parser can be found.
SignParserRows LibrarySignParsers() {
  const SignParserRow* rows = g_libraryRows.load(std::memory_order_acquire);
  return rows != nullptr ? SignParserRows(rows, g_libraryRowCount.load(std::memory_order_relaxed)) : SignParserRows();
}

// The count goes in first and the pointer's release publishes it: a reader that sees the pointer
// also sees its count. In the other order it could pair the new rows with a count of 0. The rows
// are not copied, so their array must outlive every reader.
void SetLibrarySignParsers(SignParserRows rows) {
  g_libraryRowCount.store(rows.size(), std::memory_order_relaxed);
  g_libraryRows.store(rows.data(), std::memory_order_release);
}

namespace {

bool Begins(std::span<const BYTE> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// The caller makes sure that four bytes exist at this offset. Built bytewise, it needs no
// alignment: 01 10 00 20 gives 0x20001001.
DWORD Le32At(std::span<const BYTE> data, std::size_t at) {
  return static_cast<DWORD>(data[at]) | static_cast<DWORD>(data[at + 1]) << 8 |
         static_cast<DWORD>(data[at + 2]) << 16 | static_cast<DWORD>(data[at + 3]) << 24;
}

// The word at offset 4 is the total length, head included: with 40 there, the test fails until 40
// bytes are present.
bool IsHanV(std::span<const BYTE> d) { return d.size() > 11 && Le32At(d, 0) == 0x20001001 && d.size() >= Le32At(d, 4); }
bool IsRxv(std::span<const BYTE> d) { return Begins(d, "$$dc"); }
bool IsQdl(std::span<const BYTE> d) { return Begins(d, "88dc"); }
bool IsTqvt(std::span<const BYTE> d) { return Begins(d, "tqvt"); }
bool IsRxvCrypto(std::span<const BYTE> d) { return Begins(d, "$#dc"); }
bool IsJT808(std::span<const BYTE> d) { return d.size() > 14 && d[0] == 0x7E; }
bool IsRM(std::span<const BYTE> d) { return Begins(d, "99dc"); }
bool IsGM(std::span<const BYTE> d) { return d.size() > 3 && d[0] == 0x78 && d[1] == 0x78; }
// The TQ packet kinds 1, 2, 4, 5 and 3.
bool IsTQ(std::span<const BYTE> d) {
  return !d.empty() && std::string_view("*$MPX").find(static_cast<char>(d[0])) != std::string_view::npos;
}
// The word at offset 16 is the length of what follows the 20-byte head: 100 there needs 120 bytes.
// The sum is made in 64 bits, as 0xFFFFFFFF + 20 would wrap to 19 in 32 and pass at once.
bool IsYD(std::span<const BYTE> d) {
  return d.size() >= 20 && Le32At(d, 0) == 1 && Le32At(d, 4) == 0 && Le32At(d, 8) == 0 &&
         d.size() >= static_cast<std::uint64_t>(Le32At(d, 16)) + 20;
}
bool IsUnimv(std::span<const BYTE> d) { return Begins(d, "ANNOUNCE"); }
bool IsBSJ(std::span<const BYTE> d) {
  // Searches all the bytes, not just their beginning, so data of another protocol can pass too.
  // That is why this test stands last in both tables.
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  return text.find("))") != std::string_view::npos;
}

// Each test asked of bytes that do not pass it yet: whether more could make them.
bool StartsShortOf(std::span<const BYTE> d, std::span<const BYTE> head) {
  // Strictly shorter: "$$d" may still become "$$dc", but "$$dx" has its full length and can no
  // longer change.
  return d.size() < head.size() && std::memcmp(d.data(), head.data(), d.size()) == 0;
}
bool StartsShortOf(std::span<const BYTE> d, std::string_view head) {
  return StartsShortOf(d, std::span(reinterpret_cast<const BYTE*>(head.data()), head.size()));
}
constexpr BYTE kHanVMagic[] = {0x01, 0x10, 0x00, 0x20};
constexpr BYTE kYDWords[12] = {1};  // 1, 0, 0 as little-endian words
// A length the first bytes may wait for: one the bound on them can hold.
bool Awaitable(std::uint64_t total) { return total <= CSignConnTcp::kMaxUndecidedBytes; }
// Its magic so far, or the magic and a total the bytes have not reached.
bool MayHanV(std::span<const BYTE> d) {
  if (StartsShortOf(d, kHanVMagic)) return true;
  if (d.size() < 4 || Le32At(d, 0) != 0x20001001) return false;
  // The size is tested first because the total at offset 4 may not be there yet. From 12 bytes on,
  // only a total within the bound is worth waiting for.
  return d.size() < 12 || (d.size() < Le32At(d, 4) && Awaitable(Le32At(d, 4)));
}
bool MayRxv(std::span<const BYTE> d) { return StartsShortOf(d, "$$dc"); }
bool MayQdl(std::span<const BYTE> d) { return StartsShortOf(d, "88dc"); }
bool MayTqvt(std::span<const BYTE> d) { return StartsShortOf(d, "tqvt"); }
bool MayRxvCrypto(std::span<const BYTE> d) { return StartsShortOf(d, "$#dc"); }
bool MayJT808(std::span<const BYTE> d) { return !d.empty() && d[0] == 0x7E; }  // fewer bytes than a frame
bool MayRM(std::span<const BYTE> d) { return StartsShortOf(d, "99dc"); }
// Reads the first byte unasked, relying on the caller to turn empty data away. A lone 78 waits,
// and so does 78 78 with one more byte; 78 01 does not.
bool MayGM(std::span<const BYTE> d) { return d.size() <= 3 && d[0] == 0x78 && (d.size() < 2 || d[1] == 0x78); }
bool MayTQ(std::span<const BYTE>) { return false; }  // its first byte tells
// Its three words so far, or the words and a head or body the bytes have not reached.
bool MayYD(std::span<const BYTE> d) {
  if (StartsShortOf(d, kYDWords)) return true;
  if (d.size() < sizeof kYDWords || std::memcmp(d.data(), kYDWords, sizeof kYDWords) != 0) return false;
  // 0 stands in until the length word has arrived; the next line then waits on the size alone.
  const std::uint64_t total = d.size() < 20 ? 0 : static_cast<std::uint64_t>(Le32At(d, 16)) + 20;
  return d.size() < 20 || (d.size() < total && Awaitable(total));
}
bool MayUnimv(std::span<const BYTE> d) { return StartsShortOf(d, "ANNOUNCE"); }
bool MayBSJ(std::span<const BYTE> d) { return !d.empty() && d.back() == ')'; }  // its "))" cut in two

// The order decides between rows that match the same bytes. The type tested for being enabled and
// the type the connection gets may differ: "88dc" is tested as QDL and runs as RXV. A tested type
// of 0 skips that test, and a time-out of 0 makes the connection wait for a login instead of a
// whole packet.
constexpr SignProtocolRow kSignProtocolRows[] = {
    {1, IsHanV, MayHanV, ZORV_PROTOCOL_TYPE_HANV, SignParser::kHanV, ZORV_PROTOCOL_TYPE_HANV, 180000,
     "ZORV_PROTOCOL_TYPE_HANV"},
    {2, IsRxv, MayRxv, ZORV_PROTOCOL_TYPE_RXV, SignParser::kRxv, ZORV_PROTOCOL_TYPE_RXV, 180000,
     "ZORV_PROTOCOL_TYPE_RXV"},
    {3, IsQdl, MayQdl, ZORV_PROTOCOL_TYPE_QDL, SignParser::kRxvQdl, ZORV_PROTOCOL_TYPE_RXV, 180000,
     "ZORV_PROTOCOL_TYPE_QDL"},
    {4, IsTqvt, MayTqvt, 0, SignParser::kRxvTqvt, ZORV_PROTOCOL_TYPE_RXV, 180000, ""},
    {5, IsRxvCrypto, MayRxvCrypto, ZORV_PROTOCOL_TYPE_RXV, SignParser::kRxvCrypto, ZORV_PROTOCOL_TYPE_RXV, 180000,
     "ZORV_PROTOCOL_TYPE_RXV"},
    {6, IsJT808, MayJT808, ZORV_PROTOCOL_TYPE_JT808, SignParser::kJT808, ZORV_PROTOCOL_TYPE_JT808, 360000,
     "ZORV_PROTOCOL_TYPE_JT808"},
    {7, IsRM, MayRM, ZORV_PROTOCOL_TYPE_RM, SignParser::kRM, ZORV_PROTOCOL_TYPE_RM, 180000, "ZORV_PROTOCOL_TYPE_RM"},
    {8, IsGM, MayGM, ZORV_PROTOCOL_TYPE_GOOME, SignParser::kGM, ZORV_PROTOCOL_TYPE_GOOME, 180000,
     "ZORV_PROTOCOL_TYPE_GOOME"},
    {9, IsTQ, MayTQ, ZORV_PROTOCOL_TYPE_TQ, SignParser::kTQ, ZORV_PROTOCOL_TYPE_TQ, 0, "ZORV_PROTOCOL_TYPE_TQ"},
    {10, IsYD, MayYD, ZORV_PROTOCOL_TYPE_YD, SignParser::kYD, ZORV_PROTOCOL_TYPE_YD, 180000, "ZORV_PROTOCOL_TYPE_YD"},
    {11, IsUnimv, MayUnimv, ZORV_PROTOCOL_TYPE_UNIMV, SignParser::kUnimv, ZORV_PROTOCOL_TYPE_UNIMV, 180000,
     "ZORV_PROTOCOL_TYPE_UNIMV"},
    {12, IsBSJ, MayBSJ, ZORV_PROTOCOL_TYPE_BSJ, SignParser::kBSJ, ZORV_PROTOCOL_TYPE_BSJ, 720000,
     "ZORV_PROTOCOL_TYPE_BSJ"},
};

// The UDP slots: the first test that holds decides.
struct SignSlotRow {
  // Has no "may still match" partner as on TCP, since a datagram is never continued by the next
  // one.
  bool (*match)(std::span<const BYTE> datagram);
  int slot;
  int testedType;
  SignParser parser;
};
bool IsQvt(std::span<const BYTE> d) { return Begins(d, "%%dc"); }
bool IsYDText(std::span<const BYTE> d) { return Begins(d, "**dc"); }
// "$$dc" and "**dc" stand before TQ, whose test of the first byte alone also accepts '$' and '*'.
constexpr SignSlotRow kSignSlotRows[] = {
    {IsRxv, CSignConnUdp::kSlotRxv, ZORV_PROTOCOL_TYPE_RXV, SignParser::kRxv},
    {IsQvt, CSignConnUdp::kSlotQvt, ZORV_PROTOCOL_TYPE_QVT, SignParser::kQvt},
    {IsYDText, CSignConnUdp::kSlotYD, ZORV_PROTOCOL_TYPE_YD, SignParser::kYD},
    {IsTQ, CSignConnUdp::kSlotTQ, ZORV_PROTOCOL_TYPE_TQ, SignParser::kTQ},
    {IsBSJ, CSignConnUdp::kSlotBSJ, ZORV_PROTOCOL_TYPE_BSJ, SignParser::kBSJ},
};

}  // namespace

// Null when the list has no such parser. The result points into the caller's rows and lives no
// longer than they do.
const SignParserRow* FindSignParser(SignParserRows rows, SignParser parser) {
  for (const SignParserRow& row : rows)
    if (row.parser == parser) return &row;
  return nullptr;
}

// Decides on the bytes at hand without waiting, which is what a connection falls back on at its
// bound.
const SignProtocolRow* DetectSignProtocol(const BYTE* data, int length) {
  if (data == nullptr || length <= 0) return nullptr;
  const std::span<const BYTE> first(data, static_cast<std::size_t>(length));
  for (const SignProtocolRow& row : kSignProtocolRows)
    if (row.match(first)) return &row;
  return nullptr;
}

// Null has two meanings: with wait set, more bytes may bring a match; with it clear, none can come
// and the connection may be closed.
const SignProtocolRow* ChooseSignProtocol(const BYTE* data, int length, bool* wait) {
  *wait = false;
  if (data == nullptr || length <= 0) return nullptr;
  const std::span<const BYTE> first(data, static_cast<std::size_t>(length));
  // A row's test is asked whether more bytes could pass it only once the bytes have failed it. A
  // row that matches now waits for an earlier one that still may: a recorder's "$$d" also passes
  // TQ's test of the first byte.
  for (const SignProtocolRow& row : kSignProtocolRows) {
    // For "$$d" the Rxv row fails but sets wait, so TQ's match further down gives null. For "$$dc"
    // Rxv matches with wait still clear and is chosen; for "$$x" it is ruled out and TQ wins.
    if (row.match(first)) return *wait ? nullptr : &row;
    *wait = *wait || row.mayMatch(first);
  }
  return nullptr;
}

// ---- CSignConnTcp ----

CSignConnTcp::~CSignConnTcp() {
  // The parser was made with a reference to this connection, so it goes first, while the login and
  // the members are still there.
  parser_.reset();
  ReleaseDeviceLogin();
}

LogWriter* CSignConnTcp::Log() const { return log_ != nullptr ? log_ : GetLogWriter(); }

void CSignConnTcp::SetParser(std::unique_ptr<CSignParseBase> parser, int protocolType) {
  parser_ = std::move(parser);
  protocolType_ = protocolType;
}

// A null wait asks for a decision now. False with wait clear covers bytes that no row takes, a
// disabled protocol and a parser that cannot be made; the caller closes the connection for each.
bool CSignConnTcp::ParseProtocolFactory(const BYTE* data, int length, bool* wait) {
  const SignProtocolRow* row =
      wait != nullptr ? ChooseSignProtocol(data, length, wait) : DetectSignProtocol(data, length);
  if (row == nullptr) return false;
  if (row->testedType != 0 && !CProtocolMgr::GetInstance().IsEnabled(row->testedType)) {
    Log()->WriteLog(1, "CSignConnTcp::ParseProtocolFactory Unsupport %s", row->typeName);
    return false;
  }
  const SignParserRow* maker = FindSignParser(parsers_, row->parser);
  if (maker == nullptr || maker->tcp == nullptr) return false;  // a protocol this build does not speak
  if (row->parser == SignParser::kTQ && data[0] == 'P') DebugTrace("TQ p模式 %d", length);
  if (row->parser == SignParser::kBSJ) DebugTrace("BSJ tcp reg");
  std::unique_ptr<CSignParseBase> parser =
      maker->tcp(*this, server_ != nullptr ? *server_ : *CSignalServ::GetInstance(), log_);
  if (!parser) return false;
  // The time-out first: whoever sees the choice made also finds it.
  recvTimeout_ = row->recvTimeoutMs;
  SetParser(std::move(parser), row->protocolType);
  return true;
}

int CSignConnTcp::BindConn(ConnHandle handle) {
  // Starts the first packet's time. Taken before the base binds the handle, so that any receive
  // that follows finds it set.
  acceptTick_ = compat::GetTickCount();
  return CNetConnTcp::BindConn(handle);
}

int CSignConnTcp::OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) {
  const BYTE* data = reinterpret_cast<const BYTE*>(buffer->data);
  int length = buffer->length;
  // A connection still undecided is no longer marked accepted, so its held bytes are what bring it
  // back here.
  if (IsAccepted() || !undecided_.empty()) {
    SetAccepted(false);
    if (!parser_) {
      if (!undecided_.empty()) {
        // From here on data and length mean everything received so far. If "$$" came first and
        // "dc" starts the next piece, the parser gets "$$dc" from its first byte.
        undecided_.insert(undecided_.end(), data, data + length);
        data = undecided_.data();
        length = static_cast<int>(undecided_.size());
      }
      // A device whose first packet comes in pieces waits for the rest, within the first packet's
      // time and up to a bound; at the bound the table's order decides.
      bool wait = false;
      const bool mayWait = static_cast<std::size_t>(length) < kMaxUndecidedBytes;
      if (!ParseProtocolFactory(data, length, mayWait ? &wait : nullptr)) {
        if (wait) {
          // Only the first piece is copied here; with later ones data already points into
          // undecided_, which holds them.
          if (undecided_.empty()) undecided_.assign(data, data + length);
          KeepRecvTimeout();
          AddDevFlow(buffer->length);
          return 0;
        }
        // Swapping with an empty vector frees the memory at once, where clear() would keep its
        // capacity.
        std::vector<BYTE>().swap(undecided_);
        CloseConn();
        return 0;
      }
    }
  }
  if (parser_) {
    std::string deviceId;
    parser_->ParseCommand(this, data, length, from, &deviceId);
    KeepRecvTimeout();
  }
  // Not before the parser returns, as data may point into these bytes.
  if (!undecided_.empty()) std::vector<BYTE>().swap(undecided_);
  // Counts this receive only: pieces held earlier were counted as they came.
  AddDevFlow(buffer->length);
  return 0;
}

// Runs after each receive until the connection is established, and then changes nothing more. Up
// to that point it only ever shortens the time left.
void CSignConnTcp::KeepRecvTimeout() {
  if (established_) return;
  const DWORD protocol = recvTimeout_.load();
  // Without a time-out of its own a connection is kept only for a device logged in over it: a
  // whole packet of any sort is not enough.
  bool done = false;
  if (!parser_) {
    // No protocol chosen yet: the first packet's time runs on.
  } else if (protocol != 0) {
    done = parser_->HasWholePacket();
  } else {
    // The login can be bound or released by another thread, hence the lock even for a test against
    // null.
    CAutoLock lock(&loginLock_);
    done = login_ != nullptr;
  }
  if (done) {
    established_ = true;
    SetRecvTimeout(protocol);
    return;
  }
  // The pool times the connection out from its last data: what is left of the first packet's time
  // from now, so a trickle never moves the end.
  const DWORD elapsed = compat::GetTickCount() - acceptTick_;
  // If the limit were 30000 ms and 12000 had passed, 18000 would be set. Once it is used up the
  // value is 1, as 0 is what an established connection without a time-out gets. The unsigned
  // difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
  SetRecvTimeout(elapsed < kFirstPacketTimeoutMs ? kFirstPacketTimeoutMs - elapsed : 1);
}

// Bounds what a device that does not read can make the library hold. A refused buffer is freed
// here, because the sender has already given it up and the base never sees it.
int CSignConnTcp::SendData(NetIOBuffer* buffer, const sockaddr_in* to) {
  if (buffer != nullptr && GetUnsentBytes() + buffer->length > kMaxUnsentBytes) {
    Log()->WriteLog(1, "CSignConnTcp[%s]::SendData Sends not read, connection closed", GetDeviceId().c_str());
    TARNEL_FreeNetIOBuffer(buffer);
    // Through the parser, so that it stops reading the rest of a chunk it is answering.
    if (parser_)
      parser_->CloseConnect();
    else
      CloseConn();
    return 0;
  }
  return CNetConnTcp::SendData(buffer, to);
}

void CSignConnTcp::DoDisConnect() {
  // Read first, since the logging below may change errno.
  const int error = errno;
  Log()->WriteLog(1, "CSignConnTcp[" LOG_ADDR "]::DoDisConnect() %s, %d", LogAddress(this), GetDeviceId().c_str(),
                  error);
  ReleaseDeviceLogin();
  CloseConn();
}

// Frees the parser's buffers but not the parser, which stays until the connection object itself
// goes; the server is asked to collect that.
void CSignConnTcp::OnReleased() {
  if (parser_) parser_->ReleaseBuffers();
  if (server_ != nullptr) server_->RequestReap();
}

void CSignConnTcp::SetDeviceLogin(CDeviceLogin* record) {
  {
    CAutoLock lock(&loginLock_);
    // The new reference is taken before the old one is dropped. Binding the same record again
    // takes its count from 1 to 2 and back; the other way round it would touch 0 in between.
    if (record != nullptr) record->AddRef();
    if (login_ != nullptr) login_->DelRef();
    login_ = record;
  }
  // Releasing the login leaves the device id as it was, so later log lines still name the device.
  if (record != nullptr) SetDeviceId(record->GetDeviceId());
}

void CSignConnTcp::ReleaseDeviceLogin() { SetDeviceLogin(nullptr); }

// The reference is added under the lock, so the record cannot be released between the look and the
// return. The caller owes a DelRef unless the result is null.
CDeviceLogin* CSignConnTcp::GetDeviceLogin() {
  CAutoLock lock(&loginLock_);
  if (login_ != nullptr) login_->AddRef();
  return login_;
}

// ---- CSignConnUdp ----

CSignConnUdp::CSignConnUdp(LogWriter* log, CSignalServ* server, SignParserRows parsers)
    : log_(log), server_(server != nullptr ? *server : *CSignalServ::GetInstance()) {
  // A slot whose parser has no datagram maker stays null, and its datagrams are dropped. The
  // makers get no connection: it is passed with each datagram instead.
  for (const SignSlotRow& row : kSignSlotRows) {
    const SignParserRow* maker = FindSignParser(parsers, row.parser);
    if (maker != nullptr && maker->datagram != nullptr) slots_[row.slot] = maker->datagram(server_, log);
  }
}

CSignConnUdp::~CSignConnUdp() = default;

// The first match is final even when its protocol is disabled: "**dc" with YD off gives -1 and is
// not offered to TQ, though TQ's test would pass.
int CSignConnUdp::GetParseSlot(const BYTE* data, int length, const CProtocolMgr& protocols) {
  if (data == nullptr || length <= 0) return -1;
  const std::span<const BYTE> datagram(data, static_cast<std::size_t>(length));
  for (const SignSlotRow& row : kSignSlotRows)
    if (row.match(datagram)) return protocols.IsEnabled(row.testedType) ? row.slot : -1;
  return -1;
}

// Takes the -1 of GetParseSlot as well, so the two can be chained without a test between them.
CSignParseBase* CSignConnUdp::GetSlotParser(int slot) const {
  return slot >= 0 && slot < kSlotCount ? slots_[slot].get() : nullptr;
}

int CSignConnUdp::OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) {
  const BYTE* data = reinterpret_cast<const BYTE*>(buffer->data);
  CSignParseBase* parser = GetSlotParser(GetParseSlot(data, buffer->length, CProtocolMgr::GetInstance()));
  if (parser == nullptr) {
    DebugTrace("CSignConnUdp::OnRecvData Dropped %d", static_cast<int>(buffer->length));
    return 0;
  }
  std::string deviceId;
  // One parser serves every sender of its protocol, so the sender's address goes along, and the
  // parser names the device whose traffic is counted next.
  parser->ParseCommand(this, data, buffer->length, from, &deviceId);
  AddDevFlow(deviceId, buffer->length);
  return 0;
}

// Only a device that has logged in is counted. The lookup hands out a reference, which is given
// back whether or not it was.
void CSignConnUdp::AddDevFlow(std::string_view deviceId, DWORD bytes) {
  CDeviceLogin* record = server_.FindDeviceLogin(deviceId);
  if (record == nullptr) return;
  if (record->HasLoggedIn()) CNetConnUdp::AddDevFlow(deviceId, bytes);
  record->DelRef();
}
