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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/MutexLock.h"
#include "compat/Platform.h"
#include "service/NetConnect.h"
#include "zorvnet/ZorvNet.h"

class CDeviceLogin;
class CSignConnTcp;
class LogWriter;

// The current local time as the packed date-time word; also written to *out when given.
DWORD GetPackedLocalTime(DWORD* out = nullptr);

class CSignParseBase {
 public:
  static constexpr int kRecvBufferSize = 10240;
  // Beyond this much unparsed data a device is cut off: no packet of any protocol is that long.
  static constexpr int kMaxPendingBytes = 262144;
  // A device with this many replies still queued on its TCP connection is not reading them: it is
  // cut off rather than left to fill the pool's buffers.
  static constexpr int kMaxQueuedSends = 256;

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
  // pool. False, logged, when nothing was sent; the buffer is never the caller's afterwards. A TCP
  // connection with kMaxQueuedSends sends waiting is closed instead.
  bool Send2DevUsedIO(CNetConnect* connection, NetIOBuffer* buffer, const sockaddr_in* to, std::string_view deviceId);
  // Binds the device's login record to the parser's connection.
  void BindDeviceLogin(CDeviceLogin* record);
  // Closes the parser's connection; its later data is not waited for.
  void CloseConnect();
  void ResetLoginName();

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

  // The device's last login, kept by parsers that log it in again by themselves.
  BYTE lastNetType_ = 0;
  char loginName_[32] = {};
  DevLoginInfo lastLogin_{};

 private:
  std::unique_ptr<BYTE[]> buffer_;
  int size_ = 0;
  int pending_ = 0;
  BYTE firstData_ = 1;
  const int stream_;
  std::atomic<int> closing_{0};
  CSignConnTcp* const connection_;
  char deviceId_[64] = {};
  LogWriter* const log_;
};

class CSignConnTcp : public CNetConnTcp {
 public:
  // Lines go to `log`, or to the module's writer when it is null.
  explicit CSignConnTcp(LogWriter* log = nullptr) : log_(log) {}
  ~CSignConnTcp() override;

  // The connection's parser and the protocol it speaks; given before the pool delivers data.
  void SetParser(std::unique_ptr<CSignParseBase> parser, int protocolType);
  CSignParseBase* GetParser() const { return parser_.get(); }
  int GetProtocolType() const { return protocolType_.load(); }

  // Each chunk to the parser, counted for the bound device; the pool takes the buffer back.
  int OnRecvData(NetIOBuffer* buffer, sockaddr_in* from) override;
  // The peer closed or an I/O failed: the line, the record unbound, the connection closed.
  void DoDisConnect() override;

  // Holds one reference on `record` in place of the earlier binding; the connection's traffic
  // counts for its device from now on.
  void SetDeviceLogin(CDeviceLogin* record);
  void ReleaseDeviceLogin();
  // With one reference added, or null.
  CDeviceLogin* GetDeviceLogin();

  LogWriter* Log() const;

 private:
  LogWriter* const log_;
  std::unique_ptr<CSignParseBase> parser_;
  std::atomic<int> protocolType_{0};
  CMutexLock loginLock_;
  CDeviceLogin* login_ = nullptr;  // one reference held
};
