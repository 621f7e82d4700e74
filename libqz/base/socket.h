// Small helpers over IPv4 sockets, and host, network and service look-ups.
//
// Addresses and ports are always in network byte order. Operations that answer true or false
// return a zinq_bool.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// True for a descriptor that is open.
zinq_bool _zinqSocket_IsValid(int fd) noexcept;
// Clears (shouldBlock) or sets O_NONBLOCK; answers fcntl's result (-1 on failure).
int _zinqSocket_SetBlockingMode(int fd, zinq_bool shouldBlock) noexcept;
// Sets SO_KEEPALIVE unless ZINQ_DISABLE_SO_KEEPALIVE is in the environment (with any value),
// in which case the socket is left alone and 0 answered. Otherwise setsockopt's result.
int _zinqSocket_SetKeepaliveMode(int fd, zinq_bool enable) noexcept;

// Socket buffer sizes, in bytes. The target (0: none) is set once from the daemon's command
// line before sockets are made; ZINQ_INVALID_ARG for a negative size.
zinq_status _zinqSocket_SetTargetMaximumBufferSize(int size) noexcept;
// Enlarges the receive or send buffer to the target, else to 16 MiB or as far as the system
// allows, remembering the largest size reached for later sockets.
zinq_bool _zinqSocket_SetMaximumBufferSize(int fd, zinq_bool isRecvSocket) noexcept;
// Enlarges as above, then answers the largest size reached (-1 when never learnt).
int _zinqSocket_GetMaximumBufferSize(int fd, zinq_bool isRecvSocket) noexcept;
// Enlarges as above, then answers the system's default size (-1 when never learnt).
int _zinqSocket_GetDefaultBufferSize(int fd, zinq_bool isRecvSocket) noexcept;

// Receives one datagram; stores its source and, when IP_PKTINFO is on for the socket, the
// address it was sent to (left unchanged otherwise). Answers the byte count or -1.
ssize_t _zinqSocket_RecvMsg(int fd, void *buffer, size_t length, struct sockaddr_in *source,
                            zinq_ipaddr32 *destination) noexcept;

// Binds to the address and port. With `ephemeralPort` a refused port falls back to one the
// system picks, and the port bound is stored; without it port 0 is refused.
zinq_bool _zinq_Bind(int fd, zinq_ipaddr32 address, zinq_ipport16 port,
                     zinq_ipport16 *ephemeralPort) noexcept;
// Accepts one connection; the new descriptor is close-on-exec. The peer address is stored
// when asked for.
zinq_bool _zinq_Accept(int listenFd, int *out, zinq_ipaddr32 *peer) noexcept;
// True when connect answered 0; a non-blocking connect in progress is false (see errno).
zinq_bool _zinq_Connect(int fd, zinq_ipaddr32 address, zinq_ipport16 port) noexcept;

// Look-ups.
zinq_bool _zinq_GetHostName(char *buffer, size_t limit) noexcept;
zinq_bool _zinq_GetHostByName(const char *name, zinq_ipaddr32 *out) noexcept;
zinq_bool _zinq_GetHostByAddr(zinq_ipaddr32 address, char *name, size_t limit) noexcept;
// The network's number as the C library gives it (host order); a number 0 counts as none.
zinq_bool _zinq_GetNetByName(const char *name, zinq_u32 *out) noexcept;
// The service's port; names longer than 512 characters are refused without a look-up.
zinq_bool _zinq_GetServiceByName(const char *name, const char *protocol,
                                 zinq_ipport16 *out) noexcept;

ZINQ_EXTERN_C_END
