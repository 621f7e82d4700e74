// Virtual circuits: a transport joining exactly two applications over a parent transport. The
// accepting side publishes its handshake inbox as the connect subject; the connecting side
// sends "vctc" there; the acceptor answers "vcta"; from then on each side's data, heartbeats
// and bye go to the peer's data inbox on the parent, numbered one by one. A gap, silence for
// eleven monitor ticks, a bye or the peer's unreachable advisory ends the circuit.
//
// Locks: the circuit's transport lock, then the parent's (circuit messages are sent on the
// parent with the circuit locked, so that numbers leave in order). The handshake and data
// listeners run on the worker queue (4), the monitor on the timer queue (3); each looks the
// circuit up by its id and takes its lock.
#pragma once

#include "libqz/transport/transport.h"

typedef enum {
    ZINQ_VCTRANSPORT_PENDING = 0,
    ZINQ_VCTRANSPORT_CONNECTED = 1,
    ZINQ_VCTRANSPORT_DISCONNECTED = 2
} _zinqTransportVcStatus;

// Monitor period and limits: a heartbeat after more than 2 quiet ticks, the end after more
// than 10 ticks without a message from the peer.
constexpr zinq_f64 ZINQ_VC_MONITOR_SECONDS = 10.0;
constexpr zinq_u8 ZINQ_VC_HEARTBEAT_TICKS = 2;
constexpr zinq_u8 ZINQ_VC_TIMEOUT_TICKS = 10;

ZINQ_EXTERN_C_BEGIN

// A user message on the circuit: 24 unless connected, 20 without a send subject, else the
// parent's send status. Circuit locked.
zinq_status _zinqTransport_VcSend(_zinqTransport circuit, zinqMsg message) noexcept;
// Ends the circuit: timers and advisory listener go, a bye when connected, and (unless it is
// being destroyed) "VC.DISCONNECTED" on the circuit, ERROR with the reason or INFO without.
// A circuit being destroyed also drops its listeners on the parent. Circuit locked.
void _zinqTransport_VcDisconnect(_zinqTransport circuit, const char *reason) noexcept;

ZINQ_EXTERN_C_END
