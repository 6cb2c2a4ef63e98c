// tarnel-echo: an echo server on the pool's exports. Each received buffer goes straight back out
// on its connection (or to the datagram's source) and the pool takes it back when the send is done.
// Built twice: against libtarnel.so, and with the pool linked in (POOL_COUNTS) so that a soak can
// also read the pools' sizes.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "EchoCommon.h"
#include "compat/Module.h"
#include "tarnel/Tarnel.h"
#ifdef POOL_COUNTS
#include "TarnelMgr.h"
#endif

namespace {

struct Conn {
  ConnHandle handle = nullptr;
  std::atomic<bool> closed{false};
};

std::atomic<long> g_accepted{0};
std::atomic<long> g_disconnected{0};
std::atomic<long> g_released{0};
std::atomic<long> g_datagrams{0};
std::atomic<long> g_refusedSends{0};
std::mutex g_lock;
std::set<Conn*> g_conns;  // what the pool has not released yet; freed at exit otherwise
ConnHandle g_udp = nullptr;
long g_recvTimeoutMs = -1;

BOOL CALLBACK OnRecv(NetIOBuffer* b, sockaddr_in*, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (TARNEL_SendTcpData(c->handle, b) != TARNEL_OK) {
    g_refusedSends++;
    TARNEL_FreeNetIOBuffer(b);
  }
  return TRUE;
}

BOOL CALLBACK OnSent(NetIOBuffer*, DWORD, void*) { return FALSE; }

void CALLBACK OnDisconnect(void* user) {
  auto* c = static_cast<Conn*>(user);
  g_disconnected++;
  if (!c->closed.exchange(true)) TARNEL_CloseTcpConn(c->handle);
}

void CALLBACK OnRelease(void* user) {
  auto* c = static_cast<Conn*>(user);
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_conns.erase(c);
  }
  delete c;
  g_released++;
}

BOOL CALLBACK OnAccept(ConnHandle, ConnHandle h, void*) {
  auto* c = new Conn;
  c->handle = h;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_conns.insert(c);
  }
  TARNEL_SetConnRecvDataCB(h, c, OnRecv);
  TARNEL_SetConnSendCompleteCB(h, c, OnSent);
  TARNEL_SetConnDisConnectCB(h, c, OnDisconnect);
  TARNEL_SetConnFreeConnectCB(h, c, OnRelease);
  if (g_recvTimeoutMs >= 0) TARNEL_SetConnRecvTimeout(h, static_cast<DWORD>(g_recvTimeoutMs));
  g_accepted++;
  return TRUE;
}

BOOL CALLBACK OnDatagram(NetIOBuffer* b, sockaddr_in* from, void*) {
  g_datagrams++;
  if (TARNEL_SendUdpData(g_udp, b, from) != TARNEL_OK) {
    g_refusedSends++;
    TARNEL_FreeNetIOBuffer(b);
  }
  return TRUE;
}

std::string Stats() {
  std::string s = "accepted=" + std::to_string(g_accepted.load()) +
                  " disconnected=" + std::to_string(g_disconnected.load()) +
                  " released=" + std::to_string(g_released.load()) +
                  " live=" + std::to_string(g_accepted.load() - g_released.load()) +
                  " datagrams=" + std::to_string(g_datagrams.load()) +
                  " refused_sends=" + std::to_string(g_refusedSends.load());
#ifdef POOL_COUNTS
  if (tarnel::CTarnelMgr* m = tarnel::Instance()) {
    s += " contexts=" + std::to_string(m->ContextPool()->TotalCount()) +
         " contexts_free=" + std::to_string(m->ContextPool()->FreeCount()) +
         " contexts_keep=" + std::to_string(m->ContextPool()->KeepCount()) +
         " buffers=" + std::to_string(m->BufferPool()->TotalCount()) +
         " buffers_free=" + std::to_string(m->BufferPool()->FreeCount()) +
         " buffers_keep=" + std::to_string(m->BufferPool()->KeepCount());
  }
#endif
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  compat::IgnoreFileSizeSignal();
  const echo::Options o = echo::Parse(argc, argv, "tarnel-echo");
  echo::RaiseFdLimit(o.minFds, "tarnel-echo");
  g_recvTimeoutMs = o.recvTimeoutMs;
  // The growth steps the device library starts the pool with.
  if (TARNEL_Initialize() != TARNEL_OK || TARNEL_StartTarnel(128, 2048) != TARNEL_OK) {
    std::fprintf(stderr, "tarnel-echo: the pool did not start\n");
    return 1;
  }
  ConnHandle listener = nullptr;
  if (!o.tcp.empty() && TARNEL_BindTcpListen(o.tcp.c_str(), 0, nullptr, OnAccept, &listener) != TARNEL_OK) {
    std::fprintf(stderr, "tarnel-echo: cannot listen on %s\n", o.tcp.c_str());
    return 1;
  }
  if (!o.udp.empty()) {
    if (TARNEL_BindUdpListen(o.udp.c_str(), 0, &g_udp) != TARNEL_OK) {
      std::fprintf(stderr, "tarnel-echo: cannot bind UDP on %s\n", o.udp.c_str());
      return 1;
    }
    TARNEL_SetConnRecvDataCB(g_udp, nullptr, OnDatagram);
  }
  echo::ControlLoop(o, Stats);
  if (listener != nullptr) TARNEL_CloseTcpListen(listener);
  if (g_udp != nullptr) TARNEL_CloseUdpListen(g_udp);
  TARNEL_StopTarnel();  // makes no callback: what was not released is freed here
  TARNEL_UnInitialize();
  for (Conn* c : g_conns) delete c;
  return 0;
}
