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

ZINQ_EXTERN_C_END
