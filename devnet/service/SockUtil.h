// Socket helpers of the device library: resolve a host, switch a socket to non-blocking mode, set
// its options, wait for it with a time-out in milliseconds, and send or receive one UDP datagram
// after such a wait. Plain functions on descriptors: no state, no lock, no log; every failure is
// in the result only.
#pragma once

#include <netinet/in.h>

#include <cstdint>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// The first IPv4 address of `host` (a name or dotted text), in network byte order. 0 when an
// address was stored and it is not 0.0.0.0; 1 when the lookup failed (out untouched) or the
// address is 0.0.0.0 (stored all the same).
int SockGetHostAddr(const char* host, std::uint32_t* address);
int SockSetNonBlocking(SOCKET s);
int SockSetReuseAddr(SOCKET s);
int SockSetBroadcast(SOCKET s);
// A UDP socket with address reuse, non-blocking and close-on-exec; 1 (out untouched) when none
// could be made.
int SockUdpCreate(SOCKET* out);
// Waits until the socket is readable (direction 0) or writable (otherwise), or has an error
// condition pending. Above 0 ready, 0 time-out, SOCKET_ERROR when the wait itself fails. Any
// descriptor number works.
int SockWait(SOCKET s, int direction, std::uint32_t timeoutMs);
// One datagram once the socket is writable: the bytes sent, 0 when it did not become writable in
// time (nothing sent), SOCKET_ERROR when the system refused it (too long for the transport).
int SockUdpSendTo(SOCKET s, const void* data, int length, const sockaddr_in* to, std::uint32_t timeoutMs);
// One datagram once the socket is readable: its length (0 for an empty one), 0 when nothing
// arrived in time, SOCKET_ERROR on an error or a datagram longer than the buffer (errno EMSGSIZE;
// the datagram is then gone, never handed on cut).
int SockUdpRecvFrom(SOCKET s, void* buffer, int size, sockaddr_in* from, std::uint32_t timeoutMs);
