// The connection pool: TCP listeners, TCP connections and UDP sockets run by a shared set of
// worker threads, with pooled connection contexts and pooled 2048-byte I/O buffers.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "compat/Platform.h"

// Result codes of the TARNEL_ exports. 2 and 5 are never answered.
enum : int {
  TARNEL_OK = 0,
  TARNEL_ERR_SOCKET = 1,       // socket, bind, listen or attach failed; TCP send not posted
  TARNEL_ERR_HANDLE = 3,       // null handle, or wrong kind or state for the call
  TARNEL_ERR_PORT = 4,         // the completion engine could not be created
  TARNEL_ERR_NO_RESOURCE = 6,  // no free context or buffer; null descriptor to free
  TARNEL_ERR_THREAD = 7,       // a worker or the monitor thread could not be created; a stop on one of them
  TARNEL_ERR_STARTED = 8,      // already started
  TARNEL_ERR_NOT_STARTED = 9,  // not started
  TARNEL_ERR_UDP_SEND = 10,    // UDP send not posted
};

// One pooled connection context: a TCP listener, a TCP connection or a UDP socket. Valid until its
// release callback has run; the same value can then name a later connection.
typedef void* ConnHandle;

constexpr std::uint16_t TARNEL_BUFFER_SIZE = 2048;

// Describes one pool buffer. `record` identifies the buffer; `data` says where to write.
struct NetIOBuffer {
  char* data;
  std::uint16_t capacity;
  std::uint16_t length;
  std::uint32_t parameter;
  void* record;
};
static_assert(sizeof(NetIOBuffer) == 24);
static_assert(offsetof(NetIOBuffer, data) == 0);
static_assert(offsetof(NetIOBuffer, capacity) == 8);
static_assert(offsetof(NetIOBuffer, length) == 10);
static_assert(offsetof(NetIOBuffer, parameter) == 12);
static_assert(offsetof(NetIOBuffer, record) == 16);
static_assert(sizeof(sockaddr_in) == 16);

extern "C" {
// Non-zero: the pool adds one reference to `conn` for the caller.
typedef BOOL(CALLBACK* ConnAcceptCB)(ConnHandle listener, ConnHandle conn, void* user);
// Non-zero: the callee keeps the buffer and frees or sends it later.
typedef BOOL(CALLBACK* ConnRecvDataCB)(NetIOBuffer* buffer, sockaddr_in* from, void* user);
typedef BOOL(CALLBACK* ConnSendCompleteCB)(NetIOBuffer* buffer, DWORD bytes, void* user);
typedef void(CALLBACK* ConnDisConnectCB)(void* user);
typedef void(CALLBACK* ConnFreeConnectCB)(void* user);
}

OSTREL_API int WINAPI TARNEL_Initialize() noexcept;
OSTREL_API int WINAPI TARNEL_UnInitialize() noexcept;
OSTREL_API int WINAPI TARNEL_StartTarnel(DWORD contextGrowCount, DWORD bufferGrowCount) noexcept;
OSTREL_API int WINAPI TARNEL_StopTarnel() noexcept;

OSTREL_API int WINAPI TARNEL_BindTcpListen(const char* address, UINT port, void* user, ConnAcceptCB acceptCB,
                                           ConnHandle* handle) noexcept;
OSTREL_API int WINAPI TARNEL_CloseTcpListen(ConnHandle handle) noexcept;
OSTREL_API int WINAPI TARNEL_BindUdpListen(const char* address, UINT port, ConnHandle* handle) noexcept;
OSTREL_API int WINAPI TARNEL_CloseUdpListen(ConnHandle handle) noexcept;
OSTREL_API int WINAPI TARNEL_OpenUdpListen(ConnHandle* handle) noexcept;

OSTREL_API int WINAPI TARNEL_SetConnRecvDataCB(ConnHandle handle, void* user, ConnRecvDataCB cb) noexcept;
OSTREL_API int WINAPI TARNEL_SetConnSendCompleteCB(ConnHandle handle, void* user, ConnSendCompleteCB cb) noexcept;
OSTREL_API int WINAPI TARNEL_SetConnDisConnectCB(ConnHandle handle, void* user, ConnDisConnectCB cb) noexcept;
OSTREL_API int WINAPI TARNEL_SetConnFreeConnectCB(ConnHandle handle, void* user, ConnFreeConnectCB cb) noexcept;

OSTREL_API int WINAPI TARNEL_GetConnAddress(ConnHandle handle, sockaddr_in* local, sockaddr_in* peer) noexcept;
OSTREL_API int WINAPI TARNEL_GetConnRecvIOCount(ConnHandle handle, DWORD* count) noexcept;
OSTREL_API int WINAPI TARNEL_GetConnSendIOCount(ConnHandle handle, DWORD* count) noexcept;
OSTREL_API int WINAPI TARNEL_AddConnRefCount(ConnHandle handle) noexcept;
OSTREL_API int WINAPI TARNEL_DelConnRefCount(ConnHandle handle) noexcept;
OSTREL_API int WINAPI TARNEL_SetConnRecvTimeout(ConnHandle handle, DWORD milliseconds) noexcept;

OSTREL_API int WINAPI TARNEL_GetNetIOBuffer(NetIOBuffer* buffer) noexcept;
OSTREL_API int WINAPI TARNEL_FreeNetIOBuffer(NetIOBuffer* buffer) noexcept;
OSTREL_API int WINAPI TARNEL_SendTcpData(ConnHandle handle, NetIOBuffer* buffer) noexcept;
OSTREL_API int WINAPI TARNEL_SendUdpData(ConnHandle handle, NetIOBuffer* buffer, const sockaddr_in* to) noexcept;

OSTREL_API int WINAPI TARNEL_OpenConnect(ConnHandle* handle) noexcept;
OSTREL_API int WINAPI TARNEL_CloseConnect(ConnHandle handle) noexcept;
OSTREL_API int WINAPI TARNEL_BindTcpConn(ConnHandle handle, int connectedSocket) noexcept;
OSTREL_API int WINAPI TARNEL_CloseTcpConn(ConnHandle handle) noexcept;
