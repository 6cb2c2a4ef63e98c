// The exported interface: each call checks that the pool runs and forwards to its manager.
// Nothing is thrown across the boundary.
#include <exception>

#include "TarnelMgr.h"
#include "tarnel/Tarnel.h"

using tarnel::CTarnelMgr;

namespace {

// Runs one call against the current manager and turns whatever it throws into a result code, so an
// exception never meets the `noexcept` of the export, which would end the process. The manager
// pointer is read afresh on each call, so nothing carries over from one start to the next.
template <typename Fn>
int Forward(Fn fn) noexcept {
  try {
    CTarnelMgr* manager = tarnel::Instance();
    // The pointer is published only after a start has fully succeeded, so this is also the answer
    // after a failed start.
    if (manager == nullptr) return TARNEL_ERR_NOT_STARTED;
    return fn(*manager);
  } catch (const std::bad_alloc&) {
    // Must stand before the catch-all, which would otherwise answer 1 for exhausted memory.
    return TARNEL_ERR_NO_RESOURCE;
  } catch (...) {
    // Code 1 therefore covers unexpected exceptions too, even from calls that touch no socket.
    return TARNEL_ERR_SOCKET;
  }
}

}  // namespace

// Sockets need no process-wide start on this platform.
int WINAPI TARNEL_Initialize() noexcept { return TARNEL_OK; }
// Does not stop a running pool; only TARNEL_StopTarnel takes the manager down.
int WINAPI TARNEL_UnInitialize() noexcept { return TARNEL_OK; }

// Cannot go through Forward, which refuses exactly the state a start needs: no manager. Each grow
// count reaches its pool together with its half, so 100 is passed on as 100 and 50. A failed start
// destroys its half-built manager, and a later start begins anew.
int WINAPI TARNEL_StartTarnel(DWORD contextGrowCount, DWORD bufferGrowCount) noexcept {
  try {
    return tarnel::StartInstance(contextGrowCount, bufferGrowCount);
  } catch (...) {
    // Running out of memory while the manager or its pools are built ends here as 7, not as the 6
    // that Forward would give.
    return TARNEL_ERR_THREAD;
  }
}

// The pointer is swapped for null before the threads are joined, so calls arriving meanwhile
// answer 9, and of two simultaneous stops only one gets the manager. A stop from a callback on a
// pool thread answers 7 and leaves the pool running.
int WINAPI TARNEL_StopTarnel() noexcept {
  try {
    return tarnel::StopInstance();
  } catch (...) {
    return TARNEL_OK;
  }
}

int WINAPI TARNEL_BindTcpListen(const char* address, UINT port, void* user, ConnAcceptCB acceptCB,
                                ConnHandle* handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.BindTcpListen(address, port, user, acceptCB, handle); });
}
int WINAPI TARNEL_CloseTcpListen(ConnHandle handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.CloseListen(handle); });
}
int WINAPI TARNEL_BindUdpListen(const char* address, UINT port, ConnHandle* handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.BindUdpListen(address, port, handle); });
}
int WINAPI TARNEL_CloseUdpListen(ConnHandle handle) noexcept {
  // Same manager call as for a TCP listener; the kind named by the export is not passed on.
  return Forward([&](CTarnelMgr& m) { return m.CloseListen(handle); });
}
int WINAPI TARNEL_OpenUdpListen(ConnHandle* handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.OpenUdpListen(handle); });
}

int WINAPI TARNEL_SetConnRecvDataCB(ConnHandle handle, void* user, ConnRecvDataCB cb) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SetRecvDataCB(handle, user, cb); });
}
int WINAPI TARNEL_SetConnSendCompleteCB(ConnHandle handle, void* user, ConnSendCompleteCB cb) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SetSendCompleteCB(handle, user, cb); });
}
int WINAPI TARNEL_SetConnDisConnectCB(ConnHandle handle, void* user, ConnDisConnectCB cb) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SetDisConnectCB(handle, user, cb); });
}
// The monitor pass runs this callback after closing the socket and before the context returns to
// its pool, with no pool lock held.
int WINAPI TARNEL_SetConnFreeConnectCB(ConnHandle handle, void* user, ConnFreeConnectCB cb) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SetFreeConnectCB(handle, user, cb); });
}

int WINAPI TARNEL_GetConnAddress(ConnHandle handle, sockaddr_in* local, sockaddr_in* peer) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.GetConnAddress(handle, local, peer); });
}
int WINAPI TARNEL_GetConnRecvIOCount(ConnHandle handle, DWORD* count) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.GetRecvIOCount(handle, count); });
}
int WINAPI TARNEL_GetConnSendIOCount(ConnHandle handle, DWORD* count) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.GetSendIOCount(handle, count); });
}
int WINAPI TARNEL_AddConnRefCount(ConnHandle handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.AddRefCount(handle); });
}
// Once the count and the pending receives, sends and jobs are all 0, a monitor pass may release
// the context, so the handle must not be used after the caller's last reference is gone.
int WINAPI TARNEL_DelConnRefCount(ConnHandle handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.DelRefCount(handle); });
}
// A stored 0 switches the limit off; a fresh context starts at 60000. The limit is tested only in
// monitor passes, so an idle connection can outlive it by about one monitor period.
int WINAPI TARNEL_SetConnRecvTimeout(ConnHandle handle, DWORD milliseconds) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SetRecvTimeout(handle, milliseconds); });
}

int WINAPI TARNEL_GetNetIOBuffer(NetIOBuffer* buffer) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.GetNetIOBuffer(buffer); });
}
int WINAPI TARNEL_FreeNetIOBuffer(NetIOBuffer* buffer) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.FreeNetIOBuffer(buffer); });
}
int WINAPI TARNEL_SendTcpData(ConnHandle handle, NetIOBuffer* buffer) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SendTcpData(handle, buffer); });
}
int WINAPI TARNEL_SendUdpData(ConnHandle handle, NetIOBuffer* buffer, const sockaddr_in* to) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.SendUdpData(handle, buffer, to); });
}

int WINAPI TARNEL_OpenConnect(ConnHandle* handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.OpenConnect(handle); });
}
int WINAPI TARNEL_CloseConnect(ConnHandle handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.CloseConnect(handle); });
}
int WINAPI TARNEL_BindTcpConn(ConnHandle handle, int connectedSocket) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.BindTcpConn(handle, connectedSocket); });
}
// Unlike the two listener closes, this and TARNEL_CloseConnect lead to different manager methods
// and are not interchangeable here.
int WINAPI TARNEL_CloseTcpConn(ConnHandle handle) noexcept {
  return Forward([&](CTarnelMgr& m) { return m.CloseTcpConn(handle); });
}
