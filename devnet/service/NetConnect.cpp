#include "service/NetConnect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/TimeUtil.h"
#include "compat/Sync.h"
#include "service/CodecUtil.h"
#include "service/SockUtil.h"

// ---- CNetConnect ----

void CNetConnect::SetRecvTimeout(DWORD milliseconds) {
  CAutoLock lock(&connLock_);
  if (handle_ != nullptr) TARNEL_SetConnRecvTimeout(handle_, milliseconds);
}

int CNetConnect::GetSendIOCount() {
  CAutoLock lock(&connLock_);
  if (handle_ == nullptr) return 0;
  DWORD count = 0;
  TARNEL_AddConnRefCount(handle_);
  TARNEL_GetConnSendIOCount(handle_, &count);
  TARNEL_DelConnRefCount(handle_);
  return static_cast<int>(count);
}

BOOL CALLBACK CNetConnect::RecvDataCallback(NetIOBuffer* buffer, sockaddr_in* from, void* user) {
  return static_cast<CNetConnect*>(user)->OnRecvData(buffer, from);
}

// ---- CNetConnTcp: pool connection ----

CNetConnTcp::CNetConnTcp() : CNetConnect(kKindTcp) { ResetConnect(); }

CNetConnTcp::~CNetConnTcp() {
  CNetConnTcp::CloseConn();
  std::lock_guard<std::mutex> lock(connectLock_);
  CloseConnectSocketLocked();
}

int CNetConnTcp::BindConn(ConnHandle handle) {
  SetAccepted(true);
  released_ = 0;
  unsent_ = 0;
  {
    CAutoLock lock(&connLock_);
    handle_ = handle;
  }
  TARNEL_SetConnRecvDataCB(handle, this, &CNetConnTcp::TcpRecvDataCallback);
  TARNEL_SetConnSendCompleteCB(handle, this, &CNetConnTcp::SendCompleteCallback);
  TARNEL_SetConnDisConnectCB(handle, this, &CNetConnTcp::DisConnectCallback);
  return TARNEL_SetConnFreeConnectCB(handle, this, &CNetConnTcp::FreeConnectCallback);
}

void CNetConnTcp::CloseConn() {
  {
    std::lock_guard<std::mutex> lock(batchLock_);
    FlushGatheredLocked();
  }
  CAutoLock lock(&connLock_);
  if (handle_ == nullptr) return;
  TARNEL_CloseTcpConn(handle_);
  handle_ = nullptr;
}

// ---- CNetConnTcp: sends ----

// The receiving thread's mark for one chunk: what it sent meanwhile goes to the pool at the end.
class CNetConnTcp::ChunkSends {
 public:
  explicit ChunkSends(CNetConnTcp& connection) : c_(connection) {
    std::lock_guard<std::mutex> lock(c_.batchLock_);
    c_.batchThread_ = std::this_thread::get_id();
  }
  ~ChunkSends() {
    std::lock_guard<std::mutex> lock(c_.batchLock_);
    c_.batchThread_ = std::thread::id();
    c_.FlushGatheredLocked();
  }
  ChunkSends(const ChunkSends&) = delete;
  ChunkSends& operator=(const ChunkSends&) = delete;

 private:
  CNetConnTcp& c_;
};

BOOL CALLBACK CNetConnTcp::TcpRecvDataCallback(NetIOBuffer* buffer, sockaddr_in* from, void* user) {
  auto* self = static_cast<CNetConnTcp*>(user);
  // The pool goes on reading a connection this side closed until its close completes: what the
  // peer sends meanwhile is dropped unread, neither parsed nor logged.
  {
    CAutoLock lock(&self->connLock_);
    if (self->handle_ == nullptr) return FALSE;
  }
  const std::uint16_t length = buffer->length;
  BOOL keep = FALSE;
  {
    ChunkSends sends(*self);
    keep = self->OnRecvData(buffer, from);
  }
  self->handledBytes_ += length;
  return keep;
}

bool CNetConnTcp::IsHandlingChunk() {
  std::lock_guard<std::mutex> lock(batchLock_);
  return batchThread_ != std::thread::id();
}

int CNetConnTcp::SendData(NetIOBuffer* buffer, const sockaddr_in*) {
  if (buffer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(batchLock_);
  if (batchThread_ != std::this_thread::get_id()) {
    FlushGatheredLocked();
    unsent_ += buffer->length;
    return SendNowLocked(buffer);
  }
  bool bound = false;
  {
    CAutoLock connLock(&connLock_);
    bound = handle_ != nullptr;
  }
  // What the pool would refuse is refused now: the caller learns of it.
  if (!bound || buffer->length > TARNEL_BUFFER_SIZE) {
    TARNEL_FreeNetIOBuffer(buffer);
    return 0;
  }
  unsent_ += buffer->length;
  GatherLocked(buffer);
  return 1;
}

void CNetConnTcp::GatherLocked(NetIOBuffer* buffer) {
  if (!gathered_.empty()) {
    NetIOBuffer& last = gathered_.back();
    if (last.length + buffer->length <= last.capacity) {
      std::memcpy(last.data + last.length, buffer->data, buffer->length);
      last.length = static_cast<std::uint16_t>(last.length + buffer->length);
      TARNEL_FreeNetIOBuffer(buffer);
      return;
    }
  }
  gathered_.push_back(*buffer);
}

void CNetConnTcp::FlushGatheredLocked() {
  bool refused = false;
  for (NetIOBuffer& buffer : gathered_) {
    if (!refused) {
      refused = SendNowLocked(&buffer) == 0;
      continue;
    }
    // Once one is refused the rest would only garble the stream.
    unsent_ -= buffer.length;
    TARNEL_FreeNetIOBuffer(&buffer);
  }
  gathered_.clear();
}

// The bytes were counted as unsent by the caller; a refusal takes them off again.
int CNetConnTcp::SendNowLocked(NetIOBuffer* buffer) {
  const std::uint16_t length = buffer->length;
  const int sent = SendLocked(buffer, [buffer](ConnHandle h) { return TARNEL_SendTcpData(h, buffer); });
  if (sent == 0) unsent_ -= length;
  return sent;
}

BOOL CALLBACK CNetConnTcp::SendCompleteCallback(NetIOBuffer* buffer, DWORD bytes, void* user) {
  auto* self = static_cast<CNetConnTcp*>(user);
  if (buffer != nullptr) self->unsent_ -= buffer->length;
  self->OnSendComplete();
  self->AddDevFlow(bytes);
  return FALSE;
}

void CALLBACK CNetConnTcp::DisConnectCallback(void* user) {
  auto* self = static_cast<CNetConnTcp*>(user);
  self->DoDisConnect();
  self->CloseConn();
}

// The pool has closed the socket and recycled the context: the handle names nothing of ours any
// more.
void CALLBACK CNetConnTcp::FreeConnectCallback(void* user) { static_cast<CNetConnTcp*>(user)->Released(); }

void CNetConnTcp::OnPoolStopped() {
  if (!IsReleased()) Released();
}

// Setting the flag is the last touch, as the owner may delete the object from then on.
void CNetConnTcp::Released() {
  {
    CAutoLock lock(&connLock_);
    handle_ = nullptr;
  }
  OnReleased();
  released_ = 1;
}

void CNetConnTcp::SetDeviceId(std::string_view deviceId) {
  std::lock_guard<std::mutex> lock(idLock_);
  deviceId_.assign(deviceId.substr(0, kMaxDeviceId));
}

std::string CNetConnTcp::GetDeviceId() const {
  std::lock_guard<std::mutex> lock(idLock_);
  return deviceId_;
}

void CNetConnTcp::AddDevFlow(DWORD bytes) {
  const std::string id = GetDeviceId();
  if (!id.empty()) CDevFlowMgr::GetInstance().AddFlow(id, bytes);
}

// ---- CNetConnTcp: out-going connect ----

void CNetConnTcp::SetServerAddr(const char* host, int port) {
  std::lock_guard<std::mutex> lock(connectLock_);
  serverHost_ = host != nullptr ? host : "";
  serverPort_ = port;
}

void CNetConnTcp::CheckConnect() {
  Outcome outcome;
  {
    std::lock_guard<std::mutex> lock(connectLock_);
    outcome = StepConnectLocked();
  }
  // The owner hears of it outside the connect lock: its handlers may reset or stop the connect.
  if (outcome == Outcome::kConnected) {
    OnConnected();
  } else if (outcome == Outcome::kLost) {
    DoDisConnect();
    CloseConn();
  }
}

CNetConnTcp::Outcome CNetConnTcp::StepConnectLocked() {
  Attempt attempt;
  if (!connecting_) {
    if (!IsReleased()) return Outcome::kNone;  // a pool context is still bound
    attempt = StartConnectLocked();
  } else {
    attempt = TestConnectLocked();
  }
  for (;;) {
    if (attempt == Attempt::kPending) return Outcome::kNone;
    if (attempt == Attempt::kReady && OnConnectSucceededLocked()) return Outcome::kConnected;
    // The attempt failed (OnConnectFailed): one retry at once when allowed, else a loss.
    CloseConnectSocketLocked();
    connecting_ = false;
    if (!retryAllowed_) return Outcome::kLost;
    retryAllowed_ = false;
    attempt = StartConnectLocked();
  }
}

CNetConnTcp::Attempt CNetConnTcp::StartConnectLocked() {
  ++connectAttempts_;
  CloseConnectSocketLocked();
  connectStart_ = compat::GetTickCount();
  connecting_ = true;
  connectSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connectSocket_ < 0) return Attempt::kFailed;
  SockSetNonBlocking(connectSocket_);
  // A host that does not resolve, or resolves to 0.0.0.0 (which reaches this very machine here), is
  // never connected: the attempt runs into its time-out.
  std::uint32_t address = 0;
  if (SockGetHostAddr(serverHost_.c_str(), &address) != 0) return Attempt::kPending;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
  sa.sin_addr.s_addr = address;
  targetKnown_ = true;
  if (::connect(connectSocket_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return Attempt::kReady;
  return errno == EINPROGRESS || errno == EINTR ? Attempt::kPending : Attempt::kFailed;
}

// poll without waiting and SO_ERROR stand for the connect event.
CNetConnTcp::Attempt CNetConnTcp::TestConnectLocked() {
  if (targetKnown_ && connectSocket_ >= 0) {
    pollfd p{connectSocket_, POLLOUT, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(connectSocket_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      return error == 0 && (p.revents & POLLHUP) == 0 ? Attempt::kReady : Attempt::kFailed;
    }
  }
  return IsTickElapsed(&connectStart_, kConnectTimeoutMs) ? Attempt::kFailed : Attempt::kPending;
}

bool CNetConnTcp::OnConnectSucceededLocked() {
  ConnHandle context = nullptr;
  if (TARNEL_OpenConnect(&context) != TARNEL_OK || context == nullptr) return false;
  CNetConnTcp::BindConn(context);
  SetAccepted(false);
  if (TARNEL_BindTcpConn(context, connectSocket_) != TARNEL_OK) {
    // The socket is still ours and the context was never used: both go back.
    TARNEL_CloseConnect(context);
    {
      CAutoLock lock(&connLock_);
      handle_ = nullptr;
    }
    released_ = 1;
    return false;
  }
  connectSocket_ = -1;  // the pool's now
  connecting_ = false;
  connected_ = true;
  return true;
}

void CNetConnTcp::CloseConnectSocketLocked() {
  if (connectSocket_ >= 0) ::close(connectSocket_);
  connectSocket_ = -1;
  targetKnown_ = false;
}

void CNetConnTcp::StopConnect() {
  std::lock_guard<std::mutex> lock(connectLock_);
  connected_ = false;
  connecting_ = false;
  CloseConnectSocketLocked();
}

void CNetConnTcp::ResetConnect() {
  std::lock_guard<std::mutex> lock(connectLock_);
  connectStart_ = compat::GetTickCount();
  connecting_ = false;
  connected_ = false;
  retryAllowed_ = true;
  // An attempt still in progress would otherwise leave its descriptor behind.
  CloseConnectSocketLocked();
}

// ---- CNetConnUdp ----

int CNetConnUdp::BindConn(ConnHandle handle) {
  {
    CAutoLock lock(&connLock_);
    handle_ = handle;
  }
  return TARNEL_SetConnRecvDataCB(handle, this, &CNetConnect::RecvDataCallback);
}

int CNetConnUdp::SendData(NetIOBuffer* buffer, const sockaddr_in* to) {
  return SendLocked(buffer, [buffer, to](ConnHandle h) { return TARNEL_SendUdpData(h, buffer, to); });
}

void CNetConnUdp::AddDevFlow(std::string_view deviceId, DWORD bytes) {
  CDevFlowMgr::GetInstance().AddFlow(deviceId, bytes);
}
