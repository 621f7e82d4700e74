// The PGM engine's sessions: one source session per sending network (batching, numbering,
// fragmentation, ODATA, retention for the reliability time, NAK -> NCF -> RDATA with the
// hold-down, SPMs) and one receiver session per remote source heard (gap detection, NAK
// back-off, NCF suppression, repeats, loss, reassembly and in-order delivery), all in one
// table. The engine reaches the daemon only through a table of calls (qzdPgmEnvRec), so tests
// run it with their own clock, wire and networks.
//
// Timers are deadlines on the sessions, fired by _qzdPgm_Tick, which the daemon calls every
// 0.05 s from its timer queue (tests call it after moving their clock).
//
// Locks: one engine mutex guards the tables, every session and the calls into the wire and the
// core's inbound queues; errors and statistics are handed to the core after it is released.
#pragma once

#include <stddef.h>

#include "libqz/base/buffer.h"
#include "qzd/pgm/seam.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdNetworkRec;
struct __zinqDpa;
struct qzdPgmPacketRec;

// Error indexes of the engine's table.
enum : zinq_u32 {
    PGM_ERR_LOST = 0,              // DATALOSS.INBOUND.BCAST
    PGM_ERR_EXPECTED = 1,          // RETRANSMISSION.INBOUND.EXPECTED
    PGM_ERR_REPAIRED = 2,          // RETRANSMISSION.OUTBOUND.SENT
    PGM_ERR_PTP_OUT_LOST = 3,      // DATALOSS.OUTBOUND.PTP
    PGM_ERR_PTP_IN_LOST = 4,       // DATALOSS.INBOUND.PTP
};

// Bounds of the receiving side against spoofed or runaway sources: receiver sessions at once
// (the policy every engine shares, qzd/core/senders.h), and packets (and placeholders) of one.
#define PGM_MAX_RECEIVERS QZD_MAX_SENDERS
#define PGM_MAX_RECEIVE_WINDOW 65536u

typedef struct qzdPgmEnvRec {
    // Seconds since 1970.
    zinq_f64 (*now)(void);
    // A non-negative random number.
    zinq_u32 (*random)(void);
    // One PGM packet from `interface` to `destination` (network order): on the data socket,
    // or on the control socket (Router Alert) when `control`.
    void (*send)(zinq_ipaddr32 interface, zinq_bool control, const zinq_u8 *packet,
                 size_t length, zinq_ipaddr32 destination);
    // A complete message (or run of messages) in sequence order; the reference passes on.
    void (*queueBuffer)(struct qzdNetworkRec *network, _zinqBuffer buffer, zinq_ipport16 port,
                        zinq_ipaddr32 source, zinq_ipaddr32 destination, zinq_u32 length,
                        zinq_u32 offset, zinq_bool multicast, zinq_bool restartNotice,
                        zinq_ipport16 sourcePort);
    // An engine error for a host, and packets sent; no engine lock held.
    void (*reportError)(struct qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host,
                        zinq_ipport16 port, zinq_u32 count);
    void (*recordSent)(struct qzdNetworkRec *network, zinq_u32 count);
    // Room for a reassembled message: a buffer (one reference) and the offset in it.
    zinq_status (*getAccumulator)(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset);
    // The receive network of (port, group when keyed, else 0), retained; NULL when none.
    struct qzdNetworkRec *(*findReceiveNetwork)(zinq_ipport16 port, zinq_ipaddr32 group,
                                                zinq_bool keyed);
    // The reliability time of the network's service, in seconds.
    zinq_f64 (*reliability)(struct qzdNetworkRec *network);
    void (*networkRetain)(struct qzdNetworkRec *network);
    void (*networkRelease)(struct qzdNetworkRec *network);
} qzdPgmEnvRec;

typedef struct qzdPgmSettingsRec {
    zinq_f64 maxNakBackoff;   // seconds; 0: the default 50 ms
    zinq_bool rolloverDebug;  // debug category 15: sources start at 0xFEFFFF00
    zinq_bool daemonManager;  // -qzdm: bit 31 of a session id marks networks keyed by group
    zinq_ipaddr32 hostAddress;
    zinq_f64 timeScale;       // tests only: divides the silence that ends a receiver session
} qzdPgmSettingsRec;

ZINQ_EXTERN_C_BEGIN

zinq_status _qzdPgm_Init(const qzdPgmSettingsRec *settings, const qzdPgmEnvRec *env) noexcept;
// Destroys every session.
void _qzdPgm_Fini(void) noexcept;

// Fires every timer that is due.
void _qzdPgm_Tick(void) noexcept;

// The source session of a sending network: ZINQ_OK (made or already there), ZINQ_NOT_PERMITTED
// when the key's session has another interface or group, ZINQ_NO_MEMORY.
zinq_status _qzdPgm_EnsureSource(struct qzdNetworkRec *network) noexcept;
zinq_status _qzdPgm_MulticastSend(struct qzdNetworkRec *network, struct __zinqDpa *messages) noexcept;
// The source session of the network (send) or every receiver session of it, torn down.
void _qzdPgm_DestroyNetworkSessions(struct qzdNetworkRec *network, zinq_bool send) noexcept;
void _qzdPgm_UpdateReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept;

// A received packet, checked and parsed: `buffer` holds the datagram and the PGM header starts
// at `offset`; `source` and `destination` are the IP addresses. The buffer stays the caller's.
void _qzdPgm_HandlePacket(_zinqBuffer buffer, size_t offset, const struct qzdPgmPacketRec *packet,
                          zinq_ipaddr32 source, zinq_ipaddr32 destination) noexcept;

// Queries and figures.
int _qzdPgm_IsWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept;
int _qzdPgm_HasSession(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 sender) noexcept;
zinq_u32 _qzdPgm_TxSources(zinq_ipport16 port) noexcept;
zinq_u64 _qzdPgm_WindowBytes(zinq_bool sources) noexcept;
zinq_u32 _qzdPgm_ReceiverCount(void) noexcept;
// The engine's error table.
const char *_qzdPgm_DescribeError(zinq_u32 index, const char **errorClass, const char **name,
                                  const char **description) noexcept;

ZINQ_EXTERN_C_END
