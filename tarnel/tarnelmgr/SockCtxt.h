// The two pooled records: a connection context per listener, connection or UDP socket, and an
// I/O buffer per operation in flight or buffer lent to the client.
#pragma once

#include <netinet/in.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "TarnelPool.h"
#include "tarnel/Tarnel.h"

namespace tarnel {

enum ContextKind : std::uint8_t { kKindTcp = 1, kKindUdp = 2 };
enum ContextState : std::uint8_t { kStateIdle = 0, kStateListening = 1, kStateConnected = 2, kStateReleased = 3 };
enum BufferOperation : std::uint32_t { kOpReceive = 0, kOpSend = 1, kOpAccept = 2 };

constexpr std::uint32_t kDefaultRecvTimeoutMs = 60000;

template <typename Fn>
struct CallbackPair {
  Fn fn = nullptr;
  void* user = nullptr;
};

struct SockCtxt;

struct NetIoBuf : PoolElement {
  NetIoBuf() { std::memset(data, 0, sizeof data); }
  ~NetIoBuf() {
    if (acceptedSocket >= 0) ::close(acceptedSocket);
  }
  NetIoBuf(const NetIoBuf&) = delete;
  NetIoBuf& operator=(const NetIoBuf&) = delete;

  // Before every use: a reused buffer never shows an earlier connection's bytes.
  void Reset() {
    transferLength = TARNEL_BUFFER_SIZE;
    transferred = 0;
    std::memset(data, 0, sizeof data);
    capacity = TARNEL_BUFFER_SIZE;
    operation = kOpReceive;
    kind = kKindTcp;
    if (acceptedSocket >= 0) ::close(acceptedSocket);
    acceptedSocket = -1;
    source = asio::ip::udp::endpoint();
    byteCount = 0;
    flags = 0;
    parameter = 0;
  }

  std::uint32_t transferLength = 0;  // bytes a send transmits
  std::uint32_t transferred = 0;     // bytes of a send already taken by the socket
  alignas(16) char data[TARNEL_BUFFER_SIZE];
  std::uint16_t capacity = TARNEL_BUFFER_SIZE;
  std::uint32_t operation = kOpReceive;
  std::uint8_t kind = kKindTcp;
  int acceptedSocket = -1;  // an accepted descriptor not yet given to a context
  asio::ip::udp::endpoint source;
  std::uint32_t byteCount = 0;
  std::uint32_t flags = 0;
  std::uint32_t parameter = 0;
  SockCtxt* owner = nullptr;
  // Delays the next accept after the process ran out of descriptors or memory.
  std::unique_ptr<asio::steady_timer> backoff;
};

struct SockCtxt : PoolElement {
  explicit SockCtxt(asio::io_context& io) : tcp(io), udp(io), strand(asio::make_strand(io)) {}
  ~SockCtxt() { CloseSocketLocked(); }
  SockCtxt(const SockCtxt&) = delete;
  SockCtxt& operator=(const SockCtxt&) = delete;

  // Called by whoever takes the context from the pool, before anyone else can see it. The
  // counters stay: a context goes back to the pool only when they are all 0.
  void Reset() {
    CloseSocketLocked();
    kind = kKindTcp;
    closing = false;
    shutdownSent = false;
    shutdownTime = 0;
    disconnectReported = false;
    clientClosed = false;
    state = kStateIdle;
    std::memset(&local, 0, sizeof local);
    std::memset(&peer, 0, sizeof peer);
    lastRecvTime = 0;
    recvTimeout = kDefaultRecvTimeoutMs;
    acceptCB = {};
    recvCB = {};
    sendCB = {};
    disconnectCB = {};
    freeCB = {};
    sendQueue.clear();
    writing = false;
    sendFailed = false;
    sendProgressTime = 0;
  }

  bool HasSocketLocked() const { return tcp.is_open() || udp.is_open(); }
  int NativeLocked() {
    if (tcp.is_open()) return tcp.native_handle();
    if (udp.is_open()) return udp.native_handle();
    return -1;
  }
  void CloseSocketLocked() {
    asio::error_code ec;
    if (tcp.is_open()) tcp.close(ec);
    if (udp.is_open()) udp.close(ec);
  }

  // Socket objects: every call on them is made under `lock`.
  asio::ip::tcp::socket tcp;  // listener or connection
  asio::ip::udp::socket udp;
  std::atomic<std::uint8_t> kind{kKindTcp};
  std::atomic<bool> closing{false};
  bool shutdownSent = false;        // under lock
  std::uint32_t shutdownTime = 0;   // under lock
  bool disconnectReported = false;  // under lock
  bool clientClosed = false;        // under lock: the caller gave its close call
  std::atomic<std::uint8_t> state{kStateIdle};
  sockaddr_in local{};  // written before the context is published
  sockaddr_in peer{};
  std::atomic<std::int32_t> pendingAccepts{0};
  std::atomic<std::int32_t> pendingSends{0};
  std::atomic<std::int32_t> pendingRecvs{0};
  std::atomic<std::int32_t> refCount{0};
  std::atomic<std::int32_t> jobs{0};  // posted jobs that will still touch the context
  std::atomic<std::uint32_t> lastRecvTime{0};
  std::atomic<std::uint32_t> recvTimeout{kDefaultRecvTimeoutMs};
  std::uint32_t generation = 0;  // under lock; bumped at every release
  std::mutex lock;
  CallbackPair<ConnAcceptCB> acceptCB;  // the pairs: under lock
  CallbackPair<ConnRecvDataCB> recvCB;
  CallbackPair<ConnSendCompleteCB> sendCB;
  CallbackPair<ConnDisConnectCB> disconnectCB;
  CallbackPair<ConnFreeConnectCB> freeCB;
  std::deque<NetIoBuf*> sendQueue;  // under lock: TCP sends in order, the front one in flight
  bool writing = false;             // under lock
  bool sendFailed = false;          // under lock: a send failed; no write starts again
  std::uint32_t sendProgressTime = 0;  // under lock: when the write in flight started or last moved bytes
  asio::strand<asio::io_context::executor_type> strand;
};

// Nothing refers to the context and nothing is pending or posted on it.
inline bool IsFreeUsed(const SockCtxt* c) {
  return c->refCount.load() == 0 && c->pendingRecvs.load() == 0 && c->pendingSends.load() == 0 &&
         c->jobs.load() == 0;
}

}  // namespace tarnel
