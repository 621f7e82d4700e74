// Whether a client connection comes from a process of the daemon's own user: on a local socket
// by the peer's credentials, on TCP by the owner of the peer's socket when that socket is on
// this host (a peer on another host is never one). Routing protocol and routed data are taken
// only from such clients (besides the daemon's own), so that an application cannot speak for
// a router that reaches the network through this daemon.
#pragma once

#include "libqz/link/ipq.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// The connection of a finished link handshake; no lock needed.
zinq_bool _qzdPeer_IsDaemonUser(_zinqIPQ link) noexcept;

// The owner of the TCP socket whose local end is (`address`, `port`) and remote end
// (`peerAddress`, `peerPort`), read from a table in the form of /proc/net/tcp (addresses and
// ports network order). False when no line names that socket.
zinq_bool _qzdPeer_FindTcpOwner(const char *table, zinq_ipaddr32 address, zinq_ipport16 port,
                                zinq_ipaddr32 peerAddress, zinq_ipport16 peerPort,
                                zinq_u32 *uid) noexcept;

ZINQ_EXTERN_C_END
