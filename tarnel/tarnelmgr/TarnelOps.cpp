// The socket work behind the exports and the handlers of finished operations. Every call on a
// context's socket object is made under the context's lock; no lock of ours is held while a
// client callback runs; a handler's last touch of its context is the decrement of its counter.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "TarnelMgr.h"
#include "compat/Trace.h"

namespace tarnel {

namespace {

bool ParseAddress(const char* text, unsigned port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port & 0xFFFFu));
  if (text == nullptr) {
    out.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, text, &out.sin_addr) == 1;
}

int NewSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A reference count that a stray extra close or release never takes below 0, where the
// context could never be released again.
void DropReference(SockCtxt* c) {
  std::int32_t n = c->refCount.load();
  while (n > 0 && !c->refCount.compare_exchange_weak(n, n - 1)) {
  }
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void TraceTruncated(const NetIoBuf* b, std::size_t length) {
  if (!compat::TraceEnabled()) return;
  char from[INET_ADDRSTRLEN] = "?";
  const auto* sa = reinterpret_cast<const sockaddr_in*>(b->source.data());
  inet_ntop(AF_INET, &sa->sin_addr, from, sizeof from);
  char line[160];
  std::snprintf(line, sizeof line, "tarnel: datagram of %zu bytes from %s:%u dropped: longer than the %u-byte buffer",
                length, from, static_cast<unsigned>(ntohs(sa->sin_port)), static_cast<unsigned>(TARNEL_BUFFER_SIZE));
  compat::OutputDebugString(line);
}

// Whether the client keeps the buffer. A callback that throws must not take the receive with it:
// the socket would never receive again, nor its context be released. Its buffer comes back to us.
bool ClientKeeps(const CallbackPair<ConnRecvDataCB>& cb, NetIOBuffer* buffer, sockaddr_in* from) noexcept {
  if (cb.fn == nullptr) return false;
  try {
    return cb.fn(buffer, from, cb.user) != FALSE;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool CTarnelMgr::AttachUdp(SockCtxt* c, int fd) {
  std::lock_guard<std::mutex> lock(c->lock);
  asio::error_code ec;
  c->udp.assign(asio::ip::udp::v4(), fd, ec);
  return !ec;
}

int CTarnelMgr::FailOpen(SockCtxt* c, int fd) {
  {
    std::lock_guard<std::mutex> lock(c->lock);
    c->CloseSocketLocked();
  }
  if (fd >= 0) ::close(fd);
  c->state = kStateIdle;
  contexts_->Put(c);
  return TARNEL_ERR_SOCKET;
}

// ---- TCP listeners ----

int CTarnelMgr::BindTcpListen(const char* address, unsigned port, void* user, ConnAcceptCB cb,
                              ConnHandle* handle) {
  SockCtxt* c = TakeContext();
  if (c == nullptr) return TARNEL_ERR_NO_RESOURCE;
  c->kind = kKindTcp;
  sockaddr_in sa;
  if (!ParseAddress(address, port, sa)) return FailOpen(c, -1);
  const int fd = NewSocket(SOCK_STREAM);
  if (fd < 0) return FailOpen(c, -1);
  // A restart on the same port is not held up by connections of the old listener; a live
  // listener still refuses a second bind.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, kListenBacklog) != 0) {
    return FailOpen(c, fd);
  }
  asio::error_code ec;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    c->tcp.assign(asio::ip::tcp::v4(), fd, ec);
    if (!ec) c->acceptCB = {cb, user};
  }
  if (ec) return FailOpen(c, fd);
  c->state = kStateListening;
  c->refCount++;  // counted before the monitor can see it
  PostAccept(c, kAcceptsPerListener);
  InsertListen(c);
  *handle = c;
  return TARNEL_OK;
}

void CTarnelMgr::PostAccept(SockCtxt* listener, int count) {
  for (int i = 0; i < count; ++i) {
    if (NetIoBuf* b = TakeBuffer()) QueueAccept(listener, b, false);
  }
}

void CTarnelMgr::QueueAccept(SockCtxt* listener, NetIoBuf* b, bool tryAtOnce) {
  listener->pendingAccepts++;
  b->operation = kOpAccept;
  b->owner = listener;
  if (tryAtOnce)
    asio::post(*io_, [this, listener, b] { OnAcceptReady(listener, b, asio::error_code()); });
  else
    WaitAccept(listener, b);
}

// An accept in flight is a wait for the listener to become readable, then accept4 (the socket
// comes back close-on-exec). On a closed listener the wait ends at once with an error. No strand:
// the accepts of one listener complete side by side on several workers.
void CTarnelMgr::WaitAccept(SockCtxt* listener, NetIoBuf* b) {
  std::lock_guard<std::mutex> lock(listener->lock);
  listener->tcp.async_wait(asio::socket_base::wait_read, [this, listener, b](const asio::error_code& ec) {
    OnAcceptReady(listener, b, ec);
  });
}

void CTarnelMgr::OnAcceptReady(SockCtxt* listener, NetIoBuf* b, const asio::error_code& ec) {
  if (ec) {
    OnAcceptError(listener, b);
    return;
  }
  int fd = -1;
  int error = EBADF;
  {
    // The descriptor is read and used under the lock: a close beside us cannot hand its number
    // to someone else in between.
    std::lock_guard<std::mutex> lock(listener->lock);
    if (listener->tcp.is_open()) {
      fd = ::accept4(listener->tcp.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      error = fd < 0 ? errno : 0;
    }
  }
  if (fd >= 0) {
    b->acceptedSocket = fd;
    OnAcceptDone(listener, b);
    listener->pendingAccepts--;
  } else if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    WaitAccept(listener, b);  // another accept took the connection; this one waits on
  } else if (IsResourceShortage(error)) {
    AcceptBackoff(listener, b);
  } else {
    OnAcceptError(listener, b);
  }
}

void CTarnelMgr::OnAcceptDone(SockCtxt* listener, NetIoBuf* b) {
  const int fd = b->acceptedSocket;
  b->acceptedSocket = -1;
  SockCtxt* c = TakeContext();
  if (c == nullptr) {
    ::close(fd);
  } else {
    asio::error_code ec;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      c->tcp.assign(asio::ip::tcp::v4(), fd, ec);
    }
    if (ec) {
      // It could never complete a receive: the peer is dropped before the client hears of it.
      ::close(fd);
      contexts_->Put(c);
    } else {
      c->kind = kKindTcp;
      c->state = kStateConnected;
      c->lastRecvTime = compat::GetTickCount();
      socklen_t len = sizeof c->peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&c->peer), &len) != 0) std::memset(&c->peer, 0, sizeof c->peer);
      len = sizeof c->local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&c->local), &len) != 0)
        std::memset(&c->local, 0, sizeof c->local);
      CallbackPair<ConnAcceptCB> cb;
      {
        std::lock_guard<std::mutex> lock(listener->lock);
        cb = listener->acceptCB;
      }
      // The reference is counted before the caller can close the connection from inside the
      // callback: that close gives it back, where one counted afterwards would never be.
      c->refCount++;
      if (cb.fn == nullptr || !cb.fn(listener, c, cb.user)) DropReference(c);
      // Watched before any of its data can reach the caller, so that a caller who has handled the
      // data finds the monitor's passes looking at it; held meanwhile, so that a pass cannot give
      // back a context the caller declined before its receive is posted.
      c->jobs++;
      InsertConnection(c);
      PostRecv(c, false);
      c->jobs--;
    }
  }
  // The buffer goes straight on to the replacement accept, not through the pool: the pool's free count
  // then moves once per connection (by its receive) instead of down, up and down again. In a burst
  // more connections are already queued: the replacement takes the next one without a round through
  // the readiness wait; on an empty queue it falls back to that wait.
  QueueAccept(listener, b, true);
}

void CTarnelMgr::OnAcceptError(SockCtxt* listener, NetIoBuf* b) {
  bool open;
  {
    std::lock_guard<std::mutex> lock(listener->lock);
    open = listener->tcp.is_open();
  }
  if (open)
    QueueAccept(listener, b, false);
  else
    PutBuffer(b);
  listener->pendingAccepts--;
}

// Out of descriptors or memory, the pending connection stays readable: trying again at once
// would spin a core until something is freed.
void CTarnelMgr::AcceptBackoff(SockCtxt* listener, NetIoBuf* b) {
  if (!b->backoff) b->backoff = std::make_unique<asio::steady_timer>(*io_);
  b->backoff->expires_after(std::chrono::milliseconds(kAcceptBackoffMs));
  b->backoff->async_wait([this, listener, b](const asio::error_code&) { WaitAccept(listener, b); });
}

int CTarnelMgr::CloseListen(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr || c->state.load() != kStateListening) return TARNEL_ERR_HANDLE;
  std::lock_guard<std::mutex> lock(c->lock);
  if (!c->clientClosed) {
    c->clientClosed = true;
    c->CloseSocketLocked();  // the port is free when we return
    DropReference(c);
  }
  return TARNEL_OK;
}

// ---- UDP sockets ----

int CTarnelMgr::BindUdpListen(const char* address, unsigned port, ConnHandle* handle) {
  SockCtxt* c = TakeContext();
  if (c == nullptr) return TARNEL_ERR_NO_RESOURCE;
  c->kind = kKindUdp;
  sockaddr_in sa;
  if (!ParseAddress(address, port, sa)) return FailOpen(c, -1);
  // No SO_REUSEADDR: two UDP sockets could then share the port.
  const int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) return FailOpen(c, -1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return FailOpen(c, fd);
  if (!AttachUdp(c, fd)) return FailOpen(c, fd);
  c->state = kStateListening;
  c->refCount++;
  PostRecvFrom(c, kReceivesPerUdpSocket);
  InsertListen(c);
  *handle = c;
  return TARNEL_OK;
}

int CTarnelMgr::OpenUdpListen(ConnHandle* handle) {
  SockCtxt* c = TakeContext();
  if (c == nullptr) return TARNEL_ERR_NO_RESOURCE;
  c->kind = kKindUdp;
  const int fd = NewSocket(SOCK_DGRAM);
  if (fd < 0) return FailOpen(c, -1);
  if (!AttachUdp(c, fd)) return FailOpen(c, fd);
  c->state = kStateListening;
  c->refCount++;
  InsertListen(c);
  *handle = c;
  return TARNEL_OK;
}

void CTarnelMgr::PostRecvFrom(SockCtxt* c, int count) {
  for (int i = 0; i < count; ++i) {
    NetIoBuf* b = TakeBuffer();
    if (b == nullptr) continue;
    c->pendingRecvs++;
    b->kind = kKindUdp;
    b->operation = kOpReceive;
    b->owner = c;
    std::lock_guard<std::mutex> lock(c->lock);
    // With MSG_TRUNC the system answers a datagram's whole length, also when the buffer took less.
    c->udp.async_receive_from(asio::buffer(b->data, TARNEL_BUFFER_SIZE), b->source, MSG_TRUNC,
                              [this, c, b](const asio::error_code& ec, std::size_t n) { OnUdpRecv(c, b, ec, n); });
  }
}

// No strand: the datagrams of one socket are independent, so their callbacks may run at the same
// time on several workers, as the receives in flight complete.
void CTarnelMgr::OnUdpRecv(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n) {
  bool again = !ec;
  if (!ec && n > TARNEL_BUFFER_SIZE) {
    TraceTruncated(b, n);  // the callee would take the cut datagram for a whole one
    PutBuffer(b);
  } else if (!ec && n > 0) {
    c->lastRecvTime = compat::GetTickCount();
    CallbackPair<ConnRecvDataCB> cb;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      cb = c->recvCB;
    }
    NetIOBuffer d{b->data, TARNEL_BUFFER_SIZE, static_cast<std::uint16_t>(n), 0, b};
    sockaddr_in from{};
    std::memcpy(&from, b->source.data(), std::min<std::size_t>(sizeof from, b->source.size()));
    if (!ClientKeeps(cb, &d, &from)) PutBuffer(b);
  } else {
    PutBuffer(b);
  }
  if (ec && ec != asio::error::operation_aborted) {
    std::lock_guard<std::mutex> lock(c->lock);
    again = c->udp.is_open();
  }
  if (again) PostRecvFrom(c, 1);
  c->pendingRecvs--;
}

int CTarnelMgr::SendUdpData(ConnHandle handle, NetIOBuffer* buffer, const sockaddr_in* to) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr || c->kind.load() != kKindUdp || c->state.load() != kStateListening) return TARNEL_ERR_HANDLE;
  if (buffer == nullptr) return TARNEL_ERR_NO_RESOURCE;
  NetIoBuf* b = Buf(buffer->record);
  if (b == nullptr || buffer->length > TARNEL_BUFFER_SIZE || to == nullptr || to->sin_family != AF_INET)
    return TARNEL_ERR_UDP_SEND;
  asio::ip::udp::endpoint destination;
  std::memcpy(destination.data(), to, sizeof *to);
  b->kind = kKindUdp;
  b->operation = kOpSend;
  b->owner = c;
  b->transferLength = buffer->length;
  b->parameter = buffer->parameter;
  std::lock_guard<std::mutex> lock(c->lock);
  if (!c->udp.is_open()) return TARNEL_ERR_UDP_SEND;
  c->pendingSends++;
  c->udp.async_send_to(asio::buffer(b->data, b->transferLength), destination,
                       [this, c, b](const asio::error_code& ec, std::size_t n) { OnUdpSend(c, b, ec, n); });
  return TARNEL_OK;
}

// A datagram the system refused is reported as a send of 0 bytes: the caller learns that it never
// left, where the export could only say that the send was posted.
void CTarnelMgr::OnUdpSend(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n) {
  OnSendDone(c, b, ec ? 0 : n);
  c->pendingSends--;
}

// ---- TCP connections ----

int CTarnelMgr::OpenConnect(ConnHandle* handle) {
  SockCtxt* c = TakeContext();
  if (c == nullptr) return TARNEL_ERR_NO_RESOURCE;
  *handle = c;
  return TARNEL_OK;
}

int CTarnelMgr::CloseConnect(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  // Only a context that never entered a set: the monitor gives back the others, and giving one
  // back twice would hand it to two owners.
  if (c->state.load() == kStateIdle && IsFreeUsed(c)) contexts_->Put(c);
  return TARNEL_OK;
}

int CTarnelMgr::BindTcpConn(ConnHandle handle, int connectedSocket) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr || c->state.load() != kStateIdle) return TARNEL_ERR_HANDLE;
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (connectedSocket < 0 || ::getsockopt(connectedSocket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_STREAM)
    return TARNEL_ERR_SOCKET;
  len = sizeof domain;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET)
    return TARNEL_ERR_SOCKET;
  {
    // On failure the descriptor stays the caller's and the context stays free for CloseConnect.
    std::lock_guard<std::mutex> lock(c->lock);
    asio::error_code ec;
    c->tcp.assign(asio::ip::tcp::v4(), connectedSocket, ec);
    if (ec) return TARNEL_ERR_SOCKET;
  }
  ::fcntl(connectedSocket, F_SETFD, ::fcntl(connectedSocket, F_GETFD) | FD_CLOEXEC);
  c->kind = kKindTcp;
  c->state = kStateConnected;
  c->lastRecvTime = compat::GetTickCount();
  c->refCount++;
  InsertConnection(c);  // watched before any of its data can reach the caller, as an accepted one
  PostRecv(c, true);
  return TARNEL_OK;
}

int CTarnelMgr::CloseTcpConn(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr || c->kind.load() != kKindTcp || c->state.load() != kStateConnected) return TARNEL_ERR_HANDLE;
  std::lock_guard<std::mutex> lock(c->lock);
  if (!c->clientClosed) {
    c->clientClosed = true;
    DropReference(c);
  }
  c->closing = true;
  c->disconnectReported = true;
  GracefulCloseLocked(c);
  return TARNEL_OK;
}

bool CTarnelMgr::PostRecv(SockCtxt* c, bool inCaller) {
  c->pendingRecvs++;
  NetIoBuf* b = TakeBuffer();
  if (b == nullptr) {
    SetBroken(c, inCaller);
    c->pendingRecvs--;
    return false;
  }
  b->kind = kKindTcp;
  b->operation = kOpReceive;
  b->owner = c;
  std::lock_guard<std::mutex> lock(c->lock);
  c->tcp.async_read_some(asio::buffer(b->data, TARNEL_BUFFER_SIZE),
                         asio::bind_executor(c->strand, [this, c, b](const asio::error_code& ec, std::size_t n) {
                           OnTcpRecv(c, b, ec, n);
                         }));
  return true;
}

void CTarnelMgr::OnTcpRecv(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n) {
  if (!ec && n > 0) {
    c->lastRecvTime = compat::GetTickCount();
    CallbackPair<ConnRecvDataCB> cb;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      cb = c->recvCB;
    }
    NetIOBuffer d{b->data, TARNEL_BUFFER_SIZE, static_cast<std::uint16_t>(n), 0, b};
    sockaddr_in from = c->peer;
    if (!ClientKeeps(cb, &d, &from)) PutBuffer(b);
    PostRecv(c, false);  // only now: receive callbacks of a connection stay in stream order
  } else {
    PutBuffer(b);
    SetBroken(c, false);
  }
  c->pendingRecvs--;
}

int CTarnelMgr::SendTcpData(ConnHandle handle, NetIOBuffer* buffer) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr || c->kind.load() != kKindTcp || c->state.load() != kStateConnected) return TARNEL_ERR_HANDLE;
  if (buffer == nullptr) return TARNEL_ERR_NO_RESOURCE;
  NetIoBuf* b = Buf(buffer->record);
  // Never send memory past the buffer; the connection itself is not at fault.
  if (b == nullptr || buffer->length > TARNEL_BUFFER_SIZE) return TARNEL_ERR_SOCKET;
  b->kind = kKindTcp;
  b->operation = kOpSend;
  b->owner = c;
  b->transferLength = buffer->length;
  b->transferred = 0;
  b->parameter = buffer->parameter;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    // A connection the pool already knows to be dead (a failed receive or send, a time-out, a close)
    // takes no more data: the caller keeps its buffer rather than lose it in a write that must fail.
    if (c->tcp.is_open() && !c->shutdownSent && !c->sendFailed && !c->closing.load()) {
      c->pendingSends++;
      c->sendQueue.push_back(b);
      if (!c->writing) {
        c->writing = true;
        c->sendProgressTime = compat::GetTickCount();
        StartWriteLocked(c, b);
      }
      return TARNEL_OK;
    }
  }
  SetBroken(c, true);
  return TARNEL_ERR_SOCKET;
}

// One write in flight per connection; a send completes once the socket took all of its bytes.
void CTarnelMgr::StartWriteLocked(SockCtxt* c, NetIoBuf* b) {
  c->tcp.async_write_some(asio::buffer(b->data + b->transferred, b->transferLength - b->transferred),
                          asio::bind_executor(c->strand, [this, c, b](const asio::error_code& ec, std::size_t n) {
                            OnTcpWrite(c, b, ec, n);
                          }));
}

void CTarnelMgr::OnTcpWrite(SockCtxt* c, NetIoBuf* b, const asio::error_code& ec, std::size_t n) {
  if (ec) {
    FailSends(c);
    return;
  }
  b->transferred += static_cast<std::uint32_t>(n);
  {
    std::lock_guard<std::mutex> lock(c->lock);
    if (n > 0 && b->transferred < b->transferLength) {
      c->sendProgressTime = compat::GetTickCount();
      StartWriteLocked(c, b);
      return;
    }
    c->sendQueue.pop_front();
    if (c->sendQueue.empty()) {
      c->writing = false;
    } else {
      c->sendProgressTime = compat::GetTickCount();
      StartWriteLocked(c, c->sendQueue.front());
    }
  }
  OnSendDone(c, b, b->transferred);
  std::lock_guard<std::mutex> lock(c->lock);
  c->pendingSends--;
  if (c->closing.load()) GracefulCloseLocked(c);  // the shutdown follows the last send at once
}

// A failed write breaks the connection, and every send queued behind it fails with it, at once:
// a write started on the dead socket would wait for a readiness change that never comes, and hold
// the connection, its descriptor and its buffers for ever.
void CTarnelMgr::FailSends(SockCtxt* c) {
  std::deque<NetIoBuf*> failed;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    c->sendFailed = true;
    c->writing = false;
    failed.swap(c->sendQueue);
  }
  for (NetIoBuf* b : failed) PutBuffer(b);
  SetBroken(c, false);
  std::lock_guard<std::mutex> lock(c->lock);
  c->pendingSends -= static_cast<std::int32_t>(failed.size());
  GracefulCloseLocked(c);
}

void CTarnelMgr::OnSendDone(SockCtxt* c, NetIoBuf* b, std::size_t bytes) {
  if (bytes > 0) {
    // A socket of OpenUdpListen is bound by its first send and starts receiving after it.
    if (c->kind.load() == kKindUdp && c->pendingRecvs.load() == 0) PostRecvFrom(c, 1);
  } else if (b->transferLength > 0) {
    SetBroken(c, false);
  }
  CallbackPair<ConnSendCompleteCB> cb;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    cb = c->sendCB;
  }
  NetIOBuffer d{b->data, 0, static_cast<std::uint16_t>(b->transferLength), b->parameter, b};
  if (cb.fn == nullptr || !cb.fn(&d, static_cast<DWORD>(bytes), cb.user)) PutBuffer(b);
}

void CTarnelMgr::GracefulCloseLocked(SockCtxt* c) {
  if (!c->tcp.is_open()) return;
  asio::error_code ec;
  if (!c->shutdownSent) {
    if (c->pendingSends.load() == 0) {
      c->tcp.shutdown(asio::socket_base::shutdown_send, ec);
      c->shutdownSent = true;
      c->shutdownTime = compat::GetTickCount();
    }
  } else if (IsTickElapsed(c->shutdownTime, kHardCloseAfterMs)) {
    HardCloseLocked(c);  // the peer ignored the end of the stream
  }
}

// Resets the connection: whatever is pending on it ends at once with an error.
void CTarnelMgr::HardCloseLocked(SockCtxt* c) {
  asio::error_code ec;
  c->tcp.set_option(asio::socket_base::linger(true, 0), ec);
  c->tcp.close(ec);
}

// A write that has moved no byte for the receive time-out belongs to a peer that stopped reading;
// without a time-out, a connection the caller closed waits as long as for a peer that ignores the
// end of the stream.
bool CTarnelMgr::SendStalledLocked(SockCtxt* c) {
  if (!c->writing || !c->tcp.is_open()) return false;
  std::uint32_t limit = c->recvTimeout.load();
  if (limit == 0 && c->closing.load()) limit = kHardCloseAfterMs;
  return limit != 0 && IsTickElapsed(c->sendProgressTime, limit);
}

void CTarnelMgr::SetBroken(SockCtxt* c, bool inCaller) {
  if (c->kind.load() != kKindTcp) return;
  c->closing = true;
  ReportDisconnect(c, inCaller);
}

// At most once per connection, never under a lock, and never inside the caller's own call:
// callers call back into the pool from the callback while holding their own locks.
void CTarnelMgr::ReportDisconnect(SockCtxt* c, bool inCaller) {
  CallbackPair<ConnDisConnectCB> cb;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    if (c->disconnectReported) return;
    c->disconnectReported = true;
    cb = c->disconnectCB;
  }
  if (cb.fn == nullptr) return;
  if (!inCaller) {
    cb.fn(cb.user);
    return;
  }
  PostJob(c, [c, cb] {
    bool suppressed;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      suppressed = c->clientClosed;
    }
    if (!suppressed) cb.fn(cb.user);
  });
}

void CTarnelMgr::PostJob(SockCtxt* c, std::function<void()> job) {
  c->jobs++;
  std::uint32_t generation;
  {
    std::lock_guard<std::mutex> lock(c->lock);
    generation = c->generation;
  }
  asio::post(c->strand, [c, generation, job = std::move(job)] {
    bool current;
    {
      std::lock_guard<std::mutex> lock(c->lock);
      current = c->generation == generation;
    }
    if (current) job();
    c->jobs--;
  });
}

// ---- Handles, buffers and settings ----

template <typename Pair, typename Fn>
int CTarnelMgr::SetCallback(ConnHandle handle, Pair SockCtxt::*pair, void* user, Fn fn) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  std::lock_guard<std::mutex> lock(c->lock);
  c->*pair = {fn, user};
  return TARNEL_OK;
}

int CTarnelMgr::SetRecvDataCB(ConnHandle handle, void* user, ConnRecvDataCB cb) {
  return SetCallback(handle, &SockCtxt::recvCB, user, cb);
}
int CTarnelMgr::SetSendCompleteCB(ConnHandle handle, void* user, ConnSendCompleteCB cb) {
  return SetCallback(handle, &SockCtxt::sendCB, user, cb);
}
int CTarnelMgr::SetDisConnectCB(ConnHandle handle, void* user, ConnDisConnectCB cb) {
  return SetCallback(handle, &SockCtxt::disconnectCB, user, cb);
}
int CTarnelMgr::SetFreeConnectCB(ConnHandle handle, void* user, ConnFreeConnectCB cb) {
  return SetCallback(handle, &SockCtxt::freeCB, user, cb);
}

int CTarnelMgr::GetConnAddress(ConnHandle handle, sockaddr_in* local, sockaddr_in* peer) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  if (local != nullptr) *local = c->local;
  if (peer != nullptr) *peer = c->peer;
  return TARNEL_OK;
}

int CTarnelMgr::GetRecvIOCount(ConnHandle handle, DWORD* count) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  if (count != nullptr) *count = static_cast<DWORD>(c->pendingRecvs.load());
  return TARNEL_OK;
}

int CTarnelMgr::GetSendIOCount(ConnHandle handle, DWORD* count) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  if (count != nullptr) *count = static_cast<DWORD>(c->pendingSends.load());
  return TARNEL_OK;
}

int CTarnelMgr::AddRefCount(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  c->refCount++;
  return TARNEL_OK;
}

int CTarnelMgr::DelRefCount(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  DropReference(c);
  return TARNEL_OK;
}

int CTarnelMgr::SetRecvTimeout(ConnHandle handle, DWORD ms) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return TARNEL_ERR_HANDLE;
  c->recvTimeout = ms;
  return TARNEL_OK;
}

int CTarnelMgr::GetNetIOBuffer(NetIOBuffer* buffer) {
  if (buffer == nullptr) return TARNEL_ERR_NO_RESOURCE;
  NetIoBuf* b = TakeBuffer();
  if (b == nullptr) return TARNEL_ERR_NO_RESOURCE;
  *buffer = NetIOBuffer{b->data, TARNEL_BUFFER_SIZE, 0, 0, b};
  return TARNEL_OK;
}

int CTarnelMgr::FreeNetIOBuffer(NetIOBuffer* buffer) {
  if (buffer == nullptr) return TARNEL_ERR_NO_RESOURCE;
  // A record that is not a lent buffer of ours would corrupt the free list.
  return buffers_->Put(static_cast<NetIoBuf*>(buffer->record)) ? TARNEL_OK : TARNEL_ERR_NO_RESOURCE;
}

// ---- Test hooks ----

std::uint16_t CTarnelMgr::BoundPort(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return 0;
  std::lock_guard<std::mutex> lock(c->lock);
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd = c->NativeLocked();
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool CTarnelMgr::IsClosing(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  return c != nullptr && c->closing.load();
}

bool CTarnelMgr::IsShutdownSent(ConnHandle handle) {
  SockCtxt* c = Ctx(handle);
  if (c == nullptr) return false;
  std::lock_guard<std::mutex> lock(c->lock);
  return c->shutdownSent;
}

}  // namespace tarnel
