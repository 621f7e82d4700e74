// What the daemon core asks of its engine. Each program links exactly one engine folder,
// qzd/qrdp/ (the reliable datagram engine) or qzd/pgm/ (PGM), and both define every name
// below.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

// Fixed facts of the engine a program was linked with.
typedef struct qzdEngineInfoRec {
    const char *name;     // "QRDP" or "PGM", for the banner
    zinq_bool reusePort;  // the engine has the shared point-to-point port (-reuse-port)
} qzdEngineInfoRec;

extern const qzdEngineInfoRec gQzdEngine;

struct qzdNetworkRec;
struct __zinqDpa;

ZINQ_EXTERN_C_BEGIN

// Opens what needs privileges before the daemon drops them (the raw sockets of PGM; nothing
// for QRDP). Called once by `main`, before any thread exists; its status ends the start.
zinq_status _qzd_SetupPrivileged(void) noexcept;

// The engine's own pools, made once by start-up before the daemon's tables; ZINQ_NO_MEMORY
// when they cannot be made. Destroyed by the daemon's destroy.
zinq_status _qzd_CreateReliabilityPools(void) noexcept;
void _qzd_DestroyReliabilityPools(void) noexcept;

// Figures for the memory report. The net pool: records allocated and free, and two further
// numbers (0); returns the pool's bytes.
zinq_u64 _qzd_NetPoolMemory(zinq_u32 *allocated, zinq_u32 *available, zinq_u32 *third,
                            zinq_u32 *fourth) noexcept;
// Bytes held by the engine's multicast send, multicast receive and unicast send sessions.
void _qzd_MulticastSendMemory(zinq_u64 *bytes) noexcept;
void _qzd_MulticastReceiveMemory(zinq_u64 *bytes) noexcept;
void _qzd_UnicastSendMemory(zinq_u64 *bytes) noexcept;

// Sends the messages of a list (their destinations set) on the network's multicast send
// session, or point-to-point to their destinations; the messages stay the caller's. The
// daemon mutex is given up around each datagram sent.
zinq_status _qzdNetwork_MulticastSend(struct qzdNetworkRec *network,
                                      struct __zinqDpa *messages) noexcept;
zinq_status _qzdNetwork_UnicastSend(struct qzdNetworkRec *network,
                                    struct __zinqDpa *messages) noexcept;
// Receive sessions of a new network, made under the daemon mutex: a multicast group of a
// receive network, the unicast port of a point-to-point network (ZINQ_NOT_INITIALIZED while
// the daemon shuts down).
zinq_status _qzd_AddMulticastListen(struct qzdNetworkRec *network, zinq_ipaddr32 group) noexcept;
zinq_status _qzd_AddUnicastListen(struct qzdNetworkRec *network, zinq_ipport16 port,
                                  zinq_ipaddr32 interface) noexcept;
// The sessions of a network being destroyed (daemon mutex held): its multicast send session
// (send) or receive session, or the unicast sessions of a port.
void _qzd_DestroyReliability(struct qzdNetworkRec *network, zinq_bool send) noexcept;
void _qzd_DestroyUnicastReliability(zinq_ipport16 port) noexcept;
// A service's reliability, in seconds, for every send or receive session of its port.
void _qzdQrdp_UpdateSendReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept;
void _qzdQrdp_UpdateRecvReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept;

ZINQ_EXTERN_C_END
