// A device's signalling: the TCP connection it arrived on and the base of every protocol parser.
//
// CSignConnTcp hands each received chunk to its parser and, once the device has identified itself,
// holds one reference on the device's login record (under its login lock, as the signalling server
// reads and replaces the binding from other threads).
//
// CSignParseBase keeps a stream's unparsed tail: a parser's AnalyzeProtocol consumes whole packets
// only, and what is left waits in the receive buffer for the next chunk. The pool delivers one
// chunk of a connection at a time, so a stream parser is used by one thread at a time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "service/NetConnect.h"
#include "zorvnet/ZorvNet.h"

class CDeviceEvents;
class CDeviceLogin;
class CProtocolMgr;
class CSignalServ;
class CSignConnTcp;
class LogWriter;

// The current local time as the packed date-time word; also written to *out when given.
DWORD GetPackedLocalTime(DWORD* out = nullptr);
// A pool buffer holding the bytes; false, with nothing taken, when the pool has none or they do not fit.
bool TakeIOBuffer(const BYTE* data, int length, NetIOBuffer* buffer);

class CSignParseBase {
 public:
  static constexpr int kRecvBufferSize = 10240;
  // Beyond this much unparsed data a device is cut off: no packet of any protocol is that long.
  static constexpr int kMaxPendingBytes = 262144;

  // `connection`: the TCP connection the parser serves, or null for a parser shared by the
  // datagrams of a UDP socket. Lines go to `log`, else to the connection's writer, else to the
  // module's.
  CSignParseBase(CSignConnTcp* connection, bool stream, LogWriter* log = nullptr);
  virtual ~CSignParseBase() = default;
  CSignParseBase(const CSignParseBase&) = delete;
  CSignParseBase& operator=(const CSignParseBase&) = delete;

  // One chunk or datagram from `connection` (the TCP connection or the UDP socket; null in tests).
  // The device id the parser knows afterwards goes to *deviceId when given.
  virtual int ParseCommand(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                           std::string* deviceId) = 0;
  // Handles the whole packets at the start of the data; returns the bytes consumed.
  virtual int AnalyzeProtocol(const BYTE* data, int length, const sockaddr_in* from);

  // A zeroed receive buffer of `size` bytes in place of any earlier one (and its pending data).
  void AllocRecvBuffer(int size);
  // The connection is gone for good: its pending data and every buffer that only served its stream
  // are freed. The parser itself stays valid (a login record may still name it).
  virtual void ReleaseBuffers();
  // Appends to the pending data, growing the buffer by twice the chunk when it does not fit.
  // False when the pending data would pass kMaxPendingBytes: the chunk is dropped, logged, and the
  // connection closed.
  bool AppendRecvData(const BYTE* data, int length);
  // The common body of ParseCommand: the pending data and this chunk through AnalyzeProtocol,
  // parsed in place when nothing is pending.
  int ParseRecvData(CNetConnect* connection, const BYTE* data, int length, const sockaddr_in* from,
                    std::string* deviceId);
  // Sends a prepared pool buffer to `to`; a UDP send counts its bytes for `deviceId` (a TCP
  // connection counts its own completed sends). Without a connection the buffer goes back to the
  // pool. False, logged, when nothing was sent; the buffer is never the caller's afterwards.
  bool Send2DevUsedIO(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to, std::string_view deviceId);
  // Binds the device's login record to the parser's connection.
  void BindDeviceLogin(CDeviceLogin* record);
  // What this parser's login puts on the device's record before the application's login callback
  // runs: values of the device's own that no decision changes, which requests read from then on.
  // Called on the login's thread.
  virtual void StampLogin(CDeviceLogin&) {}
  // Closes the parser's connection; its later data is not waited for.
  void CloseConnect();
  void ResetLoginName();

  // A whole packet of the device was handled on the connection (or skipped as one): from then on
  // the protocol's receive time-out holds, and no longer the first packet's.
  bool HasWholePacket() const { return wholePacket_; }

  int GetPendingSize() const { return pending_; }
  const BYTE* GetPendingData() const { return buffer_.get(); }
  int GetRecvBufferSize() const { return size_; }
  bool IsFirstData() const { return firstData_ != 0; }
  void ClearFirstData() { firstData_ = 0; }
  bool IsStream() const { return stream_ != 0; }
  bool IsClosing() const { return closing_.load() != 0; }
  CSignConnTcp* GetConnection() const { return connection_; }
  const char* GetDeviceId() const { return deviceId_; }
  // At most 63 characters kept.
  void SetDeviceId(std::string_view deviceId);

 protected:
  LogWriter* Log() const;
  // For a parser that takes a whole packet outside ParseRecvData.
  void NoteWholePacket() { wholePacket_ = true; }

  // The device's last login, kept by parsers that log it in again by themselves.
  BYTE lastNetType_ = 0;
  char loginName_[32] = {};
  DevLoginInfo lastLogin_{};

 private:
  std::unique_ptr<BYTE[]> buffer_;
  int size_ = 0;
  int pending_ = 0;
  BYTE firstData_ = 1;
  bool wholePacket_ = false;  // on the receiving thread
  const int stream_;
  std::atomic<int> closing_{0};
  CSignConnTcp* const connection_;
  char deviceId_[64] = {};
  LogWriter* const log_;
};

// ---- The parsers and how a device's first bytes choose one ----

// Every signalling parser the library can make; the Rxv protocol has one per framing.
enum class SignParser : int {
  kHanV,
  kRxv,
  kRxvQdl,     // "88dc": the login reply text
  kRxvTqvt,    // "tqvt": the login reply text and the other order of the network fields
  kRxvCrypto,  // "$#dc"
  kJT808,
  kRM,
  kGM,
  kTQ,
  kYD,
  kUnimv,
  kBSJ,
  kQvt,
};

// How one protocol's parsers are made. Each protocol's file defines its row and the library's table
// lists them.
struct SignParserRow {
  SignParser parser;
  // The parser of one TCP connection; null when the protocol has none.
  std::unique_ptr<CSignParseBase> (*tcp)(CSignConnTcp& connection, CDeviceEvents& server, LogWriter* log);
  // The parser of a UDP socket's slot, shared by every device that sends there; null when none.
  std::unique_ptr<CSignParseBase> (*datagram)(CDeviceEvents& server, LogWriter* log);
  // For a position the application reports of a device that is not online: 1 with the login
  // information and terminal record the service's settings hold for it, 0 when they hold none. Null
  // where the protocol keeps no such settings.
  int (*configuredLogin)(CDeviceEvents& server, std::string_view deviceId, DevLoginInfo* login, Jt808TerminalInfo* info,
                         LogWriter* log) = nullptr;
};
using SignParserRows = std::span<const SignParserRow>;
// The library's parsers: the table the protocols layer enters when the library is loaded (none before).
// The service makes parsers only from such a table and names no protocol's file itself.
SignParserRows LibrarySignParsers();
void SetLibrarySignParsers(SignParserRows rows);
// The row of `parser`, or null.
const SignParserRow* FindSignParser(SignParserRows rows, SignParser parser);

// One row of the TCP protocol choice: the first chunk's test, the type the protocol mask must enable
// (0: taken whatever the mask says), the type the connection records and its receive time-out.
struct SignProtocolRow {
  int order;
  bool (*match)(std::span<const BYTE> first);
  // Of bytes that do not pass the test: whether more bytes could make them pass it.
  bool (*mayMatch)(std::span<const BYTE> first);
  int testedType;
  SignParser parser;
  int protocolType;
  DWORD recvTimeoutMs;  // 0: none
  const char* typeName;  // of the refusal line
};
// The row of the first row whose test the chunk passes; null when none does. The choice for bytes
// that are all there will be.
const SignProtocolRow* DetectSignProtocol(const BYTE* data, int length);
// The choice for the first bytes of a stream, which may reach us over several receives: the first
// row whose test they pass, unless an earlier row could still pass its test once more bytes follow.
// Null when none is chosen; *wait then tells whether more bytes may still choose one.
const SignProtocolRow* ChooseSignProtocol(const BYTE* data, int length, bool* wait);

class CSignConnTcp : public CNetConnTcp {
 public:
  // A connection whose device has not completed its first whole packet this long after the accept
  // is closed, however it trickles: the pool's default receive time-out. After it the protocol's
  // own time-out holds (for TQ, none: only once the tracker has logged in over it).
  static constexpr DWORD kFirstPacketTimeoutMs = 60000;
  // The most bytes kept while they do not yet tell the protocol: four of the pool's receives.
  static constexpr std::size_t kMaxUndecidedBytes = 8192;

  // Lines go to `log`, or to the module's writer when it is null. Parsers log devices in through
  // `server` (null: the library's) and come from `parsers`.
  explicit CSignConnTcp(LogWriter* log = nullptr, CSignalServ* server = nullptr,
                        SignParserRows parsers = LibrarySignParsers())
      : log_(log), server_(server), parsers_(parsers) {}
  ~CSignConnTcp() override;

  // The connection's parser and the protocol it speaks; given before the pool delivers data, or
  // chosen from the first chunk.
  void SetParser(std::unique_ptr<CSignParseBase> parser, int protocolType);
  CSignParseBase* GetParser() const { return parser_.get(); }
  int GetProtocolType() const { return protocolType_.load(); }
  // The receive time-out of the protocol the first chunk chose; 0 before or without one. It holds
  // from the device's first whole packet on.
  DWORD GetRecvTimeout() const { return recvTimeout_.load(); }

  // Holding first bytes that have not chosen a protocol yet (on the receiving thread).
  bool IsChoosing() const { return !undecided_.empty(); }
  std::size_t GetUndecidedBytes() const { return undecided_.size(); }

  // The accept: the first packet's time runs from here.
  int BindConn(ConnHandle handle) override;
  // The protocol of the first bytes: its parser made, its type and receive time-out recorded. False
  // when nothing matches, the type is disabled (logged) or no parser exists for it: the caller
  // closes the connection. With `wait` the bytes are a stream's first (ChooseSignProtocol), and
  // *wait says that more bytes may still choose; without, they are all there will be
  // (DetectSignProtocol).
  bool ParseProtocolFactory(const BYTE* data, int length, bool* wait = nullptr);

  // The first bytes after the accept choose the protocol (or close the connection). Bytes that do not
  // tell it yet but may begin a packet are kept, up to kMaxUndecidedBytes, and the next chunk is
  // judged with them. Each chunk goes to the parser, counted for the bound device; the pool takes
  // the buffer back.
  int OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) override;
  // Every send to the device, the parser's replies and the callers' commands: one that would leave
  // more than kMaxUnsentBytes unsent finds a device that is not reading, and the connection is
  // closed in place of the send (the buffer freed, 0 returned).
  int SendData(NetIOBuffer* buffer, const sockaddr_in* to) override;
  // The peer closed or an I/O failed: the line, the record unbound, the connection closed.
  void DoDisConnect() override;
  // The parser's buffers go; the parser, the protocol and the device id stay. The server is asked to
  // reap the connection soon.
  void OnReleased() override;

  // Holds one reference on `record` in place of the earlier binding; the connection's traffic
  // counts for its device from now on.
  void SetDeviceLogin(CDeviceLogin* record);
  void ReleaseDeviceLogin();
  // With one reference added, or null.
  CDeviceLogin* GetDeviceLogin();

  LogWriter* Log() const;

 private:
  // After each chunk: the protocol's time-out once the first packet is in, else what is left of
  // the first packet's.
  void KeepRecvTimeout();

  LogWriter* const log_;
  CSignalServ* const server_;
  const SignParserRows parsers_;
  std::unique_ptr<CSignParseBase> parser_;
  std::atomic<int> protocolType_{0};
  std::atomic<DWORD> recvTimeout_{0};
  DWORD acceptTick_ = 0;     // set before the pool delivers data
  bool established_ = false;  // on the receiving thread: the protocol's time-out holds
  std::vector<BYTE> undecided_;  // on the receiving thread: first bytes that chose no protocol yet
  CMutexLock loginLock_;
  CDeviceLogin* login_ = nullptr;  // one reference held
};

// A login port's UDP socket. Its parsers serve every device that sends there; a datagram goes to
// the slot its first bytes choose.
class CSignConnUdp : public CNetConnUdp {
 public:
  static constexpr int kSlotCount = 6;
  enum Slot : int { kSlotRxv = 0, kSlotQvt = 1, kSlotTQ = 3, kSlotYD = 4, kSlotBSJ = 5 };

  // The slots are filled from `parsers`' datagram forms; `server` as for CSignConnTcp.
  explicit CSignConnUdp(LogWriter* log = nullptr, CSignalServ* server = nullptr,
                        SignParserRows parsers = LibrarySignParsers());
  ~CSignConnUdp() override;

  // The slot of a datagram; -1 when nothing matches or the type is disabled.
  static int GetParseSlot(const BYTE* data, int length, const CProtocolMgr& protocols);
  CSignParseBase* GetSlotParser(int slot) const;

  // To the slot's parser, counted for the device it names. A datagram without a slot or a parser is
  // dropped: answering it would let a forged sender set two such sockets talking for ever.
  int OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) override;
  // Only for a device that has logged in: any sender can name any id, and a counter entry made for
  // each would grow without end, as only the application's query of that id removes it.
  void AddDevFlow(std::string_view deviceId, DWORD bytes) override;

 private:
  LogWriter* const log_;
  CSignalServ& server_;
  std::unique_ptr<CSignParseBase> slots_[kSlotCount];
};
